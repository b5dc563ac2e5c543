#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The 32-bit tamix.dll called as Visual Basic's Declare calls it: every
routine found by its plain name and called as stdcall with the stack
pointer unchanged after it (stdcall_caller.exe). The same caller against a
DLL with the same names in the C convention must find the stack moved after
each routine that takes an argument, which shows that the check works.

    stdcall_test.py WINDOWS_X86_BUILD

Runs inside scripts/wine-sandbox.sh."""
import os
import pathlib
import subprocess
import sys

ROUTINES = ["OPENCOM", "LASTERROR", "DTR", "RTS", "TXD", "TIMEOUTS", "SENDBYTE", "READBYTE", "GETCOM", "CTS",
            "DSR", "RI", "DCD", "INPUTS", "TIMEINIT", "TIMEREAD", "DELAY", "REALTIME", "NORMALTIME", "CLOSECOM"]
WITH_ARGUMENTS = ["OPENCOM", "DTR", "RTS", "TXD", "TIMEOUTS", "SENDBYTE", "DELAY"]


def call_all(build, dll):
    caller = build / "tests" / "bin" / "stdcall_caller.exe"
    env = dict(os.environ, TAMIX_COM1="virtual")
    done = subprocess.run(["wine", str(caller), str(dll)], env=env, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.split("\n")[:-1], done.stderr


def main():
    build = pathlib.Path(sys.argv[1])
    failures = []

    status, lines, errors = call_all(build, build / "bin" / "tamix.dll")
    wanted = [f"{name} ok" for name in ROUTINES]
    if status != 0 or lines != wanted:
        failures.append(f"tamix.dll: status {status}, said {lines!r}, wanted {wanted!r}\n{errors}")
    else:
        print(f"PASS: tamix.dll: all {len(ROUTINES)} routines by their plain names, stdcall")

    status, lines, errors = call_all(build, build / "tests" / "bin" / "cdecl" / "tamix.dll")
    # Each argument left on the stack: the stack pointer 4 bytes lower.
    wanted = [f"{name} stack -4" if name in WITH_ARGUMENTS else f"{name} ok" for name in ROUTINES]
    if status != 1 or lines != wanted:
        failures.append(f"the cdecl DLL: status {status}, said {lines!r}, wanted {wanted!r}\n{errors}")
    else:
        print(f"PASS: the cdecl DLL: the stack moved after the {len(WITH_ARGUMENTS)} routines with arguments")
    if failures:
        sys.exit("FAIL: " + "\nFAIL: ".join(failures))


if __name__ == "__main__":
    main()
