#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""DRAVN as a user drives it: the real program under Xvfb with a window
manager, real clicks and keys from xdotool, and the line library's trace as
the witness of what reached the port.

Usage: e2e_test.py BUILD_DIR SPY_PRELOAD. Exit status 0 passed, 1 failed."""

import os
import statistics
import sys
import time
import traceback

from xsession import Program, XSession, argb_pixels, preload_list

BACKGROUND = (224, 224, 224)
# Client-area rectangles in pixels: left, top, width, height.
CONTROLS = {
    "HScroll1": (24, 96, 201, 17),
    "Start": (24, 24, 81, 33),
    "Command2": (144, 24, 81, 33),
    "schnell": (24, 80, 65, 17),
    "Label1": (176, 80, 57, 17),
    "Option2": (136, 128, 73, 17),
    "Option1": (48, 128, 73, 17),
}
REST = ["DTR 0", "RTS 0", "TXD 1"]
ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "icons")


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def between(calls, start, end=float("inf")):
    return [c for t, c in calls if start <= t < end]


def ticks(calls, start, end=float("inf")):
    """The (time, dtr, rts) of each tick in a span: a DTR call right before an RTS call."""
    span = [(t, c) for t, c in calls if start <= t < end]
    found = []
    for (t, a), (_, b) in zip(span, span[1:]):
        if a.startswith("DTR ") and b.startswith("RTS "):
            found.append((t, int(a[4:]), int(b[4:])))
    return found


def median_gap(found):
    return statistics.median(b[0] - a[0] for a, b in zip(found, found[1:]))


def same_pixels(shown, drawn):
    """Two lists of ARGB pixels alike, but for the rounding of Qt's
    premultiplied alpha (a step in a channel)."""
    channels = lambda p: [(p >> shift) & 0xff for shift in (24, 16, 8, 0)]
    return len(shown) == len(drawn) and all(
        abs(a - b) <= 2 for p, q in zip(shown, drawn) for a, b in zip(channels(p), channels(q)))


def client_area_right(rows):
    """Checks a picture of the client area: its size, the background around
    the controls, and each control drawn at its place with its whole caption."""
    check((len(rows[0]), len(rows)) == (253, 152), "client area %dx%d" % (len(rows[0]), len(rows)))
    inside = lambda x, y: any(l <= x < l + w and t <= y < t + h for l, t, w, h in CONTROLS.values())
    stray = [(x, y) for y in range(0, 152, 3) for x in range(0, 253, 3)
             if not inside(x, y) and rows[y][x] != BACKGROUND]
    check(not stray, "background is not RGB 224,224,224 at %s" % stray[:5])
    for name, (left, top, width, height) in CONTROLS.items():
        box = [rows[y][x] for y in range(top, top + height) for x in range(left, left + width)]
        check(any(p != BACKGROUND for p in box), "%s draws nothing at its place" % name)
        # Every caption is whole: its ink stays clear of the control's edges.
        dark = [(x, y) for y in range(top, top + height) for x in range(left, left + width)
                if sum(rows[y][x]) < 200]
        if name in ("schnell", "Label1", "Start", "Command2", "Option1", "Option2"):
            check(dark, "%s shows no caption" % name)
            xs = [x for x, _ in dark]
            check(min(xs) > left and max(xs) < left + width - 1,
                  "%s's caption touches its edge (clipped): ink x %d..%d in %d..%d"
                  % (name, min(xs), max(xs), left, left + width - 1))


class EndToEnd:
    def __init__(self, build, spy):
        self.binary = os.path.join(build, "bin", "dravn")
        self.spy = spy
        self.x = XSession()
        self.programs = []

    def start(self, name, com1, com2):
        program = Program(self.x, self.binary, name, com1, com2,
                          {"LD_PRELOAD": preload_list([self.spy], self.x.tmp), "DRAVN_SPY_ANSWER": "no"})
        self.programs.append(program)
        return program

    def click(self, window, x, y, repeat=1):
        self.x.xdotool("mousemove", "--window", window, x, y)
        self.x.xdotool("click", "--repeat", repeat, "--delay", 25, 1)

    def centre(self, name):
        left, top, width, height = CONTROLS[name]
        return left + width // 2, top + height // 2

    def answer_box(self, program, count, window_expected=False, details=False):
        """Waits for message box number `count` and presses Return on it;
        with `details`, first opens its details as a user would, with Tab to
        the details toggle and Space."""
        box = self.x.wait_window("DRAVN")
        deadline = time.monotonic() + 10
        while len([s for s in program.seen() if s.startswith("MSG")]) < count:
            check(time.monotonic() < deadline, "message box %d was not reported" % count)
            time.sleep(0.05)
        if not window_expected:
            check(not self.x.windows("Zorazaz"), "the main window showed before the message was answered")
        self.x.xdotool("windowactivate", "--sync", box)
        if details:
            opened = len([s for s in program.seen() if s.startswith("DETAILS")])
            self.x.xdotool("key", "Tab")
            self.x.xdotool("key", "space")
            deadline = time.monotonic() + 10
            while len([s for s in program.seen() if s.startswith("DETAILS")]) == opened:
                check(time.monotonic() < deadline, "Tab and Space did not open the details of box %d" % count)
                time.sleep(0.05)
            # Back to OK, the box's default button, for the Return below.
            self.x.xdotool("key", "shift+Tab")
        answered = time.monotonic()
        self.x.xdotool("key", "Return")
        deadline = answered + 10
        while box in self.x.windows("DRAVN"):
            check(time.monotonic() < deadline, "Return did not close the message box")
            time.sleep(0.05)
        return answered

    def close_window(self, program, window):
        self.x.xdotool("windowactivate", "--sync", window)
        self.x.xdotool("key", "alt+F4")
        closed = time.monotonic()
        check(program.wait(10) == 0, "the program did not end with status 0 after the window closed")
        return closed

    # --- the cases ---------------------------------------------------------

    def looks_right(self, window):
        geometry = self.x.xdotool("getwindowgeometry", window)
        check("Geometry: 253x152" in geometry, "window geometry: " + geometry)
        client_area_right(self.x.pixels(window))
        # The title bar and the task bar show the program's own icon, in
        # both sizes it comes in.
        icons = self.x.icons(window)
        check(sorted(icons) == [(16, 16), (32, 32)], "the window's icons (_NET_WM_ICON): %s" % sorted(icons))
        for size in (16, 32):
            png = os.path.join(ICONS, "dravn-%d.png" % size)
            check(same_pixels(icons[(size, size)], argb_pixels(png)),
                  "the window's %dx%d icon is not %s" % (size, size, png))
        print("e2e: the window looks right: 253x152, background, places and captions, its own icon")

    def com1_opens(self):
        program = self.start("com1", "virtual", "virtual")
        window = self.x.wait_window("Zorazaz")
        self.x.screenshot(window, os.path.join(program.dir, "window.png"))
        self.looks_right(window)
        check(int(self.x.xdotool("getactivewindow") or 0) == window, "the window did not get the focus")

        # Keyboard: the slider has the focus. Four Tabs go round Start, Stop
        # and the chosen port option (Tab enters an option group at its
        # chosen button) back to it; End moves it to 1000, Tab goes on to
        # Start, Space presses it.
        for _ in range(4):
            self.x.xdotool("key", "Tab")
        self.x.xdotool("key", "End")
        self.x.xdotool("key", "Tab")
        self.x.xdotool("key", "space")
        started = time.monotonic()
        time.sleep(2.4)
        self.click(window, *self.centre("Command2"))
        stopped = time.monotonic()
        time.sleep(1.2)

        # Mouse: Start at 1010 ms, then drag the thumb to the left end.
        self.click(window, *self.centre("Start"))
        restarted = time.monotonic()
        time.sleep(0.3)
        self.x.xdotool("mousemove", "--window", window, 197, 104)
        self.x.xdotool("mousedown", 1)
        for x in range(197, 30, -12):
            self.x.xdotool("mousemove", "--window", window, x, 104)
            time.sleep(0.1)
        self.x.xdotool("mouseup", 1)
        released = time.monotonic()
        time.sleep(0.6)

        # A hundred clicks on the right arrow, then a hundred in the page area.
        self.click(window, 217, 104, repeat=100)
        arrows = time.monotonic()
        time.sleep(1.5)
        self.click(window, 185, 104, repeat=100)
        pages = time.monotonic()
        time.sleep(1.8)

        # A port click while alternating, then a second copy, then close.
        self.click(window, *self.centre("Option2"))
        time.sleep(1.0)
        self.second_copy()
        closed = self.close_window(program, window)

        calls = program.calls()
        report = lambda: "\n".join("    %.3f %s" % (t - calls[0][0], c) for t, c in calls[:80])
        try:
            check(between(calls, 0, started) == ["OPENCOM COM1: = 1"] + REST, "start-up calls")
            first = ticks(calls, started, stopped)
            check([(d, r) for _, d, r in first] == [(0, 1), (1, 0)],
                  "Start at 1010 ms gave ticks %s in 2.4 s" % first)
            check(between(calls, stopped, restarted) == [], "calls after Stop")
            dragging = ticks(calls, restarted, released)
            check(dragging and (dragging[0][1], dragging[0][2]) == (0, 1),
                  "Start after Stop must begin with DTR 0, RTS 1: %s" % dragging)
            check(len(dragging) <= 2, "the interval changed while the thumb was dragged: %s" % dragging)
            fast = ticks(calls, released + 0.1, arrows - 2.5)
            check(len(fast) > 10 and median_gap(fast) < 0.05,
                  "releasing the thumb at the left end did not make 10 ms ticks")
            after_arrows = ticks(calls, arrows + 0.3, pages - 2.5)
            check(len(after_arrows) >= 4 and 0.08 < median_gap(after_arrows) < 0.2,
                  "100 arrow clicks should give 110 ms ticks, gaps %s"
                  % [round(b[0] - a[0], 3) for a, b in zip(after_arrows, after_arrows[1:])])
            opened = [c for _, c in calls].index("OPENCOM COM2: = 1")
            after_pages = ticks(calls, pages + 0.3, calls[opened][0])
            check(len(after_pages) >= 3 and 0.17 < median_gap(after_pages) < 0.3,
                  "100 page clicks should give 210 ms ticks")
            check([c for _, c in calls[opened + 1:opened + 4]] == REST and calls[opened][0] > pages,
                  "a port click must rest the lines: %s" % calls[opened:opened + 4])
            running = ticks(calls, restarted, calls[opened][0])
            for (_, d1, r1), (_, d2, r2) in zip(running, running[1:]):
                check(d1 != r1 and (d2, r2) == (r1, d1),
                      "the lines did not alternate opposite: %s then %s" % ((d1, r1), (d2, r2)))
            after = ticks(calls, calls[opened + 3][0] + 1e-6, closed)
            last = running[-1]
            check(after and (after[0][1], after[0][2]) == (last[2], last[1]),
                  "after the port click the next tick must go on from %s, got %s" % (last[1:], after[:1]))
            check(calls[-1][1] == "CLOSECOM" and [c for _, c in calls].count("CLOSECOM") == 1,
                  "CLOSECOM must be the last call, and the only one")
            check(program.seen() == ["WINDOW Zorazaz"], "unexpected boxes: %s" % program.seen())
        except Failure as failure:
            raise Failure("%s\n  trace (first 80 calls):\n%s\n  screenshot: %s"
                          % (failure, report(), os.path.join(program.dir, "window.png")))
        print("e2e: COM1 opens; keys, clicks, drag, arrows, page area, port click and close all reached the port")

    def second_copy(self):
        second = self.start("second", "virtual", "virtual")
        self.answer_box(second, 1, window_expected=True)
        check(second.wait(10) == 0, "the second copy did not end with status 0")
        check(second.seen() == ["MSG DRAVN|exclamation|dravn wurde bereits gestartet "],
              "second copy showed %s" % second.seen())
        check(second.calls() == [], "the second copy called the line library: %s" % second.calls())
        check(len(self.x.windows("Zorazaz")) == 1, "more than one main window")
        print("e2e: a second copy shows only its message and leaves the library alone")

    def only_com2_opens(self):
        program = self.start("com2", "/dev/no-such-port", "virtual")
        window = self.x.wait_window("Zorazaz")
        self.close_window(program, window)
        expected = ["OPENCOM COM1: = 0", "OPENCOM COM2: = 1", "OPENCOM COM2: = 1"] + REST + REST + ["CLOSECOM"]
        check([c for _, c in program.calls()] == expected, "calls: %s" % program.calls())
        check(program.seen() == ["WINDOW Zorazaz"], "boxes: %s" % program.seen())
        print("e2e: only COM2 opens; no message, the window shows")

    def neither_opens(self):
        program = self.start("none", "/dev/no-such-port", "/dev/no-such-port-either")
        first = self.answer_box(program, 1)
        second = self.answer_box(program, 2, details=True)
        window = self.x.wait_window("Zorazaz")
        self.close_window(program, window)
        calls = program.calls()
        expected = ["OPENCOM COM1: = 0", "OPENCOM COM2: = 0", "OPENCOM COM2: = 0"]
        check(between(calls, 0, first) == expected, "before the first answer: %s" % between(calls, 0, first))
        check(between(calls, first, second) == REST, "between the answers: %s" % between(calls, first, second))
        check(between(calls, second) == REST + ["CLOSECOM"], "after the answers: %s" % between(calls, second))
        seen = program.seen()
        details = [s for s in seen if s.startswith("DETAILS ")]
        check([s for s in seen if not s.startswith("DETAILS ")] ==
              ["MSG DRAVN|none|COM2 nicht verfügbar", "MSG DRAVN|none|Schnittstelle nicht verfügbar",
               "WINDOW Zorazaz"], "boxes: %s" % seen)
        # The second box's details: the library's reason for each port, in
        # German, behind a toggle that Qt's German translation captions.
        check(len(details) == 1, "details opened: %s" % details)
        toggle, _, text = details[0][len("DETAILS "):].partition("|")
        check(toggle.startswith("Details ausblenden"), "the details toggle reads %r" % toggle)
        reasons = text.split("\\n")
        check(len(reasons) == 3 and reasons[0].startswith("COM1: /dev/no-such-port: ")
              and reasons[1].startswith("COM2: /dev/no-such-port-either: ")
              and all("TAMIX_COM" in r for r in reasons[:2])
              and reasons[2] == "COM1 und COM2 zuordnen: „Schnittstellen zuordnen“ im Menü, im Terminal tamix-ports",
              "the reasons in the details, and where to assign the ports: %r" % text)
        print("e2e: neither port opens; both messages in order, the library's reasons in the details, "
              "then the window")

    def run(self):
        try:
            for case in (self.com1_opens, self.only_com2_opens, self.neither_opens):
                case()
        finally:
            for program in self.programs:
                program.stop()
            self.x.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    try:
        EndToEnd(sys.argv[1], sys.argv[2]).run()
    except Failure as failure:
        print("e2e: FAIL:", failure)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    print("e2e: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
