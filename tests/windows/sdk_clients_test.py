#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds a client from the Windows SDK zip alone, with MinGW against
libtamix.dll.a and with clang as MSVC against tamix.lib (lld-link), and runs
both under Wine beside the SDK's tamix.dll on the virtual port: each must
print what it read back, exit 0 and leave its calls in the library's trace.
A program that Wine did not run at all (no output, no trace) fails.

    sdk_clients_test.py --arch x64|x86 --sdk ZIP --work DIR

Runs inside scripts/wine-sandbox.sh."""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ARCHES = {
    "x64": {"mingw": "x86_64-w64-mingw32-gcc-posix", "clang": "x86_64-pc-windows-msvc",
            "machine": "i386:x86-64", "lld": "x64", "loader": "wine64", "stdcall": False},
    "x86": {"mingw": "i686-w64-mingw32-gcc-posix", "clang": "i686-pc-windows-msvc",
            "machine": "i386", "lld": "x86", "loader": "wine", "stdcall": True},
}
# What the client needs of kernel32, with the bytes of the arguments.
KERNEL32 = {"GetStdHandle": 4, "WriteFile": 20, "ExitProcess": 4}


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"FAIL: {' '.join(map(str, command))} (status {done.returncode})\n{done.stdout}{done.stderr}")
    return done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", choices=ARCHES, required=True)
    parser.add_argument("--sdk", type=pathlib.Path, required=True)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    options = parser.parse_args()
    arch = ARCHES[options.arch]
    if not options.sdk.is_file():
        sys.exit(f"FAIL: no SDK at {options.sdk} (make windows makes it)")

    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    with zipfile.ZipFile(options.sdk) as sdk_zip:
        sdk_zip.extractall(work)
    sdk = next(path for path in work.iterdir() if path.is_dir())
    source = HERE / "sdk_client.c"
    out = work / "out"
    out.mkdir()
    shutil.copy(sdk / "bin" / "tamix.dll", out)

    run([arch["mingw"], "-std=c11", "-Wall", "-Wextra", "-Werror", f"-I{sdk}/include", str(source),
         str(sdk / "lib" / "libtamix.dll.a"), "-o", str(out / "mingw_client.exe")])

    suffix = "@{}" if arch["stdcall"] else ""
    kernel32_def = work / "kernel32.def"
    kernel32_def.write_text("LIBRARY kernel32.dll\nEXPORTS\n" +
                            "".join(f"    {name}{suffix.format(size)}\n" for name, size in KERNEL32.items()))
    run(["llvm-dlltool", "-m", arch["machine"], *(["-k"] if arch["stdcall"] else []),
         "-d", str(kernel32_def), "-l", str(work / "kernel32.lib")])
    run(["clang", f"--target={arch['clang']}", "-fms-compatibility", "-Wall", "-Werror", "-DNO_CRT",
         "-fno-stack-protector", "-mno-stack-arg-probe", f"-I{sdk}/include", "-c", str(source),
         "-o", str(work / "msvc_client.obj")])
    run(["lld-link", f"/machine:{arch['lld']}", "/nodefaultlib", "/entry:start", "/subsystem:console",
         f"/out:{out / 'msvc_client.exe'}", str(work / "msvc_client.obj"), str(sdk / "lib" / "tamix.lib"),
         str(work / "kernel32.lib")])

    failures = []
    for client in ("mingw_client.exe", "msvc_client.exe"):
        trace = work / f"{client}.trace"
        env = dict(os.environ, TAMIX_COM1="virtual", TAMIX_TRACE=str(trace))
        done = subprocess.run([arch["loader"], str(out / client)], env=env, cwd=out,
                              capture_output=True, text=True, timeout=120)
        said = trace.read_text() if trace.exists() else ""
        calls = [line.split(" ", 1)[1] for line in said.splitlines() if " " in line]
        wanted = ["OPENCOM COM1: = 1", "DTR 1", "RTS 0", "TXD 1", "DELAY 1", "GETCOM = 1", "CLOSECOM"]
        if done.returncode != 0 or done.stdout != "GETCOM 1\n" or calls != wanted:
            failures.append(f"{client}: status {done.returncode}, output {done.stdout!r}, "
                            f"trace {calls!r} (wanted {wanted!r})\n{done.stderr}")
        else:
            print(f"PASS: {options.arch} {client} built from the SDK ran: {calls}")
    if failures:
        sys.exit("FAIL: " + "\nFAIL: ".join(failures))


if __name__ == "__main__":
    main()
