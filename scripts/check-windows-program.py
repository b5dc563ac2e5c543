#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks what Windows and Explorer read from DRAVN's programs before they
are packed: every program in FOLDER has a version resource (with its own
description and a copyright line), an icon and a manifest (asInvoker,
Windows 10 and 11, per-monitor DPI awareness, version 2); every DLL of
DRAVN's a version resource; the installer a DPI-aware manifest and
"installieren" in its description, the uninstaller "entfernen" in its own.

Usage: check-windows-program.py FOLDER INSTALLER UNINSTALLER
Exit status 0 all fit, 1 not (each fault on stderr)."""

import glob
import os
import struct
import sys

RT_ICON_GROUP, RT_VERSION, RT_MANIFEST = 14, 16, 24
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
# DLLs of DRAVN's own; the others (Qt's, the MinGW runtime) are not ours.
OWN_DLLS = ("tamix.dll",)


def resources(path):
    """{type: [data, ...]} of a PE file's resources."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE file")
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20b else 96)
    rva, _ = struct.unpack_from("<II", data, directories + 8 * 2)
    table = []
    for i in range(sections):
        _, size, address, raw_size, raw = struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i)
        table.append((address, max(size, raw_size), raw))

    def offset(address):
        for start, size, raw in table:
            if start <= address < start + size:
                return raw + address - start
        raise ValueError("address %#x in no section" % address)

    if not rva:
        return {}
    root = offset(rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            yield name, target

    found = {}
    for kind, types in entries(root):
        for _, names in entries(root + (types & 0x7fffffff)):
            for _, leaf in entries(root + (names & 0x7fffffff)):
                address, size = struct.unpack_from("<II", data, root + leaf)
                found.setdefault(kind, []).append(data[offset(address):offset(address) + size])
    return found


def version_strings(blob):
    """The version resource's StringFileInfo values, roughly: each key and
    the text after it, from the UTF-16 text."""
    words = [w for w in blob.decode("utf-16-le", errors="replace").split("\0") if w.strip("\ufffd\x01\x02 ")]
    values = {}
    for key in ("FileDescription", "LegalCopyright", "ProductName", "FileVersion", "OriginalFilename"):
        for i, word in enumerate(words[:-1]):
            if word.endswith(key):
                values[key] = words[i + 1]
                break
    return values


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    folder, installer, uninstaller = sys.argv[1:]
    faults = []

    def fault(path, text):
        faults.append("%s: %s" % (os.path.basename(path), text))

    def versioned(path, found, description=None):
        blob = found.get(RT_VERSION)
        if not blob:
            fault(path, "no version resource")
            return
        values = version_strings(blob[0])
        if not values.get("FileDescription"):
            fault(path, "no description")
        elif description and description not in values["FileDescription"]:
            fault(path, "describes itself as %r, not with %r" % (values["FileDescription"], description))
        if not values.get("LegalCopyright", "").startswith("Copyright"):
            fault(path, "LegalCopyright %r is no copyright line" % values.get("LegalCopyright"))

    programs = sorted(glob.glob(os.path.join(folder, "*.exe")))
    if not programs:
        fault(folder, "no program")
    for program in programs:
        found = resources(program)
        versioned(program, found)
        if not found.get(RT_ICON_GROUP):
            fault(program, "no icon")
        manifest = b"".join(found.get(RT_MANIFEST, [])).decode("utf-8", errors="replace")
        for wanted in ('level="asInvoker"', WINDOWS_10, ">PerMonitorV2<", ">true/pm<"):
            if wanted not in manifest:
                fault(program, "its manifest lacks %s" % wanted)
    for dll in OWN_DLLS:
        versioned(os.path.join(folder, dll), resources(os.path.join(folder, dll)))
    for path, description in ((installer, "installieren"), (uninstaller, "entfernen")):
        found = resources(path)
        versioned(path, found, description)
        manifest = b"".join(found.get(RT_MANIFEST, [])).decode("utf-8", errors="replace")
        if "<dpiAware>true</dpiAware>" not in manifest.replace(" ", "") and ">true<" not in manifest:
            fault(path, "its manifest is not DPI-aware")
    for text in faults:
        print("check-windows-program: " + text, file=sys.stderr)
    if not faults:
        print("check-windows-program: %d programs with version, icon and manifest; the installer and the "
              "uninstaller DPI-aware, each with its own description" % len(programs), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
