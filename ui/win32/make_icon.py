#!/usr/bin/python3
"""Writes the application icon: a white power symbol on a blue rounded square, in the
nine images the resources carry (48, 32 and 16 pixels, each in 4, 8 and 24 bits)."""
import math
import struct
import sys

SIZES = (48, 32, 16)
DEPTHS = (4, 8, 24)
SUPERSAMPLE = 4

BLUE_TOP = (30, 110, 210)
BLUE_BOTTOM = (10, 50, 130)
WHITE = (255, 255, 255)


def inside_rounded_square(x, y, radius):
    # x, y in [0, 1]; a square with rounded corners filling the cell.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def on_power_symbol(x, y):
    dx, dy = x - 0.5, y - 0.54
    r = math.hypot(dx, dy)
    ring = 0.22 <= r <= 0.31
    # The ring opens at the top, where the bar stands.
    angle = math.degrees(math.atan2(dx, -dy))
    gap = abs(angle) < 35
    bar = abs(dx) <= 0.045 and 0.14 <= y <= 0.52
    return (ring and not gap) or bar


def render(size):
    """Returns rows of (r, g, b, coverage) top to bottom."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            bg = fg = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y, 0.18):
                        bg += 1
                        if on_power_symbol(x, y):
                            fg += 1
            total = n * n
            t = py / max(size - 1, 1)
            blue = tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
            if bg == 0:
                row.append((0, 0, 0, 0.0))
                continue
            w = fg / bg
            colour = tuple(round(b + (c - b) * w) for b, c in zip(blue, WHITE))
            row.append(colour + (bg / total,))
        rows.append(row)
    return rows


def vga_palette():
    return [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
            (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
            (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def cube_palette():
    levels = (0, 51, 102, 153, 204, 255)
    palette = [(r, g, b) for r in levels for g in levels for b in levels]
    palette += [(round(i * 255 / 39),) * 3 for i in range(40)]
    return palette


def nearest(palette, colour):
    return min(range(len(palette)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], colour)))


def row_bytes(bits_per_row):
    return ((bits_per_row + 31) // 32) * 4


def image(size, depth):
    pixels = render(size)
    palette = {4: vga_palette(), 8: cube_palette(), 24: None}[depth]
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, depth, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    if palette:
        for r, g, b in palette:
            body += bytes((b, g, r, 0))
    xor = bytearray()
    mask = bytearray()
    for row in reversed(pixels):  # bottom-up
        line = bytearray(row_bytes(size * depth))
        bits = bytearray(row_bytes(size))
        for x, (r, g, b, cover) in enumerate(row):
            opaque = cover >= 0.5
            if not opaque:
                bits[x // 8] |= 0x80 >> (x % 8)
                r = g = b = 0
            if depth == 24:
                line[x * 3:x * 3 + 3] = bytes((b, g, r))
            else:
                index = nearest(palette, (r, g, b)) if opaque else 0
                if depth == 8:
                    line[x] = index
                else:
                    line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        xor += line
        mask += bits
    return header + body + xor + mask


def main(path):
    images = [(size, depth, image(size, depth)) for size in SIZES for depth in DEPTHS]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, depth, data in images:
        colours = 16 if depth == 4 else 0
        out += struct.pack('<BBBBHHII', size, size, colours, 0, 1, depth, len(data), offset)
        offset += len(data)
    for _, _, data in images:
        out += data
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'app.ico')
