#!/bin/sh
# SPDX-License-Identifier: MIT
# Qt for Windows, 64-bit (x64, the default) or 32-bit (WINDOWS_ARCH=x86),
# built with MinGW from Debian's own qt6-base source
# package: the Qt version the Linux build uses, with Debian's patches. Built
# once into a cache outside the checkout, in a folder named by the version
# and a hash of the toolchain and the configure line, so that a cache built
# some other way is never used: a changed line builds a new one. The build
# goes into a temporary folder renamed at the end, so a cut-off build leaves
# nothing that looks finished.
#
# Prints the Qt prefix (for CMAKE_PREFIX_PATH) on stdout; all else on stderr.
# The prefix also holds share/licenses/ (the licence texts of Qt and of the
# libraries built into it, from the same source) and share/qt-source.txt.
set -eu

version=6.4.2
cache=${DRAVN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dravn}
jobs=${JOBS:-8}

case ${WINDOWS_ARCH:-x64} in
x64) triple=x86_64-w64-mingw32 processor=AMD64 name=mingw64 machine=x86_64 ;;
x86) triple=i686-w64-mingw32 processor=X86 name=mingw32 machine=i686 ;;
*) echo "build-qt-windows: WINDOWS_ARCH is x64 or x86, not $WINDOWS_ARCH" >&2; exit 2 ;;
esac

toolchain="set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"

# Debian's Qt supplies the host tools (moc, rcc, uic). Without network, SQL,
# D-Bus, printing, Qt Concurrent and XML, which the program does not use;
# the libraries Windows lacks are Qt's bundled copies. Debian's source lacks
# the tablet (wintab) header. OpenGL stays on: 6.4.2's Windows platform
# plugin does not build without it.
configure="-DCMAKE_BUILD_TYPE=Release
-DQT_HOST_PATH=/usr
-DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
-DBUILD_SHARED_LIBS=ON
-DQT_BUILD_EXAMPLES=OFF
-DQT_BUILD_TESTS=OFF
-DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF
-DFEATURE_network=OFF
-DFEATURE_sql=OFF
-DFEATURE_dbus=OFF
-DFEATURE_printsupport=OFF
-DFEATURE_concurrent=OFF
-DFEATURE_xml=OFF
-DFEATURE_testlib=OFF
-DFEATURE_system_zlib=OFF
-DFEATURE_system_pcre2=OFF
-DFEATURE_system_freetype=OFF
-DFEATURE_system_harfbuzz=OFF
-DFEATURE_system_png=OFF
-DFEATURE_system_jpeg=OFF
-DFEATURE_system_doubleconversion=OFF
-DFEATURE_tabletevent=OFF"

# What the cache holds beside Qt (the licences, the note on the source):
# raised when that changes, so that an older cache is rebuilt, not used.
layout=2
key=$(printf '%s\n%s\n%s\n%s\n' "$version" "$toolchain" "$configure" "$layout" | sha256sum | cut -c1-12)
prefix="$cache/qt-$version-$name-$key"
if [ -f "$prefix/share/qt-source.txt" ]; then
    echo "build-qt-windows: Qt $version for Windows from the cache, $prefix" >&2
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache"
# One build at a time; whoever waited finds the finished cache.
exec 9>"$cache/qt-$version-$name-$key.lock"
flock 9
if [ -f "$prefix/share/qt-source.txt" ]; then
    echo "$prefix"
    exit 0
fi

work=$(mktemp -d "$cache/qt-$version-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
started=$(date +%s)

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
sh "$(dirname "$0")/debian-source.sh" qt6-base "$work/source"
dsc=$(ls "$work/source"/qt6-base_*.dsc)
debian_version=$(basename "$dsc" .dsc | sed 's/^qt6-base_//')
case $debian_version in
"$version"*) ;;
*)
    echo "build-qt-windows: Debian's qt6-base is $debian_version, not $version" >&2
    exit 1
    ;;
esac
dpkg-source -x "$dsc" "$work/source/qtbase" >&2

printf '%s\n' "$toolchain" > "$work/toolchain.cmake"
echo "build-qt-windows: configuring Qt $debian_version for Windows" >&2
# shellcheck disable=SC2086
cmake -S "$work/source/qtbase" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$work/install" \
    $configure > "$work/configure.log" 2>&1 || { tail -50 "$work/configure.log" >&2; exit 1; }
configured=$(date +%s)
echo "build-qt-windows: building (-j $jobs)" >&2
cmake --build "$work/build" -j "$jobs" > "$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" > "$work/install.log" 2>&1 || { tail -50 "$work/install.log" >&2; exit 1; }

# What the program's folder must carry besides Qt's libraries: their licences.
src="$work/source/qtbase"
licenses="$work/install/share/licenses"
mkdir -p "$licenses"
copy_license() { # name, file in the source
    if [ ! -f "$src/$2" ]; then
        echo "build-qt-windows: $2 is missing from the source" >&2
        exit 1
    fi
    cp "$src/$2" "$licenses/$1"
}
copy_license Qt-LGPL-3.0.txt LICENSES/LGPL-3.0-only.txt
copy_license Qt-GPL-3.0.txt LICENSES/GPL-3.0-only.txt
copy_license zlib.txt src/3rdparty/zlib/LICENSE
copy_license pcre2.txt src/3rdparty/pcre2/LICENCE
copy_license freetype.txt src/3rdparty/freetype/LICENSE.txt
copy_license freetype-FTL.txt src/3rdparty/freetype/docs/FTL.TXT
copy_license harfbuzz.txt src/3rdparty/harfbuzz-ng/COPYING
copy_license libpng.txt src/3rdparty/libpng/LICENSE
copy_license libjpeg.txt src/3rdparty/libjpeg/LICENSE
copy_license libjpeg-IJG.txt src/3rdparty/libjpeg/ijg-license.txt
copy_license pcre2-SLJIT.txt src/3rdparty/pcre2/LICENCE-SLJIT
copy_license double-conversion.txt src/3rdparty/double-conversion/LICENSE
cp "$src/debian/copyright" "$licenses/qt6-base-debian-copyright.txt"

finished=$(date +%s)
{
    echo "Qt $version for Windows ($machine, MinGW-w64), built from Debian's source package"
    echo "qt6-base $debian_version (Debian \"$codename\"): \"apt-get source qt6-base=$debian_version\""
    echo "fetches and unpacks it with Debian's patches applied. Built with this CMake toolchain:"
    echo
    printf '%s\n' "$toolchain" | sed 's/^/    /'
    echo
    echo "and this configure line:"
    echo
    echo "    cmake -S qtbase -G Ninja -DCMAKE_TOOLCHAIN_FILE=toolchain.cmake \\"
    printf '%s\n' "$configure" | sed 's/^/        /; $!s/$/ \\/'
    echo
    echo "Configured in $((configured - started)) s, built and installed in $((finished - configured)) s with -j $jobs."
} > "$work/install/share/qt-source.txt"

mv "$work/install" "$prefix"
echo "build-qt-windows: Qt ready in $prefix after $((finished - started)) s" >&2
echo "$prefix"
