#!/usr/bin/python3
"""Draws the web console's home-screen icons as PNG files (a white power sign on a blue
square), the same picture as regserver/console/icons/icon.svg. Only the standard library:
the pixels are supersampled by hand and written with zlib.

usage: make_console_icons.py OUTPUT_DIR
Writes icon-192.png, icon-512.png and apple-touch-icon.png (180 px).
"""

import math
import os
import struct
import sys
import zlib

BACKGROUND = (0x1D, 0x4E, 0xD8)
SIGN = (0xFF, 0xFF, 0xFF)
# In units of the 512-wide picture, as in the SVG.
CENTRE = (256.0, 276.0)
RING_RADIUS = 118.0
STROKE = 44.0
GAP_DEGREES = 50.0  # either side of straight up
BAR_TOP, BAR_BOTTOM = 118.0, 262.0


def inside_sign(x, y):
    cx, cy = CENTRE
    dx, dy = x - cx, y - cy
    # The ring, open at the top; its ends are round.
    distance = math.hypot(dx, dy)
    angle = math.degrees(math.atan2(dx, -dy))  # 0 straight up, clockwise positive
    if abs(distance - RING_RADIUS) <= STROKE / 2 and abs(angle) >= GAP_DEGREES:
        return True
    for side in (-1, 1):
        end = math.radians(side * GAP_DEGREES)
        ex, ey = cx + RING_RADIUS * math.sin(end), cy - RING_RADIUS * math.cos(end)
        if math.hypot(x - ex, y - ey) <= STROKE / 2:
            return True
    # The bar, with round ends.
    if abs(x - cx) <= STROKE / 2 and BAR_TOP <= y <= BAR_BOTTOM:
        return True
    return any(math.hypot(x - cx, y - end) <= STROKE / 2 for end in (BAR_TOP, BAR_BOTTOM))


def draw(size, samples=4):
    scale = 512.0 / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    hits += inside_sign(x, y)
            share = hits / (samples * samples)
            row += bytes(round(b + (s - b) * share) for b, s in zip(BACKGROUND, SIGN))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(draw(size), 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_console_icons.py OUTPUT_DIR")
    for name, size in (("icon-192.png", 192), ("icon-512.png", 512),
                       ("apple-touch-icon.png", 180)):
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
