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

(cd "$stage" && find . -type d | sed 's|^\./||; s|^\.$||' | sort) > "$work/dirs"
: > "$work/files.nsh"
: > "$work/remove.nsh"
while IFS= read -r dir; do
    if [ -z "$dir" ]; then
        echo "SetOutPath \"\$INSTDIR\"" >> "$work/files.nsh"
        prefix=""
    else
        echo "SetOutPath \"\$INSTDIR\\$(windows_path "$dir")\"" >> "$work/files.nsh"
        prefix="$(windows_path "$dir")\\"
    fi
    find "$stage/$dir" -maxdepth 1 -type f | sort | while IFS= read -r file; do
        echo "File \"$file\"" >> "$work/files.nsh"
        echo "Delete \"\$INSTDIR\\$prefix$(basename "$file")\"" >> "$work/remove.nsh"
    done
done < "$work/dirs"
# The folders, deepest first, once they are empty.
sort -r "$work/dirs" | while IFS= read -r dir; do
    [ -n "$dir" ] && echo "RMDir \"\$INSTDIR\\$(windows_path "$dir")\"" >> "$work/remove.nsh"
done

mkdir -p "$(dirname "$outfile")"
makensis -V2 -INPUTCHARSET UTF8 \
    "-DVERSION=$version" "-DOUTFILE=$(cd "$(dirname "$outfile")" && pwd)/$(basename "$outfile")" \
    "-DLICENSE=$here/LICENSE" "-DICON=$here/app/icons/dravn.ico" \
    "-DFILES=$work/files.nsh" "-DREMOVE=$work/remove.nsh" \
    "$here/app/windows/installer.nsi" >&2
