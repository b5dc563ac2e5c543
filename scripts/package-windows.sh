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
# German texts, the MinGW runtime, LIESMICH.txt and licenses/ with the
# licence of every file shipped. Beside the zip and the installer goes the
# source of the Qt parts shipped (dravn-VERSION-qt-source.tar).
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
# 64-bit (x64) or 32-bit (x86): the compiler's runtime DLLs differ (SEH
# unwinding on x64, DWARF-2 on x86).
case $(x86_64-w64-mingw32-objdump -f "$bin/tamix.dll" | sed -n 's/.*file format //p') in
pei-x86-64) arch=x64 bits=64 triple=x86_64-w64-mingw32 libgcc=libgcc_s_seh-1.dll ;;
pei-i386) arch=x86 bits=32 triple=i686-w64-mingw32 libgcc=libgcc_s_dw2-1.dll ;;
*) echo "package-windows: $build is no Windows build of 32 or 64 bits" >&2; exit 1 ;;
esac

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
for runtime in libstdc++-6.dll $libgcc libwinpthread-1.dll; do
    path=$($triple-g++-posix -print-file-name="$runtime")
    [ -f "$path" ] || { echo "package-windows: the MinGW runtime's $runtime is missing" >&2; exit 1; }
    cp "$path" "$bin/"
done

# The 64-bit program's installer is dravn-VERSION-setup.exe, the 32-bit
# one's dravn-VERSION-setup-x86.exe.
setup="dravn-$version-setup.exe"
[ "$arch" = x64 ] || setup="dravn-$version-setup-$arch.exe"

# What Windows users read first: what to start, how to assign the ports.
sed "s/SETUP/$setup/; s/\$/\r/" "$here/app/windows/LIESMICH.txt" > "$bin/LIESMICH.txt"

# The sources of the Qt parts shipped, Debian's source packages as they
# are, fetched once into the cache: qt6-base (the DLLs and plugins, the
# version the Qt build names) and the translations (the package installed
# here, whose German file is shipped).
cache=${DRAVN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dravn}
qt_debian=$(sed -n 's/^qt6-base \([^ ]*\) .*/\1/p' "$qt/share/qt-source.txt" | head -1)
[ -n "$qt_debian" ] || { echo "package-windows: $qt/share/qt-source.txt names no qt6-base version" >&2; exit 1; }
translations=$(dpkg-query -W -f='${source:Package}' qt6-translations-l10n)
translations_debian=$(dpkg-query -W -f='${source:Version}' qt6-translations-l10n)
sources="$cache/sources"
mkdir -p "$sources"
(
    flock 9
    for package in "qt6-base=$qt_debian" "$translations=$translations_debian"; do
        dsc="$sources/$(echo "$package" | sed 's/=/_/; s/_[0-9]*:/_/').dsc"
        [ -f "$dsc" ] || sh "$here/scripts/debian-source.sh" "$package" "$sources" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2
        [ -f "$dsc" ] || { echo "package-windows: no $dsc" >&2; exit 1; }
    done
) 9>"$sources/.lock"
base_dsc="$sources/qt6-base_$qt_debian.dsc"
translations_dsc="$sources/${translations}_$translations_debian.dsc"
# The files each .dsc names, for the source archive.
dsc_files() { sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* //p' "$1"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/qtbase" "$work/translations"
tar -xJf "$sources/$(dsc_files "$base_dsc" | grep orig)" -C "$work/qtbase" --strip-components=1
tar -xJf "$sources/$(dsc_files "$translations_dsc" | grep orig)" -C "$work/translations" --strip-components=1
tar -xJf "$sources/$(dsc_files "$translations_dsc" | grep debian)" -C "$work/translations"

licenses="$bin/licenses"
rm -rf "$licenses"
mkdir -p "$licenses"
cp "$here/LICENSE" "$licenses/DRAVN-MIT.txt"
cp "$qt/share/licenses/Qt-LGPL-3.0.txt" "$qt/share/licenses/qt6-base-debian-copyright.txt" "$licenses/"
cp "$work/translations/LICENSES/Qt-GPL-exception-1.0.txt" "$licenses/Qt-GPL-exception-1.0.txt"
cp "$work/translations/debian/copyright" "$licenses/qt6-translations-debian-copyright.txt"
cp "$qt/share/qt-source.txt" "$licenses/Qt-Quelle.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licenses/MinGW-GCC-runtime-copyright.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$licenses/MinGW-w64-copyright.txt"
cp /usr/share/common-licenses/GPL-3 "$licenses/GPL-3.0.txt"
parts=$(python3 "$here/scripts/qt-licenses.py" "$work/qtbase" "$qt" "$licenses")
source_archive="dravn-$version-qt-source.tar"
# DRAVN's own programs: every program in the folder and the line library.
own=$(cd "$bin" && ls *.exe tamix.dll | tr '\n' ',' | sed 's/,$//; s/,/, /g')
{
    echo "DRAVN $version for $bits-bit Windows: each file of this folder, where it comes"
    echo "from and under which licence."
    echo
    printf '%s\n' "- $own, qt.conf, LIESMICH.txt (and uninstall.exe when installed): DRAVN, under the MIT licence (DRAVN-MIT.txt)." |
        fold -s -w 76 | sed 's/ *$//; 2,$s/^/  /'
    echo "- Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, platforms/qwindows.dll,"
    echo "  styles/qwindowsvistastyle.dll: Qt $(sed -n 's/^Qt \([0-9.]*\) .*/\1/p' "$qt/share/qt-source.txt" | head -1), built from Debian's source package"
    echo "  qt6-base $qt_debian, under the LGPL 3.0 (Qt-LGPL-3.0.txt, with"
    echo "  GPL-3.0.txt). Debian's copyright file for the whole source:"
    echo "  qt6-base-debian-copyright.txt. How it was built: Qt-Quelle.txt. Built"
    echo "  into these DLLs from the same source, each with its licence in Qt-Teile/:"
    printf '%s\n' "$parts"
    echo "  Qt's libraries are separate DLLs: you may replace them with your own"
    echo "  build of the same Qt version."
    echo "- translations/qtbase_de.qm: Qt's German texts, from Debian's source package"
    echo "  $translations $translations_debian (binary package qt6-translations-l10n), under the"
    echo "  GPL 3.0 (GPL-3.0.txt) with The Qt Company GPL Exception 1.0"
    echo "  (Qt-GPL-exception-1.0.txt). Debian's copyright file:"
    echo "  qt6-translations-debian-copyright.txt."
    echo "- libstdc++-6.dll, $libgcc: the MinGW-w64 GCC runtime, under the"
    echo "  GPL 3.0 with the GCC Runtime Library Exception"
    echo "  (MinGW-GCC-runtime-copyright.txt)."
    echo "- libwinpthread-1.dll: MinGW-w64's thread library (MinGW-w64-copyright.txt)."
    echo
    echo "The source: $source_archive, published beside the installer"
    echo "and the zip, holds Debian's source packages of qt6-base and of"
    echo "$translations as Debian publishes them (unpack each with"
    echo "\"dpkg-source -x FILE.dsc\" or with tar), the script that built Qt for"
    echo "Windows and Qt-Quelle.txt with its toolchain and configure line. DRAVN's"
    echo "own source is published with it under the MIT licence."
} | sed 's/$/\r/' > "$licenses/README.txt"

# The corresponding source of the LGPL and GPL parts, beside the installer.
mkdir "$work/source"
for dsc in "$base_dsc" "$translations_dsc"; do
    cp "$dsc" "$work/source/"
    for file in $(dsc_files "$dsc"); do
        cp "$sources/$file" "$work/source/"
    done
done
cp "$here/scripts/build-qt-windows.sh" "$here/scripts/debian-source.sh" "$work/source/"
cp "$qt/share/qt-source.txt" "$work/source/Qt-Quelle.txt"
rm -f "$build/$source_archive"
(cd "$work/source" && tar -cf "$build/$source_archive" --sort=name --owner=0 --group=0 --mtime=@0 -- *)

# DRAVN's own programs signed, when the builder gives a certificate
# (scripts/sign-windows.sh), before they are packed.
sh "$here/scripts/sign-windows.sh" "$bin/dravn.exe" "$bin/tamix.dll" "$bin"/tamix-*.exe

# The zip: the folder as it is, under the name it unpacks to.
zipname="dravn-$version-windows-$arch"
rm -rf "$build/zip" "$build/$zipname.zip"
mkdir -p "$build/zip"
cp -r "$bin" "$build/zip/$zipname"
(cd "$build/zip" && zip -qr -X "$build/$zipname.zip" "$zipname")
rm -rf "$build/zip"

sh "$here/scripts/windows-installer.sh" "$bin" "$version" "$build/$setup"
echo "package-windows: $build/$zipname.zip, $build/$setup and $build/$source_archive"
