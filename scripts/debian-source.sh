#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches a Debian source package (its .dsc and the archives it names, not
# unpacked) into a folder, through a deb-src entry made beside each of the
# machine's Debian entries (same address) in a folder of this run only:
# the machine's apt configuration stays as it is. Entries for other
# releases' suites (another vendor's) are left out.
#
#     debian-source.sh PACKAGE[=VERSION] FOLDER
set -eu

package=$1
folder=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt="$work/apt"
mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" '
        function flush() {
            if (stanza != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ ("(^|[ \t])" codename))
                printf "%s\n", stanza
            stanza = ""; types = ""; suites = ""
        }
        /^[ \t]*$/ { flush(); next }
        /^#/ { next }
        /^Types:/ { types = $0; stanza = stanza "Types: deb-src\n"; next }
        /^Suites:/ { suites = $0 }
        { stanza = stanza $0 "\n" }
        END { flush() }' "$file" > "$apt/sources/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" '
        $1 == "deb" {
            suite = ($2 ~ /^\[/) ? "" : $3
            for (i = 2; i <= NF; i++) if ($i ~ /\]$/) { suite = $(i + 2); break }
            if (suite ~ ("^" codename)) { $1 = "deb-src"; print }
        }' "$file" >> "$apt/sources/debian-src.list"
done
if ! grep -q deb-src "$apt"/sources/* 2>/dev/null && ! grep -q 'Types: deb-src' "$apt"/sources/* 2>/dev/null; then
    echo "debian-source: no Debian entry for $codename in /etc/apt to make a deb-src entry from" >&2
    exit 1
fi
# _apt fetches the files when apt runs as root.
mkdir -p "$folder"
chmod -R a+rX "$work"
[ "$(id -u)" = 0 ] && chown -R _apt "$apt/lists/partial" "$apt/cache/archives/partial" 2>/dev/null || true
aptopts="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$apt/sources
-o Dir::State::Lists=$apt/lists -o Dir::Cache=$apt/cache"
echo "debian-source: fetching Debian's $package source" >&2
# shellcheck disable=SC2086
apt-get $aptopts -qq update >&2
# shellcheck disable=SC2086
(cd "$folder" && apt-get $aptopts -qq source --download-only "$package" >&2)
