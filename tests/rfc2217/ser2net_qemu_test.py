# SPDX-License-Identifier: MIT
"""ser2net from Debian in a QEMU guest in front of the emulated PC's second
UART, reached by the real window and line library inside the same guest
over its loopback interface: QEMU records every write to the UART's
registers, so the line sequence is seen as in the direct UART test. Then
ser2net is killed mid-run and started again, and a click reconnects.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import glob
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "uart"))
import qemuguest  # noqa: E402
import uart_test  # noqa: E402
import rfc2217_test  # noqa: E402

REPORT = qemuguest.Reporter("ser2net_qemu")
say = REPORT.say


def main():
    parser = qemuguest.arguments()
    parser.add_argument("--ser2net-cache", required=True)
    parser.add_argument("--changes", type=int, default=24)
    parser.add_argument("--seconds", type=float, default=40.0)
    args = parser.parse_args()

    qemuguest.need_qemu(REPORT)
    os.makedirs(args.work, exist_ok=True)
    image, _ = qemuguest.kernel(args.cache, REPORT)
    binary = rfc2217_test.ser2net_binary(args.ser2net_cache)
    if binary is None:
        REPORT.skip("ser2net cannot be fetched (apt-get download ser2net)")
    # ser2net and the gensio modules it loads at run time.
    extra = {"/usr/sbin/ser2net": binary}
    for module in glob.glob("/usr/libexec/x86_64-linux-gnu/gensio/*/*.so"):
        extra[module] = module
    ramdisk = qemuguest.initramfs(args.guest, args.library, args.work, extra)
    guest = qemuguest.Guest(args.work, image, ramdisk, "-- 40", ["-serial", "null"],
                            trace_events=["memory_region_ops_write"])
    failures = []
    try:
        monitor, trace = guest.monitor, guest.trace
        line = guest.wait_for("SER2NET ")
        if line != "SER2NET listening":
            failures.append("ser2net in the guest: " + line)
        for name, expected in (("startup com1", {"dtr": 0, "rts": 0, "break": 1}),
                               ("TXD 0", {"dtr": 0, "rts": 0, "break": 0}),
                               ("TXD 1", {"dtr": 0, "rts": 0, "break": 1})):
            got = guest.wait_for("STEP ")[5:]
            seen = uart_test.lines(monitor)
            written = uart_test.writes(trace)
            say("%-13s DTR %d RTS %d break %d  (MCR 0x%02x LCR 0x%02x)" %
                (got, seen["dtr"], seen["rts"], seen["break"], seen["mcr"], seen["lcr"]))
            if got != name:
                failures.append("expected step %r, the guest reported %r" % (name, got))
            for key, level in expected.items():
                if seen[key] != level:
                    failures.append("%s: %s is %d, expected %d" % (name, key, seen[key], level))
            if name.startswith("TXD") and [r for r, _ in written] != ["lcr"]:
                failures.append("%s: one write to the LCR expected, QEMU saw %s" % (name, written))
            guest.answer()

        guest.wait_for("RUN")
        after_start, watched = [], time.monotonic()
        deadline = watched + args.seconds
        while time.monotonic() < deadline:
            after_start += uart_test.writes(trace)
            if len(uart_test.ticks(uart_test.mcr_states(after_start), (0, 0))[0]) > args.changes:
                break
            time.sleep(0.05)
        guest.answer()
        guest.wait_for("STEP stopped")
        after_start += uart_test.writes(trace)
        run, errors = uart_test.ticks(uart_test.mcr_states(after_start), (0, 0))
        say("%d ticks through ser2net, lines after each (DTR RTS): %s"
            % (len(run), " ".join("%d%d" % s for s in run[:12])))
        if errors:
            failures.append(errors[0])
        if len(run) < 20:
            failures.append("only %d ticks seen" % len(run))
        if any(b != (a[1], a[0]) for a, b in zip(run, run[1:])):
            failures.append("the lines did not alternate opposite each other: %s" % run)
        if run and run[0] != (0, 1):
            failures.append("the first tick after Start must set DTR off and RTS on, saw %s" % (run[0],))
        if any(r == "lcr" for r, _ in after_start):
            failures.append("the break changed while alternating: %s" % after_start)
        guest.answer()

        guest.wait_for("STEP click com1")
        written = uart_test.writes(trace)
        raised = [s for s in uart_test.mcr_states(written) if s[0] or s[1]]
        say("click on the chosen option at rest: register writes %s" % (written or "none"))
        if raised:
            failures.append("a click on the open port raised a line (a pulse): %s" % written)
        guest.answer()

        fds = guest.wait_for("FDS ").split()
        reconnect = guest.wait_for("RECONNECT ").split()
        lost = [l for l in guest.transcript if "Verbindung verloren" in l]
        say("ser2net killed: %s; descriptors %s before, %s after; then %s" %
            (lost, fds[1], fds[2], " ".join(reconnect[1:])))
        if len(lost) != 1:
            failures.append("ser2net killed: one line on stderr expected, saw %s" % lost)
        if fds[4] != "0" or int(fds[2]) != int(fds[1]) - 1:
            failures.append("ser2net killed: the port must be closed with its descriptor: %s" % fds)
        if reconnect[2] != "1" or int(reconnect[4]) != int(fds[1]):
            failures.append("a click after ser2net's restart must connect again: %s" % reconnect)
        guest.answer()
        again = uart_test.ticks(uart_test.mcr_states(uart_test.writes(trace)), (0, 0))[0]
        say("after the reconnect: %d ticks" % len(again))
        if len(again) < 3:
            failures.append("the alternation did not go on after the reconnect: %d ticks" % len(again))
        guest.wait_for("DONE")
        guest.finish()
    except (RuntimeError, OSError) as error:
        failures.append(str(error))
    finally:
        guest.stop()
    return qemuguest.conclude(REPORT, guest, failures)


if __name__ == "__main__":
    sys.exit(main())
