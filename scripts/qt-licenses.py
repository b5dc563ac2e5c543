#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The licences of the third-party code built into the Qt DLLs that DRAVN
ships for Windows (Qt6Core, Qt6Gui, Qt6Widgets and the two plugins), from
the qt_attribution.json files of the qt6-base source they were built from.

Every part that source names is either built into a shipped DLL, with the
Qt feature it comes with, or not, with the reason; a part named in neither
list (a new Qt version's) stops the build, and so does a part whose feature
is not as the list says in the Qt that was built.

Usage: qt-licenses.py QTBASE_SOURCE QT_PREFIX LICENSES_FOLDER
Writes LICENSES_FOLDER/Qt-Teile/ID.txt for each part built in, and prints
the lines for licenses/README.txt that list them."""

import glob
import json
import os
import re
import sys
import textwrap

# Id: (DLL, the feature it needs, "" when it is always built in).
BUILT_IN = {
    "blake2": ("Qt6Core.dll", ""),
    "doubleconversion": ("Qt6Core.dll", "doubleconversion"),
    "easing": ("Qt6Core.dll", "easingcurve"),
    "md4": ("Qt6Core.dll", ""),
    "md5": ("Qt6Core.dll", ""),
    "sha1": ("Qt6Core.dll", ""),
    "sha3_endian": ("Qt6Core.dll", ""),
    "sha3_keccak": ("Qt6Core.dll", ""),
    "rfc6234": ("Qt6Core.dll", ""),
    "siphash": ("Qt6Core.dll", ""),
    "pcre2": ("Qt6Core.dll", "regularexpression"),
    "pcre2-sljit": ("Qt6Core.dll", "regularexpression"),
    "tinycbor": ("Qt6Core.dll", "cborstreamwriter"),
    "zlib": ("Qt6Core.dll", ""),
    "unicode-character-database": ("Qt6Core.dll", ""),
    "unicode-cldr": ("Qt6Core.dll", ""),
    "freetype": ("Qt6Gui.dll", "freetype"),
    "freetype-zlib": ("Qt6Gui.dll", "freetype"),
    "freetype-bdf": ("Qt6Gui.dll", "freetype"),
    "freetype-pcf": ("Qt6Gui.dll", "freetype"),
    "grayraster": ("Qt6Gui.dll", ""),
    "harfbuzz-ng": ("Qt6Gui.dll", "harfbuzz"),
    "libpng": ("Qt6Gui.dll", "png"),
    "md4c": ("Qt6Gui.dll", "textmarkdownreader"),
    "icc-sRGB-color-profile": ("Qt6Gui.dll", "pdf"),
    "aglfn": ("Qt6Gui.dll", "pdf"),
    "smooth-scaling-algorithm": ("Qt6Gui.dll", ""),
    "xserverhelper": ("Qt6Gui.dll", ""),
    "opengl-headers": ("Qt6Gui.dll", "opengl"),
}

# Every part of Vulkan's (its XML registry among them) comes with Vulkan,
# which is off in this build.
VULKAN = "vulkan-"

# Id: (the feature that must be off, "" when none, why it is not shipped).
NOT_BUILT_IN = {
    "VulkanMemoryAllocator": ("vulkan", "Vulkan is off in this build"),
    "opengl-es2-headers": ("opengles2", "OpenGL ES is off in this build"),
    "libjpeg": ("", "only in the JPEG plugin, which is not shipped"),
    "forkfd": ("", "Unix only"),
    "qeventdispatcher_cf": ("", "macOS only"),
    "cocoa-platform-plugin": ("", "macOS only"),
    "pixman": ("", "ARM NEON only"),
    "android-native-style": ("", "Android only"),
    "android-gradle-wrapper": ("", "Android only"),
    "vera_font": ("", "WebAssembly only"),
    "dejayvu": ("", "WebAssembly only"),
    "xcb-xinput": ("", "the X11 platform plugin only"),
    "libpsl": ("", "Qt Network, which is not built"),
    "psl": ("", "Qt Network, which is not built"),
    "libdbus-1-headers": ("dbus", "Qt D-Bus is off in this build"),
    "valgrind": ("", "Qt Test, which is not built"),
    "cycle": ("", "Qt Test, which is not built"),
    "linuxperf": ("", "Qt Test, which is not built"),
}


# Licence texts a part's attribution refers to without naming them as its
# file, relative to the source.
MORE_TEXTS = {
    "freetype": ["src/3rdparty/freetype/docs/FTL.TXT"],
    "grayraster": ["src/3rdparty/freetype/docs/FTL.TXT"],
}


def features(prefix):
    """The features of the Qt that was built, from its configuration headers."""
    found = {}
    for header in glob.glob(os.path.join(prefix, "include", "Qt*", "**", "qt*-config*.h"), recursive=True):
        for name, value in re.findall(r"#define QT_FEATURE_(\w+) (-?1)", open(header).read()):
            found[name] = found.get(name) == 1 or value == "1"
    return found


def attributions(source):
    parts = {}
    for path in glob.glob(os.path.join(source, "src", "**", "qt_attribution.json"), recursive=True):
        entries = json.loads(open(path, encoding="utf-8").read(), strict=False)
        for entry in entries if isinstance(entries, list) else [entries]:
            parts[entry["Id"]] = (os.path.dirname(path), entry)
    return parts


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, prefix, licenses = sys.argv[1:]
    have = features(prefix)
    parts = attributions(source)
    problems = []
    for part in sorted(parts):
        if part in BUILT_IN:
            feature = BUILT_IN[part][1]
            if feature and not have.get(feature):
                problems.append("%s comes with the feature %s, which is off in this Qt" % (part, feature))
        elif part in NOT_BUILT_IN or part.startswith(VULKAN):
            feature = NOT_BUILT_IN.get(part, ("vulkan",))[0]
            if feature and have.get(feature):
                problems.append("%s is left out because %s is off, but it is on in this Qt" % (part, feature))
        else:
            problems.append("the source names a part %s that neither list has" % part)
    for part in sorted(set(BUILT_IN) - set(parts)):
        problems.append("the source has no part %s" % part)
    if problems:
        for problem in problems:
            print("qt-licenses: " + problem, file=sys.stderr)
        return 1

    folder = os.path.join(licenses, "Qt-Teile")
    os.makedirs(folder, exist_ok=True)
    for part in sorted(BUILT_IN, key=lambda p: (BUILT_IN[p][0], p.lower())):
        where, entry = parts[part]
        text = ["%s (%s), in %s" % (entry.get("Name", part), part, BUILT_IN[part][0]),
                "Licence: %s" % (entry.get("License") or entry.get("LicenseId")),
                "Copyright: %s" % " ".join(entry.get("Copyright", "").split()), ""]
        names = entry.get("LicenseFile") or entry.get("LicenseFiles") or []
        for name in [names] if isinstance(names, str) else names:
            text += [open(os.path.join(where, name), encoding="utf-8", errors="replace").read().rstrip(), ""]
        for name in MORE_TEXTS.get(part, []):
            text += [open(os.path.join(source, name), encoding="utf-8", errors="replace").read().rstrip(), ""]
        if not names:
            text += ["(No licence file beside it in the source; the licence is the one named above.)", ""]
        with open(os.path.join(folder, part + ".txt"), "w", newline="\r\n", encoding="utf-8") as out:
            out.write("\n".join(text))
        print(textwrap.fill("- %s: %s, Qt-Teile/%s.txt (%s)"
                            % (BUILT_IN[part][0], entry.get("Name", part), part,
                               entry.get("LicenseId") or entry.get("License")),
                            width=78, initial_indent="  ", subsequent_indent="    ", break_on_hyphens=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
