#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""DRAVN's installer under Wine, on a machine that is not clean: the zip
and its LIESMICH.txt; the licence files against what bin/ ships and the
Qt source archive beside the installer; an older version installed
elsewhere (C:\Werkzeuge\DRAVN) with both port files; a running DRAVN, and
a program of the older version only, keep the installer and the
uninstaller from changing anything (exit 2, or 5 when the older
uninstaller refuses); a foreign folder is refused (3); a downgrade is
refused silently (4) and on the pages, allowed with /ALLOWDOWNGRADE; the
update through the installer's pages (read from the windows): "Abbrechen"
asks, the installed folder proposed, the size in German, DRAVN's picture,
the finish page starting DRAVN through the shell; then exactly this build's
files where the older version was, the port files kept, the shortcuts'
working folder, the uninstall entry with its size, the uninstaller's own
description; the window "Schnittstellen zuordnen" from the installed
Start-menu entry assigns COM1, which the program then opens;
uninstall.exe /S leaves nothing behind but the port files.

Usage: installer_test.py WINDOWS_BUILD.
Exit status 0 passed, 1 failed."""

import glob
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import traceback
import zipfile

from winsession import run_in_sandbox, WinProgram, WinSession, check, machine

# The band of the installer's own picture (scripts/finish-bitmap.py).
PICTURE_BLUE = (0x1f, 0x3a, 0x5f)

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\DRAVN"


def files_under(folder):
    found = set()
    for root, _, names in os.walk(folder):
        found.update(os.path.relpath(os.path.join(root, name), folder) for name in names)
    return found


def snapshot(folder):
    """Every file under the folder with a hash of its contents."""
    return {name: hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
            for name in files_under(folder)} if os.path.isdir(folder) else {}


def link_fields(path):
    """A shortcut's (.lnk) strings: name, relative, workdir, arguments, icon."""
    data = open(path, "rb").read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    pos = 0x4c
    if flags & 0x1:  # the item ID list
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    if flags & 0x2:  # the link info
        pos += struct.unpack_from("<I", data, pos)[0]
    fields = {}
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, pos)[0]
            pos += 2
            if flags & 0x80:  # Unicode
                fields[name] = data[pos:pos + 2 * count].decode("utf-16-le")
                pos += 2 * count
            else:
                fields[name] = data[pos:pos + count].decode("latin-1")
                pos += count
    # Wine counts the terminating null with the string.
    return {name: value.rstrip("\0") for name, value in fields.items()}


def version_strings(path):
    """The StringFileInfo values of a Windows program's version resource."""
    result = subprocess.run(["x86_64-w64-mingw32-windres", "-i", path, "-O", "rc"], capture_output=True)
    text = result.stdout.decode("utf-8", errors="replace")
    return dict(re.findall(r'VALUE "(\w+)", "((?:[^"\\]|\\.)*?)(?:\\0)*"', text))


class InstallerTest:
    def __init__(self, build):
        self.build = build
        self.version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$",
                                 open(os.path.join(build, "CMakeCache.txt")).read(), re.M).group(1)
        # The 32-bit program's installer puts it where 64-bit Windows keeps
        # 32-bit programs, and its uninstall entry in the 32-bit registry.
        self.arch = machine(os.path.join(build, "bin", "tamix.dll"))
        suffix, program_files, self.view = {"x64": ("", "Program Files", "/reg:64"),
                                            "x86": ("-x86", "Program Files (x86)", "/reg:32")}[self.arch]
        self.setup = os.path.join(build, "dravn-%s-setup%s.exe" % (self.version, suffix))
        check(os.path.exists(self.setup), "no installer %s (make windows)" % self.setup)
        self.x = WinSession(build)
        prefix = os.environ["WINEPREFIX"]
        self.drive = os.path.join(prefix, "drive_c")
        self.default = os.path.join(self.drive, program_files, "DRAVN")
        # The older version is installed elsewhere; updates go there.
        self.folder = os.path.join(self.drive, "Werkzeuge", "DRAVN")
        self.menu = os.path.join(self.drive, "ProgramData", "Microsoft", "Windows", "Start Menu",
                                 "Programs", "DRAVN")
        self.shipped = files_under(os.path.join(build, "bin"))
        self.wintext_exe = os.path.join(build, "tests", "bin", "wintext.exe")

    def run_installer(self, path, *args, status=0):
        started = time.monotonic()
        result = self.x.wine(path, *args)
        check(result.returncode == status, "%s %s ended with %d, not %d: %r"
              % (os.path.basename(path), " ".join(args), result.returncode, status, result.stderr[-500:]))
        return time.monotonic() - started

    def entry(self):
        """The uninstall entry's values, {} when there is none."""
        result = self.x.wine("reg", "query", KEY, self.view)
        if result.returncode != 0:
            return {}
        values = {}
        for line in result.stdout.decode("utf-8", errors="replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def installer_of(self, version, extra=()):
        """An installer of another version from bin/, with files more:
        (name, content or a file of bin/ to copy)."""
        stage = os.path.join(self.x.tmp, "stage-" + version)
        shutil.copytree(os.path.join(self.build, "bin"), stage)
        for name, content in extra:
            if content in self.shipped:
                shutil.copy(os.path.join(self.build, "bin", content), os.path.join(stage, name))
            else:
                with open(os.path.join(stage, name), "w") as out:
                    out.write(content)
        path = os.path.join(self.x.tmp, "dravn-%s-setup.exe" % version)
        subprocess.run(["sh", os.path.join(HERE, "..", "..", "scripts", "windows-installer.sh"), stage, version,
                        path], check=True, stdout=subprocess.DEVNULL)
        return path

    def port_files(self):
        """%APPDATA%\tamix\ports and %PROGRAMDATA%\tamix\ports."""
        roaming = [p for p in glob.glob(os.path.join(self.drive, "users", "*", "AppData", "Roaming"))
                   if os.sep + "Public" + os.sep not in p]
        check(len(roaming) == 1, "no single user's AppData in the prefix: %s" % roaming)
        return [os.path.join(roaming[0], "tamix", "ports"), os.path.join(self.drive, "ProgramData", "tamix", "ports")]

    def wait_uninstalled(self, folder):
        """NSIS's uninstaller copies itself to %TEMP% and returns at once;
        the copy does the work. Waits until the folder and the uninstall
        entry, which it removes last, are gone."""
        deadline = time.monotonic() + 60
        while os.path.exists(folder) or self.entry():
            check(time.monotonic() < deadline, "60 s after uninstall.exe /S, left: %s, entry %s"
                  % (sorted(files_under(folder)) if os.path.exists(folder) else [], self.entry()))
            time.sleep(0.2)

    def wintext(self, title):
        """The controls of the windows whose title holds `title`: [(class, text, checked)]."""
        out = self.x.wine(self.wintext_exe, title).stdout.decode("utf-8", errors="replace")
        controls = []
        for line in out.splitlines():
            parts = line.rstrip("\r").split("|")
            controls.append((parts[0], parts[1] if len(parts) > 1 else "", parts[2:] == ["checked"]))
        return controls

    def wait_text(self, title, wanted, timeout=60):
        """Waits until a control of the window shows a text holding `wanted`; returns the controls."""
        deadline = time.monotonic() + timeout
        while True:
            controls = self.wintext(title)
            if any(wanted in text for _, text, _ in controls):
                return controls
            check(time.monotonic() < deadline, "no %r in the window %r within %d s: %s; all windows: %s"
                  % (wanted, title, timeout, controls, self.wintext("")))
            time.sleep(0.3)

    def click(self, title, label):
        """Clicks the button `label` of the window whose title holds `title`."""
        result = self.x.wine(self.wintext_exe, title, label)
        check(result.returncode == 0, "no button %r in the window %r: %s" % (label, title, self.wintext(title)))

    def unzipped_program_starts(self):
        """The zip holds bin/ under one folder, with LIESMICH.txt, and the program runs from it."""
        name = "dravn-%s-windows-%s" % (self.version, self.arch)
        archive = zipfile.ZipFile(os.path.join(self.build, name + ".zip"))
        listed = {n[len(name) + 1:] for n in archive.namelist() if not n.endswith("/")}
        check(listed == self.shipped, "the zip differs from bin/: extra %s, missing %s"
              % (sorted(listed - self.shipped), sorted(self.shipped - listed)))
        readme = archive.read(name + "/LIESMICH.txt").decode("utf-8")
        for wanted in ("dravn.exe", "dravn-ports.exe", "tamix-ports.exe --ask", "ohne Administratorrechte",
                       os.path.basename(self.setup), "\r\n"):
            check(wanted in readme, "LIESMICH.txt does not say %r" % wanted)
        folder = os.path.join(self.x.tmp, "unzipped")
        archive.extractall(folder)
        self.starts(os.path.join(folder, name, "dravn.exe"), "unzipped")
        print("windows: the zip holds bin/ with LIESMICH.txt, and the program starts from it")

    def licences_match(self):
        """Every file bin/ ships is named in licenses/README.txt, every licence file
        it names is there and every one there is named; the Qt source is beside it."""
        licenses = os.path.join(self.build, "bin", "licenses")
        readme = open(os.path.join(licenses, "README.txt"), encoding="utf-8").read().replace("\r\n", "\n")
        flat = " ".join(readme.split())
        for shipped in sorted(self.shipped):
            if not shipped.startswith("licenses/"):
                check(shipped in flat, "licenses/README.txt does not name %s" % shipped)
        named = set(re.findall(r"[\w./-]+\.txt", flat)) - {"LIESMICH.txt"}
        present = files_under(licenses) - {"README.txt"}
        check(named == present, "licence files named but missing %s, present but not named %s"
              % (sorted(named - present), sorted(present - named)))
        # The German texts are Qt's translations, GPL 3.0 with the Qt exception, not the LGPL.
        qm = flat[flat.index("translations/qtbase_de.qm"):].split("- ")[0]
        check("qt6-translations" in qm and "GPL 3.0" in qm and "Qt-GPL-exception-1.0.txt" in qm
              and "LGPL" not in qm, "what README.txt says of qtbase_de.qm: %r" % qm)
        for part in ("md4c", "sha3_keccak", "icc-sRGB-color-profile", "tinycbor", "freetype", "harfbuzz-ng",
                     "libpng", "pcre2", "zlib"):
            check("Qt-Teile/%s.txt" % part in named, "no licence of %s, which is built into Qt" % part)
        check("Qt-Teile/libjpeg.txt" not in named, "libjpeg is named, but its plugin is not shipped")
        source = os.path.join(self.build, "dravn-%s-qt-source.tar" % self.version)
        check(os.path.basename(source) in flat, "README.txt does not name the source archive")
        members = tarfile.open(source).getnames()
        for pattern in (r"qt6-base_.*\.dsc", r"qt6-base_.*\.orig\.tar\.xz", r"qt6-base_.*\.debian\.tar\.xz",
                        r"qt6-translations_.*\.dsc", r"qt6-translations_.*\.orig\.tar\.xz",
                        r"build-qt-windows\.sh", r"Qt-Quelle\.txt"):
            check(any(re.fullmatch(pattern, m) for m in members), "the source archive lacks %s: %s"
                  % (pattern, members))
        print("windows: licenses/README.txt names all %d shipped files and its %d licence files; "
              "%s holds %d files" % (len(self.shipped), len(present), os.path.basename(source), len(members)))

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

    def unchanged(self, before, what):
        after = (snapshot(self.folder), snapshot(self.default), self.entry())
        check(after == before, "%s changed something: folder %s, Program Files %s, entry %s"
              % (what, sorted(set(after[0].items()) ^ set(before[0].items()))[:6], sorted(after[1])[:6],
                 after[2]))

    def blocked_while_running(self):
        """A running DRAVN holds its files: the installer and the uninstaller
        change nothing. A program only the older version has (its list is
        made from its folder) keeps its uninstaller from running, which the
        new installer sees."""
        before = (snapshot(self.folder), snapshot(self.default), self.entry())
        uninstaller = os.path.join(self.folder, "uninstall.exe")
        program = WinProgram(self.x, os.path.join(self.folder, "dravn.exe"), "running")
        try:
            self.x.wait_window("Zorazaz", 90)
            self.run_installer(self.setup, "/S", status=2)
            self.unchanged(before, "setup.exe /S while DRAVN ran")
            self.run_installer(uninstaller, "/S", "_?=" + self.folder.replace(self.drive, "C:").replace("/", "\\"),
                               status=2)
            self.unchanged(before, "uninstall.exe /S while DRAVN ran")
        finally:
            program.stop()
        print("windows: while DRAVN 1.0.0 runs, setup.exe /S and uninstall.exe /S end with 2 and change nothing")

        said = os.path.join(self.x.tmp, "ports-said")
        tool = subprocess.Popen(["wine64", os.path.join(self.folder, "dravn-neu.exe"), "--ask"],
                                env=dict(self.x.env, TAMIX_COM1="virtual", TAMIX_COM2="virtual"),
                                stdin=subprocess.PIPE, stdout=open(said, "wb"), stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while b"COM1" not in open(said, "rb").read():
                check(tool.poll() is None and time.monotonic() < deadline,
                      "dravn-neu.exe --ask did not ask: %r" % open(said, "rb").read())
                time.sleep(0.2)
            self.run_installer(uninstaller, "/S", "_?=" + self.folder.replace(self.drive, "C:").replace("/", "\\"),
                               status=2)
            self.unchanged(before, "uninstall.exe /S while dravn-neu.exe ran")
            self.run_installer(self.setup, "/S", status=5)
            self.unchanged(before, "setup.exe /S while dravn-neu.exe ran")
        finally:
            tool.kill()
            tool.wait()
        print("windows: while a program only 1.0.0 ships runs, its uninstaller ends with 2 and setup.exe /S, "
              "seeing that, with 5; nothing changed")

    def failed_copy_leaves_nothing(self, older, ports):
        """A file that cannot be written once the older version is gone (a
        folder where it goes, which no check of use sees) ends the install
        with 6, and what was copied is removed again: no half install."""
        blocker = os.path.join(self.folder, "LIESMICH.txt")
        os.remove(blocker)
        os.makedirs(blocker)
        self.run_installer(self.setup, "/S", status=6)
        left = files_under(self.folder) if os.path.isdir(self.folder) else set()
        check(not left and not self.entry() and not os.path.exists(self.menu),
              "a failed install left files %s, the entry %s, the Start menu %s"
              % (sorted(left)[:8], self.entry(), os.path.exists(self.menu)))
        check(all(os.path.exists(p) for p in ports), "a failed install removed a port file")
        os.rmdir(blocker)
        self.run_installer(older, "/S", r"/D=C:\Werkzeuge\DRAVN")
        print("windows: a file that cannot be written ends setup.exe /S with 6, leaving no file, entry or "
              "Start-menu entry")

    def foreign_folder(self):
        """Another program's folder is refused, silently with status 3."""
        other = os.path.join(self.drive, "AndereApp")
        os.makedirs(os.path.join(other, "platforms"))
        for name in ("Qt6Core.dll", "qt.conf", "platforms/qwindows.dll", "uninstall.exe", "andere.exe"):
            with open(os.path.join(other, name), "w") as out:
                out.write("the other program's own %s\n" % name)
        theirs = snapshot(other)
        before = (snapshot(self.folder), snapshot(self.default), self.entry())
        self.run_installer(self.setup, "/S", r"/D=C:\AndereApp", status=3)
        check(snapshot(other) == theirs, "the other program's folder changed: %s" % sorted(files_under(other)))
        self.unchanged(before, "setup.exe /S /D=C:\\AndereApp")
        print("windows: setup.exe /S /D=C:\\AndereApp (another program's folder) ends with 3 and writes nothing")

    def downgrade(self, older):
        """An older version over this one: refused with /S (4) and when the
        page's question is answered no; /ALLOWDOWNGRADE allows it."""
        before = (snapshot(self.folder), snapshot(self.default), self.entry())
        self.run_installer(older, "/S", status=4)
        self.unchanged(before, "an older version's setup.exe /S")
        process = subprocess.Popen(["wine64", older], env=self.x.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            controls = self.wait_text("DRAVN", "ältere Version")
            question = [t for _, t, _ in controls if "ältere Version" in t][0]
            check("Installiert ist DRAVN %s" % self.version in question and "ältere Version 1.0.0" in question,
                  "the downgrade question: %r" % question)
            # Wine's message boxes say Yes and No in English here.
            labels = [t.replace("&", "") for c, t, _ in controls if c == "Button"]
            self.click("DRAVN", "Nein" if "Nein" in labels else "No")
            check(process.wait(60) == 4, "the older installer's pages ended with %s after no" % process.returncode)
        finally:
            if process.poll() is None:
                process.kill()
        self.unchanged(before, "no to the downgrade question")
        self.run_installer(older, "/S", "/ALLOWDOWNGRADE")
        check(self.entry().get("DisplayVersion") == "1.0.0", "/ALLOWDOWNGRADE: entry %s" % self.entry())
        print("windows: an older version over %s: /S ends with 4, the pages ask (%r), no ends with 4, "
              "/S /ALLOWDOWNGRADE installs it" % (self.version, question))

    def update_through_pages(self):
        """This installer's pages over 1.0.0 in C:\\Werkzeuge\\DRAVN."""
        title = "DRAVN %s" % self.version
        process = subprocess.Popen(["wine64", self.setup], env=dict(self.x.env, TAMIX_COM1="virtual",
                                                                    TAMIX_COM2="virtual"),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_text(title, "Lizenz")
            # "Abbrechen" asks first; Enter there goes on.
            self.click(title, "Abbrechen")
            controls = self.wait_text(title, "Sind Sie sicher")
            labels = [t.replace("&", "") for c, t, _ in controls if c == "Button"]
            self.click(title, "Nein" if "Nein" in labels else "No")
            deadline = time.monotonic() + 10
            while any("Sind Sie sicher" in t for _, t, _ in self.wintext(title)):
                check(time.monotonic() < deadline, "the question after Abbrechen stays")
                time.sleep(0.2)
            check(process.poll() is None, "Abbrechen quit the installer without asking")
            asked = [t for _, t, _ in controls if "Sind Sie sicher" in t][0]
            self.click(title, "Annehmen")
            controls = self.wait_text(title, "Speicherplatz")
            folder = [t for c, t, _ in controls if c == "Edit"]
            check(folder == [r"C:\Werkzeuge\DRAVN"], "the directory page proposes %s" % folder)
            space = [t for _, t, _ in controls if "Speicherplatz" in t][0]
            check(re.fullmatch(r"Benötigter Speicherplatz: \d+,\d (MB|GB)", space), "the size: %r" % space)
            check(not any(re.search(r"\d\.\d+ ?[KMG]B", t) for _, t, _ in controls), "a size with a point: %s" % controls)
            # DRAVN runs: the page names its files and asks to close it.
            running = WinProgram(self.x, os.path.join(self.folder, "dravn.exe"), "during-pages")
            try:
                window = self.x.wait_window("Zorazaz", 90)
                self.click(title, "Installieren")
                controls = self.wait_text(title, "in Gebrauch")
                in_use = [t for _, t, _ in controls if "in Gebrauch" in t][0]
                check(r"C:\Werkzeuge\DRAVN\dravn.exe" in in_use and "Wiederholen" in in_use,
                      "the files-in-use question: %r" % in_use)
                self.x.xdotool("windowactivate", "--sync", window)
                self.x.xdotool("key", "alt+F4")
                check(running.wait() == 0, "DRAVN did not end when closed")
            finally:
                running.stop()
            labels = [t.replace("&", "") for c, t, _ in controls if c == "Button"]
            self.click(title, "Wiederholen" if "Wiederholen" in labels else "Retry")
            controls = self.wait_text(title, "DRAVN starten", 120)
            box = [(t, ticked) for c, t, ticked in controls if c == "Button" and t == "DRAVN starten"]
            check(box == [("DRAVN starten", True)], "the finish page's box: %s" % box)
            windows = self.x.xdotool("search", "--onlyvisible", "--name", title).split()
            rows = self.x.pixels(windows[-1])
            blue = sum(row.count(PICTURE_BLUE) for row in rows)
            check(blue > 20000, "the finish page shows %d pixels of DRAVN's picture" % blue)
            self.click(title, "Fertigstellen")  # DRAVN starts through the shell
            check(process.wait(60) == 0, "the installer's pages ended with %s" % process.returncode)
            window = self.x.wait_window("Zorazaz", 90)
            self.x.xdotool("windowactivate", "--sync", window)
            self.x.xdotool("key", "alt+F4")
            self.x.wait_gone("Zorazaz", 30)
        finally:
            if process.poll() is None:
                process.kill()
        print("windows: the pages: Abbrechen asks (%r), %s proposed, %r, a running DRAVN named (%r), "
              "DRAVN's picture (%d pixels), \"DRAVN starten\" ticked starts DRAVN through Explorer"
              % (asked, folder[0], space, in_use[:90], blue))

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
            # COM2 was virtual before (the port files the update kept): its
            # line stays as it was written.
            check(b"COM1 = COM5\r\n" in text and re.search(rb"^COM2 ?= ?virtual\r$", text, re.M),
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
            self.licences_match()
            # An older version, with a file and a program more, installed elsewhere.
            older = self.installer_of("1.0.0", [("nur-in-1.0.0.txt", "only the older version has this file\n"),
                                                ("dravn-neu.exe", "tamix-ports.exe")])
            took = self.run_installer(older, "/S", r"/D=C:\Werkzeuge\DRAVN")
            check("nur-in-1.0.0.txt" in files_under(self.folder), "the older version did not install")
            check(self.entry().get("DisplayVersion") == "1.0.0", "the older version's entry: %s" % self.entry())
            ports = self.port_files()
            for path in ports:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as out:
                    out.write("COM1=virtual\r\nCOM2=virtual\r\n")
            print("windows: the older version installed silently into C:\\Werkzeuge\\DRAVN in %.1f s" % took)

            self.blocked_while_running()
            self.foreign_folder()
            self.failed_copy_leaves_nothing(older, ports)

            took = self.run_installer(self.setup, "/S")
            check(not os.path.exists(self.default), "the update went to Program Files, not C:\\Werkzeuge\\DRAVN")
            self.check_installed("/S over 1.0.0", ports)
            print("windows: %s /S over 1.0.0 in %.1f s: into C:\\Werkzeuge\\DRAVN" % (os.path.basename(self.setup),
                                                                                      took))
            self.downgrade(older)
            self.update_through_pages()
            self.check_installed("the pages over 1.0.0", ports)

            # The installed program starts, from its folder.
            self.starts(os.path.join(self.folder, "dravn.exe"), "installed")
            print("windows: the installed program starts and opens COM1")
            self.ports_window_assigns()

            self.run_installer(os.path.join(self.folder, "uninstall.exe"), "/S")
            self.wait_uninstalled(self.folder)
            check(not os.path.exists(self.menu), "the Start-menu folder is left: %s" % glob.glob(self.menu + "/*"))
            check(all(os.path.exists(p) for p in ports), "the uninstaller removed a port file")
            print("windows: uninstall.exe /S removed the folder, the Start-menu entries and the uninstall entry, "
                  "not the port files")
        finally:
            self.x.close()

    def check_installed(self, how, ports):
        installed = files_under(self.folder)
        check(installed == self.shipped | {"uninstall.exe"},
              "%s: the folder differs from bin/ + uninstall.exe: extra %s, missing %s"
              % (how, sorted(installed - self.shipped - {"uninstall.exe"}), sorted(self.shipped - installed)))
        for name in ("dravn.exe", "dravn-ports.exe", "tamix.dll", "Qt6Core.dll", "platforms/qwindows.dll",
                     "licenses/Qt-LGPL-3.0.txt"):
            check(open(os.path.join(self.folder, name), "rb").read() ==
                  open(os.path.join(self.build, "bin", name), "rb").read(), "%s is not this build's" % name)
        check(all(open(p).read() == "COM1=virtual\nCOM2=virtual\n" for p in ports),
              "%s: a port file changed" % how)
        links = sorted(os.listdir(self.menu)) if os.path.isdir(self.menu) else []
        check(links == ["DRAVN.lnk", "Schnittstellen zuordnen.lnk"], "Start menu entries: %s" % links)
        # The port assignment is the window dravn-ports.exe; tamix-ports.exe
        # (--ask in a console) stays beside it.
        check(os.path.isfile(os.path.join(self.folder, "tamix-ports.exe")), "tamix-ports.exe is not installed")
        for link, target, arguments in (("DRAVN.lnk", "dravn.exe", None),
                                        ("Schnittstellen zuordnen.lnk", "dravn-ports.exe", None)):
            fields = link_fields(os.path.join(self.menu, link))
            check(fields.get("workdir") == r"C:\Werkzeuge\DRAVN", "%s's working folder: %s" % (link, fields))
            check((fields.get("arguments") or None) == arguments, "%s's arguments: %s" % (link, fields))
            data = open(os.path.join(self.menu, link), "rb").read()
            check(target.encode() in data or target.encode("utf-16-le") in data, "%s does not run %s" % (link, target))
        entry = self.entry()
        for name, value in (("DisplayName", "DRAVN"), ("DisplayVersion", self.version), ("Publisher", "DRAVN"),
                            ("InstallLocation", r"C:\Werkzeuge\DRAVN")):
            check(entry.get(name) == value, "the uninstall entry's %s is %r" % (name, entry.get(name)))
        check(entry.get("UninstallString", "").endswith('DRAVN\\uninstall.exe"'),
              "the uninstall command is %r" % entry.get("UninstallString"))
        size = sum(os.path.getsize(os.path.join(self.build, "bin", f)) for f in self.shipped) / 1024
        estimated = int(entry.get("EstimatedSize", "0"), 16)
        check(abs(estimated - size) < 0.02 * size, "EstimatedSize %d KiB, the files %d KiB" % (estimated, size))
        strings = version_strings(os.path.join(self.folder, "uninstall.exe"))
        check(strings.get("FileDescription") == "DRAVN %s entfernen" % self.version,
              "uninstall.exe describes itself as %r" % strings.get("FileDescription"))
        check(strings.get("LegalCopyright", "").startswith("Copyright (c) "),
              "uninstall.exe's copyright: %r" % strings.get("LegalCopyright"))
        print("windows: %s: this build's files in C:\\Werkzeuge\\DRAVN, both port files kept, the shortcuts "
              "working in the program's folder, the entry (EstimatedSize %d KiB), uninstall.exe %r"
              % (how, estimated, strings.get("FileDescription")))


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
