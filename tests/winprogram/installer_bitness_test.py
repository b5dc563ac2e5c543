#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One DRAVN a machine, whichever bitness: on 64-bit Windows (Wine's 64-bit
prefix) the 32-bit installer over an installed 64-bit DRAVN replaces it, and
the 64-bit installer over the 32-bit one replaces that: each time one
folder, one uninstall entry (in the registry view of the program's
bitness), Start-menu entries that lead to it. The uninstaller then leaves
nothing.

    installer_bitness_test.py WINDOWS_BUILD

WINDOWS_BUILD is the 64-bit build, the 32-bit one in its x86/. Starts its
X display, then runs itself inside scripts/wine-sandbox.sh."""

import os
import re
import sys
import time
import traceback

from installer_test import KEY, files_under, link_fields
from winsession import WinSession, check, run_in_sandbox


class BitnessTest:
    def __init__(self, build):
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                            open(os.path.join(build, "CMakeCache.txt")).read(), re.M).group(1)
        self.x = WinSession(build)
        drive = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        self.menu = os.path.join(drive, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "DRAVN")
        # bitness: (installer, what it installs, its folder, its registry view)
        self.builds = {
            "x64": (os.path.join(build, "dravn-%s-setup.exe" % version), os.path.join(build, "bin"),
                    os.path.join(drive, "Program Files", "DRAVN"), "/reg:64"),
            "x86": (os.path.join(build, "x86", "dravn-%s-setup-x86.exe" % version),
                    os.path.join(build, "x86", "bin"), os.path.join(drive, "Program Files (x86)", "DRAVN"),
                    "/reg:32"),
        }
        for setup, _, _, _ in self.builds.values():
            check(os.path.exists(setup), "no installer %s (make windows)" % setup)

    def entry(self, view):
        result = self.x.wine("reg", "query", KEY, view)
        text = result.stdout.decode("utf-8", errors="replace") if result.returncode == 0 else ""
        return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\r?$", text, re.M))

    def installed_is(self, bits):
        """Only `bits`' DRAVN is there: its files, its entry, its shortcuts."""
        _, shipped, folder, view = self.builds[bits]
        other = "x86" if bits == "x64" else "x64"
        deadline = time.monotonic() + 60
        # The replaced version's uninstaller may still be finishing.
        while os.path.exists(self.builds[other][2]) or self.entry(self.builds[other][3]):
            check(time.monotonic() < deadline, "the %s DRAVN is left beside the %s one: %s, entry %s"
                  % (other, bits, sorted(files_under(self.builds[other][2]))[:5] if os.path.exists(
                      self.builds[other][2]) else [], self.entry(self.builds[other][3])))
            time.sleep(0.2)
        check(files_under(folder) == files_under(shipped) | {"uninstall.exe"},
              "the %s folder differs from its bin/" % bits)
        check(open(os.path.join(folder, "tamix.dll"), "rb").read() ==
              open(os.path.join(shipped, "tamix.dll"), "rb").read(), "tamix.dll is not the %s one" % bits)
        windows_folder = "C:" + folder.split("drive_c", 1)[1].replace("/", "\\")
        entry = self.entry(view)
        check(entry.get("InstallLocation") == windows_folder, "the %s entry: %s" % (bits, entry))
        link = link_fields(os.path.join(self.menu, "DRAVN.lnk"))
        check(link.get("workdir", "").lower() == windows_folder.lower(),
              "DRAVN.lnk does not lead into %s: %s" % (windows_folder, link))

    def run(self):
        try:
            for bits in ("x64", "x86", "x64"):
                result = self.x.wine(self.builds[bits][0], "/S")
                check(result.returncode == 0, "the %s installer /S ended with %d" % (bits, result.returncode))
                self.installed_is(bits)
                print("windows: the %s installer /S: only the %s DRAVN is installed, in %s"
                      % (bits, bits, self.builds[bits][2].split("drive_c", 1)[1]))
            folder = self.builds["x64"][2]
            result = self.x.wine(os.path.join(folder, "uninstall.exe"), "/S")
            check(result.returncode == 0, "uninstall.exe /S ended with %d" % result.returncode)
            deadline = time.monotonic() + 60
            while os.path.exists(folder) or self.entry("/reg:64") or self.entry("/reg:32"):
                check(time.monotonic() < deadline, "uninstall.exe /S left the folder or an entry")
                time.sleep(0.2)
            check(not os.path.exists(self.menu), "the Start-menu folder is left")
            print("windows: uninstall.exe /S then leaves no DRAVN of either bitness")
        finally:
            self.x.close()


def run(build):
    try:
        BitnessTest(build).run()
    except Exception:
        traceback.print_exc()
        return 1
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return run_in_sandbox(__file__, lambda: run(os.path.abspath(sys.argv[1])))


if __name__ == "__main__":
    sys.exit(main())
