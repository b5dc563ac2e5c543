#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""DRAVN under Wayland: the real program on a headless Weston of its own,
through Qt's Wayland plugin. Wayland lets no other client send input or
read a window, so a preloaded driver reports each window once the
compositor shows it and clicks from inside; the line library's trace is
the witness of what reached the port, as in the test under X.

Usage: wayland_test.py BUILD_DIR SPY_PRELOAD DRIVER_PRELOAD. Exit status 0
passed, 1 failed."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from e2e_test import BACKGROUND, REST, Failure, between, check, client_area_right, ticks
from xsession import Program, preload_list, rgb_rows


# Weston locks its socket with NAME.lock beside it: a socket named after the
# program would take the program's own single-copy lock.
SOCKET = "wayland-1"


class WestonSession:
    """A headless Weston with its own runtime directory. Programs started
    on it see Wayland only: no X display is passed on."""

    def __init__(self):
        if not shutil.which("weston"):
            raise Failure("weston is not installed (make setup-test installs it)")
        self.tmp = tempfile.mkdtemp(prefix="dravn-wl-")
        self.runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        self.log = os.path.join(self.tmp, "weston.log")
        # No fading or zooming: a window is on screen as it is drawn.
        config = os.path.join(self.tmp, "weston.ini")
        with open(config, "w") as ini:
            ini.write("[shell]\nanimation=none\nclose-animation=none\nstartup-animation=none\n"
                      "focus-animation=none\n")
        self.server = subprocess.Popen(
            # Pixman draws the output, so that a screenshot has something in
            # it; --debug lets weston-screenshooter take one.
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", "--width=640",
             "--height=480", "--socket=" + SOCKET, "--idle-time=0", "--config=" + config,
             "--log=" + self.log],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket = os.path.join(self.runtime, SOCKET)
        deadline = time.monotonic() + 15
        while not os.path.exists(socket):
            if self.server.poll() is not None or time.monotonic() > deadline:
                failure = Failure("weston did not start:\n" + self.weston_log())
                self.close()
                raise failure
            time.sleep(0.05)
        self.env = dict(env, WAYLAND_DISPLAY=SOCKET, QT_QPA_PLATFORM="wayland")

    def weston_log(self):
        return open(self.log).read() if os.path.exists(self.log) else "(no log)"

    def runtime_dir(self):
        return self.runtime

    def screen(self):
        """The whole output as rows of (r, g, b)."""
        shots = tempfile.mkdtemp(dir=self.tmp)
        subprocess.run(["weston-screenshooter"], cwd=shots, env=self.env, timeout=15, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = os.listdir(shots)
        check(len(found) == 1, "weston-screenshooter wrote %s" % found)
        self.last_screen = os.path.join(shots, found[0])
        return rgb_rows(self.last_screen)

    def client_area(self, width, height):
        """The client area of the one window on screen with the window's
        background: the first row that is background just `width` wide."""
        rows = self.screen()
        for top, row in enumerate(rows[:len(rows) - height + 1]):
            for left in range(len(row) - width + 1):
                if (row[left] == BACKGROUND and row[left:left + width] == [BACKGROUND] * width
                        and (left + width == len(row) or row[left + width] != BACKGROUND)
                        and (left == 0 or row[left - 1] != BACKGROUND)):
                    return [r[left:left + width] for r in rows[top:top + height]]
        raise Failure("no %dx%d window background on screen: %s" % (width, height, self.last_screen))

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Driven(Program):
    """A run of the program with the driver in it."""

    def __init__(self, session, binary, name, com1, com2, preloads):
        self.fifo = os.path.join(session.tmp, name + ".commands")
        self.log = os.path.join(session.tmp, name + ".driver")
        os.mkfifo(self.fifo, 0o600)
        super().__init__(session, binary, name, com1, com2,
                         {"LD_PRELOAD": preload_list(preloads, session.tmp), "DRAVN_SPY_ANSWER": "no",
                          "DRAVN_DRIVER_FIFO": self.fifo, "DRAVN_DRIVER_LOG": self.log})

    def reports(self):
        return open(self.log).read().splitlines() if os.path.exists(self.log) else []

    def shown(self, title):
        return [r for r in self.reports() if r.startswith("SHOWN %s " % title)]

    def wait_shown(self, title, count=1, timeout=15):
        deadline = time.monotonic() + timeout
        while len(self.shown(title)) < count:
            check(self.process.poll() is None,
                  "the program ended (status %s) before window %r number %d showed: %s"
                  % (self.process.returncode, title, count, self.stderr_text()))
            check(time.monotonic() < deadline,
                  "window %r number %d did not show within %d s; reports %s, boxes %s"
                  % (title, count, timeout, self.reports(), self.seen()))
            time.sleep(0.05)
        return self.shown(title)[count - 1]

    def command(self, command, timeout=10):
        """Sends a command and waits until the driver has carried it out."""
        before = len(self.reports())
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            raise Failure("the program no longer reads commands (%r)" % command)
        os.write(fd, (command + "\n").encode())
        os.close(fd)
        deadline = time.monotonic() + timeout
        while True:
            answers = [r for r in self.reports()[before:] if r in ("DONE " + command, "FAILED " + command)]
            if answers:
                check(answers[0] == "DONE " + command, "the driver could not %r" % command)
                return
            check(time.monotonic() < deadline, "%r was not carried out within %d s" % (command, timeout))
            time.sleep(0.02)

    def stderr_text(self):
        if self.process.poll() is None:
            return ""
        return self.process.stderr.read().decode(errors="replace")


class WaylandRun:
    def __init__(self, build, spy, driver):
        self.binary = os.path.join(build, "bin", "dravn")
        self.preloads = [spy, driver]
        self.session = WestonSession()
        self.programs = []

    def start(self, name, com1, com2):
        program = Driven(self.session, self.binary, name, com1, com2, self.preloads)
        self.programs.append(program)
        return program

    def close(self, program):
        program.command("close")
        try:
            status = program.wait(10)
        except AssertionError as still_running:
            raise Failure("the program did not end after its window closed: %s" % still_running)
        check(status == 0, "the program ended with status %d after the window closed: %s"
              % (status, program.stderr_text()))

    # --- the cases ---------------------------------------------------------

    def com1_runs(self):
        program = self.start("com1", "virtual", "virtual")
        shown = program.wait_shown("Zorazaz")
        # Logical size at scale 1, and really on Qt's Wayland plugin.
        check(shown == "SHOWN Zorazaz 253x152 wayland 1", "main window: " + shown)
        check(program.reports()[0] == shown, "something showed before the window: %s" % program.reports())
        time.sleep(0.3)  # let it paint
        client_area_right(self.session.client_area(253, 152))
        print("wayland: the window looks right: 253x152, background, places and captions")

        started = time.monotonic()
        program.command("click Start")
        time.sleep(1.0)
        program.command("click Command2")
        stopped = time.monotonic()
        time.sleep(0.3)
        self.second_copy()
        closing = time.monotonic()
        self.close(program)

        calls = program.calls()
        try:
            check(between(calls, 0, started) == ["OPENCOM COM1: = 1"] + REST, "start-up calls")
            running = between(calls, started, stopped)
            found = ticks(calls, started, stopped)
            check(len(found) >= 4, "Start at 10 ms gave %d ticks in a second" % len(found))
            check(len(running) == 2 * len(found), "calls between Start and Stop that are not ticks")
            check((found[0][1], found[0][2]) == (0, 1),
                  "the first tick must set DTR 0, RTS 1: %s" % found[:1])
            for (_, d1, r1), (_, d2, r2) in zip(found, found[1:]):
                check(d1 != r1 and (d2, r2) == (r1, d1),
                      "the lines did not alternate opposite: %s then %s" % ((d1, r1), (d2, r2)))
            check(between(calls, stopped, closing) == [],
                  "calls after Stop: %s" % between(calls, stopped, closing))
            check(between(calls, closing) == ["CLOSECOM"], "closing: %s" % between(calls, closing))
            check(program.seen() == ["WINDOW Zorazaz"], "unexpected boxes: %s" % program.seen())
        except Failure as failure:
            raise Failure("%s\n  trace (first 40 calls): %s" % (failure, [c for _, c in calls[:40]]))
        print("wayland: COM1 opens; Start ticks with the lines opposite, Stop holds them, "
              "close sends CLOSECOM")

    def second_copy(self):
        second = self.start("second", "virtual", "virtual")
        box = second.wait_shown("DRAVN")
        check(second.seen() == ["MSG DRAVN|exclamation|dravn wurde bereits gestartet "],
              "second copy showed %s" % second.seen())
        second.command("answer")
        try:
            status = second.wait(10)
        except AssertionError as still_running:
            raise Failure("the second copy did not end after its message was answered: %s" % still_running)
        check(status == 0, "the second copy did not end with status 0")
        check(second.calls() == [], "the second copy called the line library: %s" % second.calls())
        check(second.shown("Zorazaz") == [], "the second copy showed a main window")
        check(box.split()[-2] == "wayland", "the box was not on Wayland: " + box)
        print("wayland: a second copy shows only its message and leaves the library alone")

    def neither_opens(self):
        program = self.start("none", "/dev/no-such-port", "/dev/no-such-port-either")
        program.wait_shown("DRAVN", 1)
        check(program.seen() == ["MSG DRAVN|none|COM2 nicht verfügbar"], "first box: %s" % program.seen())
        first = time.monotonic()
        program.command("answer")
        program.wait_shown("DRAVN", 2)
        check(program.seen()[1:] == ["MSG DRAVN|none|Schnittstelle nicht verfügbar"],
              "second box: %s" % program.seen())
        check(program.shown("Zorazaz") == [], "the main window showed before the messages were answered")
        second = time.monotonic()
        program.command("answer")
        program.wait_shown("Zorazaz")
        self.close(program)
        calls = program.calls()
        expected = ["OPENCOM COM1: = 0", "OPENCOM COM2: = 0", "OPENCOM COM2: = 0"]
        check(between(calls, 0, first) == expected, "before the first answer: %s" % between(calls, 0, first))
        check(between(calls, first, second) == REST,
              "between the answers: %s" % between(calls, first, second))
        check(between(calls, second) == REST + ["CLOSECOM"], "after the answers: %s" % between(calls, second))
        check(program.seen()[2:] == ["WINDOW Zorazaz"], "after the boxes: %s" % program.seen())
        print("wayland: neither port opens; both messages in order on screen, then the window")

    def run(self):
        try:
            for case in (self.com1_runs, self.neither_opens):
                case()
        except Failure as failure:
            raise Failure("%s\n  weston's log:\n%s" % (failure, self.session.weston_log()[-2000:]))
        finally:
            for program in self.programs:
                program.stop()
            self.session.close()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    try:
        WaylandRun(*sys.argv[1:]).run()
    except Failure as failure:
        print("wayland: FAIL:", failure)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    print("wayland: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
