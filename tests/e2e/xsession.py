# SPDX-License-Identifier: MIT
"""A private X display with a small window manager, and the program run on
it the way a user starts it. Shared by the end-to-end test and the
screenshot script."""

import os
import shutil
import signal
import subprocess
import tempfile
import time


def argb_pixels(png):
    """A picture file's pixels, row by row, as 0xAARRGGBB."""
    data = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [data[i + 3] << 24 | data[i] << 16 | data[i + 1] << 8 | data[i + 2] for i in range(0, len(data), 4)]


def rgb_rows(png):
    """A picture file as rows of (r, g, b)."""
    size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True, text=True,
                          check=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    data = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def preload_list(libraries, folder):
    """LD_PRELOAD's value for the libraries. The loader splits it at spaces
    and colons and knows no escape, so a library under a path with either
    (a build in "~/Meine Projekte") is named through a link in folder, a
    temporary folder whose path has neither."""
    named = []
    for library in libraries:
        if " " in library or ":" in library:
            link = os.path.join(folder, os.path.basename(library))
            if not os.path.islink(link):
                os.symlink(library, link)
            library = link
        named.append(library)
    return " ".join(named)


class XSession:
    def __init__(self, size="640x480"):
        self.tmp = tempfile.mkdtemp(prefix="dravn-x-")
        read, write = os.pipe()
        # -displayfd picks a free display and tells us its number.
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-dpi", "96",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def close(self):
        for process in (self.wm, self.server):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True)
        return result.stdout.strip()

    def windows(self, title):
        """Visible windows whose title is exactly `title`."""
        found = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
        return [int(w) for w in found.split()] if found else []

    def wait_window(self, title, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(title)
            if found:
                time.sleep(0.3)  # let it paint and take the focus
                return found[0]
            time.sleep(0.05)
        raise AssertionError("no window %r appeared within %d s" % (title, timeout))

    def screenshot(self, window, path):
        subprocess.run(["import", "-window", str(window), path], env=self.env, check=True)
        return path

    def icons(self, window):
        """The window's _NET_WM_ICON: {(width, height): [ARGB, ...]}, empty when it has none."""
        result = subprocess.run(["xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON"], env=self.env,
                                capture_output=True, text=True)
        _, equals, values = result.stdout.partition("=")
        numbers = [int(v) for v in values.replace(",", " ").split()] if equals else []
        found = {}
        while len(numbers) >= 2:
            width, height = numbers[:2]
            found[(width, height)] = numbers[2:2 + width * height]
            numbers = numbers[2 + width * height:]
        return found

    def pixels(self, window):
        """The window's client area as rows of (r, g, b)."""
        return rgb_rows(self.screenshot(window, os.path.join(self.tmp, "shot.png")))

    def runtime_dir(self):
        """A runtime directory of the user's own, shared by every copy of this session."""
        path = os.path.join(self.tmp, "runtime")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path


class Program:
    """One run of build/bin/dravn on the session's display."""

    def __init__(self, session, binary, name, com1, com2, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="dravn-%s-" % name, dir=session.tmp)
        self.trace = os.path.join(self.dir, "trace")
        self.seen_file = os.path.join(self.dir, "seen")
        env = dict(session.env, TAMIX_COM1=com1, TAMIX_COM2=com2, TAMIX_TRACE=self.trace,
                   DRAVN_SPY_FILE=self.seen_file,
                   XDG_RUNTIME_DIR=session.runtime_dir())
        env.update(extra_env or {})
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def calls(self):
        """The trace: (seconds on the monotonic clock, "ROUTINE argument = result")."""
        if not os.path.exists(self.trace):
            return []
        entries = []
        for line in open(self.trace):
            micros, _, call = line.rstrip("\n").partition(" ")
            entries.append((int(micros) / 1e6, call))
        return entries

    def seen(self):
        return open(self.seen_file).read().splitlines() if os.path.exists(self.seen_file) else []

    def wait(self, timeout=10):
        """The exit status. A program still running after `timeout` s is a
        failure that says where it stood: its threads' stacks (where gdb is
        installed) and what it wrote on stderr."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        stacks = ""
        if shutil.which("gdb"):
            try:
                stacks = subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex",
                                         "thread apply all bt"], capture_output=True, text=True,
                                        timeout=60).stdout
            except subprocess.TimeoutExpired:
                stacks = "(gdb gave no stacks within 60 s)"
        self.stop()
        said = self.process.stderr.read().decode(errors="replace")
        raise AssertionError("the program still ran %d s later; stderr: %r\n%s" % (timeout, said, stacks))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
