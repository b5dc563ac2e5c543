#!/bin/sh
# The program as a user installs it: a Debian package unpacked into a
# throw-away root, and an install into a prefix of its own. Each must find
# its own line library and show its window.
#
# Usage: test_package.sh BUILD_DIR SPY_PRELOAD
set -eu
build=$1
spy=$2
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
pid=0

fail() {
    echo "package: FAIL: $*"
    exit 1
}

# Starts an installed dravn offscreen and waits for its window; checks that
# the library it loaded is the one installed beside it.
shows_window() {
    program=$1
    library_dir=$2
    seen="$work/seen-$(basename "$(dirname "$(dirname "$program")")")"
    mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
    env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" TAMIX_COM1=virtual \
        LD_PRELOAD="$spy" DRAVN_SPY_FILE="$seen" "$program" 2>"$work/stderr" &
    pid=$!
    for _ in $(seq 100); do
        grep -q "WINDOW Zorazaz" "$seen" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "WINDOW Zorazaz" "$seen" 2>/dev/null || { cat "$work/stderr"; fail "$program showed no window"; }
    grep -q "$library_dir/libtamix.so.1" "/proc/$pid/maps" ||
        fail "$program did not load the library installed beside it ($library_dir)"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "package: $program shows its window with $library_dir/libtamix.so.1"
}

# The Debian package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
deb=$(ls "$work"/cpack/dravn_*_amd64.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb") depends on: $depends"
echo "$depends" | grep -q "libqt6widgets6" || fail "no dependency on the Qt runtime"
echo "$depends" | grep -q -- "-dev" && fail "depends on a -dev package"
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/dravn.desktop" || fail "the menu entry does not validate"
for icon in 16x16/apps/dravn.png 32x32/apps/dravn.png scalable/apps/dravn.svg; do
    [ -s "$work/root/usr/share/icons/hicolor/$icon" ] || fail "icon $icon is missing"
done
if ldd "$work/root/usr/bin/dravn" | grep "not found"; then fail "unresolved libraries"; fi
shows_window "$work/root/usr/bin/dravn" "$work/root/usr/lib"

# An install into a prefix of its own.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/dravn lib/libtamix.so.1 lib/libtamix.so include/tamix.h share/applications/dravn.desktop; do
    [ -e "$work/prefix/$file" ] || fail "cmake --install did not install $file"
done
shows_window "$work/prefix/bin/dravn" "$work/prefix/lib"
echo "package: PASS"
