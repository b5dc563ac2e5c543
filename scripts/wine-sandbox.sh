#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command under Wine without letting Wine near the machine's serial
# devices.
#
#   scripts/wine-sandbox.sh [--prefix DIR] [--com1 DEV] [--com2 DEV]
#                           [--leave NODE]... [--] COMMAND [ARG]...
#
# Wine makes every /dev/ttyS*, ttyUSB* and ttyACM* it finds a COM port, and
# its server opens them for its clients; on many machines /dev/ttyS0 is the
# console. So the command, and every Wine process it starts, runs in a
# private mount namespace in which those nodes, /dev/console and
# /dev/tty[0-9]* are covered by an empty read-only file (--leave NODE keeps
# one uncovered: the device under test inside a QEMU guest). The script
# refuses to start when /dev/ttyS0 is still a device inside.
#
# The prefix is DIR, else $WINEPREFIX, else a fresh copy of the cached
# prefix BUILD/windows/wineprefix (BUILD from $BUILD, default build/ beside
# this script), which is made once with wineboot inside such a namespace.
# A copy given by neither is removed at the end. The prefix's wineserver is
# ended when the command ends, so no Wine process of it outlives the
# namespace.
#
# Nothing of Wine reaches the user's home or the machine's menus: Wine's
# menu builder is off (no entries under ~/.local/share/applications,
# ~/.config/menus or ~/.local/share/icons for a program installed in the
# prefix), and the user's folders in the prefix (Desktop, Documents,
# Downloads, Music, Pictures, Videos), which Wine makes links to $HOME, are
# folders of the prefix. The run leaves nothing in $TMPDIR (or /tmp): the
# file that covers the nodes goes once they are covered, the server's
# folder when the server ends. The prefix keeps no link of a COM port to a
# device (Wine makes them anew at each start).
#
# --com1/--com2 map COM1/COM2 to a device (a pseudo-terminal, say), through
# HKLM\Software\Wine\Ports. Inside, the command may map ports itself:
#     "$WINE_SANDBOX" --map COM1 /dev/pts/5
# ($WINE_SANDBOX is this script; the mapping applies to Wine processes
# started after it.)
#
# PATH starts with /usr/lib/wine (Debian's wine64: the loader wine64 and
# wineserver), WINEDLLOVERRIDES keeps Wine from asking for Mono and Gecko
# and its menu builder from running, WINEDEBUG is -all unless the caller
# sets it (e.g. +comm).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"
wine_dir=/usr/lib/wine

empty=""

die() {
    [ -n "$empty" ] && rm -f "$empty"
    echo "wine-sandbox: $*" >&2
    exit 125
}

# Maps PORT (COM1, COM2) to DEVICE in the prefix and restarts its server,
# so that the next Wine process sees the mapping. Wine's device manager
# reads the key when the server's services start.
map_port() {
    [ "${WINE_SANDBOX_INSIDE:-}" = 1 ] || die "--map only inside the sandbox"
    case "$1" in COM[0-9]|COM[0-9][0-9]) ;; *) die "no COM port: $1" ;; esac
    # Into a file, not a pipe: the services that the call starts keep
    # running, and with them what they inherited.
    said="$WINEPREFIX/map.log"
    if ! wine64 reg add 'HKLM\Software\Wine\Ports' /v "$1" /d "$2" /f >"$said" 2>&1 </dev/null; then
        cat "$said" >&2
        die "cannot map $1 to $2"
    fi
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    start_server
    # The device manager replaces the drive's link when it starts; the link
    # made here lets a program started at once find the port too.
    rm -f "$WINEPREFIX/dosdevices/$(echo "$1" | tr 'A-Z' 'a-z')"
    ln -s "$2" "$WINEPREFIX/dosdevices/$(echo "$1" | tr 'A-Z' 'a-z')"
}

# Starts the prefix's server, to run until the end, with its messages in
# its own file: a server that a client started would write them into that
# client's stderr (it dumps its objects there when a pty's other end closes).
#
# The first Wine program starts Wine's services (the device manager among
# them), which keep what that program had as stdout and stderr until the
# end: a program whose output a test reads through a pipe would never seem
# to finish. So a program with no output starts them first.
start_server() {
    wineserver -p 2>>"$WINEPREFIX/wineserver.log" </dev/null
    wine64 cmd /c exit 0 </dev/null >>"$WINEPREFIX/wineserver.log" 2>&1 || true
}

# Covers every serial node, the console and the virtual terminals with an
# empty read-only file, except those given with --leave.
cover_devices() {
    empty=$(mktemp "${TMPDIR:-/tmp}/wine-sandbox-empty.XXXXXX")
    chmod 444 "$empty"
    for node in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/console /dev/tty[0-9]*; do
        [ -e "$node" ] || continue
        case " $leave " in *" $node "*) continue ;; esac
        mount --bind -o ro "$empty" "$node" || die "cannot cover $node"
        # A read-only bind needs its own remount on older kernels.
        mount -o remount,bind,ro "$node" 2>/dev/null || true
    done
    # The covers keep the file itself; its name is no longer needed.
    rm -f "$empty"
    empty=""
    if [ -c /dev/ttyS0 ]; then
        die "/dev/ttyS0 is still a device inside the namespace; not starting Wine"
    fi
}

# Makes the user's folders of a prefix that are links (Wine links Desktop,
# Documents, Downloads, Music, Pictures and Videos to the home) empty
# folders of the prefix.
own_folders() {
    for folder in "$1"/drive_c/users/*/*; do
        [ -L "$folder" ] || continue
        rm -f "$folder"
        mkdir "$folder"
    done
}

# The folder of a prefix's wineserver under $TMPDIR: Debian's Wine names
# it (wine-XXXXXX) in the prefix's file "wineserver" and keeps one socket
# folder per prefix in it, named by the prefix's device and inode.
server_folder() {
    name=$(cat "$1/wineserver" 2>/dev/null) || return 1
    case "$name" in wine-??????) ;; *) return 1 ;; esac
    echo "${TMPDIR:-/tmp}/$name"
}

# Removes what an ended server of the prefix left under $TMPDIR: its socket
# folder, and the folder around it once nothing else is in it.
remove_server_folder() {
    folder=$(server_folder "$1") || return 0
    rm -rf "$folder/server-$(printf '%x-%x' $(stat -L -c '%d %i' "$1"))"
    rmdir "$folder" 2>/dev/null || true
}

# What the prefix must not keep after a run: links of COM ports to devices.
clean_prefix() {
    rm -f "$1"/dosdevices/com[0-9]*
}

# Which Wine this is: 64-bit alone, or with 32-bit Wine beside it.
wine_kind() {
    if [ -x "$wine_dir/wine" ]; then
        echo "wine64 and wine32"
    else
        echo "wine64"
    fi
}

# Makes the cached prefix once (wineboot inside this namespace), under a
# lock, since several tests may start at once.
cached_prefix() {
    cache="$1"
    mkdir -p "$(dirname "$cache")"
    exec 9>"$cache.lock"
    flock 9
    # A prefix runs 32-bit programs only when 32-bit Wine was there as it
    # was made ("could not load kernel32.dll" otherwise): .made says which
    # Wine made it, and a prefix made by another is made again.
    kind=$(wine_kind)
    if [ ! -f "$cache/.made" ] || [ "$(cat "$cache/.made")" != "$kind" ]; then
        rm -rf "$cache"
        mkdir -p "$cache"
        WINEPREFIX="$cache" wine64 wineboot -i >/dev/null 2>&1 || die "wineboot failed in $cache"
        WINEPREFIX="$cache" wineserver -w 2>/dev/null || true
        # The covered nodes became COM ports; no test may count on them.
        clean_prefix "$cache"
        remove_server_folder "$cache"
        echo "$kind" > "$cache/.made"
    fi
    # Also a cache made before the sandbox kept these out: no links to the
    # home, and no server folder shared by its copies, each of which gets
    # one of its own.
    own_folders "$cache"
    rm -f "$cache/wineserver"
    exec 9>&-
}

inside() {
    cover_devices
    export PATH="$wine_dir:$PATH"
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    export WINEDEBUG="${WINEDEBUG:--all}"
    export WINE_SANDBOX="$self" WINE_SANDBOX_INSIDE=1

    copy=""
    if [ -z "$prefix" ]; then
        cache="$build/windows/wineprefix"
        cached_prefix "$cache"
        mkdir -p "$build/windows/prefixes"
        copy=$(mktemp -d "$build/windows/prefixes/run.XXXXXX")
        # Hard links for the 700 MB of DLLs, which nothing writes; own
        # copies of the files in the top folder, the registry among them.
        cp -al "$cache/." "$copy/"
        for file in "$copy"/* "$copy"/.[!.]*; do
            [ -f "$file" ] || continue
            rm -f "$file"
            cp -p "$cache/$(basename "$file")" "$file"
        done
        prefix="$copy"
    fi
    case "$prefix" in /*) ;; *) prefix="$(pwd)/$prefix" ;; esac
    [ "$prefix" != "${HOME:-/nonexistent}/.wine" ] || die "not the user's own prefix ~/.wine"
    export WINEPREFIX="$prefix"
    if [ ! -f "$prefix/system.reg" ]; then
        wine64 wineboot -i >/dev/null 2>&1 || die "wineboot failed in $prefix"
        # The server wineboot started ends a few seconds after it, and only
        # then can this prefix's own start.
        wineserver -w 2>/dev/null || true
        clean_prefix "$prefix"
    fi
    own_folders "$prefix"

    start_server
    # Starting may have updated the prefix, which makes the links again.
    own_folders "$prefix"
    [ -n "$com1" ] && map_port COM1 "$com1"
    [ -n "$com2" ] && map_port COM2 "$com2"

    status=0
    "$@" || status=$?
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    remove_server_folder "$prefix"
    if [ -n "$copy" ]; then
        rm -rf "$copy"
    else
        clean_prefix "$prefix"
    fi
    exit "$status"
}

prefix="${WINEPREFIX:-}"
com1=""
com2=""
leave=""
build="${BUILD:-$here/../build}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

if [ "${1:-}" = --map ]; then
    [ $# -eq 3 ] || die "usage: --map COMn DEVICE"
    map_port "$2" "$3"
    exit 0
fi

args_inside=""
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) prefix="$2"; shift 2 ;;
        --com1) com1="$2"; shift 2 ;;
        --com2) com2="$2"; shift 2 ;;
        --leave) leave="$leave $2"; shift 2 ;;
        --inside) args_inside=1; shift ;;
        --) shift; break ;;
        -*) die "unknown option $1" ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || die "usage: wine-sandbox.sh [--prefix DIR] [--com1 DEV] [--com2 DEV] [--leave NODE]... [--] COMMAND..."

if [ -n "$args_inside" ]; then
    [ "${WINE_SANDBOX_NS:-}" = 1 ] || die "--inside only through the script itself"
    inside "$@"
fi

# Without Wine there is nothing to run (77: the tests count as skipped).
if [ ! -x "$wine_dir/wine64" ]; then
    echo "wine-sandbox: no $wine_dir/wine64 (Debian's wine64 package)" >&2
    exit 77
fi

# Start again in a private mount namespace; as a normal user in a user
# namespace too, where Wine runs as uid 0 over the user's own prefix.
if [ "$(id -u)" = 0 ]; then
    unshare_opts="-m --propagation private"
else
    unshare_opts="-r -m --propagation private"
fi
set -- --inside ${prefix:+--prefix "$prefix"} ${com1:+--com1 "$com1"} ${com2:+--com2 "$com2"} -- "$@"
for node in $leave; do set -- --leave "$node" "$@"; done
WINE_SANDBOX_NS=1 BUILD="$build" exec unshare $unshare_opts sh "$self" "$@"
