# SPDX-License-Identifier: MIT
"""DRAVN for Windows under Wine on a private X display with a window
manager; runs inside the Wine sandbox (scripts/wine-sandbox.sh), which gives
the prefix. Shared by the program's and the installer's tests."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from xsession import XSession  # noqa: E402


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def machine(exe):
    """"x64" or "x86": the machine a Windows program or DLL is built for."""
    with open(exe, "rb") as program:
        header = program.read(4096)
    pe = int.from_bytes(header[0x3C:0x40], "little")
    check(header[:2] == b"MZ" and header[pe:pe + 4] == b"PE\0\0", "%s is no Windows program" % exe)
    code = int.from_bytes(header[pe + 4:pe + 6], "little")
    check(code in (0x8664, 0x14C), "%s is for machine 0x%x, neither x64 nor x86" % (exe, code))
    return "x64" if code == 0x8664 else "x86"


def loader(exe):
    """Wine's loader for the program's bitness: wine64 for a 64-bit program,
    wine for a 32-bit one (wine64 would hand it to start.exe, which then
    stands between the test and the program). Wine's own commands (taskkill,
    reg) are named without a path, and run as wine64's."""
    if not os.path.isfile(exe):
        return "wine64"
    return "wine64" if machine(exe) == "x64" else "wine"


def dos(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinSession(XSession):
    """The X display that run_in_sandbox() started outside the sandbox."""

    def __init__(self, windows_build):
        self.tmp = tempfile.mkdtemp(prefix="dravn-wine-")
        self.display = os.environ["DISPLAY"]
        self.env = dict(os.environ)
        self.env.pop("WINEPATH", None)
        self.build = windows_build

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def wine(self, *args, **kwargs):
        """Runs a Windows program to its end; returns the CompletedProcess."""
        env = dict(self.env, **kwargs.pop("env", {}))
        return subprocess.run([loader(args[0]), *map(str, args)], env=env, capture_output=True, timeout=120,
                              **kwargs)

    def clipboard(self):
        result = self.wine(os.path.join(self.build, "tests", "bin", "clipboard.exe"))
        return result.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")

    def box_text(self, box):
        """A message box's text, as the box copies it with Ctrl+C."""
        self.xdotool("windowactivate", "--sync", box)
        deadline = time.monotonic() + 10
        while True:
            self.xdotool("key", "--window", box, "ctrl+c")
            time.sleep(0.3)
            text = self.clipboard()
            if text:
                return text
            check(time.monotonic() < deadline, "the message box copied no text")

    def answer(self, box):
        self.xdotool("windowactivate", "--sync", box)
        self.xdotool("key", "Return")
        deadline = time.monotonic() + 10
        while box in self.windows("DRAVN"):
            check(time.monotonic() < deadline, "Return did not close the message box")
            time.sleep(0.05)

    def wait_gone(self, title, timeout=15):
        deadline = time.monotonic() + timeout
        while self.windows(title):
            check(time.monotonic() < deadline, "the window %r is still there after %d s" % (title, timeout))
            time.sleep(0.05)


class WinProgram:
    """One run of a dravn.exe on the session's display, with its trace."""

    def __init__(self, session, exe, name, com1="virtual", com2="virtual", cwd=None, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="dravn-%s-" % name, dir=session.tmp)
        self.trace = os.path.join(self.dir, "trace")
        env = dict(session.env, TAMIX_COM1=com1, TAMIX_COM2=com2, TAMIX_TRACE=dos(self.trace))
        env.update(extra_env or {})
        self.process = subprocess.Popen([loader(exe), exe], env=env, cwd=cwd or self.dir,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def calls(self):
        """The trace: (seconds, "ROUTINE argument = result")."""
        if not os.path.exists(self.trace):
            return []
        entries = []
        for line in open(self.trace, encoding="utf-8", errors="replace"):
            micros, _, call = line.rstrip("\r\n").partition(" ")
            if micros.isdigit():
                entries.append((int(micros) / 1e6, call))
        return entries

    def wait(self, timeout=20):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the program still ran %d s later; stderr: %r" % (timeout, self.stderr()))
        return self.process.returncode

    def stderr(self):
        if self.process.poll() is None:
            return ""
        return self.process.stderr.read().decode("utf-8", errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def copy_program(build, folder, with_library=True):
    """The program's folder (build/windows/bin) copied to `folder`,
    with or without tamix.dll."""
    shutil.copytree(os.path.join(build, "bin"), folder, symlinks=True)
    if not with_library:
        os.remove(os.path.join(folder, "tamix.dll"))
    return os.path.join(folder, "dravn.exe")


def run_in_sandbox(script, run):
    """Outside the sandbox: starts the X display and the window manager, then
    the script again inside the sandbox with that display, so that Wine's
    first programs (its services, which the sandbox starts) know the display
    too. Inside: calls run(). Returns the exit status."""
    if os.environ.get("WINE_SANDBOX_INSIDE") == "1":
        return run()
    session = XSession()
    try:
        sandbox = os.path.join(HERE, "..", "..", "scripts", "wine-sandbox.sh")
        env = dict(os.environ, DISPLAY=session.display)
        return subprocess.run(["sh", sandbox, sys.executable, os.path.abspath(script), *sys.argv[1:]],
                              env=env).returncode
    finally:
        session.close()
