#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernel in QEMU with an emulated FTDI USB serial adapter and
the real window and line library in an initramfs, and checks from QEMU's
record of the adapter's control requests, as a USB analyser would, what
DRAVN does to the lines: start-up, TXD, the alternation, a port click, the
adapter pulled out while the lines alternate at 10 ms, and one plugged back.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uart"))
import qemuguest  # noqa: E402

REPORT = qemuguest.Reporter("usb")
say = REPORT.say
MODULES = ["usb-common", "usbcore", "uhci-hcd", "usbserial", "ftdi_sio"]

# The adapter's vendor requests: modem control and data format.
MODEM, DATA = 0x4001, 0x4004
DTR_SET, RTS_SET, BREAK = 0x100, 0x200, 0x4000
REQUEST = re.compile(r"(?:\d+@(\d+\.\d+):)?usb_serial_handle_control .*dev (\d+):(\d+).* 0x([0-9a-f]+), "
                     r"value 0x([0-9a-f]+)")


class Request:
    """One control request the guest sent to an adapter."""

    def __init__(self, device, request, value, when=None):
        self.device, self.request, self.value, self.when = device, request, value, when

    def name(self):
        """What it does to the lines, as a person reads it."""
        if self.request == MODEM:
            parts = []
            if self.value & DTR_SET:
                parts.append("DTR %s" % ("on" if self.value & 1 else "off"))
            if self.value & RTS_SET:
                parts.append("RTS %s" % ("on" if self.value & 2 else "off"))
            return "+".join(parts) or "modem 0x%x" % self.value
        if self.request == DATA:
            return "break %s (0x%x)" % ("on" if self.value & BREAK else "off", self.value)
        return "0x%x=0x%x" % (self.request, self.value)

    def is_line(self, line, level):
        mask, bit = (DTR_SET, 1) if line == "DTR" else (RTS_SET, 2)
        return (self.request == MODEM and self.value & (DTR_SET | RTS_SET) == mask
                and bool(self.value & bit) == bool(level))

    def is_open(self):
        return self.request == MODEM and self.value == 0x303

    def __repr__(self):
        return self.name()


def requests(trace):
    found = []
    for line in trace.new_lines():
        match = REQUEST.search(line)
        # Requests that only read (the driver asks for the input lines after
        # each change) leave the lines alone.
        if match and int(match.group(4), 16) & 0xff00 == 0x4000:
            when = float(match.group(1)) if match.group(1) else None
            found.append(Request("%s:%s" % match.group(2, 3), int(match.group(4), 16),
                                 int(match.group(5), 16), when))
    return found


def names(found, most=24):
    shown = ", ".join(r.name() for r in found[:most]) or "nothing"
    return shown + (", ... (%d in all)" % len(found) if len(found) > most else "")


def rests(found):
    """Whether the requests end with DTR off, RTS off, break on, in that order."""
    return (len(found) >= 3 and found[-3].is_line("DTR", 0) and found[-2].is_line("RTS", 0)
            and found[-1].request == DATA and found[-1].value & BREAK)


class Alternation:
    """Reads the requests of the alternation a tick at a time. A tick is
    DTR's request and then RTS's, the two opposite; anything else between
    ticks (a port click) is kept as an interruption."""

    def __init__(self):
        self.ticks = []          # (DTR, RTS) after each tick
        self.breaks = []         # (index of the next tick, requests between ticks)
        self.pending = []
        self.reversed = []       # indexes of ticks that sent RTS's request first
        self.gaps = []           # seconds from DTR's request to RTS's, host time

    def feed(self, found):
        self.pending += found
        while len(self.pending) >= 2:
            first, second = self.pending[0], self.pending[1]
            tick = None
            for dtr in (0, 1):
                if first.is_line("DTR", dtr) and second.is_line("RTS", 1 - dtr):
                    tick = (dtr, 1 - dtr)
                elif first.is_line("RTS", 1 - dtr) and second.is_line("DTR", dtr):
                    tick = (dtr, 1 - dtr)
                    self.reversed.append(len(self.ticks))
            if tick is None:
                if self.breaks and self.breaks[-1][0] == len(self.ticks):
                    self.breaks[-1][1].append(first)
                else:
                    self.breaks.append((len(self.ticks), [first]))
                self.pending.pop(0)
                continue
            self.ticks.append(tick)
            if first.when is not None and second.when is not None:
                self.gaps.append(second.when - first.when)
            self.pending = self.pending[2:]

    def check(self, label, failures, first=None):
        """Each tick opposite the one before, DTR's request first; the lines
        after a break go on from the tick before it."""
        if self.reversed:
            failures.append("%s: %d of %d ticks sent RTS's request before DTR's, the first of them tick %d"
                            % (label, len(self.reversed), len(self.ticks), self.reversed[0] + 1))
        for a, b in zip(self.ticks, self.ticks[1:]):
            if b != (a[1], a[0]):
                failures.append("%s: the lines did not alternate opposite each other: %s"
                                % (label, " ".join("%d%d" % t for t in self.ticks)))
                break
        if first and self.ticks and self.ticks[0] != first:
            failures.append("%s: the first tick must set DTR %s and RTS %s, saw DTR %d RTS %d"
                            % ((label,) + tuple("on" if v else "off" for v in first) + self.ticks[0]))


def check_ports(console, expected, failures):
    """The ports tool's lists in the guest: the adapter with its driver and
    USB ids, and after the assignment COM1 on it."""
    listed = {prefix: [line[len(prefix) + 1:] for line in console if line.startswith(prefix + " ")]
              for prefix in ("PORTS", "ASSIGN", "ASSIGNED")}
    if not expected:
        return
    for prefix, rows in listed.items():
        say("tamix-ports (%s):" % prefix.lower())
        for row in rows:
            print("    " + row)
        if not rows or rows[-1] != "exit 0":
            failures.append("tamix-ports (%s) did not end with success: %s" % (prefix.lower(), rows[-1:]))
    adapter = qemuguest.port_blocks(listed["PORTS"]).get("ttyUSB0", "")
    if "ftdi_sio" not in adapter or "0403:6001" not in adapter:
        failures.append("tamix-ports must list ttyUSB0 with driver ftdi_sio and 0403:6001; it said %r" % adapter)
    assigned = qemuguest.port_blocks(listed["ASSIGNED"]).get("ttyUSB0", "")
    summary = (listed["ASSIGNED"] or [""])[0]
    if "COM1" not in assigned.split("\n")[0] or "COM1 = /dev/ttyUSB0" not in summary:
        failures.append("after the assignment tamix-ports must show COM1 on ttyUSB0; it said %r and %r"
                        % (listed["ASSIGNED"][:1], assigned))


def check_watch(guest, pulled, plugged, expected, failures):
    """tamix-ports --watch, running in the guest the whole time: the adapter's
    removal, its arrival with driver and USB ids, and how long each took to
    show from QEMU's device_del and device_add (the guest has no udevd: the
    watcher reads the kernel's own uevents)."""
    if not expected:
        return
    seen = [(when, line[len("WATCH "):]) for when, line in zip(guest.times, guest.transcript)
            if line.startswith("WATCH ")]
    changes = [(when, text) for when, text in seen if text.startswith(("angesteckt:", "entfernt:"))]
    say("tamix-ports --watch:")
    for when, text in changes:
        print("    %s" % text)
    removed = [when for when, text in changes if text == "entfernt: /dev/ttyUSB0" and when > pulled]
    arrived = [(when, text) for when, text in changes
               if text.startswith("angesteckt: /dev/ttyUSB0") and when > plugged]
    if len(removed) != 1:
        failures.append("--watch must say once that /dev/ttyUSB0 went; it said %r" % changes)
    else:
        say("--watch: the pulled adapter shown %.0f ms after device_del" % ((removed[0] - pulled) * 1000))
    if len(arrived) != 1 or "Treiber ftdi_sio" not in arrived[0][1] or "USB 0403:6001" not in arrived[0][1]:
        failures.append("--watch must say once that /dev/ttyUSB0 came, with ftdi_sio and 0403:6001; it said %r"
                        % changes)
    else:
        say("--watch: the plugged adapter shown %.0f ms after device_add" % ((arrived[0][0] - plugged) * 1000))
    if len(changes) != 2:
        failures.append("--watch must show the pull and the plug alone; it said %r" % changes)
    if not seen or seen[-1][1] != "exit 130":
        failures.append("--watch must end with 130 after Ctrl+C; it ended %r" % seen[-1:])

    # The window "Schnittstellen zuordnen", open in the guest all along: the
    # pulled adapter gone from its table, the plugged one back at the top,
    # marked, with its driver and USB ids.
    readings, rows = [], []
    for when, line in zip(guest.times, guest.transcript):
        if line.startswith("PORTSWINDOW ROW "):
            rows.append(line[len("PORTSWINDOW ROW "):].split("|"))
        elif line == "PORTSWINDOW END":
            readings.append((when, rows))
            rows = []
    gone = [when for when, table in readings if when > pulled and when < plugged
            and all(r[0] != "/dev/ttyUSB0" for r in table)]
    back = [(when, table) for when, table in readings if when > plugged and table
            and table[0][0] == "/dev/ttyUSB0"]
    if not gone:
        failures.append("the window's table kept /dev/ttyUSB0 after device_del")
    else:
        say("the window: the pulled adapter gone %.0f ms after device_del" % ((gone[0] - pulled) * 1000))
    if not back or not back[0][1][0][1].startswith("gerade angesteckt") or back[0][1][0][3:5] != [
            "ftdi_sio", "0403:6001"]:
        failures.append("the window must show the plugged adapter at the top, marked, with ftdi_sio and "
                        "0403:6001: %r" % (back[:1],))
    else:
        say("the window: the plugged adapter at the top (%s) %.0f ms after device_add"
            % (" | ".join(back[0][1][0]), (back[0][0] - plugged) * 1000))


def main():
    parser = qemuguest.arguments()
    parser.add_argument("--ticks", type=int, default=20, help="ticks to watch before and after the plug")
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to wait for them at most")
    args = parser.parse_args()

    qemuguest.need_qemu(REPORT)
    os.makedirs(args.work, exist_ok=True)
    image, modules = qemuguest.kernel(args.cache, REPORT, MODULES)
    extra = {"/lib/modules/%s.ko" % name: path for name, path in modules.items()}
    if args.ports:
        extra["/usr/bin/tamix-ports"] = args.ports
    ramdisk = qemuguest.initramfs(args.guest, args.library, args.work, extra)
    guest = qemuguest.Guest(args.work, image, ramdisk, "-- 0",
                            ["-usb", "-chardev", "ringbuf,id=line1",
                             "-device", "usb-serial,chardev=line1,id=adapter1"],
                            trace_events=["usb_serial_handle_control"], timestamps=True)
    failures = []

    def watch(alternation, count, label):
        """Feeds the trace to alternation until it holds count more ticks."""
        goal = len(alternation.ticks) + count
        deadline = time.monotonic() + args.seconds
        while len(alternation.ticks) < goal:
            if alternation.reversed:
                return  # the check says what went wrong; no need to wait
            if time.monotonic() > deadline:
                failures.append("%s: only %d of %d ticks in %.0f s"
                                % (label, len(alternation.ticks), goal, args.seconds))
                return
            alternation.feed(requests(guest.trace))
            time.sleep(0.05)

    def measure(label):
        guest.answer("measure")
        line = guest.wait_for("MEASURE ")
        fields = dict(kv.split("=") for kv in line.split()[1:])
        say("%s: %d descriptors (%s on the adapter), CPU %.1f ms over 2 s, %s ticks, then %s descriptors"
            % (label, int(fields["fds"]), fields["on_adapter"], int(fields["cpu_us"]) / 1000,
               fields["ticks"], fields["after_fds"]))
        return {key: int(value) for key, value in fields.items()}

    def stderr_lines(until):
        """The guest's ERR lines up to the line starting with until."""
        lines = []
        while True:
            line = guest.wait_for("")
            if line.startswith("ERR "):
                lines.append(line[4:])
            elif line.startswith("BOX "):
                failures.append("a message box appeared: " + line[4:])
            elif line.startswith(until):
                return lines, line

    try:
        mark = len(guest.transcript)
        guest.wait_for("STEP adapter")
        check_ports(guest.transcript[mark:], args.ports is not None, failures)
        guest.answer()

        errors, line = stderr_lines("STEP ")
        startup = requests(guest.trace)
        say("start-up: %s" % names(startup))
        if line != "STEP startup com1":
            failures.append("start-up did not keep COM1 on the adapter: %s; stderr: %s" % (line, errors))
        opened = [r for r in startup if r.is_open()]
        if len(opened) != 1:
            failures.append("start-up opened the adapter %d times, expected once: %s"
                            % (len(opened), names(startup)))
        if not rests(startup):
            failures.append("start-up must end with DTR off, RTS off, break on; sent %s" % names(startup))
        data = [r.value for r in startup if r.request == DATA]
        guest.answer()

        for step, on in (("TXD 0", False), ("TXD 1", True)):
            guest.wait_for("STEP " + step)
            sent = requests(guest.trace)
            say("%s: %s" % (step, names(sent)))
            expected = (data[-1] | BREAK) if on else (data[-1] & ~BREAK) if data else None
            if len(sent) != 1 or sent[0].request != DATA or sent[0].value != expected:
                failures.append("%s must change the break bit alone, to data format 0x%x; sent %s"
                                % (step, expected if expected is not None else -1, names(sent)))
            data.append(sent[-1].value if sent else 0)
            guest.answer()

        guest.wait_for("RUN ")
        before = Alternation()
        watch(before, args.ticks, "after Start")
        guest.answer("click")
        errors, _ = stderr_lines("CLICKED")
        watch(before, args.ticks // 2, "after the click")
        before.check("after Start", failures, first=(0, 1))
        clicks = [between for _, between in before.breaks]
        say("alternation: %d ticks, first %s; between ticks: %s"
            % (len(before.ticks), before.ticks[:1], " | ".join(names(b) for b in clicks) or "nothing"))
        if len(clicks) != 1 or not rests(clicks[0]):
            failures.append("a port click while alternating must set DTR off, RTS off, break on "
                            "between two ticks; between ticks: %s" % (" | ".join(names(b) for b in clicks)
                                                                   or "nothing"))
        else:
            index = before.breaks[0][0]
            last = before.ticks[index - 1] if index > 0 else None
            if last and index < len(before.ticks) and before.ticks[index] != (last[1], last[0]):
                failures.append("after the click the alternation must go on from the tick before: "
                                "%s, then %s" % (before.ticks[index - 1], before.ticks[index]))
            reopened = [r for r in clicks[0] if r.is_open() or (r.request == MODEM and r.value == 0x300)]
            if reopened:
                failures.append("the click on the chosen option closed and reopened the adapter: %s"
                                % names(clicks[0]))
        if errors:
            failures.append("the click wrote to stderr: %s" % errors)

        if before.gaps:
            gaps = sorted(before.gaps)
            say("DTR's request to RTS's within a tick: median %.2f ms, max %.2f ms (emulated adapter)"
                % (gaps[len(gaps) // 2] * 1000, gaps[-1] * 1000))
        alternating = measure("alternating")
        devices = {r.device for r in startup}
        pulled = time.monotonic()
        guest.monitor.command("device_del adapter1")
        guest.answer("unplugged")
        lost, _ = stderr_lines("GONE")
        away = measure("adapter pulled")
        before.feed(requests(guest.trace))
        say("stderr after the pull: %s" % (lost or "nothing"))
        if len(lost) != 1 or "/dev/ttyUSB0" not in lost[0]:
            failures.append("the pulled adapter must be reported once on stderr, naming /dev/ttyUSB0; saw %s"
                            % lost)
        if away["on_adapter"] or away["fds"] >= alternating["fds"]:
            failures.append("the lost adapter must be closed: %d descriptors while alternating, %d pulled "
                            "(%d still naming the adapter: its node or its lock)"
                            % (alternating["fds"], away["fds"], away["on_adapter"]))
        if away["after_fds"] > away["fds"]:
            failures.append("descriptors grew while the adapter was away: %d -> %d"
                            % (away["fds"], away["after_fds"]))
        # A busy loop would take most of the two seconds; allow the noise of
        # a shared host around the figure measured while alternating.
        if away["cpu_us"] > 2 * alternating["cpu_us"] + 200000:
            failures.append("CPU grew while the adapter was away: %.1f ms, %.1f ms while alternating"
                            % (away["cpu_us"] / 1000, alternating["cpu_us"] / 1000))
        if away["ticks"] < 10 or not away["timer"]:
            failures.append("the alternation must go on while the adapter is away: %d ticks in 2 s"
                            % away["ticks"])

        guest.monitor.command("chardev-add ringbuf,id=line2")
        plugged = time.monotonic()
        answer = guest.monitor.command("device_add usb-serial,chardev=line2,id=adapter2")
        if answer.strip():
            say("device_add:", answer)
        guest.answer("replugged")
        errors, line = stderr_lines("REOPENED ")
        say("plugged back: %s" % line[9:])
        if errors:
            failures.append("reopening the adapter wrote to stderr: %s" % errors)
        after = Alternation()
        watch(after, args.ticks, "plugged back")
        new = [r for r in after.breaks[0][1]] if after.breaks else []
        new_devices = {r.device for r in new} - devices
        say("plugged back: %s; then %d ticks" % (names(new), len(after.ticks)))
        if not new_devices or not any(r.is_open() for r in new) or not rests(new):
            failures.append("the click on COM1 must open the new adapter and rest its lines; sent %s" % names(new))
        if len(after.breaks) > 1:
            failures.append("between ticks on the new adapter: %s"
                            % " | ".join(names(b) for _, b in after.breaks[1:]))
        after.check("plugged back", failures)
        if {r.device for r in after.pending} - new_devices:
            failures.append("requests went to the pulled adapter after the new one came")

        guest.answer("end")
        errors, _ = stderr_lines("DONE")
        if errors:
            failures.append("closing wrote to stderr: %s" % errors)
        check_watch(guest, pulled, plugged, args.ports is not None, failures)
        code = guest.finish()
        if code != 1:  # the guest wrote 0 to the debug-exit port
            failures.append("QEMU exited with %d, not the guest's success code" % code)
    except Exception as error:  # a red run must explain itself
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        guest.stop()
    return qemuguest.conclude(REPORT, guest, failures)


if __name__ == "__main__":
    sys.exit(main())
