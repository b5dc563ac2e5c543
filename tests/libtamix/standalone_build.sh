#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the line library, its tools and the example without the program,
# with Qt made unfindable, and runs their tests there: what a C user of the
# library gets needs no Qt to build or to run.
#
#   standalone_build.sh SOURCE_DIR WORK_DIR
set -eu
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "standalone build: $*" >&2
    exit 1
}

cmake -S "$source_dir" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVN_PROGRAM=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "does not configure without Qt"; }
cmake --build "$work" -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "does not build without Qt"; }

for binary in lib/libtamix.so.1 bin/tamix-ports bin/tamix-lines bin/tamix-loopback; do
    [ -f "$work/$binary" ] || fail "$binary was not built"
    needed=$(readelf -d "$work/$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for library in $needed; do
        case $library in
        libstdc++.so.* | libgcc_s.so.* | libc.so.* | libm.so.* | ld-linux*.so.* | libtamix.so.1) ;;
        *) fail "$binary needs $library" ;;
        esac
    done
    echo "standalone build: $binary needs only: $(echo $needed)"
done

(cd "$work" && ctest --output-on-failure) || fail "the library's own tests fail in it"
