#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's C# declarations (examples/csharp/Tamix.cs, quoted there
# word for word) built with Mono's compiler and run against the line
# library on the virtual port.
#
#     pinvoke_test.sh SOURCE_DIR LIBRARY_DIR WORK
set -eu
source=$1 library=$2 work=$3
rm -rf "$work"
mkdir -p "$work"

# The README quotes the file: a declaration changed in one is changed in both.
awk '/^```csharp$/ { quoting = 1; next } /^```$/ { quoting = 0 } quoting' "$source/README.md" > "$work/quoted.cs"
if ! grep -q DllImport "$work/quoted.cs" || ! diff -u "$source/examples/csharp/Tamix.cs" "$work/quoted.cs"; then
    echo "FAIL: the README does not quote examples/csharp/Tamix.cs as it is" >&2
    exit 1
fi

mcs -target:library -out:"$work/Tamix.dll" "$source/examples/csharp/Tamix.cs"
cp "$source/examples/csharp/Tamix.dll.config" "$work/"
mcs -out:"$work/PInvokeTest.exe" -r:"$work/Tamix.dll" "$source/tests/windows/PInvokeTest.cs"
TAMIX_COM1=virtual TAMIX_COM2=/nonexistent/port TAMIX_TRACE="$work/trace.txt" LD_LIBRARY_PATH="$library" \
    mono "$work/PInvokeTest.exe"
# The calls reached the library itself, not a stand-in.
grep -q ' OPENCOM COM1:9600,N,8,1 = 1$' "$work/trace.txt" && grep -q ' CLOSECOM$' "$work/trace.txt" || {
    echo "FAIL: the library's trace lacks the calls:" >&2
    cat "$work/trace.txt" >&2
    exit 1
}
echo "PASS: the trace shows the calls"
