#!/bin/sh
# SPDX-License-Identifier: MIT
# make bench, under Wine: tamix-lines.exe --alternate 10ms on the virtual
# port, 64-bit and 32-bit (WINDOWS_BUILD/x86, under 32-bit Wine), beside the
# plain waitable-timer deadline loop, one after the other in one run of the
# sandbox, as the ratios of their median interval errors.
#
#     bench/windows/wine-bench.sh WINDOWS_BUILD [TICKS]
set -eu
windows=$(cd "$1" && pwd)
ticks=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)

# tamix-lines writes a decimal comma, as German does.
median() { echo "$1" | sed -n 's/.*Median der Intervallabweichung \([0-9.,]*\) ms.*/\1/p' | tr , .; }
ratio() { # label, median, reference median
    awk -v label="$1" -v tools="$2" -v plain="$3" 'BEGIN {
        if (tools == "" || plain == "") { print "kein Median"; exit 1 }
        printf "Verhältnis der Mediane (%s / Zeitgeber): %.2f (Ziel: höchstens 2)\n", label, tools / plain }'
}

run() {
    tools=$(wine64 "$windows/bin/tamix-lines.exe" COM1 --alternate 10ms --count "$ticks")
    tools32=$(wine "$windows/x86/bin/tamix-lines.exe" COM1 --alternate 10ms --count "$ticks")
    plain=$(wine64 "$windows/bench/deadline-loop.exe" 10 "$ticks")
    echo "tamix-lines.exe --alternate 10ms (64 Bit): $tools"
    echo "tamix-lines.exe --alternate 10ms (32 Bit): $tools32"
    echo "Wartezeitgeber mit Termin:                 $plain"
    ratio "tamix-lines 64 Bit" "$(median "$tools")" "$(median "$plain")"
    ratio "tamix-lines 32 Bit" "$(median "$tools32")" "$(median "$plain")"
}

if [ "${WINE_SANDBOX_INSIDE:-}" = 1 ]; then
    run
else
    TAMIX_COM1=virtual exec sh "$here/../../scripts/wine-sandbox.sh" sh "$0" "$@"
fi
