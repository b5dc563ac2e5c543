#!/bin/sh
# SPDX-License-Identifier: MIT
# The line library's portable core (the .cpp and .h files at the top of
# libtamix/) builds the same on every system: what differs sits in posix/
# and windows/ behind platform.h. So no conditional directive (#if, #ifdef,
# #ifndef, #elif) may appear in it, except in tamix.h, the public header,
# whose guard, export macro and C++ bracket need them.
#
#     portable_core.sh LIBTAMIX_DIR
set -u
dir="$1"
set -- "$dir"/*.cpp "$dir"/*.h
[ -f "$1" ] || { echo "FAIL: no source files in $dir"; exit 1; }
found=""
checked=0
for file in "$@"; do
    [ "$(basename "$file")" = tamix.h ] && continue
    checked=$((checked + 1))
    lines=$(grep -nE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif|elifdef|elifndef)([^[:alnum:]_]|$)' "$file")
    [ -n "$lines" ] && found="$found$(echo "$lines" | sed "s|^|$(basename "$file"):|")
"
done
if [ -n "$found" ]; then
    echo "FAIL: platform choices in the portable core; they belong in posix/ and windows/ behind platform.h:"
    printf '%s' "$found"
    exit 1
fi
echo "PASS: $checked files of the portable core without a conditional directive"
