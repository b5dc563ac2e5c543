#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds DRAVN's Debian packages from a copy of the source tree, so that the
# checkout itself is left as it is (dpkg-buildpackage writes into debian/ and
# one level above it).
#
# Usage: build-packages.sh SOURCE_DIR OUTPUT_DIR
# OUTPUT_DIR receives the .deb files, the .buildinfo and the .changes file,
# and a copy of the source in src/ with the package build's own build tree.
set -eu
source=$(cd "$1" && pwd)
mkdir -p "$2"
output=$(cd "$2" && pwd)

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
copy="$output/src/dravn-$version"
rm -rf "$output/src"
mkdir -p "$copy"

# The files of the checkout as git sees them (tracked, and new ones not
# ignored), or everything but build trees where there is no git; never the
# output directory itself when it lies inside the checkout.
case "$output/" in
"$source"/*) inside="./${output#"$source"/}" ;;
*) inside="" ;;
esac
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1 &&
    [ "$(git -C "$source" rev-parse --show-toplevel)" = "$source" ]; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard) |
        (cd "$source" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "./%s\0" "$f"; done' sh) |
        tar -C "$source" ${inside:+--exclude="$inside"} --null -T - -cf - | tar -C "$copy" -xf -
else
    tar -C "$source" --exclude=./build --exclude='./build-*' --exclude=./.git ${inside:+--exclude="$inside"} \
        -cf - . | tar -C "$copy" -xf -
fi

jobs=${JOBS:-$(nproc)}
(cd "$copy" && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" dpkg-buildpackage -b -us -uc) >"$output/build.log" 2>&1 || {
    tail -40 "$output/build.log" >&2
    echo "build-packages: dpkg-buildpackage failed; the whole log is in $output/build.log" >&2
    exit 1
}
for file in "$output"/src/*.deb "$output"/src/*.buildinfo "$output"/src/*.changes; do
    mv "$file" "$output/"
done
ls "$output"/*.deb
