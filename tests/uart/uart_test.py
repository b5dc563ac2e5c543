#!/usr/bin/env python3
"""Boots Debian's kernel in QEMU with the real window and line library in an
initramfs, and checks the second UART's registers from outside, as a scope
on the lines would: DTR and RTS in the modem control register, the break
condition in the line control register.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import argparse
import glob
import lzma
import os
import re
import shutil
import socket
import subprocess
import sys
import time

MCR, LCR = 0x2FC, 0x2FB  # ttyS1 at 0x2f8; never read offsets 0, 2, 5 or 6
DTR_BIT, RTS_BIT, LOOP_BIT, BREAK_BIT = 0x01, 0x02, 0x10, 0x40
SKIP = 77


def say(*words):
    print("uart:", *words, flush=True)


def skip(reason):
    say("SKIP:", reason)
    sys.exit(SKIP)


# --- the kernel ----------------------------------------------------------

def kernel(cache):
    """Debian's kernel, unpacked from its package into the cache (the host's
    own boot stays untouched) and decompressed once, so that the emulator
    does not spend seconds on it at every boot."""
    vmlinux = os.path.join(cache, "vmlinux")
    if os.path.exists(vmlinux):
        return vmlinux
    os.makedirs(cache, exist_ok=True)
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                             capture_output=True, text=True).stdout
    match = re.search(r"Depends: (linux-image-\S+)", depends)
    if not match:
        skip("apt-cache knows no linux-image-amd64 (run apt-get update)")
    package = match.group(1)
    if not glob.glob(os.path.join(cache, package + "_*.deb")):
        say("downloading", package)
        if subprocess.run(["apt-get", "download", package], cwd=cache).returncode != 0:
            skip("cannot download " + package)
    deb = glob.glob(os.path.join(cache, package + "_*.deb"))[0]
    unpacked = os.path.join(cache, "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    vmlinuz = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))[0]
    data = open(vmlinuz, "rb").read()
    start = data.find(b"\xfd7zXZ\x00")
    if start < 0:
        skip("the kernel image is not xz-compressed")
    image = lzma.LZMADecompressor().decompress(data[start:])
    with open(vmlinux + ".part", "wb") as out:
        out.write(image)
    os.rename(vmlinux + ".part", vmlinux)
    shutil.rmtree(unpacked)
    return vmlinux


# --- the initramfs -------------------------------------------------------

def closure(binary):
    """The shared objects a binary loads, as ldd names them."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        match = re.search(r"(?:=> )?(/\S+) \(0x", line)
        if match:
            paths.append(match.group(1))
    return paths


def cpio(entries, path):
    """Writes a newc archive of {guest path: host file or None for a folder}."""
    def header(out, name, mode, size, ino):
        fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
        out.write(b"070701" + b"".join(b"%08x" % f for f in fields))
        out.write(name.encode() + b"\0")
        out.write(b"\0" * (-(110 + len(name) + 1) % 4))

    folders = set()
    for guest in entries:
        parts = guest.strip("/").split("/")
        for i in range(1, len(parts)):
            folders.add("/".join(parts[:i]))
    with open(path, "wb") as out:
        ino = 1
        for folder in sorted(folders):
            header(out, folder, 0o040755, 0, ino)
            ino += 1
        for guest, host in sorted(entries.items()):
            data = open(host, "rb").read()
            mode = 0o100755 if os.access(host, os.X_OK) else 0o100644
            header(out, guest.strip("/"), mode, len(data), ino)
            out.write(data)
            out.write(b"\0" * (-len(data) % 4))
            ino += 1
        header(out, "TRAILER!!!", 0, 0, 0)


def initramfs(guest, library, work):
    plugins = subprocess.run(["qtpaths6", "--query", "QT_INSTALL_PLUGINS"], capture_output=True,
                             text=True).stdout.strip() or "/usr/lib/x86_64-linux-gnu/qt6/plugins"
    offscreen = os.path.join(plugins, "platforms", "libqoffscreen.so")
    multiarch = "/usr/lib/x86_64-linux-gnu"
    entries = {"/init": guest, multiarch + "/libtamix.so.1": library, offscreen: offscreen}
    for binary in (guest, library, offscreen):
        for shared in closure(binary):
            entries[shared] = shared
    fonts = glob.glob("/usr/share/fonts/truetype/dejavu/DejaVuSans*.ttf")
    for font in fonts:
        entries[font] = font
    for conf in glob.glob("/etc/fonts/fonts.conf") + glob.glob("/etc/fonts/conf.d/*"):
        entries[conf] = os.path.realpath(conf)
    path = os.path.join(work, "initramfs.cpio")
    cpio({g: os.path.realpath(h) for g, h in entries.items()}, path)
    return path


# --- the scope -----------------------------------------------------------

class Monitor:
    """QEMU's monitor: reads I/O ports without side effects."""

    def __init__(self, path):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buffer = b""
        self._until_prompt()

    def _until_prompt(self):
        while b"(qemu) " not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the monitor closed")
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"(qemu) ")
        return text.decode(errors="replace")

    def port(self, address):
        self.sock.sendall(b"i /b 0x%x\n" % address)
        text = self._until_prompt()
        match = re.search(r"\[0x0*%x\] = (0x[0-9a-f]+)" % address, text)
        if not match:
            raise RuntimeError("unexpected monitor answer: %r" % text)
        return int(match.group(1), 16)

    def lines(self):
        mcr, lcr = self.port(MCR), self.port(LCR)
        return {"dtr": int(bool(mcr & DTR_BIT)), "rts": int(bool(mcr & RTS_BIT)),
                "break": int(bool(lcr & BREAK_BIT)), "mcr": mcr, "lcr": lcr}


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--guest", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--changes", type=int, default=30, help="how many line changes to watch")
    parser.add_argument("--seconds", type=float, default=30.0, help="how long to wait for them at most")
    parser.add_argument("--slider", type=int, default=40, help="slider value while alternating")
    args = parser.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("qemu-system-x86_64 is not installed")
    os.makedirs(args.work, exist_ok=True)
    image = kernel(args.cache)
    ramdisk = initramfs(args.guest, args.library, args.work)
    monitor_path = os.path.join(args.work, "monitor.sock")
    if os.path.exists(monitor_path):
        os.unlink(monitor_path)

    command = [qemu, "-m", "512", "-nodefaults", "-display", "none", "-no-reboot",
               "-kernel", image, "-initrd", ramdisk,
               "-append", "console=ttyS0 quiet panic=-1 rdinit=/init -- %d" % args.slider,
               "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
               "-serial", "null",
               "-monitor", "unix:%s,server,nowait" % monitor_path,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    started = time.monotonic()
    guest = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    failures = []
    transcript = []

    def read_line():
        line = guest.stdout.readline()
        if not line:
            raise RuntimeError("the guest stopped")
        text = line.decode(errors="replace").rstrip("\r\n")
        transcript.append(text)
        return text

    def answer():
        guest.stdin.write(b"\n")
        guest.stdin.flush()

    try:
        monitor = Monitor(monitor_path)
        previous = None
        for name, expected, changes in STEPS:
            while True:
                line = read_line()
                if line.startswith("FAIL"):
                    raise RuntimeError(line)
                if line.startswith("STEP "):
                    break
            seen = monitor.lines()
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
            previous = seen
            answer()

        while not read_line().startswith("RUN "):
            pass
        # Watch the alternation. Inside a tick DTR is written just before RTS,
        # so a sample may fall between the two writes; such a sample is read
        # again at once, and only a state that stays counts. An emulated
        # machine on a busy host runs slow, so count changes, not seconds.
        states, both_on, watched = [], 0, time.monotonic()
        deadline = watched + args.seconds
        while time.monotonic() < deadline and len(states) <= args.changes + 1:
            seen = monitor.lines()
            if seen["dtr"] == seen["rts"] and states:
                seen = monitor.lines()
                if seen["dtr"] and seen["rts"]:
                    both_on += 1
            state = (seen["dtr"], seen["rts"])
            if not states or states[-1] != state:
                states.append(state)
            time.sleep(0.005)
        answer()
        watched = time.monotonic() - watched
        run = states[1:] if states and states[0] == (0, 0) else states
        ticks = len(run)
        say("watched %.1f s: %d changes, states %s" % (watched, ticks,
                                                       " ".join("%d%d" % s for s in run[:12])))
        if ticks < args.changes:
            failures.append("only %d line changes seen in %.1f s" % (ticks, watched))
        if both_on:
            failures.append("DTR and RTS both on in %d samples" % both_on)
        for a, b in zip(run, run[1:]):
            if a not in ((0, 1), (1, 0)) or b != (a[1], a[0]):
                failures.append("the lines did not alternate opposite each other: %s" % run)
                break
        if run and run[0] != (0, 1):
            failures.append("the first tick after Start must set DTR off and RTS on, saw %s" % (run[0],))

        library_checks = 0
        while True:
            line = read_line()
            if line.startswith("LIB "):
                library_checks += 1
                say("library:", line[4:])
                if not line.startswith("LIB ok "):
                    failures.append(line[4:])
            if line.startswith("LOOP "):
                fields = dict(kv.split("=") for kv in line.split()[1:])
                say("loopback in the guest:", line[5:])
                if int(fields["both"]) != 0:
                    failures.append("loopback saw DSR and CTS both on: " + line)
                if int(fields["flips"]) < 20:
                    failures.append("loopback saw too few changes: " + line)
            if line == "DONE":
                break
        if library_checks < 18:
            failures.append("only %d of the library's byte and input checks ran" % library_checks)
        code = guest.wait(timeout=30)
        if code != 1:  # the guest wrote 0 to the debug-exit port
            failures.append("QEMU exited with %d, not the guest's success code" % code)
    except Exception as error:  # a red run must explain itself
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        if guest.poll() is None:
            guest.kill()
            guest.wait()

    say("took %.1f s" % (time.monotonic() - started))
    if failures:
        say("guest console:")
        for line in transcript:
            print("    " + line)
        for failure in failures:
            say("FAIL:", failure)
        return 1
    say("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
