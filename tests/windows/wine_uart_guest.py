# SPDX-License-Identifier: MIT
"""The guest's half of the Wine UART test, in the sandbox inside the
emulated PC, where COM1 is /dev/ttyS1, the second 8250 UART. tamix.dll's
client sets the lines step by step while the host reads the UART's
registers after each "STEP" line and answers; the UART is in loopback, so
the client reads DTR back as DSR and RTS as CTS. Then tamix-lines.exe
alternates the lines, for the host to check the order of the register
writes."""

import fcntl
import os
import struct
import subprocess
import sys

TIOCMBIS, TIOCMBIC = 0x5416, 0x5417
TIOCM_DTR, TIOCM_RTS = 0x002, 0x004
LOOP = 0x8000  # TIOCM_LOOP: the UART's loopback, DTR -> DSR and RTS -> CTS
CLIENT_STEPS = ["DTR 0", "RTS 0", "DTR 1", "RTS 1", "TXD 1", "TXD 0", "DTR 0", "CLOSECOM"]


def say(*words):
    print(*words, flush=True)


def wait_for_host():
    if not sys.stdin.readline():
        sys.exit(1)


class Client:
    def __init__(self, windows):
        self.process = subprocess.Popen(["wine64", windows + "/tests/bin/tamix_client.exe"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)

    def call(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().rstrip("\r\n")
        while True:  # the library's messages during the call, up to the client's mark
            message = self.process.stderr.readline()
            if not message or message.rstrip("\r\n") == "#":
                break
            say("ERR", message.rstrip("\r\n"))
        return answer[2:] if answer.startswith("= ") else answer

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def main():
    windows = os.environ["WINDOWS_BUILD"]
    # Kept open all through, so that the driver keeps the port (and the
    # loopback) between the programs' opens; the library's own closes must
    # then drop the lines.
    witness = os.open("/dev/ttyS1", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.ioctl(witness, TIOCMBIS, struct.pack("i", LOOP))
    # Down again after the witness's own open, so that the client's open
    # must raise them.
    fcntl.ioctl(witness, TIOCMBIC, struct.pack("i", TIOCM_DTR | TIOCM_RTS))

    client = Client(windows)
    say("STEP open result=%s" % client.call("OPENCOM COM1:"))
    wait_for_host()
    for step in CLIENT_STEPS:
        client.call(step)
        inputs = int(client.call("INPUTS") or -1) if step != "CLOSECOM" else 0
        say("STEP %s dsr=%d cts=%d" % (step, bool(inputs & 2), bool(inputs & 1)))
        wait_for_host()
    client.close()

    say("STEP lines start")
    wait_for_host()
    run = subprocess.run(["wine64", windows + "/bin/tamix-lines.exe", "COM1", "txd=1", "--alternate", "50ms",
                          "--count", "20"], capture_output=True, text=True)
    for line in (run.stdout + run.stderr).splitlines():
        say("ALT", line.rstrip("\r"))
    say("ALT exit %d" % run.returncode)
    say("STEP lines done")
    wait_for_host()
    say("DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main())
