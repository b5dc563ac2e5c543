# SPDX-License-Identifier: MIT
"""The network port against two RFC 2217 servers that this project did not
write, on 127.0.0.1 only:

- pySerial's server (serial.rfc2217.PortManager) over its loop:// port,
  which records every SET-CONTROL it receives and the lines it sets: the
  real window's start-up, its ticks (DTR before RTS in every one), a click
  on the open port without a pulse, the input lines and bytes;
- ser2net from Debian's package, unpacked into the test cache and never
  installed, with a configuration of this test's own in front of a pty:
  settings and bytes through it, line changes that it leaves unanswered,
  and the faults: killed mid-run, silent, refusing the connection, a port
  without the Com Port option, a name that does not resolve.

Also tamix-ports with a network assignment: listed without a connection,
connected with --check."""

import argparse
import glob
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import termios
import time
import tty

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's Python, which has Debian's pySerial.
SYSTEM_PYTHON = "/usr/bin/python3"
failures = []


def say(*words):
    print("rfc2217:", *words, flush=True)


def check(what, ok, detail=""):
    say("ok  " if ok else "FAIL", what + (": " + detail if detail else ""))
    if not ok:
        failures.append(what)
    return ok


def wait_for(condition, seconds=5.0, step=0.02):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Window:
    """net_window: the real Form1 and library, one command a line."""

    def __init__(self, args, com1, stderr_path):
        # A runtime directory of its own: the single-instance lock of another
        # run of this test elsewhere would otherwise show a message and wait.
        runtime = os.path.join(args.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TAMIX_COM1=com1, TAMIX_COM2="virtual",
                   LD_LIBRARY_PATH=args.library_dir, XDG_CONFIG_HOME=os.path.join(args.work, "xdg"),
                   XDG_RUNTIME_DIR=runtime)
        env.pop("TAMIX_TRACE", None)
        self.stderr_path = stderr_path
        self.stderr = open(stderr_path, "w")
        self.process = subprocess.Popen([args.window], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=env, text=True, bufsize=1)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def errors(self):
        self.stderr.flush()
        with open(self.stderr_path) as text:
            return [line for line in text.read().splitlines() if line.startswith("tamix:")]

    def close(self):
        if self.process.poll() is None:
            self.ask("quit")
        self.process.wait(timeout=10)
        self.stderr.close()


# --- pySerial ------------------------------------------------------------

class PySerialServer:
    def __init__(self, work):
        self.port_file = os.path.join(work, "pyserial.port")
        self.log = os.path.join(work, "pyserial.log")
        for path in (self.port_file, self.log):
            if os.path.exists(path):
                os.remove(path)
        self.process = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "pyserial_server.py"),
                                         self.port_file, self.log])
        wait_for(lambda: os.path.exists(self.port_file))
        with open(self.port_file) as text:
            self.port = int(text.read())

    def lines(self):
        with open(self.log) as text:
            return text.read().splitlines()

    def stop(self):
        self.process.kill()
        self.process.wait()


TICK_CONTROLS = {("control 9", "control 11"), ("control 8", "control 12")}


def test_pyserial(args):
    if subprocess.run([SYSTEM_PYTHON, "-c", "import serial.rfc2217"], capture_output=True).returncode:
        check("pySerial present (python3-serial, installed by scripts/setup.sh test)", False)
        return
    server = PySerialServer(args.work)
    device = f"rfc2217://127.0.0.1:{server.port}"
    window = Window(args, device, os.path.join(args.work, "pyserial-window.err"))
    try:
        check("start-up opens COM1 through the server", window.ask("load") == "loaded 1")
        check("GETCOM is 1", window.ask("call GETCOM") == "1")
        window.ask("start 0")  # 10 ms
        wait_for(lambda: sum(line.startswith("control") for line in server.lines()) >= 80, 10)
        window.ask("stop")
        time.sleep(0.1)
        mark = len(server.lines())
        window.ask("click 1")
        time.sleep(0.3)
        after_click = server.lines()[mark:]
        window.ask("call DTR 1")
        window.ask("call RTS 0")
        dsr_cd = wait_for(lambda: window.ask("call INPUTS") == "10", 2)
        check("INPUTS after DTR 1, RTS 0: DSR and DCD (loop:// always has DCD)", bool(dsr_cd))
        window.ask("call RTS 1")
        check("CTS follows RTS", bool(wait_for(lambda: window.ask("call CTS") == "1", 2)))
        check("OPENCOM with settings reconnects", window.ask("open COM1:19200,E,7,2") == "1")
        check("the settings reach the server's port",
              bool(wait_for(lambda: "settings 19200 7 E 2" in server.lines(), 2)),
              str([line for line in server.lines() if line.startswith("settings")]))
        window.ask("call TIMEOUTS 1000")
        for byte in (0x41, 0xFF, 0x00):
            window.ask(f"call SENDBYTE {byte}")
        back = [window.ask("call READBYTE") for _ in range(3)]
        check("bytes, IAC among them, come back through loop://", back == ["65", "255", "0"], str(back))
        errors = window.errors()
        window.close()
        wait_for(lambda: "closed" in server.lines(), 3)
    finally:
        if window.process.poll() is None:
            window.process.kill()
        server.stop()
    log = server.lines()
    check("one connection for start-up, ticks and the click, one more for the settings",
          log.count("connected") == 2, f"{log.count('connected')} connections")
    controls = [line for line in log if line.startswith("control")]
    check("flow control off, then start-up: DTR off, RTS off, break on",
          controls[:4] == ["control 1", "control 9", "control 12", "control 5"], str(controls[:4]))
    ticks = controls[4:]
    pairs = []
    while len(ticks) >= 2 and (ticks[0], ticks[1]) in TICK_CONTROLS:
        pairs.append((ticks[0], ticks[1]))
        ticks = ticks[2:]
    alternating = all(a != b for a, b in zip(pairs, pairs[1:]))
    check("at least 20 ticks, DTR before RTS in each, alternating", len(pairs) >= 20 and alternating,
          f"{len(pairs)} ticks, first {pairs[:2]}")
    check("the server's port followed: DTR and RTS changed in turn",
          sum(line in ("dtr 0", "dtr 1") for line in log) >= 20 and
          sum(line in ("rts 0", "rts 1") for line in log) >= 20)
    click = [line for line in after_click if line.startswith(("control", "connected"))]
    check("a click on the open port: no new connection, the lines reset without a pulse",
          click == ["control 9", "control 12", "control 5"], str(click))
    check("nothing on stderr", errors == [], str(errors))


# --- ser2net -------------------------------------------------------------

def ser2net_binary(cache):
    """Debian's ser2net, unpacked into the cache and never installed: the
    package would enable a service that serves /dev/ttyS0 and /dev/ttyS1."""
    binary = os.path.join(cache, "unpacked", "usr", "sbin", "ser2net")
    if os.path.exists(binary):
        return binary
    os.makedirs(cache, exist_ok=True)
    if not glob.glob(os.path.join(cache, "ser2net_*.deb")):
        if subprocess.run(["apt-get", "download", "ser2net"], cwd=cache).returncode != 0:
            return None
    deb = glob.glob(os.path.join(cache, "ser2net_*.deb"))[0]
    subprocess.run(["dpkg-deb", "-x", deb, os.path.join(cache, "unpacked")], check=True)
    return binary


class Ser2net:
    """ser2net in front of a pty of this test's own, on 127.0.0.1."""

    def __init__(self, binary, work, accepter="telnet(rfc2217),", port=None, banner=None):
        self.binary = binary
        self.work = work
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        self.slave_name = os.ttyname(slave)
        os.close(slave)
        self.port = port or free_port()
        self.config = os.path.join(work, f"ser2net-{self.port}.yaml")
        with open(self.config, "w") as out:
            out.write(f"connection: &test\n"
                      f"    accepter: {accepter}tcp,127.0.0.1,{self.port}\n"
                      f"    enable: on\n"
                      f"    options:\n"
                      f"      kickolduser: true\n" +
                      (f"      banner: {banner}\n" if banner else "") +
                      f"    connector: serialdev,{self.slave_name},9600n81,local\n")
        self.process = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.work, f"ser2net-{self.port}.log"), "a")
        # -n: stays in front; -u: no lock files in the system's lock directory.
        self.process = subprocess.Popen([self.binary, "-n", "-u", "-c", self.config, "-P",
                                         os.path.join(self.work, f"ser2net-{self.port}.pid")],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: listening(self.port), 5):
            raise RuntimeError("ser2net does not listen on 127.0.0.1:%d" % self.port)

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.log.close()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.kill()
        os.close(self.master)

    def read_pty(self, count, seconds=2.0):
        got = b""
        end = time.monotonic() + seconds
        while len(got) < count and time.monotonic() < end:
            try:
                got += os.read(self.master, count - len(got))
            except BlockingIOError:
                time.sleep(0.01)
        return got


def lost_lines(window):
    return [line for line in window.errors() if "Verbindung verloren" in line]


def test_ser2net(args, binary):
    # A banner, which ser2net sends right after its agreement: not the device's bytes.
    server = Ser2net(binary, args.work, banner="rig7 port\\r\\n")
    device = f"rfc2217://127.0.0.1:{server.port}"
    os.set_blocking(server.master, False)
    window = Window(args, device, os.path.join(args.work, "ser2net-window.err"))
    try:
        check("ser2net: start-up opens COM1", window.ask("load") == "loaded 1")
        # Opened without settings, as a serial device so: no bytes, the time-out waited.
        window.ask("call TIMEOUTS 300")
        os.write(server.master, b"z")
        started = time.monotonic()
        nothing = window.ask("call READBYTE")
        took = time.monotonic() - started
        check("ser2net: without settings READBYTE gives no byte, neither banner nor device's, and waits",
              nothing == "-1" and took >= 0.3, f"{nothing} after {took:.2f} s")
        # Settings reach the device: the pty's own termios show them.
        check("ser2net: OPENCOM with settings", window.ask("open COM1:19200,E,7,2") == "1")

        # Linux keeps a pty at 8 data bits without parity whatever it is
        # told, so only the baud rate and the stop bits can show here;
        # pySerial's test above sees all four.
        def settings_applied():
            attributes = termios.tcgetattr(server.master)
            return attributes[4] == termios.B19200 and attributes[2] & termios.CSTOPB
        applied = wait_for(settings_applied, 2)
        attributes = termios.tcgetattr(server.master)
        check("ser2net: 19200 baud and 2 stop bits on the device", bool(applied),
              f"speed {attributes[4]}, c_cflag {attributes[2]:#o}")
        for byte in (0x41, 0xFF, 0x42):
            window.ask(f"call SENDBYTE {byte}")
        got = server.read_pty(3)
        check("ser2net: bytes out, IAC undoubled on the device", got == b"A\xffB", repr(got))
        os.write(server.master, b"x\xffy")
        window.ask("call TIMEOUTS 1000")
        back = [window.ask("call READBYTE") for _ in range(3)]
        check("ser2net: bytes in, IAC undoubled for the caller, no banner before them",
              back == ["120", "255", "121"], str(back))

        # ser2net answers no DTR on a pty: a pause longer than the silence
        # limit between two calls must not lose it. The answers to what
        # came before are read first, so that none of them arrives during
        # the pause and shows the server alive.
        time.sleep(0.2)
        window.ask("call INPUTS")
        window.ask("call DTR 1")
        time.sleep(2.5)
        window.ask("call DTR 0")
        window.ask("call RTS 1")
        check("ser2net: DTR, a 2.5 s pause, DTR: the port stays",
              lost_lines(window) == [] and window.ask("call GETCOM") == "1", str(window.errors()))

        # ser2net answers no line change on a pty (it has no lines); the port
        # asks for the baud rate instead and stays.
        window.ask("start 0")
        time.sleep(3)
        check("ser2net: 3 s of ticks it leaves unanswered, the port stays", lost_lines(window) == [] and
              window.ask("call GETCOM") == "1", str(window.errors()))

        # Killed mid-run: one line, the ticks go on, no descriptor left over.
        descriptors = int(window.ask("fds"))
        server.kill()
        lost = wait_for(lambda: lost_lines(window), 3)
        time.sleep(0.5)
        # A FIN or, when our requests reach the dead socket first, a reset.
        check("ser2net killed: one line on stderr", len(lost_lines(window)) == 1 and
              re.search(r"fehlgeschlagen: (vom Server beendet|Connection reset by peer)$", lost[0]) is not None
              if lost else False, str(window.errors()))
        check("ser2net killed: the calls after it are quiet, no port open", window.ask("call GETCOM") == "0")
        check("ser2net killed: the connection's descriptor is closed",
              int(window.ask("fds")) == descriptors - 1, window.ask("fds") + f" after {descriptors}")
        server.start()
        window.ask("click 1")
        check("ser2net restarted: a click connects again", window.ask("call GETCOM") == "1")
        check("ser2net restarted: descriptors as before the loss", int(window.ask("fds")) == descriptors,
              window.ask("fds") + f" after {descriptors}")

        # Silent: stopped, it still holds the connection but answers nothing.
        before = len(lost_lines(window))
        server.process.send_signal(signal.SIGSTOP)
        started = time.monotonic()
        silent = wait_for(lambda: len(lost_lines(window)) > before, 6)
        took = time.monotonic() - started
        check("ser2net stopped: lost after the silence limit, one line",
              bool(silent) and len(lost_lines(window)) == before + 1 and
              "keine Antwort des Servers seit 2 s" in lost_lines(window)[-1],
              f"after {took:.1f} s: {window.errors()[before:]}")
        check("ser2net stopped: the ticks go on, the window answers", window.ask("call GETCOM") == "0")
        server.process.send_signal(signal.SIGCONT)
        window.ask("stop")

        # Gone: nobody listens on the port any more.
        server.kill()
        started = time.monotonic()
        answer = window.ask("open COM1:")
        took = time.monotonic() - started
        check("ser2net gone: OPENCOM refuses with the reason", answer ==
              f"0 COM1: {device}: keine Verbindung (Connection refused)", f"{answer!r} after {took:.2f} s")
        check("ser2net gone: the same line on stderr", window.errors()[-1] ==
              f"tamix: COM1: {device}: keine Verbindung (Connection refused)", window.errors()[-1])
        window.close()
    finally:
        if window.process.poll() is None:
            window.process.kill()
        server.stop()

    # A port that ser2net serves without the Com Port option, and one
    # without telnet at all.
    for accepter, expected in (("telnet,", "der Server lehnt die Com-Port-Option (RFC 2217) ab"),
                               ("", "der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in 2 s")):
        plain = Ser2net(binary, args.work, accepter=accepter)
        device = f"rfc2217://127.0.0.1:{plain.port}"
        window = Window(args, device, os.path.join(args.work, f"ser2net-{plain.port}.err"))
        try:
            started = time.monotonic()
            answer = window.ask("open COM1:")
            took = time.monotonic() - started
            check(f"ser2net with accepter {accepter}tcp: OPENCOM refuses in time",
                  answer.startswith(f"0 COM1: {device}: {expected}") and took < 3.5, f"{answer!r} after {took:.2f} s")
            window.close()
        finally:
            if window.process.poll() is None:
                window.process.kill()
            plain.stop()


def test_unresolvable(args):
    window = Window(args, "rfc2217://no-such-rig.invalid:2000", os.path.join(args.work, "resolve.err"))
    started = time.monotonic()
    answer = window.ask("open COM1:")
    took = time.monotonic() - started
    window.close()
    check("a name that does not resolve: refused in time",
          answer.startswith("0 COM1: rfc2217://no-such-rig.invalid:2000: Name nicht auflösbar (") and took < 3,
          f"{answer!r} after {took:.2f} s")


def test_ports_tool(args):
    server = PySerialServer(args.work)
    device = f"rfc2217://127.0.0.1:{server.port}"
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(args.work, "xdg-tool"))
    env.pop("TAMIX_COM1", None)
    env.pop("TAMIX_COM2", None)
    try:
        stored = subprocess.run([args.ports, "COM1", device], env=env, capture_output=True, text=True)
        check("tamix-ports COM1 rfc2217://...: stored, with the warning",
              stored.returncode == 0 and f"COM1 = {device} in Benutzerdatei" in stored.stdout and
              "weder Anmeldung noch Verschlüsselung" in stored.stdout and "ssh -N -L" in stored.stdout,
              stored.stdout + stored.stderr)
        listed = subprocess.run([args.ports], env=env, capture_output=True, text=True)
        check("tamix-ports lists it as a port on the network, without sysfs facts",
              re.search(rf"^COM1 = {re.escape(device)} \(Benutzerdatei .*\): Schnittstelle im Netz \(RFC 2217\), "
                        r"ohne Anmeldung und Verschlüsselung$", listed.stdout, re.M) is not None and
              "Prüfung" not in listed.stdout, listed.stdout)
        time.sleep(0.2)
        check("plain listing never connects", "connected" not in server.lines(), str(server.lines()))
        checked = subprocess.run([args.ports, "--check"], env=env, capture_output=True, text=True)
        check("tamix-ports --check connects and reports",
              checked.returncode == 0 and "Prüfung: verbunden, der Server nimmt die Com-Port-Option an" in
              checked.stdout and "connected" in server.lines(), checked.stdout)
        server.stop()
        refused = subprocess.run([args.ports, "--check"], env=env, capture_output=True, text=True)
        check("tamix-ports --check with the server gone: the reason, exit status 1",
              refused.returncode == 1 and "Prüfung: keine Verbindung (Connection refused)" in refused.stdout,
              refused.stdout)
        bad = subprocess.run([args.ports, "COM2", "rfc2217://rig7.lab"], env=env, capture_output=True, text=True)
        check("tamix-ports refuses an address without a port", bad.returncode == 1 and
              "der Port fehlt" in bad.stderr, bad.stderr)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--window", "--library-dir", "--ports", "--cache", "--work"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    test_pyserial(args)
    test_ports_tool(args)
    test_unresolvable(args)
    binary = ser2net_binary(args.cache)
    if binary is None:
        check("ser2net fetched with apt-get download (run apt-get update)", False)
    else:
        test_ser2net(args, binary)
    if failures:
        say(f"{len(failures)} failed:", "; ".join(failures))
        return 1
    say("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
