#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds DRAVN's Windows installer (NSIS) from a folder holding what is to be
# installed, usually build/windows/bin/:
#
#     windows-installer.sh FOLDER VERSION OUTFILE
#
# The installer's file list and the uninstaller's list of what to remove
# are both made from the folder, so the uninstaller removes exactly what
# this installer put there.
set -eu

stage=$(cd "$1" && pwd)
version=$2
outfile=$3
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# NSIS wants Windows' separators inside $INSTDIR.
windows_path() { printf '%s' "$1" | sed 's|/|\\|g'; }

# printf, not echo: dash's echo would read the backslashes as escapes.
line() { printf '%s\n' "$1"; }
(cd "$stage" && find . -type d | sed 's|^\./||; s|^\.$||' | sort) > "$work/dirs"
: > "$work/files.nsh"
: > "$work/remove.nsh"
while IFS= read -r dir; do
    if [ -z "$dir" ]; then
        target='$INSTDIR'
    else
        target="\$INSTDIR\\$(windows_path "$dir")"
    fi
    line "SetOutPath \"$target\"" >> "$work/files.nsh"
    find "$stage/$dir" -maxdepth 1 -type f | sort | while IFS= read -r file; do
        line "File \"$file\"" >> "$work/files.nsh"
        line "Delete \"$target\\$(basename "$file")\"" >> "$work/remove.nsh"
    done
done < "$work/dirs"
# The folders, deepest first, once they are empty.
sort -r "$work/dirs" | while IFS= read -r dir; do
    if [ -n "$dir" ]; then
        line "RMDir \"\$INSTDIR\\$(windows_path "$dir")\"" >> "$work/remove.nsh"
    fi
done

mkdir -p "$(dirname "$outfile")"
makensis -V2 -INPUTCHARSET UTF8 \
    "-DVERSION=$version" "-DOUTFILE=$(cd "$(dirname "$outfile")" && pwd)/$(basename "$outfile")" \
    "-DLICENSE=$here/LICENSE" "-DICON=$here/app/icons/dravn.ico" \
    "-DFILES=$work/files.nsh" "-DREMOVE=$work/remove.nsh" \
    "$here/app/windows/installer.nsi" >&2
