#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds DRAVN's Windows installer (NSIS) from a folder holding what is to be
# installed, usually build/windows/bin/:
#
#     windows-installer.sh FOLDER VERSION OUTFILE
#
# The installer's file list, the uninstaller's list of what to remove and
# the list of files whose use both check first are all made from the
# folder, so the uninstaller removes exactly what this installer put there
# and a new program in the folder is looked for without a change here. The
# folder's tamix.dll tells whether it is the 64-bit or the 32-bit program,
# and the installer is made for that.
#
# With DRAVN_SIGN_PFX set, the uninstaller and the installer are signed
# (scripts/sign-windows.sh).
set -eu

stage=$(cd "$1" && pwd)
version=$2
outfile=$3
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $(x86_64-w64-mingw32-objdump -f "$stage/tamix.dll" | sed -n 's/.*file format //p') in
pei-x86-64) arch=x64 ;;
pei-i386) arch=x86 ;;
*) echo "windows-installer: $stage/tamix.dll is no 32- or 64-bit Windows DLL" >&2; exit 1 ;;
esac

# NSIS wants Windows' separators inside $INSTDIR.
windows_path() { printf '%s' "$1" | sed 's|/|\\|g'; }

# printf, not echo: dash's echo would read the backslashes as escapes.
line() { printf '%s\n' "$1"; }
(cd "$stage" && find . -type d | sed 's|^\./||; s|^\.$||' | sort) > "$work/dirs"
: > "$work/files.nsh"
: > "$work/remove.nsh"
: > "$work/inuse.nsh"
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
        relative=$(windows_path "${dir:+$dir/}$(basename "$file")")
        line "!insertmacro InUse \"$relative\"" >> "$work/inuse.nsh"
    done
done < "$work/dirs"
# The folders, deepest first, once they are empty.
sort -r "$work/dirs" | while IFS= read -r dir; do
    if [ -n "$dir" ]; then
        line "RMDir \"\$INSTDIR\\$(windows_path "$dir")\"" >> "$work/remove.nsh"
    fi
done

python3 "$here/scripts/finish-bitmap.py" "$here/app/icons/dravn.ico" "$work/finish.bmp"

mkdir -p "$(dirname "$outfile")"
outfile="$(cd "$(dirname "$outfile")" && pwd)/$(basename "$outfile")"
makensis_run() {
    makensis -V2 -INPUTCHARSET UTF8 \
        "-DARCH=$arch" "-DVERSION=$version" "-DLICENSE=$here/LICENSE" "-DICON=$here/app/icons/dravn.ico" \
        "-DBITMAP=$work/finish.bmp" "-DFILES=$work/files.nsh" "-DREMOVE=$work/remove.nsh" \
        "-DINUSE=$work/inuse.nsh" "$@" "$here/app/windows/installer.nsi" >&2
}
# First the uninstaller alone, with its own description, then the installer
# that installs it.
makensis_run "-DOUTFILE=$work/export.exe" "-DEXPORT_UNINSTALLER=$work/uninstall.exe"
[ -f "$work/uninstall.exe" ] || { echo "windows-installer: makensis wrote no uninstaller" >&2; exit 1; }
sh "$here/scripts/sign-windows.sh" "$work/uninstall.exe"
makensis_run "-DOUTFILE=$outfile" "-DUNINSTALLER=$work/uninstall.exe"
sh "$here/scripts/sign-windows.sh" "$outfile"
# What Windows reads from the programs, the installer and the uninstaller.
python3 "$here/scripts/check-windows-program.py" "$stage" "$outfile" "$work/uninstall.exe"
