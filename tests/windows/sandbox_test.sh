#!/bin/sh
# SPDX-License-Identifier: MIT
# The Wine sandbox covers every serial node, the console and the virtual
# terminals inside, leaves them alone outside, and maps COM1 to a pty
# only inside.
#
#     sandbox_test.sh REPOSITORY
set -u
sandbox="$1/scripts/wine-sandbox.sh"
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
    echo "prefix $WINEPREFIX"')
status=$?
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || fail "the sandbox ended with $status"
echo "$inside" | grep -q "^device\|^writable\|^COM port" && fail "inside: $(echo "$inside" | grep -v ^prefix)"
case "$(echo "$inside" | sed -n 's/^prefix //p')" in
    */build/windows/prefixes/run.*) ;;
    *) fail "the prefix is not a copy under the build: $inside" ;;
esac

# Outside: the nodes are what they were (a mount namespace of its own).
[ -c /dev/console ] || fail "/dev/console is no longer a device outside"

# --map is refused outside the sandbox.
if sh "$sandbox" --map COM1 /dev/null 2>/dev/null; then
    fail "--map ran outside the sandbox"
fi
[ $failed -eq 0 ] && echo "PASS"
exit $failed
