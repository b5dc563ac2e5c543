# SPDX-License-Identifier: MIT
"""What the QEMU tests share: Debian's kernel and its modules, an initramfs
with a guest program as init, QEMU started with its console on a pipe, its
monitor on a socket and a trace file, and the readers for all three."""

import argparse
import fcntl
import glob
import lzma
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


class Reporter:
    """Prints the test's lines with its name in front."""

    def __init__(self, name):
        self.name = name

    def say(self, *words):
        print(self.name + ":", *words, flush=True)

    def skip(self, reason):
        self.say("SKIP:", reason)
        sys.exit(SKIP)


# --- the kernel ----------------------------------------------------------

def kernel(cache, report, modules=()):
    """Debian's kernel, unpacked from its package into the cache (the host's
    own boot stays untouched) and decompressed once, so that the emulator
    does not spend seconds on it at every boot. Returns the kernel and
    {module name: path} of the wanted modules, which Debian ships as
    uncompressed .ko files in the same package.

    Both QEMU tests may run at once under ctest -j: one fills the cache, the
    other waits for it."""
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _kernel(cache, report, modules)


def _kernel(cache, report, modules):
    vmlinux = os.path.join(cache, "vmlinux")
    module_dir = os.path.join(cache, "modules")
    wanted = {name: os.path.join(module_dir, name + ".ko") for name in modules}
    if os.path.exists(vmlinux) and all(os.path.exists(path) for path in wanted.values()):
        return vmlinux, wanted

    deb = glob.glob(os.path.join(cache, "linux-image-*.deb"))
    if not deb:
        depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                                 capture_output=True, text=True).stdout
        match = re.search(r"Depends: (linux-image-\S+)", depends)
        if not match:
            report.skip("apt-cache knows no linux-image-amd64 (run apt-get update)")
        package = match.group(1)
        report.say("downloading", package)
        if subprocess.run(["apt-get", "download", package], cwd=cache).returncode != 0:
            report.skip("cannot download " + package)
        deb = glob.glob(os.path.join(cache, package + "_*.deb"))
    unpacked = os.path.join(cache, "unpacked")
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb[0], unpacked], check=True)

    os.makedirs(module_dir, exist_ok=True)
    for name, path in wanted.items():
        found = glob.glob(os.path.join(unpacked, "lib", "modules", "*", "kernel", "**", name + ".ko"),
                          recursive=True)
        if not found:
            report.skip("the kernel package has no module " + name)
        shutil.copyfile(found[0], path)

    if not os.path.exists(vmlinux):
        vmlinuz = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))[0]
        data = open(vmlinuz, "rb").read()
        start = data.find(b"\xfd7zXZ\x00")
        if start < 0:
            report.skip("the kernel image is not xz-compressed")
        image = lzma.LZMADecompressor().decompress(data[start:])
        with open(vmlinux + ".part", "wb") as out:
            out.write(image)
        os.rename(vmlinux + ".part", vmlinux)
    shutil.rmtree(unpacked)
    return vmlinux, wanted


# --- the initramfs -------------------------------------------------------

def closure(binary):
    """The shared objects a binary loads, as ldd names them ("name => path
    (0x...)", or "path (0x...)" for the loader); a path may hold spaces."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        match = re.search(r"=> (/.*) \(0x[0-9a-f]+\)$", line) or re.match(r"\s*(/.*) \(0x[0-9a-f]+\)$", line)
        if match:
            paths.append(match.group(1))
    return paths


def cpio(entries, path):
    """Writes a newc archive of {guest path: host file}."""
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


def initramfs(init, library, work, extra=None):
    """An archive with the guest program as /init, the real line library
    where the program's loader finds it, the offscreen platform, fonts, and
    {guest path: host file} of extra files; each binary with the shared
    objects it loads."""
    plugins = subprocess.run(["qtpaths6", "--query", "QT_INSTALL_PLUGINS"], capture_output=True,
                             text=True).stdout.strip() or "/usr/lib/x86_64-linux-gnu/qt6/plugins"
    offscreen = os.path.join(plugins, "platforms", "libqoffscreen.so")
    multiarch = "/usr/lib/x86_64-linux-gnu"
    entries = {"/init": init, multiarch + "/libtamix.so.1": library, offscreen: offscreen}
    entries.update(extra or {})
    for binary in list(entries.values()):
        if binary.endswith(".ko") or not os.access(binary, os.R_OK):
            continue
        if open(binary, "rb").read(4) == b"\x7fELF":
            for shared in closure(binary):
                entries.setdefault(shared, shared)
    for font in glob.glob("/usr/share/fonts/truetype/dejavu/DejaVuSans*.ttf"):
        entries[font] = font
    for conf in glob.glob("/etc/fonts/fonts.conf") + glob.glob("/etc/fonts/conf.d/*"):
        entries[conf] = os.path.realpath(conf)
    path = os.path.join(work, "initramfs.cpio")
    cpio({g: os.path.realpath(h) for g, h in entries.items()}, path)
    return path


# --- the emulator --------------------------------------------------------

class Monitor:
    """QEMU's human monitor on a socket."""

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

    def command(self, line):
        """Runs one command and returns what the monitor answered, without the
        echo of the command itself."""
        self.sock.sendall(line.encode() + b"\n")
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", self._until_prompt().replace("\r", ""))
        return text.partition("\n")[2].strip()  # the first line is the monitor's echo

    def port(self, address):
        """Reads an I/O port; the caller makes sure reading it has no side effects."""
        text = self.command("i /b 0x%x" % address)
        match = re.search(r"\[0x0*%x\] = (0x[0-9a-f]+)" % address, text)
        if not match:
            raise RuntimeError("unexpected monitor answer: %r" % text)
        return int(match.group(1), 16)


class Trace:
    """Reads QEMU's trace file as it grows, a whole line at a time."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as trace:
            trace.seek(self.offset)
            data = trace.read()
        self.offset += len(data)
        data = self.partial + data
        *lines, self.partial = data.split(b"\n")
        return [line.decode(errors="replace") for line in lines]


def option_value(path):
    """A path as the value in one of QEMU's comma-separated options, where a
    comma is written twice."""
    return path.replace(",", ",,")


# A socket's path has room for 107 bytes; a work folder deep in a user's
# home may not leave it.
SOCKET_PATH_MAX = 100


class Guest:
    """One QEMU run: its console on a pipe (the guest's stdin and stdout),
    QEMU's own messages apart in a file, the monitor on a socket and the
    trace in a file, all under the work folder (the socket in a short
    temporary folder when the work folder's path is too long for one)."""

    def __init__(self, work, image, ramdisk, append, devices, trace_events=(), timestamps=False):
        qemu = shutil.which("qemu-system-x86_64")
        self.work = work
        self.socket_dir = None
        self.monitor_path = os.path.join(work, "monitor.sock")
        if len(os.fsencode(self.monitor_path)) > SOCKET_PATH_MAX:
            self.socket_dir = tempfile.mkdtemp(prefix="qemu-monitor.")
            self.monitor_path = os.path.join(self.socket_dir, "monitor.sock")
        self.trace_path = os.path.join(work, "trace.txt")
        self.stderr_path = os.path.join(work, "qemu-stderr.txt")
        for stale in (self.monitor_path, self.trace_path):
            if os.path.exists(stale):
                os.unlink(stale)
        command = [qemu, "-m", "512", "-nodefaults", "-display", "none", "-no-reboot",
                   "-kernel", image, "-initrd", ramdisk,
                   "-append", "console=ttyS0 quiet panic=-1 rdinit=/init " + append,
                   "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
                   "-monitor", "unix:%s,server,nowait" % option_value(self.monitor_path),
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + list(devices)
        for event in trace_events:
            command += ["-trace", "%s,file=%s" % (event, option_value(self.trace_path))]
        if timestamps:  # each trace line then starts with "PID@SECONDS:"
            command += ["-msg", "timestamp=on"]
        self.transcript = []
        self.times = []  # when each line of the transcript came, time.monotonic()
        self.started = time.monotonic()
        # QEMU's stderr goes to a file of its own: sharing one pipe with the
        # console has ended QEMU when a device was unplugged.
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr)
        try:
            self.monitor = Monitor(self.monitor_path)
        except Exception:
            self.stop()
            raise
        self.trace = Trace(self.trace_path)

    def read_line(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the guest stopped")
        text = line.decode(errors="replace").rstrip("\r\n")
        self.transcript.append(text)
        self.times.append(time.monotonic())
        return text

    def wait_for(self, prefix):
        """The next console line that starts with prefix; a FAIL line from the
        guest ends the run."""
        while True:
            line = self.read_line()
            if line.startswith("FAIL"):
                raise RuntimeError("the guest reported: " + line)
            if line.startswith(prefix):
                return line

    def answer(self, text=""):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self, timeout=30):
        """QEMU's exit status; 1 when the guest wrote 0 to the debug-exit port."""
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()
        if self.socket_dir:
            shutil.rmtree(self.socket_dir, ignore_errors=True)

    def qemu_messages(self):
        with open(self.stderr_path, errors="replace") as messages:
            return messages.read().strip()

    def elapsed(self):
        return time.monotonic() - self.started


def port_blocks(rows):
    """The ports tool's list as {node: its lines}: each device starts a line
    with its path, and the lines under it are indented."""
    blocks, node = {}, None
    for row in rows:
        match = re.match(r"/dev/(\S+)", row)
        if match:
            node = match.group(1)
            blocks[node] = row
        elif node and row.startswith(" "):
            blocks[node] += "\n" + row.strip()
        else:
            node = None
    return blocks


def conclude(report, guest, failures):
    """Prints the verdict; on failure with the guest's console and QEMU's own
    messages, so that a red run explains itself."""
    report.say("took %.1f s" % guest.elapsed())
    if failures:
        report.say("guest console:")
        for line in guest.transcript:
            print("    " + line)
        messages = guest.qemu_messages()
        if messages:
            report.say("QEMU said:")
            for line in messages.splitlines():
                print("    " + line)
        for failure in failures:
            report.say("FAIL:", failure)
        return 1
    report.say("PASS")
    return 0


def arguments():
    """The command line both tests share: the guest program, the library,
    the kernel cache and a work folder; each test adds its own."""
    parser = argparse.ArgumentParser()
    for name in ("--guest", "--library", "--cache", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--ports", help="the ports tool, to run in the guest")
    return parser


def need_qemu(report):
    if not shutil.which("qemu-system-x86_64"):
        report.skip("qemu-system-x86_64 is not installed")
