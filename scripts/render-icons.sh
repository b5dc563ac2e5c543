#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders the application icon to the PNG sizes the window and the desktop
# use. Run after changing app/icons/dravn.svg (needs rsvg-convert, Debian
# package librsvg2-bin); the PNGs are committed.
set -eu
cd "$(dirname "$0")/../app/icons"
for size in 16 32; do
    rsvg-convert -w "$size" -h "$size" dravn.svg -o "dravn-$size.png"
done
