#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""dravn.exe as a user drives it under Wine: real clicks and keys from
xdotool on a private X display, the line library's trace as the witness of
what reached the port, and the message boxes' own text (copied with
Ctrl+C). Also where the program takes tamix.dll from.

Usage: program_test.py WINDOWS_BUILD.
Exit status 0 passed, 1 failed."""

import math
import os
import shutil
import statistics
import sys
import time
import traceback

from winsession import run_in_sandbox, Failure, WinProgram, WinSession, check, copy_program, dos

# Client-area centres of the controls, in pixels.
START = (64, 40)
STOP = (184, 40)
OPTION1 = (84, 136)
OPTION2 = (172, 136)
REST = ["DTR 0", "RTS 0", "TXD 1"]


def between(calls, start, end=float("inf")):
    return [c for t, c in calls if start <= t < end]


def ticks(calls):
    """The (time, dtr, rts) of each tick: a DTR call right before an RTS call."""
    return [(t, int(a[4:]), int(b[4:])) for (t, a), (_, b) in zip(calls, calls[1:])
            if a.startswith("DTR ") and b.startswith("RTS ")]


def grid_period(times, shortest, longest, steps=1000):
    """The period, from shortest to longest, of the regular grid that the
    times fit best, and how well they fit it (1: each time on the grid, 0:
    spread evenly across it): the length of the mean of the times' phases
    on each grid, as unit vectors."""
    best = (0.0, shortest)
    for step in range(steps + 1):
        period = shortest + (longest - shortest) * step / steps
        phases = [2 * math.pi * (t - times[0]) / period for t in times]
        fit = math.hypot(sum(map(math.cos, phases)), sum(map(math.sin, phases))) / len(times)
        best = max(best, (fit, period))
    return best[1], best[0]


class ProgramTest:
    def __init__(self, build):
        self.build = build
        self.exe = os.path.join(build, "bin", "dravn.exe")
        self.x = WinSession(build)
        self.programs = []

    def start(self, name, exe=None, **kwargs):
        program = WinProgram(self.x, exe or self.exe, name, **kwargs)
        self.programs.append(program)
        return program

    def click(self, window, point):
        self.x.xdotool("mousemove", "--window", window, *point)
        self.x.xdotool("click", 1)

    def trace_report(self, program):
        calls = program.calls()
        return "\n".join("    %.3f %s" % (t - calls[0][0], c) for t, c in calls[:60])

    def close_with_alt_f4(self, program, window):
        self.x.xdotool("windowactivate", "--sync", window)
        self.x.xdotool("key", "alt+F4")
        check(program.wait() == 0, "the program did not end with status 0 after Alt+F4")

    # --- the cases ---------------------------------------------------------

    def on_virtual_ports(self):
        program = self.start("main")
        window = self.x.wait_window("Zorazaz", 90)
        check(self.x.windows("DRAVN") == [], "a message box showed on virtual ports")
        self.x.screenshot(window, os.path.join(self.build, "tests", "window-wine.png"))
        geometry = self.x.xdotool("getwindowgeometry", window)
        check("Geometry: 253x152" in geometry, "window geometry: " + geometry)
        check(self.x.icons(window), "the window has no icon (_NET_WM_ICON)")
        calls = program.calls()
        check([c for _, c in calls] == ["OPENCOM COM1: = 1"] + REST, "start-up calls: %s" % calls)

        # Start at the slider's start value (10 ms), then Stop.
        self.click(window, START)
        clicked = time.monotonic()
        time.sleep(3.5)
        self.click(window, STOP)
        time.sleep(1.0)
        calls = program.calls()
        running = ticks(calls[4:])
        check(len(running) > 250, "Start at 10 ms gave %d ticks in 3.5 s" % len(running))
        check((running[0][1], running[0][2]) == (0, 1), "the first tick must be DTR 0, RTS 1: %s" % running[:1])
        for (_, d1, r1), (_, d2, r2) in zip(running, running[1:]):
            check(d1 != r1 and (d2, r2) == (r1, d1),
                  "the lines did not alternate opposite: %s then %s" % ((d1, r1), (d2, r2)))
        # The ticks keep their time: each interval near 10 ms, and no drift
        # (a tick scheduled from the last one's lateness rather than from its
        # deadline makes every interval a little long). The mean interval is
        # the period of the grid the ticks lie on, so that a tick the window
        # was too late for, which the program leaves out, leaves its place
        # empty rather than making an interval long. Beside 4 busy loops Wine
        # gives a median error of 0.3 to 0.6 ms here, so its bound is some
        # ten times that; the mean's, 1 %, lies far above what Wine gives and
        # below a drift (2 to 8 % here).
        times = [t for t, _, _ in running]
        gaps = [b - a for a, b in zip(times, times[1:])]
        error = statistics.median(abs(gap - 0.010) for gap in gaps)
        mean, fit = grid_period(times, 0.009, 0.011)
        print("windows: Start at 10 ms: %d ticks, median interval error %.3f ms, mean interval %.4f ms "
              "(the ticks' fit to its grid %.2f)" % (len(running), error * 1000, mean * 1000, fit))
        check(error < 0.004, "the ticks at 10 ms were %.2f ms off (median)" % (error * 1000))
        check(abs(mean - 0.010) < 0.0001, "the ticks at 10 ms came every %.4f ms on average" % (mean * 1000))
        stopped_at = len(calls)
        time.sleep(0.5)
        check(len(program.calls()) == stopped_at, "calls after Stop: %s" % program.calls()[stopped_at:])
        print("windows: Start at 10 ms alternated DTR and RTS; Stop stopped them (%.1f s after the click)"
              % (time.monotonic() - clicked))

        # A click on COM2 opens it and rests the lines.
        self.click(window, OPTION2)
        time.sleep(0.8)
        after = [c for _, c in program.calls()[stopped_at:]]
        check(after == ["OPENCOM COM2: = 1"] + REST, "the click on COM2 gave %s" % after)

        self.second_copy()
        self.close_with_alt_f4(program, window)
        calls = [c for _, c in program.calls()]
        check(calls[-1] == "CLOSECOM" and calls.count("CLOSECOM") == 1,
              "closing must end with CLOSECOM, once: %s" % calls[-5:])
        print("windows: the window on virtual ports: start-up, Start, Stop, COM2, close with CLOSECOM")

    def second_copy(self):
        second = self.start("second")
        deadline = time.monotonic() + 60
        while not self.x.windows("DRAVN"):
            check(time.monotonic() < deadline, "the second copy showed no message box")
            time.sleep(0.1)
        box = self.x.wait_window("DRAVN")
        text = self.x.box_text(box)
        check("dravn wurde bereits gestartet" in text, "the second copy's box says %r" % text)
        self.x.answer(box)
        check(second.wait() == 0, "the second copy did not end with status 0")
        check(second.calls() == [], "the second copy called the line library: %s" % second.calls())
        check(len(self.x.windows("Zorazaz")) == 1, "more than one main window")
        print("windows: a second copy says \"dravn wurde bereits gestartet\" and leaves the library alone")

    def com1_missing(self):
        # COM9 does not exist in the test's prefix.
        program = self.start("nocom1", com1="COM9")
        window = self.x.wait_window("Zorazaz", 90)
        check(self.x.windows("DRAVN") == [], "a message box showed with COM2 open")
        self.click(window, OPTION1)
        box = self.x.wait_window("DRAVN")
        text = self.x.box_text(box)
        check("COM1 nicht verfügbar" in text, "the box after the click on COM1 says %r" % text)
        self.x.answer(box)
        # "Task beenden" in the task manager: WM_CLOSE to the window.
        self.x.wine("taskkill", "/IM", "dravn.exe")
        check(program.wait() == 0, "the program did not end with status 0 after WM_CLOSE")
        calls = [c for _, c in program.calls()]
        check(calls[:2] == ["OPENCOM COM1: = 0", "OPENCOM COM2: = 1"], "start-up calls: %s" % calls[:8])
        check("OPENCOM COM1: = 0" in calls[2:], "the click on COM1 did not try it: %s" % calls)
        check(calls[-1] == "CLOSECOM", "WM_CLOSE must end with CLOSECOM: %s" % calls[-5:])
        print("windows: a missing COM1 says \"COM1 nicht verfügbar\"; WM_CLOSE (Task beenden) ends with CLOSECOM")

    def end_of_session(self):
        program = self.start("session")
        self.x.wait_window("Zorazaz", 90)
        # Logging off: WM_QUERYENDSESSION, then WM_ENDSESSION to every window.
        self.x.wine("wineboot", "--end-session")
        deadline = time.monotonic() + 20
        while "CLOSECOM" not in [c for _, c in program.calls()]:
            check(time.monotonic() < deadline, "the end of the session did not close the port: %s"
                  % program.calls()[-5:])
            time.sleep(0.1)
        program.wait()
        check([c for _, c in program.calls()][-1] == "CLOSECOM", "CLOSECOM must be the last call")

        # A session ended by force: WM_ENDSESSION alone. Once the window has
        # answered it, Windows may end the program, so the port must be
        # closed by then.
        program = self.start("forced")
        self.x.wait_window("Zorazaz", 90)
        sent = self.x.wine(os.path.join(self.build, "tests", "bin", "endsession.exe"), "Zorazaz")
        check(sent.returncode == 0, "WM_ENDSESSION could not be sent")
        calls = [c for _, c in program.calls()]
        check(calls[-1:] == ["CLOSECOM"], "WM_ENDSESSION returned before CLOSECOM: %s" % calls[-5:])
        program.wait()
        print("windows: the end of the session ends with CLOSECOM, also WM_ENDSESSION alone before it returns")

    def library_from_own_folder_only(self):
        """A tamix.dll in the working directory and on PATH is never loaded
        while none is beside the program: the German message, with the
        system's text, and no call reached a library."""
        app = copy_program(self.build, os.path.join(self.x.tmp, "app"), with_library=False)
        planted = os.path.join(self.x.tmp, "planted")
        os.makedirs(planted)
        shutil.copy(os.path.join(self.build, "bin", "tamix.dll"), planted)
        program = self.start("planted", exe=app, cwd=planted,
                             extra_env={"WINEPATH": dos(planted), "PATH": planted + ":" + os.environ["PATH"]})
        box = self.x.wait_window("DRAVN", 90)
        text = self.x.box_text(box)
        check("Die Bibliothek tamix.dll kann nicht geladen werden: " in text, "the box says %r" % text)
        reason = text.split("kann nicht geladen werden: ", 1)[1].split("\n", 1)[0].strip()
        check(reason, "the message gives no reason from the system")
        self.x.answer(box)
        check(program.wait() == 1, "the program did not end with status 1")
        check(program.calls() == [], "a planted tamix.dll was loaded: %s" % program.calls())
        print("windows: tamix.dll in the working directory and on PATH is not loaded; "
              "the German message says why: %r" % reason)

        # The same folder with a tamix.dll that lacks the routines after OPENCOM.
        shutil.copy(os.path.join(self.build, "tests", "bin", "partial", "tamix.dll"), os.path.dirname(app))
        program = self.start("partial", exe=app)
        box = self.x.wait_window("DRAVN", 90)
        text = self.x.box_text(box)
        check("Die Funktion DTR fehlt in der Bibliothek tamix.dll: " in text, "the box says %r" % text)
        self.x.answer(box)
        check(program.wait() == 1, "the program did not end with status 1")
        print("windows: a tamix.dll without DTR gives \"Die Funktion DTR fehlt in der Bibliothek tamix.dll\"")

    def run(self):
        try:
            self.on_virtual_ports()
            self.com1_missing()
            self.end_of_session()
            self.library_from_own_folder_only()
        finally:
            for program in self.programs:
                program.stop()
            self.x.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    return run_in_sandbox(__file__, lambda: run(os.path.abspath(sys.argv[1])))


def run(build):
    started = time.monotonic()
    try:
        ProgramTest(build).run()
    except Exception:
        traceback.print_exc()
        return 1
    print("windows: the program's test took %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
