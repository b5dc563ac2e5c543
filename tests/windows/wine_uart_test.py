#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tamix.dll and tamix-lines.exe under Wine on the real 8250 driver: Debian's
kernel in QEMU runs Wine from the host's root (shared read-only over
virtio-9p) with COM1 on the guest's ttyS1, and the host reads the second
UART's registers as the UART test does: DTR and RTS in the modem control
register, the break in the line control register, every write recorded by
QEMU.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "uart"))
import qemuguest  # noqa: E402
from uart_test import between_breaks, lines, mcr_states, ticks, writes  # noqa: E402

REPORT = qemuguest.Reporter("windows_uart")
say = REPORT.say
MODULES = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
           "9pnet", "9pnet_virtio", "netfs", "fscache", "9p", "overlay"]

# What each of the client's steps leaves on the lines. The port opens with
# DTR and RTS on, as on Linux; CLOSECOM drops both, also with the port still
# open elsewhere (the guest keeps it open in loopback), and without raising
# DTR on the way (a board that resets on DTR's edge would see a pulse).
STEPS = [
    ("open", {"dtr": 1, "rts": 1, "break": 0}),
    ("DTR 0", {"dtr": 0, "rts": 1, "break": 0}),
    ("RTS 0", {"dtr": 0, "rts": 0, "break": 0}),
    ("DTR 1", {"dtr": 1, "rts": 0, "break": 0}),
    ("RTS 1", {"dtr": 1, "rts": 1, "break": 0}),
    ("TXD 1", {"dtr": 1, "rts": 1, "break": 1}),
    ("TXD 0", {"dtr": 1, "rts": 1, "break": 0}),
    ("DTR 0", {"dtr": 0, "rts": 1, "break": 0}),
    ("CLOSECOM", {"dtr": 0, "rts": 0, "break": 0}),
]
TICKS = 20


def main():
    parser = argparse.ArgumentParser()
    for name in ("--init", "--library", "--cache", "--work", "--repository", "--windows"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()

    qemuguest.need_qemu(REPORT)
    # The guest layers its changes over the build's prefix; the sandbox
    # makes it once, here on the host, where it is made for every test.
    made = subprocess.run(["sh", os.path.join(args.repository, "scripts", "wine-sandbox.sh"), "true"],
                          env=dict(os.environ, BUILD=os.path.dirname(os.path.realpath(args.windows))))
    if made.returncode == 77:
        REPORT.skip("no Wine here")
    if made.returncode != 0 or not os.path.isfile(os.path.join(args.windows, "wineprefix", ".made")):
        say("FAIL: no Wine prefix in %s" % args.windows)
        return 1
    os.makedirs(args.work, exist_ok=True)
    image, modules = qemuguest.kernel(args.cache, REPORT, MODULES)
    extra = {"/lib/modules/%s.ko" % name: path for name, path in modules.items()}
    # The guest finds the repository and the build at their host paths,
    # given in a file of the initramfs rather than on the kernel's command
    # line, which splits at spaces.
    paths = os.path.join(args.work, "paths")
    with open(paths, "wb") as out:
        for path in (args.repository, args.windows):
            out.write(os.fsencode(os.path.realpath(path)) + b"\0")
    extra["/paths"] = paths
    ramdisk = qemuguest.initramfs(args.init, args.library, args.work, extra)
    guest = qemuguest.Guest(args.work, image, ramdisk, "",
                            ["-serial", "null",
                             "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap"],
                            trace_events=["memory_region_ops_write"])
    failures = []
    try:
        monitor, trace = guest.monitor, guest.trace
        previous = None
        for name, expected in STEPS:
            line = guest.wait_for("STEP ")
            seen = lines(monitor)
            written = mcr_states(writes(trace))
            # "STEP DTR 0 dsr=0 cts=1", "STEP open result=1"
            got, _, detail = line[5:].partition(" dsr=" if " dsr=" in line else " ")
            if " dsr=" in line:
                detail = "dsr=" + detail
            fields = detail.split()
            say("%-9s DTR %d RTS %d break %d  (MCR 0x%02x LCR 0x%02x)  %s"
                % (name, seen["dtr"], seen["rts"], seen["break"], seen["mcr"], seen["lcr"], detail))
            if got != name:
                failures.append("expected step %r, the guest reported %r" % (name, line))
            for line_name, level in expected.items():
                if seen[line_name] != level:
                    failures.append("%s: %s is %d, expected %d" % (name, line_name, seen[line_name], level))
            if previous:
                for index, line_name in enumerate(("dtr", "rts")):
                    if not previous[line_name] and not expected[line_name] and any(w[index] for w in written):
                        failures.append("%s: %s went up and down again (register states %s)"
                                        % (name, line_name.upper(), " ".join("%d%d" % w for w in written)))
            previous = seen
            if name == "open" and "result=1" not in fields:
                failures.append("OPENCOM COM1: under Wine failed: %s" % line)
            if name not in ("open", "CLOSECOM"):
                loop = dict(kv.split("=") for kv in fields[-2:])
                if loop != {"dsr": str(expected["dtr"]), "cts": str(expected["rts"])}:
                    failures.append("%s: the client read DSR %s CTS %s in loopback" % (name, loop["dsr"], loop["cts"]))
            guest.answer()

        guest.wait_for("STEP lines start")
        writes(trace)
        guest.answer()
        output = []
        while True:
            line = guest.read_line()
            if line.startswith("ALT "):
                output.append(line[4:])
            if line.startswith("STEP lines done"):
                break
        found = writes(trace)
        say("tamix-lines.exe --alternate 50ms --count %d: %s" % (TICKS, " / ".join(output)))
        if output[-1:] != ["exit 0"] or not any(o.startswith("%d Wechsel, " % TICKS) for o in output):
            failures.append("tamix-lines.exe did not end with its summary and 0: %s" % output)
        # The open raises both lines, txd=1 sets the break; then the ticks,
        # and CLOSECOM drops both lines.
        rest, held, states = between_breaks(found)
        if not held:
            failures.append("tamix-lines.exe txd=1: no break in the line control register")
        if states and states[-1] == (0, 0):
            states.pop()
        run, errors = ticks(states, rest)
        say("register states (DTR RTS) from %s: %s" % (rest, " ".join("%d%d" % s for s in mcr_states(found))))
        if errors:
            failures.append(errors[0])
        if len(run) != TICKS:
            failures.append("%d ticks in the registers, expected %d" % (len(run), TICKS))
        for a, b in zip(run, run[1:]):
            if b != (a[1], a[0]):
                failures.append("the lines did not alternate opposite each other: %s" % run)
                break
        if mcr_states(found)[-1:] != [(0, 0)]:
            failures.append("tamix-lines.exe's end did not drop DTR and RTS: %s" % mcr_states(found)[-3:])
        guest.answer()
        guest.wait_for("DONE")
        code = guest.finish(timeout=120)
        if code != 1:
            failures.append("QEMU exited with %d, not the guest's success code" % code)
    except Exception as error:  # a red run must explain itself
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        guest.stop()
    return qemuguest.conclude(REPORT, guest, failures)


if __name__ == "__main__":
    sys.exit(main())
