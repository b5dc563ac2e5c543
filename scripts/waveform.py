#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Records DRAVN alternating at 10 ms as a waveform and draws it.

Runs the real program (offscreen, COM1 the line library's virtual port),
presses Start through a small preloaded library, records the lines with
TAMIX_TRACE=....vcd, ends the program with SIGTERM (which closes it as a
user would, so the recording is whole), and draws a few hundred
milliseconds of it.

Usage: waveform.py BUILD_DIR OUT_DIR [milliseconds to draw, default 300]
Writes OUT_DIR/waveform.vcd and OUT_DIR/waveform.png."""

import os
import signal
import subprocess
import sys
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

WIRES = ["DTR", "RTS", "TXD", "COM1"]


def record(build, vcd, seconds):
    runtime = tempfile.mkdtemp(prefix="dravn-waveform-")
    os.chmod(runtime, 0o700)
    if os.path.exists(vcd):
        os.remove(vcd)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TAMIX_COM1="virtual", TAMIX_COM2="virtual",
               TAMIX_TRACE=vcd, XDG_RUNTIME_DIR=runtime, DRAVN_CLICK="Start",
               LD_PRELOAD=os.path.join(build, "lib", "libclick_preload.so"))
    env.pop("LD_LIBRARY_PATH", None)
    program = subprocess.Popen([os.path.join(build, "bin", "dravn")], env=env)
    time.sleep(seconds)
    program.send_signal(signal.SIGTERM)
    program.wait(timeout=15)
    os.rmdir(runtime) if not os.listdir(runtime) else None


def parse(vcd):
    """{wire: [(time in us, value)]} and the last timestamp."""
    names, changes, now = {}, {}, 0
    with open(vcd) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var"):
                fields = line.split()
                names[fields[3]] = fields[4]
                changes[fields[4]] = []
            elif line.startswith("#"):
                now = int(line[1:])
            elif line and line[0] in "01xz" and line[1:] in names:
                changes[names[line[1:]]].append((now, line[0]))
    return changes, now


def draw(changes, end, png, span_ms):
    # From just before the port opens (time 0), through start-up and Start
    # into the alternation.
    start = -5000
    stop = min(start + span_ms * 1000, end)
    fig, ax = plt.subplots(figsize=(9, 3.2), dpi=100)
    for row, wire in enumerate(WIRES):
        base = (len(WIRES) - 1 - row) * 1.6
        times, levels, unknown = [start], [], []
        value = "0" if wire.startswith("COM") else "x"
        for t, v in changes[wire]:
            if t <= start:
                value = v
        levels.append(value)
        for t, v in changes[wire]:
            if start < t < stop:
                times.append(t)
                levels.append(v)
        times.append(stop)
        xs, ys = [], []
        for (t0, t1), v in zip(zip(times, times[1:]), levels):
            level = 1 if v == "1" else 0
            xs += [t0 / 1000, t1 / 1000]
            ys += [base + level, base + level]
            if v not in "01":
                unknown.append((t0 / 1000, (t1 - t0) / 1000))
        ax.plot(xs, ys, color="#2b7bba", linewidth=1.4, drawstyle="default")
        for x, width in unknown:
            ax.add_patch(plt.Rectangle((x, base), width, 1, color="#c0392b", alpha=0.25, linewidth=0))
        ax.text(start / 1000 - 0.01 * span_ms, base + 0.5, wire, ha="right", va="center", fontsize=10)
    ax.set_xlim(start / 1000, stop / 1000)
    ax.set_ylim(-0.4, len(WIRES) * 1.6)
    ax.set_yticks([])
    for side in ("left", "right", "top"):
        ax.spines[side].set_visible(False)
    ax.set_xlabel("ms since the port opened (red: level not set yet)")
    ax.set_title("DRAVN at 10 ms on the virtual port, from a TAMIX_TRACE=....vcd recording", fontsize=10)
    fig.tight_layout()
    fig.savefig(png)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    build, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    span_ms = int(sys.argv[3]) if len(sys.argv) == 4 else 300
    os.makedirs(out, exist_ok=True)
    vcd = os.path.join(out, "waveform.vcd")
    record(build, vcd, 0.5 + span_ms / 1000)
    changes, end = parse(vcd)
    draw(changes, end, os.path.join(out, "waveform.png"), span_ms)
    print("wrote %s and %s" % (vcd, os.path.join(out, "waveform.png")))


if __name__ == "__main__":
    main()
