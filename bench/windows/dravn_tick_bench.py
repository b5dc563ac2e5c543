#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""make bench, under Wine: DRAVN's own tick (Timer1 at 10 ms, the slider's
start value), of the 64-bit dravn.exe and of the 32-bit one (WINDOWS_BUILD/x86,
under 32-bit Wine), beside the plain waitable-timer deadline loop, one after the
other in one run of the sandbox, as the ratio of their median interval
errors. The ticks are timed by the trace of the line library (the DTR call
of each tick), on the virtual port.

    bench/windows/dravn_tick_bench.py WINDOWS_BUILD [SECONDS]

Starts its X display, then runs itself inside scripts/wine-sandbox.sh."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "winprogram"))

from winsession import WinProgram, WinSession, run_in_sandbox  # noqa: E402

START = (64, 40)
STOP = (184, 40)


def measure(build, seconds):
    x = WinSession(build)
    program = WinProgram(x, os.path.join(build, "bin", "dravn.exe"), "bench")
    try:
        window = x.wait_window("Zorazaz", 90)
        x.xdotool("mousemove", "--window", window, *START)
        x.xdotool("click", 1)
        time.sleep(seconds)
        x.xdotool("mousemove", "--window", window, *STOP)
        x.xdotool("click", 1)
        time.sleep(0.5)
        calls = program.calls()
        # To the active window: a key sent to a window of a later run in the
        # same session does not reach it.
        x.xdotool("windowactivate", "--sync", window)
        x.xdotool("key", "alt+F4")
        program.wait()
    finally:
        program.stop()
        x.close()
    # Each tick's DTR call, after the start-up's OPENCOM and the lines' rest.
    dtr = [t for (t, a), (_, b) in zip(calls[4:], calls[5:]) if a.startswith("DTR ") and b.startswith("RTS ")]
    errors = [abs((b - a) - 0.010) * 1000 for a, b in zip(dtr, dtr[1:])]
    intervals = [(b - a) * 1000 for a, b in zip(dtr, dtr[1:])]
    mean = (dtr[-1] - dtr[0]) / (len(dtr) - 1) * 1000
    return len(dtr), statistics.median(errors), statistics.median(intervals), mean


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    return run_in_sandbox(__file__, lambda: bench(build, seconds))


def bench(build, seconds):
    number = lambda value, places=3: ("%.*f" % (places, value)).replace(".", ",")
    medians = {}
    for bits, folder in (("64", build), ("32", os.path.join(build, "x86"))):
        ticks, dravn, interval, mean = measure(folder, seconds)
        medians[bits] = dravn
        print("dravn.exe (%s Bit), Timer1 bei 10 ms: %d Wechsel, Intervall im Mittel %s ms, im Median %s ms, "
              "Median der Intervallabweichung %s ms" % (bits, ticks, number(mean), number(interval), number(dravn)))
    plain = subprocess.run(["wine64", os.path.join(build, "bench", "deadline-loop.exe"), "10", str(ticks)],
                           capture_output=True, text=True, check=True).stdout.strip()
    # The loop writes a decimal comma, as this output does.
    plain_median = float(plain.split("Median der Intervallabweichung ")[1].split()[0].replace(",", "."))
    print("Wartezeitgeber mit Termin:                %s" % plain)
    for bits, dravn in medians.items():
        print("Verhältnis der Mediane (dravn.exe %s Bit / Zeitgeber): %s (Ziel: höchstens 2)"
              % (bits, number(dravn / plain_median, 2)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
