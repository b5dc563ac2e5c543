#!/bin/sh
# SPDX-License-Identifier: MIT
# The optional signing of the Windows build (scripts/sign-windows.sh) with a
# certificate made here: the installer built from bin/ with it carries a
# signature that osslsigncode verifies against that certificate, the
# installer still installs under Wine, and the uninstaller it installs is
# signed too.
#
#     signing_test.sh SOURCE WINDOWS_BUILD
# Exit status 0 passed, 1 failed, 77 skipped (no Windows build).
set -eu

here=$1
build=$2
[ -f "$build/bin/dravn.exe" ] || { echo "signing: no Windows build in $build (make windows)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# A code-signing certificate of our own, its key, a PKCS#12 file with a
# password in a file.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=DRAVN Test" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
printf 'geheim-%s\n' "$$" > "$work/password"
openssl pkcs12 -export -in "$work/cert.pem" -inkey "$work/key.pem" -out "$work/cert.pfx" \
    -passout "file:$work/password"

DRAVN_SIGN_PFX="$work/cert.pfx" DRAVN_SIGN_PASSWORD_FILE="$work/password" \
    sh "$here/scripts/windows-installer.sh" "$build/bin" "$version" "$work/dravn-setup.exe" 2>"$work/build.log" ||
    { cat "$work/build.log"; exit 1; }
grep -c "sign-windows: signed" "$work/build.log" | grep -qx 2 ||
    { echo "signing: not both the uninstaller and the installer signed:"; cat "$work/build.log"; exit 1; }
verify() {
    if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$1" > "$work/verify.log" 2>&1; then
        echo "signing: the signature of $(basename "$1") does not verify:"
        cat "$work/verify.log"
        exit 1
    fi
    grep -q "CN=DRAVN Test" "$work/verify.log" || { echo "signing: $(basename "$1") not signed by the test's certificate"; exit 1; }
}
verify "$work/dravn-setup.exe"
# An unsigned file fails the same check.
if osslsigncode verify -CAfile "$work/cert.pem" -in "$build/tests/bin/clipboard.exe" >/dev/null 2>&1; then
    echo "signing: the check passes an unsigned program"
    exit 1
fi

# Signed, the installer still runs (its own integrity check reads past the
# signature) and installs a signed uninstaller.
cat > "$work/install.sh" <<'INNER'
set -eu
wine64 "$1" /S >/dev/null 2>&1
cp "$WINEPREFIX/drive_c/Program Files/DRAVN/uninstall.exe" "$2"
INNER
BUILD="$(dirname "$build")" sh "$here/scripts/wine-sandbox.sh" sh "$work/install.sh" "$work/dravn-setup.exe" \
    "$work/uninstall.exe" || { echo "signing: the signed installer did not install"; exit 1; }
verify "$work/uninstall.exe"
echo "signing: installer and uninstaller signed with the test's certificate and verified; the signed installer installs"
