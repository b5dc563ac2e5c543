#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders the application icons (DRAVN's, app/icons/dravn.svg, and that of
# "Schnittstellen zuordnen", ports/icons/dravn-ports.svg) to the PNG sizes
# the window and the desktop use, and to the Windows icon that the
# program's resources carry (16 to 256 pixels, each size a PNG inside the
# .ico). Run after changing an SVG (needs rsvg-convert, Debian package
# librsvg2-bin); the PNGs and the .ico are committed.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for icon in app/icons/dravn ports/icons/dravn-ports; do
cd "$root/$(dirname "$icon")"
name=$(basename "$icon")
for size in 16 32; do
    rsvg-convert -w "$size" -h "$size" "$name.svg" -o "$name-$size.png"
done
for size in 48 256; do
    rsvg-convert -w "$size" -h "$size" "$name.svg" -o "$work/$name-$size.png"
done
python3 - "$name.ico" "$name-16.png" "$name-32.png" "$work/$name-48.png" "$work/$name-256.png" <<'PY'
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
done
