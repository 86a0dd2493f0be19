#!/usr/bin/python3
"""Writes one image of a Windows icon file as a PNG: the hicolor icons on Linux are the
very pictures the Windows resources carry.

usage: ico_to_png.py ICON SIZE OUT.png   (the deepest image of that size)"""
import struct
import sys
import zlib


def images(data):
    _, kind, count = struct.unpack_from('<HHH', data, 0)
    if kind != 1:
        raise SystemExit('not an icon file')
    for i in range(count):
        width, height, _, _, _, depth, size, offset = struct.unpack_from('<BBBBHHII', data,
                                                                          6 + 16 * i)
        yield (width or 256), depth, data[offset:offset + size]


def decode(bmp, size):
    header_size, width, height2, _, depth = struct.unpack_from('<IiiHH', bmp, 0)
    if depth not in (24, 32) or width != size or height2 != 2 * size:
        raise SystemExit('only 24- and 32-bit images are read')
    colours = header_size
    row = ((size * depth + 31) // 32) * 4
    mask_row = ((size + 31) // 32) * 4
    mask_at = colours + row * size
    pixels = []
    for y in range(size - 1, -1, -1):  # bottom-up rows
        line = []
        for x in range(size):
            at = colours + y * row + x * (depth // 8)
            b, g, r = bmp[at], bmp[at + 1], bmp[at + 2]
            if depth == 32:
                a = bmp[at + 3]
            else:
                bit = bmp[mask_at + y * mask_row + x // 8] >> (7 - x % 8) & 1
                a = 0 if bit else 255
            line.append((r, g, b, a))
        pixels.append(line)
    return pixels


def png(pixels):
    size = len(pixels)
    raw = b''.join(b'\0' + bytes(c for p in line for c in p) for line in pixels)

    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b'\x89PNG\r\n\x1a\n' +
            chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def main(icon, size, out):
    with open(icon, 'rb') as f:
        data = f.read()
    size = int(size)
    found = [(depth, bmp) for width, depth, bmp in images(data) if width == size]
    if not found:
        raise SystemExit(f'no {size}-pixel image in {icon}')
    _, bmp = max(found, key=lambda item: item[0])
    with open(out, 'wb') as f:
        f.write(png(decode(bmp, size)))


if __name__ == '__main__':
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
