#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernel in QEMU with the real window and line library in an
initramfs, and checks the second UART's registers from outside, as a scope
on the lines would: DTR and RTS in the modem control register, the break
condition in the line control register. QEMU records every write to the two
registers, so the order of the line changes is seen exactly, however slowly
the host looks.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import os
import re
import sys
import time

import qemuguest

MCR, LCR = 0x2FC, 0x2FB  # ttyS1 at 0x2f8; never read offsets 0, 2, 5 or 6
DTR_BIT, RTS_BIT, LOOP_BIT, BREAK_BIT = 0x01, 0x02, 0x10, 0x40
REPORT = qemuguest.Reporter("uart")
say = REPORT.say
WRITE = re.compile(r"memory_region_ops_write .*addr 0x(2fc|2fb) value 0x([0-9a-f]+) size 1 name 'serial'")


def lines(monitor):
    mcr, lcr = monitor.port(MCR), monitor.port(LCR)
    return {"dtr": int(bool(mcr & DTR_BIT)), "rts": int(bool(mcr & RTS_BIT)),
            "break": int(bool(lcr & BREAK_BIT)), "mcr": mcr, "lcr": lcr}


def writes(trace):
    """The register writes to the second UART since the last call, as
    ("mcr" or "lcr", value)."""
    found = []
    for line in trace.new_lines():
        match = WRITE.search(line)
        if match:
            found.append(("mcr" if match.group(1) == "2fc" else "lcr", int(match.group(2), 16)))
    return found


def mcr_states(found):
    return [(int(bool(v & DTR_BIT)), int(bool(v & RTS_BIT))) for r, v in found if r == "mcr"]


def ticks(states, rest):
    """The lines after each tick, from the modem control register's writes
    after Start, and what was wrong with their order. A tick writes DTR and
    then RTS; the register changes only when a line does, so between two
    ticks it shows DTR already new and RTS still old, for a moment."""
    settled, errors, pending, previous = [], [], None, rest
    for state in states:
        if state[0] == state[1]:
            if pending is not None:
                errors.append("the lines stood equal twice in a row: %s then %s" % (pending, state))
            pending = state
            continue
        if pending is not None and pending != (state[0], previous[1]):
            errors.append("a tick went %s -> %s -> %s: RTS changed before DTR"
                          % (previous, pending, state))
        settled.append(state)
        previous, pending = state, None
    if pending is not None:
        errors.append("the last tick left the lines equal: %s" % (pending,))
    return settled, errors


# --- the run -------------------------------------------------------------

# What each step of the guest must leave on the lines, and the one bit
# (register, mask) it may change.
STEPS = [
    ("startup com2", {"dtr": 0, "rts": 0, "break": 1}, None),
    ("DTR 1", {"dtr": 1, "rts": 0, "break": 1}, ("mcr", DTR_BIT)),
    ("DTR 0", {"dtr": 0, "rts": 0, "break": 1}, ("mcr", DTR_BIT)),
    ("RTS 1", {"dtr": 0, "rts": 1, "break": 1}, ("mcr", RTS_BIT)),
    ("RTS 0", {"dtr": 0, "rts": 0, "break": 1}, ("mcr", RTS_BIT)),
    ("TXD 0", {"dtr": 0, "rts": 0, "break": 0}, ("lcr", BREAK_BIT)),
    ("TXD 1", {"dtr": 0, "rts": 0, "break": 1}, ("lcr", BREAK_BIT)),
]


def check_ports(console, failures):
    """The ports tool on the guest's real sysfs: ttyS0 the console, ttyS1 a
    UART, ttyS2 and ttyS3 without one; and COM1, left to its default
    ttyS0, refused because it is the console."""
    listed = [line[6:] for line in console if line.startswith("PORTS ")]
    default = [line[8:] for line in console if line.startswith("DEFAULT ")]
    say("tamix-ports in the guest:")
    for row in listed:
        print("    " + row)
    say("COM1 by default: %s" % " / ".join(default))
    if not listed or listed[-1] != "exit 0":
        failures.append("tamix-ports did not end with success: %s" % listed[-1:])
    blocks = qemuguest.port_blocks(listed)
    for node, wanted, unwanted in (("ttyS0", "Konsole des Systems", None),
                                   ("ttyS1", "UART vorhanden", "kein UART"),
                                   ("ttyS2", "kein UART", "UART vorhanden"),
                                   ("ttyS3", "kein UART", "UART vorhanden")):
        block = blocks.get(node, "")
        if wanted not in block or (unwanted and unwanted in block):
            failures.append("tamix-ports must say %r of %s; it said %r" % (wanted, node, block))
    if "result 0" not in default or not any("/dev/ttyS0" in line and "Konsole" in line for line in default):
        failures.append("COM1 by default is ttyS0, the guest's console: it must be refused saying so; saw %s"
                        % default)


def main():
    parser = qemuguest.arguments()
    parser.add_argument("--changes", type=int, default=30, help="how many ticks to watch")
    parser.add_argument("--seconds", type=float, default=30.0, help="how long to wait for them at most")
    parser.add_argument("--slider", type=int, default=40, help="slider value while alternating")
    args = parser.parse_args()

    qemuguest.need_qemu(REPORT)
    os.makedirs(args.work, exist_ok=True)
    image, _ = qemuguest.kernel(args.cache, REPORT)
    extra = {"/usr/bin/tamix-ports": args.ports} if args.ports else {}
    ramdisk = qemuguest.initramfs(args.guest, args.library, args.work, extra)
    guest = qemuguest.Guest(args.work, image, ramdisk, "-- %d" % args.slider,
                            ["-serial", "null"], trace_events=["memory_region_ops_write"])
    failures = []
    try:
        monitor, trace = guest.monitor, guest.trace
        previous = None
        for name, expected, changes in STEPS:
            mark = len(guest.transcript)
            line = guest.wait_for("STEP ")
            if args.ports and name == STEPS[0][0]:
                check_ports(guest.transcript[mark:], failures)
            seen = lines(monitor)
            written = writes(trace)
            got_name = line[5:].rsplit(" dsr=", 1)[0]
            loop = dict(kv.split("=") for kv in line.split()[-2:])
            say("%-13s DTR %d RTS %d break %d  (MCR 0x%02x LCR 0x%02x)  loopback DSR %s CTS %s"
                % (got_name, seen["dtr"], seen["rts"], seen["break"], seen["mcr"], seen["lcr"],
                   loop["dsr"], loop["cts"]))
            if got_name != name:
                failures.append("expected step %r, the guest reported %r" % (name, got_name))
            for line_name, level in expected.items():
                if seen[line_name] != level:
                    failures.append("%s: %s is %d, expected %d" % (name, line_name, seen[line_name], level))
            if loop != {"dsr": str(expected["dtr"]), "cts": str(expected["rts"])}:
                failures.append("%s: loopback shows DSR %s CTS %s" % (name, loop["dsr"], loop["cts"]))
            if previous and changes:
                register, bit = changes
                other = "lcr" if register == "mcr" else "mcr"
                if (seen[register] ^ previous[register]) != bit or seen[other] != previous[other]:
                    failures.append("%s changed more than its bit: MCR 0x%02x -> 0x%02x, LCR 0x%02x -> 0x%02x"
                                    % (name, previous["mcr"], seen["mcr"], previous["lcr"], seen["lcr"]))
                if [r for r, _ in written] != [register]:
                    failures.append("%s: one write to the %s expected, QEMU saw %s"
                                    % (name, register.upper(), written))
            previous = seen
            guest.answer()

        guest.wait_for("RUN ")
        # Let it alternate. An emulated machine on a busy host runs slow, so
        # count ticks, not seconds; QEMU's record holds every one of them.
        after_start, watched = [], time.monotonic()
        deadline = watched + args.seconds
        while time.monotonic() < deadline:
            after_start += writes(trace)
            if len(ticks(mcr_states(after_start), (0, 0))[0]) > args.changes:
                break
            time.sleep(0.05)
        guest.answer()
        line = guest.wait_for("LOOP ")
        fields = dict(kv.split("=") for kv in line.split()[1:])
        say("loopback in the guest:", line[5:])
        if int(fields["both"]) != 0:
            failures.append("loopback saw DSR and CTS both on: " + line)
        if int(fields["flips"]) < 20:
            failures.append("loopback saw too few changes: " + line)
        guest.wait_for("STEP stopped")
        after_start += writes(trace)
        watched = time.monotonic() - watched
        run, errors = ticks(mcr_states(after_start), (0, 0))
        say("watched %.1f s: %d ticks, lines after each (DTR RTS): %s"
            % (watched, len(run), " ".join("%d%d" % s for s in run[:12])))
        if errors:
            failures.append(errors[0] + ("" if len(errors) == 1 else " (and %d more like it)" % (len(errors) - 1)))
        if len(run) < args.changes:
            failures.append("only %d ticks seen in %.1f s" % (len(run), watched))
        for a, b in zip(run, run[1:]):
            if b != (a[1], a[0]):
                failures.append("the lines did not alternate opposite each other: %s" % run)
                break
        if run and run[0] != (0, 1):
            failures.append("the first tick after Start must set DTR off and RTS on, saw %s" % (run[0],))
        if any(r == "lcr" for r, _ in after_start):
            failures.append("the break changed while alternating: %s" % after_start)
        guest.answer()

        guest.wait_for("STEP click com2")
        written = writes(trace)
        raised = [s for s in mcr_states(written) if s[0] or s[1]]
        say("click on the chosen option at rest: register writes %s" % (written or "none"))
        if raised:
            failures.append("a click on the chosen option put a pulse on the lines (DTR RTS): %s"
                            % " ".join("%d%d" % s for s in mcr_states(written)))
        guest.answer()

        library_checks = 0
        while True:
            line = guest.read_line()
            if line.startswith("LIB "):
                library_checks += 1
                say("library:", line[4:])
                if not line.startswith("LIB ok "):
                    failures.append(line[4:])
            if line == "DONE":
                break
        if library_checks < 18:
            failures.append("only %d of the library's byte and input checks ran" % library_checks)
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
