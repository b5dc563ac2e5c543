#!/bin/sh
# SPDX-License-Identifier: MIT
# make bench, under Wine: tamix-lines.exe --alternate 10ms on the virtual
# port beside the plain waitable-timer deadline loop, one after the other in
# one run of the sandbox, as the ratio of their median interval errors.
#
#     bench/windows/wine-bench.sh WINDOWS_BUILD [TICKS]
set -eu
windows=$(cd "$1" && pwd)
ticks=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)

run() {
    tools=$(wine64 "$windows/bin/tamix-lines.exe" COM1 --alternate 10ms --count "$ticks")
    plain=$(wine64 "$windows/bench/deadline-loop.exe" 10 "$ticks")
    echo "tamix-lines.exe --alternate 10ms: $tools"
    echo "Wartezeitgeber mit Termin:        $plain"
    # tamix-lines writes a decimal comma, as German does.
    median() { echo "$1" | sed -n 's/.*Median der Intervallabweichung \([0-9.,]*\) ms.*/\1/p' | tr , .; }
    awk -v tools="$(median "$tools")" -v plain="$(median "$plain")" 'BEGIN {
        if (tools == "" || plain == "") { print "kein Median"; exit 1 }
        printf "Verhältnis der Mediane (tamix-lines / Zeitgeber): %.2f (Ziel: höchstens 2)\n", tools / plain }'
}

if [ "${WINE_SANDBOX_INSIDE:-}" = 1 ]; then
    run
else
    TAMIX_COM1=virtual exec sh "$here/../../scripts/wine-sandbox.sh" sh "$0" "$@"
fi
