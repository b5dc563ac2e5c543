#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The picture of the installer's welcome and finish pages (164 x 314
pixels, a 24-bit BMP as NSIS wants it): DRAVN's icon, its 256-pixel image
from app/icons/dravn.ico scaled to 128 pixels, on a dark blue band.

Usage: finish-bitmap.py ICON.ico OUT.bmp"""

import struct
import sys
import zlib

WIDTH, HEIGHT = 164, 314
BACKGROUND = (0x1f, 0x3a, 0x5f)
ICON_SIZE = 128
ICON_TOP = 60


def largest_png(ico):
    count = struct.unpack("<HHH", ico[:6])[2]
    entries = [struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i]) for i in range(count)]
    # Width 0 in an entry stands for 256.
    largest = max(entries, key=lambda e: e[0] or 256)
    data = ico[largest[7]:largest[7] + largest[6]]
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise SystemExit("finish-bitmap: the icon's largest image is not a PNG")
    return data


def decode_png(data):
    """RGBA rows of an 8-bit RGBA, non-interlaced PNG."""
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                raise SystemExit("finish-bitmap: the icon's PNG is not 8-bit RGBA")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xff
            elif kind == 2:
                line[x] = (line[x] + up) & 0xff
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xff
        rows.append(line)
        previous = line
    return width, height, rows


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    width, height, rows = decode_png(largest_png(open(sys.argv[1], "rb").read()))
    scale = width // ICON_SIZE
    picture = [[BACKGROUND] * WIDTH for _ in range(HEIGHT)]
    left = (WIDTH - ICON_SIZE) // 2
    for y in range(ICON_SIZE):
        for x in range(ICON_SIZE):
            # Each pixel the mean of its scale x scale square, laid over the band.
            r = g = b = a = 0
            for dy in range(scale):
                row = rows[y * scale + dy]
                for dx in range(scale):
                    i = (x * scale + dx) * 4
                    alpha = row[i + 3]
                    r += row[i] * alpha
                    g += row[i + 1] * alpha
                    b += row[i + 2] * alpha
                    a += alpha
            n = scale * scale
            alpha = a / (255 * n)
            colour = (r / a if a else 0, g / a if a else 0, b / a if a else 0)
            picture[ICON_TOP + y][left + x] = tuple(
                round(c * alpha + bg * (1 - alpha)) for c, bg in zip(colour, BACKGROUND))
    stride = (WIDTH * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(picture):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        pixels += line + bytes(stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    open(sys.argv[2], "wb").write(header + info + pixels)
    return 0


if __name__ == "__main__":
    sys.exit(main())
