#!/bin/sh
# SPDX-License-Identifier: MIT
# The Wine sandbox covers every serial node, the console and the virtual
# terminals inside, leaves them alone outside, and maps COM1 to a pty
# only inside. Nothing of Wine reaches the user's home, menus or /tmp: a
# run with HOME an empty folder leaves it empty, over a fresh prefix too.
#
#     sandbox_test.sh REPOSITORY WINDOWS_BUILD   (BUILD: the build, for the work)
set -u
sandbox="$1/scripts/wine-sandbox.sh"
windows="$2"
work="${BUILD:-$1/build}/sandbox-test"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# Inside: no device node left under those names, Wine's COM ports none of
# them either.
inside=$(sh "$sandbox" sh -c '
    for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/console /dev/tty[0-9]*; do
        [ -e "$node" ] || continue
        [ -c "$node" ] && echo "device $node"
        [ -w "$node" ] && [ -s "$node" ] && echo "writable $node"
    done
    for link in "$WINEPREFIX"/dosdevices/com*; do
        [ -e "$link" ] && [ -c "$(readlink -f "$link")" ] && echo "COM port $link on a device"
    done
    for folder in "$WINEPREFIX"/drive_c/users/*/*; do
        [ -L "$folder" ] && echo "link $folder -> $(readlink "$folder")"
    done
    echo "prefix $WINEPREFIX"')
status=$?
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || fail "the sandbox ended with $status"
echo "$inside" | grep -q "^device\|^writable\|^COM port" && fail "inside: $(echo "$inside" | grep -v ^prefix)"
case "$(echo "$inside" | sed -n 's/^prefix //p')" in
    */build/windows/prefixes/run.*) ;;
    *) fail "the prefix is not a copy under the build: $inside" ;;
esac

# The user's folders of the cached prefix's copy are its own, not links
# to the home of whoever made the cache.
echo "$inside" | grep "^link " && fail "the copy's user folders are links out of the prefix"

# A fresh prefix (named with a space) under an empty home, with a private
# TMPDIR: the sandbox makes the prefix and runs the command; files a program
# puts on its desktop and in its documents stay in the prefix, and so do
# the Start-menu entries of DRAVN's installer; nothing lands in the home
# (Wine's menu entries, icons, file types, links) or in the temporary
# folder, and the prefix keeps no link to a serial node.
setup=$(ls "$windows"/dravn-*-setup.exe 2>/dev/null | head -n 1)
[ -n "$setup" ] || fail "no installer in $windows (make windows builds it)"
rm -rf "$work"
mkdir -p "$work/home" "$work/tmp"
fresh="$work/fresh prefix"
folders="Desktop Documents Downloads Music Pictures Videos"
ran=$(HOME="$work/home" TMPDIR="$work/tmp" SETUP="$setup" sh "$sandbox" --prefix "$fresh" sh -c '
    for folder in '"$folders"'; do
        wine64 cmd /c "echo probe>%USERPROFILE%\\$folder\\probe.txt" </dev/null >/dev/null 2>&1
    done
    [ -z "$SETUP" ] || wine64 "$SETUP" /S </dev/null >/dev/null 2>&1 || echo "the installer ended with $?"
    echo ran')
status=$?
[ $status -eq 0 ] && [ "$ran" = ran ] || fail "a fresh --prefix: the sandbox ended with $status, the command said \"$ran\""
menu="$fresh/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/DRAVN"
[ -z "$setup" ] || [ -f "$menu/DRAVN.lnk" ] || fail "the installer made no Start-menu entry in the prefix"
written=$(find "$work/home" "$work/tmp" -mindepth 1 | sed "s|^$work/||")
[ -z "$written" ] || fail "written into the empty home or TMPDIR: $(echo $written)"
for folder in $folders; do
    for place in "$fresh"/drive_c/users/*/"$folder"; do
        if [ -L "$place" ] || [ ! -d "$place" ]; then
            fail "the fresh prefix's $folder is no folder of its own: $(ls -ld "$place")"
        elif [ "$(basename "$(dirname "$place")")" != Public ] && [ ! -f "$place/probe.txt" ]; then
            fail "the probe written to $folder is not in the prefix's folder"
        fi
    done
done
coms=$(ls "$fresh/dosdevices" 2>/dev/null | grep -i '^com[0-9]')
[ -z "$coms" ] || fail "the prefix keeps $(echo $coms) in dosdevices"
rm -rf "$work"

# Outside: the nodes are what they were (a mount namespace of its own).
[ -c /dev/console ] || fail "/dev/console is no longer a device outside"

# --map is refused outside the sandbox.
if sh "$sandbox" --map COM1 /dev/null 2>/dev/null; then
    fail "--map ran outside the sandbox"
fi
[ $failed -eq 0 ] && echo "PASS"
exit $failed
