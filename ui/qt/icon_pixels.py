#!/usr/bin/python3
"""Writes the Windows icon file's 16, 32 and 48 pixel images (the deepest of each size) as
a C++ header of 32-bit ARGB pixels, row by row: the dialog builds its icon from them
without an image decoder.

usage: icon_pixels.py ICON OUT.h"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'packaging'))
from ico_to_png import decode, images  # noqa: E402  (the packages' own decoder)

SIZES = (16, 32, 48)


def main(icon, out):
    with open(icon, 'rb') as f:
        data = f.read()
    lines = ['// Made by ui/qt/icon_pixels.py from the Windows icon file.', '#pragma once', '',
             '#include <cstdint>', '', 'namespace vantoro::icon_pixels {', '']
    for size in SIZES:
        found = [(depth, bmp) for width, depth, bmp in images(data) if width == size]
        if not found:
            raise SystemExit(f'no {size}-pixel image in {icon}')
        _, bmp = max(found, key=lambda item: item[0])
        words = [f'0x{a:02x}{r:02x}{g:02x}{b:02x}u'
                 for line in decode(bmp, size) for r, g, b, a in line]
        lines.append(f'inline constexpr std::uint32_t k{size}[{size * size}] = {{')
        lines += ['    ' + ', '.join(words[i:i + 6]) + ','
                  for i in range(0, len(words), 6)]
        lines += ['};', '']
    lines.append('}  // namespace vantoro::icon_pixels')
    with open(out, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
