#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""DRAVN's installer under Wine: /S into the test's prefix, the files, the
Start-menu entries (what "Schnittstellen zuordnen" runs) and the entry in
the list of installed programs; the
installed program starts; the window "Schnittstellen zuordnen" from the
Start menu assigns COM1, which the program then opens; an install over an older version leaves none of
its files; uninstall.exe /S leaves nothing behind.

Usage: installer_test.py WINDOWS_BUILD.
Exit status 0 passed, 1 failed."""

import glob
import os
import re
import shutil
import subprocess
import sys
import time
import traceback
import zipfile

from winsession import run_in_sandbox, WinProgram, WinSession, check

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\DRAVN"


def files_under(folder):
    found = set()
    for root, _, names in os.walk(folder):
        found.update(os.path.relpath(os.path.join(root, name), folder) for name in names)
    return found


class InstallerTest:
    def __init__(self, build):
        self.build = build
        self.version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                                 open(os.path.join(build, "CMakeCache.txt")).read(), re.M).group(1)
        self.setup = os.path.join(build, "dravn-%s-setup.exe" % self.version)
        check(os.path.exists(self.setup), "no installer %s (make windows)" % self.setup)
        self.x = WinSession(build)
        prefix = os.environ["WINEPREFIX"]
        self.folder = os.path.join(prefix, "drive_c", "Program Files", "DRAVN")
        self.menu = os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu",
                                 "Programs", "DRAVN")
        self.shipped = files_under(os.path.join(build, "bin"))

    def run_installer(self, path, *args):
        started = time.monotonic()
        result = self.x.wine(path, *args)
        check(result.returncode == 0, "%s %s ended with %d: %r" % (os.path.basename(path), " ".join(args),
                                                                 result.returncode, result.stderr[-500:]))
        return time.monotonic() - started

    def entry(self):
        """The uninstall entry's values, {} when there is none."""
        result = self.x.wine("reg", "query", KEY)
        if result.returncode != 0:
            return {}
        values = {}
        for line in result.stdout.decode("utf-8", errors="replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def older_installer(self):
        """An installer of an older version that ships one file more."""
        stage = os.path.join(self.x.tmp, "older")
        shutil.copytree(os.path.join(self.build, "bin"), stage)
        with open(os.path.join(stage, "nur-in-1.0.0.txt"), "w") as stale:
            stale.write("only the older version has this file\n")
        path = os.path.join(self.x.tmp, "dravn-1.0.0-setup.exe")
        subprocess.run(["sh", os.path.join(HERE, "..", "..", "scripts", "windows-installer.sh"), stage, "1.0.0",
                        path], check=True, stdout=subprocess.DEVNULL)
        return path

    def wait_uninstalled(self):
        """NSIS's uninstaller copies itself to %TEMP% and returns at once;
        the copy does the work. Waits until the folder and the uninstall
        entry, which it removes last, are gone."""
        deadline = time.monotonic() + 60
        while os.path.exists(self.folder) or self.entry():
            check(time.monotonic() < deadline, "60 s after uninstall.exe /S, left: %s, entry %s"
                  % (sorted(files_under(self.folder)) if os.path.exists(self.folder) else [], self.entry()))
            time.sleep(0.2)

    def unzipped_program_starts(self):
        """The zip holds bin/ under one folder, and the program runs from it."""
        name = "dravn-%s-windows-x64" % self.version
        archive = zipfile.ZipFile(os.path.join(self.build, name + ".zip"))
        listed = {n[len(name) + 1:] for n in archive.namelist() if not n.endswith("/")}
        check(listed == self.shipped, "the zip differs from bin/: extra %s, missing %s"
              % (sorted(listed - self.shipped), sorted(self.shipped - listed)))
        folder = os.path.join(self.x.tmp, "unzipped")
        archive.extractall(folder)
        self.starts(os.path.join(folder, name, "dravn.exe"), "unzipped")
        print("windows: the zip holds bin/ and the program starts from it")

    def starts(self, exe, name):
        program = WinProgram(self.x, exe, name)
        try:
            window = self.x.wait_window("Zorazaz", 90)
            check([c for _, c in program.calls()][:1] == ["OPENCOM COM1: = 1"],
                  "the %s program's calls: %s" % (name, program.calls()))
            self.x.xdotool("windowactivate", "--sync", window)
            self.x.xdotool("key", "alt+F4")
            check(program.wait() == 0, "the %s program did not end with status 0" % name)
        finally:
            program.stop()

    def ports_window_assigns(self):
        """"Schnittstellen zuordnen" from the installed Start-menu entry: the
        window lists the COM port of Wine's registry (a pty mapped as COM5),
        COM1 is put on it with the keyboard and saved into %APPDATA%, and the
        installed dravn.exe then opens it as COM1. Wine sends no device
        notifications and its ports do not come and go: the live list is
        shown on Linux only."""
        master, slave = os.openpty()
        name = os.ttyname(slave)
        os.close(slave)
        try:
            check(subprocess.run(["sh", os.environ["WINE_SANDBOX"], "--map", "COM5", name]).returncode == 0,
                  "COM5 could not be mapped")
            link = os.path.join(self.menu, "Schnittstellen zuordnen.lnk")
            env = dict(self.x.env, TAMIX_COM1="", TAMIX_COM2="")
            subprocess.Popen(["wine64", "start", "/unix", link], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            window = self.x.wait_window("Schnittstellen zuordnen", 90)
            picture = os.environ.get("DRAVN_PORTS_SCREENSHOT")
            if picture:
                self.x.screenshot(window, picture)
            self.x.xdotool("windowactivate", "--sync", window)
            for keys in (["alt+1"], ["Home"], ["type", "COM5"], ["alt+2"], ["Home"], ["type", "virt"], ["alt+s"]):
                if keys[0] == "type":
                    self.x.xdotool("type", "--delay", "100", keys[1])
                else:
                    self.x.xdotool("key", *keys)
                time.sleep(0.4)
            files = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Roaming",
                                           "tamix", "ports"))
            deadline = time.monotonic() + 10
            while not files and time.monotonic() < deadline:
                time.sleep(0.2)
                files = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                               "Roaming", "tamix", "ports"))
            text = open(files[0], "rb").read() if files else b""
            check(b"COM1 = COM5\r\n" in text and b"COM2 = virtual\r\n" in text,
                  "the window saved %r, not COM1 = COM5 and COM2 = virtual" % text)
            self.x.xdotool("key", "alt+c")  # "Schließen" after saving
            self.x.wait_gone("Schnittstellen zuordnen", 20)
            program = WinProgram(self.x, os.path.join(self.folder, "dravn.exe"), "assigned", com1="", com2="")
            try:
                window = self.x.wait_window("Zorazaz", 90)
                check([c for _, c in program.calls()][:1] == ["OPENCOM COM1: = 1"],
                      "dravn.exe after the window's assignment: %s" % program.calls())
                self.x.xdotool("windowactivate", "--sync", window)
                self.x.xdotool("key", "alt+F4")
                check(program.wait() == 0, "dravn.exe did not end with status 0")
            finally:
                program.stop()
            print("windows: \"Schnittstellen zuordnen\" from the Start menu lists COM5, saves COM1 = COM5 and "
                  "COM2 = virtual, and dravn.exe then opens COM1 on it")
        finally:
            os.close(master)

    def run(self):
        try:
            self.unzipped_program_starts()
            # An older version first, then this one over it.
            took = self.run_installer(self.older_installer(), "/S")
            check("nur-in-1.0.0.txt" in files_under(self.folder), "the older version did not install")
            check(self.entry().get("DisplayVersion") == "1.0.0", "the older version's entry: %s" % self.entry())
            print("windows: the older version installed silently in %.1f s" % took)

            took = self.run_installer(self.setup, "/S")
            installed = files_under(self.folder)
            check(installed == self.shipped | {"uninstall.exe"},
                  "installed over 1.0.0, the folder differs from bin/ + uninstall.exe: extra %s, missing %s"
                  % (sorted(installed - self.shipped - {"uninstall.exe"}),
                     sorted(self.shipped - installed)))
            for name in ("dravn.exe", "dravn-ports.exe", "tamix.dll", "Qt6Core.dll", "platforms/qwindows.dll",
                         "licenses/Qt-LGPL-3.0.txt"):
                check(open(os.path.join(self.folder, name), "rb").read() ==
                      open(os.path.join(self.build, "bin", name), "rb").read(), "%s is not this build's" % name)
            links = sorted(os.listdir(self.menu)) if os.path.isdir(self.menu) else []
            check(links == ["DRAVN.lnk", "Schnittstellen zuordnen.lnk"], "Start menu entries: %s" % links)
            # The port assignment is the window dravn-ports.exe; tamix-ports.exe
            # (--ask in a console) stays beside it.
            link = open(os.path.join(self.menu, "Schnittstellen zuordnen.lnk"), "rb").read()
            check(any(name in link for name in (b"dravn-ports.exe", "dravn-ports.exe".encode("utf-16-le")))
                  and "--ask".encode("utf-16-le") not in link,
                  "Schnittstellen zuordnen.lnk does not start dravn-ports.exe: %r" % link)
            check(os.path.isfile(os.path.join(self.folder, "tamix-ports.exe")), "tamix-ports.exe is not installed")
            entry = self.entry()
            for name, value in (("DisplayName", "DRAVN"), ("DisplayVersion", self.version), ("Publisher", "DRAVN")):
                check(entry.get(name) == value, "the uninstall entry's %s is %r" % (name, entry.get(name)))
            check(entry.get("UninstallString", "").endswith('DRAVN\\uninstall.exe"'),
                  "the uninstall command is %r" % entry.get("UninstallString"))
            print("windows: %s installed over 1.0.0 in %.1f s: its files and no other, the Start-menu entries, "
                  "the uninstall entry (DRAVN %s, DRAVN)" % (os.path.basename(self.setup), took, self.version))

            # The installed program starts, from its folder.
            self.starts(os.path.join(self.folder, "dravn.exe"), "installed")
            print("windows: the installed program starts and opens COM1")
            self.ports_window_assigns()

            self.run_installer(os.path.join(self.folder, "uninstall.exe"), "/S")
            self.wait_uninstalled()
            check(not os.path.exists(self.menu), "the Start-menu folder is left: %s" % glob.glob(self.menu + "/*"))
            print("windows: uninstall.exe /S removed the folder, the Start-menu entries and the uninstall entry")
        finally:
            self.x.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return run_in_sandbox(__file__, lambda: run(os.path.abspath(sys.argv[1])))


def run(build):
    started = time.monotonic()
    try:
        InstallerTest(build).run()
    except Exception:
        traceback.print_exc()
        return 1
    print("windows: the installer's test took %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
