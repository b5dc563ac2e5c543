#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes pictures of the window and of each message box into docs/.

Usage: screenshots.py BUILD_DIR DOCS_DIR"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from xsession import Program, XSession  # noqa: E402


def main():
    build, docs = sys.argv[1], sys.argv[2]
    binary = os.path.join(build, "bin", "dravn")
    os.makedirs(docs, exist_ok=True)
    x = XSession()
    programs = []
    try:
        def shoot(title, name):
            window = x.wait_window(title)
            path = os.path.join(docs, name)
            x.screenshot(window, path)
            print("wrote", path)
            return window

        def answer(window):
            x.xdotool("windowactivate", "--sync", window)
            x.xdotool("key", "Return")
            time.sleep(0.3)

        # A normal start, and a second copy beside it.
        first = Program(x, binary, "first", "virtual", "virtual")
        programs.append(first)
        shoot("Zorazaz", "window.png")
        second = Program(x, binary, "second", "virtual", "virtual")
        programs.append(second)
        answer(shoot("DRAVN", "message-second-copy.png"))
        first.stop()

        # The same window at scale factor 2, as a HiDPI screen shows it.
        while x.windows("Zorazaz"):
            time.sleep(0.05)
        large = Program(x, binary, "scale2", "virtual", "virtual", {"QT_SCALE_FACTOR": "2"})
        programs.append(large)
        shoot("Zorazaz", "window-scale2.png")
        large.stop()

        # Neither port there: two messages, then the window; COM1 still missing on a click.
        none = Program(x, binary, "none", "/dev/no-such-port", "/dev/no-such-port")
        programs.append(none)
        answer(shoot("DRAVN", "message-com2.png"))
        box = shoot("DRAVN", "message-schnittstelle.png")
        # The same box with its details open: Tab to the toggle, Space.
        x.xdotool("windowactivate", "--sync", box)
        x.xdotool("key", "Tab")
        x.xdotool("key", "space")
        time.sleep(0.5)
        x.screenshot(box, os.path.join(docs, "message-details.png"))
        print("wrote", os.path.join(docs, "message-details.png"))
        x.xdotool("key", "shift+Tab")
        answer(box)
        window = x.wait_window("Zorazaz")
        x.xdotool("mousemove", "--window", window, 70, 136)
        x.xdotool("click", 1)
        answer(shoot("DRAVN", "message-com1.png"))
    finally:
        for program in programs:
            program.stop()
        x.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
