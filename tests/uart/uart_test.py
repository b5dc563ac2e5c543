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


def between_breaks(found):
    """The modem control register's states while tamix-lines held the break
    (txd=1, set just before its own work), and the state before it."""
    rest, inside, states = None, False, []
    for register, value in found:
        if register == "lcr":
            if value & BREAK_BIT and not inside:
                inside = True
            elif inside and not value & BREAK_BIT:
                break
        elif inside:
            states.append((int(bool(value & DTR_BIT)), int(bool(value & RTS_BIT))))
        else:
            rest = (int(bool(value & DTR_BIT)), int(bool(value & RTS_BIT)))
    return rest, inside, states


def check_lines_tool(output, found, failures):
    """tamix-lines --alternate and --pulse on the UART: the same ticks as the
    window's in the registers, and each pulse as two edges of its line."""
    alternate = [line[4:] for line in output if line.startswith("ALT ")]
    pulse = [line[6:] for line in output if line.startswith("PULSE ")]
    say("tamix-lines --alternate in the guest: %s" % " / ".join(alternate))
    say("tamix-lines --pulse in the guest: %s" % " / ".join(pulse))
    if alternate[-1:] != ["exit 0"] or not any(re.match(r"20 Wechsel, ", line) for line in alternate):
        failures.append("tamix-lines --alternate --count 20 did not end with its summary and 0: %s" % alternate)
    if pulse[-1:] != ["exit 0"]:
        failures.append("tamix-lines --pulse did not end with 0: %s" % pulse)
    runs = []
    rest_and_states = found
    for name in ("alternate", "pulse"):
        rest, held, states = between_breaks(rest_and_states)
        if not held:
            failures.append("tamix-lines --%s: its break (txd=1) never showed in the line control register" % name)
            return
        runs.append((rest, states))
        # On to the second run: past this one's closing write of the break.
        cut = 0
        inside = False
        for i, (register, value) in enumerate(rest_and_states):
            if register == "lcr" and value & BREAK_BIT:
                inside = True
            elif inside and register == "lcr":
                cut = i + 1
                break
        rest_and_states = rest_and_states[cut:]
    # At the end the device is closed, and the driver drops DTR and RTS
    # (HUPCL) before it lets go of the break: those writes are the close's.
    closes = []
    for _, states in runs:
        dropped = 0
        while states and states[-1] == (0, 0):
            states.pop()
            dropped += 1
        closes.append(dropped)
    say("closing the port dropped DTR and RTS after each run (HUPCL): %s" % ("yes" if all(closes) else closes))
    (rest, states), (pulse_rest, pulse_states) = runs
    run, errors = ticks(states, rest or (1, 1))
    say("tamix-lines --alternate 10ms: %d ticks in the registers (DTR RTS): %s"
        % (len(run), " ".join("%d%d" % s for s in run)))
    if errors:
        failures.append("tamix-lines --alternate: " + errors[0])
    expected = [(0, 1) if i % 2 == 0 else (1, 0) for i in range(20)]
    if run != expected:
        failures.append("tamix-lines --alternate: the 20 ticks must be DTR off RTS on, then opposite, in turn; saw %s"
                        % run)
    say("tamix-lines --pulse dtr=30ms --pulse rts=20ms: the registers went %s from %s"
        % (" ".join("%d%d" % s for s in pulse_states), pulse_rest))
    # DTR and RTS rest on after the open; the first pulse drops DTR and
    # raises it again, then the second does the same to RTS.
    if pulse_states != [(0, 1), (1, 1), (1, 0), (1, 1)]:
        failures.append("tamix-lines --pulse: expected DTR off, on, then RTS off, on (01 11 10 11), saw %s"
                        % " ".join("%d%d" % s for s in pulse_states))


def main():
    parser = qemuguest.arguments()
    parser.add_argument("--changes", type=int, default=30, help="how many ticks to watch")
    parser.add_argument("--seconds", type=float, default=30.0, help="how long to wait for them at most")
    parser.add_argument("--slider", type=int, default=40, help="slider value while alternating")
    parser.add_argument("--lines", help="tamix-lines, to run in the guest after the window")
    args = parser.parse_args()

    qemuguest.need_qemu(REPORT)
    os.makedirs(args.work, exist_ok=True)
    image, _ = qemuguest.kernel(args.cache, REPORT)
    extra = {"/usr/bin/tamix-ports": args.ports} if args.ports else {}
    if args.lines:
        extra["/usr/bin/tamix-lines"] = args.lines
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

        library_checks, tool_output, tool_writes = 0, [], []
        while True:
            line = guest.read_line()
            if line.startswith("STEP lines alternate"):
                writes(trace)  # what came before is the window's and the library's
                guest.answer()
            elif line.startswith("ALT ") or line.startswith("PULSE "):
                tool_output.append(line)
            elif line.startswith("STEP lines pulse") or line.startswith("STEP lines done"):
                tool_writes += writes(trace)
                guest.answer()
                if line.startswith("STEP lines done"):
                    check_lines_tool(tool_output, tool_writes, failures)
            if line.startswith("LIB "):
                library_checks += 1
                say("library:", line[4:])
                if not line.startswith("LIB ok "):
                    failures.append(line[4:])
            if line == "DONE":
                break
        if library_checks < 18:
            failures.append("only %d of the library's byte and input checks ran" % library_checks)
        if args.lines and not tool_output:
            failures.append("tamix-lines did not run in the guest")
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
