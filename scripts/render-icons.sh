#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders the application icon to the PNG sizes the window and the desktop
# use, and to the Windows icon that the program's resources carry (16 to
# 256 pixels, each size a PNG inside the .ico). Run after changing
# app/icons/dravn.svg (needs rsvg-convert, Debian package librsvg2-bin);
# the PNGs and the .ico are committed.
set -eu
cd "$(dirname "$0")/../app/icons"
for size in 16 32; do
    rsvg-convert -w "$size" -h "$size" dravn.svg -o "dravn-$size.png"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 48 256; do
    rsvg-convert -w "$size" -h "$size" dravn.svg -o "$work/dravn-$size.png"
done
python3 - dravn.ico dravn-16.png dravn-32.png "$work/dravn-48.png" "$work/dravn-256.png" <<'PY'
import struct, sys
out, pngs = sys.argv[1], sys.argv[2:]
images = [open(p, "rb").read() for p in pngs]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for data in images:
    width, height = struct.unpack(">II", data[16:24])
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open(out, "wb").write(header + entries + b"".join(images))
PY
