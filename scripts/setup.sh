#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building (with "package", building the
# Debian packages; with "windows", building for Windows; with "test",
# testing) DRAVN needs, and only those that
# are missing.
set -eu

# scdoc turns the man pages' sources into roff; Qt's German translations
# give the message boxes' own buttons German captions; libxcb lets the
# program try the X display before Qt starts.
build="cmake make g++ pkgconf qt6-base-dev qt6-serialport-dev libgl-dev libxcb1-dev fonts-dejavu-core scdoc
       qt6-translations-l10n"
# dpkg-dev and debhelper build the Debian packages.
package="dpkg-dev debhelper"
# Xvfb and a small window manager for the window tests, xdotool for clicks,
# ImageMagick for screenshots, QEMU (and apt's tools, for Debian's kernel)
# for the UART and USB tests, Python for the test drivers; for the package test
# desktop-file-utils checks the menu entry, lintian the packages and
# appstream the software centre's metadata; Weston and Qt's Wayland plugin
# for the run under Wayland; sigrok-cli and GTKWave to read the waveform
# trace back, matplotlib for the benchmark's and the waveform's plots.
# ser2net itself is fetched by the network port tests and never installed
# (its package enables a service serving /dev/ttyS0); its libraries start
# nothing. python3-serial brings pySerial's RFC 2217 server for the same tests.
# Mono builds and runs the README's C# declarations against the library.
test="xvfb xauth xdotool x11-utils openbox imagemagick qemu-system-x86 python3
      desktop-file-utils file lintian appstream
      weston qt6-wayland sigrok-cli gtkwave python3-matplotlib
      libgensio4 libyaml-0-2 python3-serial
      mono-mcs mono-runtime"

# The Windows build (make windows): MinGW-w64 cross-compilers, llvm-dlltool
# and llvm-objdump for MSVC's import library, clang (and lld-link) to build
# MSVC client code, groff for the manual as text, zip for the SDK, Wine and
# QEMU to run the Windows programs in the tests.
windows="mingw-w64 wine64 llvm clang lld groff-base zip qemu-system-x86"
# DRAVN's own Windows build: dpkg-dev unpacks Debian's Qt source, Ninja
# builds it, NSIS makes the installer, osslsigncode signs it when the
# builder gives a certificate (the test signs with one it makes with
# openssl).
windows="$windows dpkg-dev ninja-build nsis osslsigncode openssl"
# 32-bit Wine runs the 32-bit build. It is the i386 architecture's package:
# the machine gets that architecture beside its own (dpkg --add-architecture).
# Without recommends, so that only the sandbox's /usr/lib/wine has Wine's
# commands, not every user's PATH.
windows="$windows wine32:i386"

wanted=$build
[ "${1:-}" = package ] && wanted="$build $package"
[ "${1:-}" = windows ] && wanted="$build $windows"
[ "${1:-}" = test ] && wanted="$build $package $test $windows"

missing=""
for package in $wanted; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing="$missing $package"
done
# The QEMU tests fetch Debian's kernel package with apt-get download, which
# needs the package lists; a fresh machine may have none yet.
if [ "${1:-}" = test ] && ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
        apt-get -o DPkg::Lock::Timeout=600 update -qq || true
    elif command -v sudo >/dev/null 2>&1; then
        sudo apt-get -o DPkg::Lock::Timeout=600 update -qq || true
    fi
fi
[ -z "$missing" ] && exit 0

install="apt-get install -y --no-install-recommends$missing"
# A package of another architecture (wine32:i386) needs that architecture.
architectures=""
for package in $missing; do
    case $package in
    *:*)
        architecture=${package#*:}
        [ "$architecture" = "$(dpkg --print-architecture)" ] && continue
        dpkg --print-foreign-architectures | grep -qx "$architecture" && continue
        case " $architectures " in *" $architecture "*) ;; *) architectures="$architectures $architecture" ;; esac
        ;;
    esac
done
add_architectures=""
for architecture in $architectures; do
    add_architectures="${add_architectures}dpkg --add-architecture $architecture && "
done
if [ "$(id -u)" = 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "DRAVN needs these Debian packages:$missing" >&2
    [ -z "$architectures" ] || echo "(and so the architecture$architectures beside the machine's own)" >&2
    echo "Install them as root, then run make again:" >&2
    echo "    ${add_architectures}apt-get update && $install" >&2
    exit 1
fi
echo "Installing:$missing"
for architecture in $architectures; do
    echo "Adding the architecture $architecture beside $(dpkg --print-architecture)"
    $sudo dpkg --add-architecture "$architecture"
done
# Wait for another package manager run instead of failing at once.
lock="-o DPkg::Lock::Timeout=600"
$sudo apt-get $lock update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get $lock install -y -qq --no-install-recommends $missing
