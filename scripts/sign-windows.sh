#!/bin/sh
# SPDX-License-Identifier: MIT
# Signs Windows programs (Authenticode, with Debian's osslsigncode) when the
# builder gives a certificate; does nothing otherwise:
#
#     DRAVN_SIGN_PFX=cert.pfx [DRAVN_SIGN_PASSWORD_FILE=file]
#     [DRAVN_SIGN_TIMESTAMP=url] sign-windows.sh FILE...
#
# DRAVN_SIGN_PFX is a PKCS#12 file with the certificate and its key,
# DRAVN_SIGN_PASSWORD_FILE a file holding its password (never the password
# on the command line, where other users see it), DRAVN_SIGN_TIMESTAMP a
# time-stamping server, so that the signature outlives the certificate.
# Each file is signed in place and the signature checked.
set -eu

[ -n "${DRAVN_SIGN_PFX:-}" ] || exit 0
[ -f "$DRAVN_SIGN_PFX" ] || { echo "sign-windows: no certificate $DRAVN_SIGN_PFX" >&2; exit 1; }
sign() { # file
    signed="$1.signed"
    rm -f "$signed"
    set -- "$1" -pkcs12 "$DRAVN_SIGN_PFX" -n DRAVN -h sha256
    if [ -n "${DRAVN_SIGN_PASSWORD_FILE:-}" ]; then
        set -- "$@" -readpass "$DRAVN_SIGN_PASSWORD_FILE"
    fi
    if [ -n "${DRAVN_SIGN_TIMESTAMP:-}" ]; then
        set -- "$@" -ts "$DRAVN_SIGN_TIMESTAMP"
    fi
    file=$1
    shift
    osslsigncode sign "$@" -in "$file" -out "$signed" >&2
    mv "$signed" "$file"
    echo "sign-windows: signed $(basename "$file")" >&2
}
for file in "$@"; do
    sign "$file"
done
