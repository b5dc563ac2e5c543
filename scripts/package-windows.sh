#!/bin/sh
# SPDX-License-Identifier: MIT
# Completes build/windows/bin/ so that the folder runs on Windows as it is,
# then packs it: the zip (to run without installing) and the installer.
#
#     package-windows.sh BUILD QT_PREFIX
#
# BUILD is the Windows build folder (build/windows), QT_PREFIX the Qt that
# scripts/build-qt-windows.sh built. Into bin/ go: Qt's libraries and the
# plugins the program loads (the Windows platform, the Windows style), Qt's
# German texts, the MinGW runtime and licenses/ with the licence of
# everything shipped.
set -eu

build=$(cd "$1" && pwd)
qt=$2
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$build/bin"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: no project version in $build/CMakeCache.txt" >&2; exit 1; }
for program in dravn.exe dravn-ports.exe tamix.dll tamix-ports.exe; do
    [ -f "$bin/$program" ] || { echo "package-windows: $bin/$program is missing" >&2; exit 1; }
done

for library in Qt6Core Qt6Gui Qt6Widgets; do
    cp "$qt/bin/$library.dll" "$bin/"
done
mkdir -p "$bin/platforms" "$bin/styles" "$bin/translations"
cp "$qt/plugins/platforms/qwindows.dll" "$bin/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$bin/styles/"
# Message boxes' own buttons in German, as on Linux; Qt looks for them where
# qt.conf says, beside the program.
cp /usr/share/qt6/translations/qtbase_de.qm "$bin/translations/"
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n' > "$bin/qt.conf"
for runtime in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    path=$(x86_64-w64-mingw32-g++-posix -print-file-name="$runtime")
    [ -f "$path" ] || { echo "package-windows: the MinGW runtime's $runtime is missing" >&2; exit 1; }
    cp "$path" "$bin/"
done

licenses="$bin/licenses"
rm -rf "$licenses"
mkdir -p "$licenses"
cp "$here/LICENSE" "$licenses/DRAVN-MIT.txt"
cp "$qt"/share/licenses/* "$licenses/"
cp "$qt/share/qt-source.txt" "$licenses/Qt-Quelle.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licenses/MinGW-GCC-runtime-copyright.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$licenses/MinGW-w64-copyright.txt"
cp /usr/share/common-licenses/GPL-3 "$licenses/GPL-3.0.txt"
{
    echo "DRAVN $version for 64-bit Windows ships, beside its own programs (MIT, DRAVN-MIT.txt):"
    echo
    echo "- Qt 6.4.2 (Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, platforms/, styles/,"
    echo "  translations/) under the LGPL 3.0 (Qt-LGPL-3.0.txt, with GPL-3.0.txt), and"
    echo "  the libraries built into Qt: zlib, PCRE2, FreeType, HarfBuzz, libpng,"
    echo "  libjpeg, double-conversion (their files here). Debian's copyright file"
    echo "  for the whole source is qt6-base-debian-copyright.txt. Which source and"
    echo "  how it was built: Qt-Quelle.txt. Qt's libraries are separate DLLs: you may"
    echo "  replace them with your own build of the same Qt version."
    echo "- The MinGW-w64 runtime: libstdc++-6.dll and libgcc_s_seh-1.dll (GPL 3.0"
    echo "  with the GCC Runtime Library Exception, MinGW-GCC-runtime-copyright.txt)"
    echo "  and libwinpthread-1.dll (MinGW-w64-copyright.txt)."
} | sed 's/$/\r/' > "$licenses/README.txt"

# The zip: the folder as it is, under the name it unpacks to.
zipname="dravn-$version-windows-x64"
rm -rf "$build/zip" "$build/$zipname.zip"
mkdir -p "$build/zip"
cp -r "$bin" "$build/zip/$zipname"
(cd "$build/zip" && zip -qr -X "$build/$zipname.zip" "$zipname")
rm -rf "$build/zip"

sh "$here/scripts/windows-installer.sh" "$bin" "$version" "$build/dravn-$version-setup.exe"
echo "package-windows: $build/$zipname.zip and $build/dravn-$version-setup.exe"
