#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The window "Schnittstellen zuordnen" (dravn-ports) under X, driven by real
clicks and keys through the X server, on a machine this test makes: a fake
sysfs and /dev as the kernel and udev lay them out, whose adapters are
pseudo-terminals. It checks the table against that machine, an adapter
that is plugged in and pulled out while the window is open, the two choices
saved and read back by the library's own OPENCOM (through tamix-lines), the
same port for both refused, "Abbrechen", and "Testen" in the library's
trace, with its refusal on a busy port shown.

Usage: ports_test.py PORTSWINDOW_MACHINE TAMIX_LINES [SCREENSHOT]
       ports_test.py --wayland PORTSWINDOW_MACHINE (the table and the plug on
       a headless Weston)

With SCREENSHOT, it only takes a picture of the window with an adapter just
plugged in, there, and ends. So that the picture shows the names a user
sees, the window then runs in a mount namespace of its own (as root, with
unshare(1)) in which the made machine's trees stand at /sys and /dev."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xsession  # noqa: E402

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, flush=True)
    return condition


class Machine:
    """A sysfs and /dev in a scratch directory: ttyS0 (a UART, the console),
    ttyUSB0 (an FTDI adapter with a by-id name, a pty behind it), ttyACM0
    (an Arduino, a pty that this test holds open, so busy)."""

    def __init__(self, root):
        self.sys = os.path.join(root, "sys")
        self.dev = os.path.join(root, "dev")
        for path in ("bus/platform/drivers/serial8250", "bus/serial-base/drivers/port",
                     "bus/usb-serial/drivers/ftdi_sio", "bus/usb-serial/drivers/cp210x",
                     "bus/usb/drivers/cdc_acm", "bus/usb/drivers/usb", "class/tty/console"):
            os.makedirs(os.path.join(self.sys, path))
        self.write("class/tty/console/active", "tty0 ttyS0\n")
        os.makedirs(os.path.join(self.dev, "serial/by-id"))
        port = "devices/platform/serial8250/port.0"
        os.makedirs(os.path.join(self.sys, port))
        os.symlink("../../../bus/platform/drivers/serial8250", os.path.join(self.sys, "devices/platform/serial8250/driver"))
        os.symlink("../../../../bus/serial-base/drivers/port", os.path.join(self.sys, port, "driver"))
        self.tty("ttyS0", "../../../" + port, None)
        self.write("class/tty/ttyS0/type", "4\n")
        self.write("class/tty/ttyS0/port", "0x3F8\n")
        self.ptys = []
        self.usb("1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI")
        self.ftdi = self.pty(hold=False)
        self.interface("1-1", "ttyUSB0", "../../../../../../bus/usb-serial/drivers/ftdi_sio", self.ftdi, True)
        os.symlink("../../ttyUSB0", os.path.join(self.dev, "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"))
        self.usb("1-2", "2341", "0043", "Arduino", "Uno", "8573")
        self.arduino = self.pty(hold=True)
        self.interface("1-2", "ttyACM0", "../../../../../bus/usb/drivers/cdc_acm", self.arduino, False)

    def write(self, path, text):
        with open(os.path.join(self.sys, path), "w") as f:
            f.write(text)

    def pty(self, hold):
        master, slave = os.openpty()
        name = os.ttyname(slave)
        self.ptys.append((master, slave if hold else None))
        if not hold:
            os.close(slave)
        return name

    def tty(self, name, device, node):
        os.makedirs(os.path.join(self.sys, "class/tty", name))
        os.symlink(device, os.path.join(self.sys, "class/tty", name, "device"))
        if node:
            os.symlink(node, os.path.join(self.dev, name))
            # sysfs names a node by its device numbers: the pty is this tty.
            rdev = os.stat(node).st_rdev
            os.makedirs(os.path.join(self.sys, "dev/char"), exist_ok=True)
            os.symlink("../../class/tty/" + name,
                       os.path.join(self.sys, "dev/char/%d:%d" % (os.major(rdev), os.minor(rdev))))
        else:
            open(os.path.join(self.dev, name), "w").close()

    def usb(self, name, vendor, product, maker, title, serial):
        path = "devices/pci0000:00/usb1/" + name
        os.makedirs(os.path.join(self.sys, path))
        os.symlink("../../../../bus/usb/drivers/usb", os.path.join(self.sys, path, "driver"))
        for key, value in (("idVendor", vendor), ("idProduct", product), ("manufacturer", maker),
                           ("product", title), ("serial", serial)):
            self.write(path + "/" + key, value + "\n")

    def interface(self, usb, name, driver, node, serial_bus):
        path = "devices/pci0000:00/usb1/%s/%s:1.0" % (usb, usb)
        if serial_bus:
            path += "/" + name
        os.makedirs(os.path.join(self.sys, path), exist_ok=True)
        os.symlink(driver, os.path.join(self.sys, path, "driver"))
        self.tty(name, "../../../" + path, node)

    def plug_cp210x(self):
        """A CP210x adapter plugged in: ttyUSB1."""
        self.usb("1-3", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001")
        self.cp210x = self.pty(hold=False)
        self.interface("1-3", "ttyUSB1", "../../../../../../bus/usb-serial/drivers/cp210x", self.cp210x, True)

    def pull_cp210x(self):
        rdev = os.stat(self.cp210x).st_rdev
        os.unlink(os.path.join(self.sys, "dev/char/%d:%d" % (os.major(rdev), os.minor(rdev))))
        shutil.rmtree(os.path.join(self.sys, "class/tty/ttyUSB1"))
        os.unlink(os.path.join(self.dev, "ttyUSB1"))


# The made trees over /sys and /dev, for the window alone; the nodes a
# program needs, and the ptys behind the adapters, from the real /dev.
IN_NAMESPACE = """set -e
mount --make-rprivate /
for node in null zero random urandom; do touch "$3/$node"; mount --bind "/dev/$node" "$3/$node"; done
mkdir -p "$3/pts" "$3/shm"
mount --bind /dev/pts "$3/pts"
mount --bind /dev/shm "$3/shm"
mount --bind "$2" /sys
mount --rbind "$3" /dev
exec "$1" /sys /dev "$4" "$5"
"""


class Window:
    """One run of the window on the machine, with its reported state."""

    def __init__(self, session, binary, machine, files, trace, namespace=False):
        self.session = session
        env = dict(session.env, TAMIX_TRACE=trace, XDG_RUNTIME_DIR=session.runtime_dir())
        for variable in ("TAMIX_COM1", "TAMIX_COM2"):
            env.pop(variable, None)
        command = [binary, machine.sys, machine.dev, files[0], files[1]]
        if namespace:
            command = ["unshare", "--mount", "sh", "-c", IN_NAMESPACE, "sh"] + command
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.state = None
        self.closed = False
        self.buffer = b""
        # Under Wayland no other client sees the window: its own report says it is shown.
        self.window = session.wait_window("Schnittstellen zuordnen") if hasattr(session, "wait_window") else None
        self.wait(lambda s: s["visible"] and s["rows"], "the window with its table")

    def read(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return
        chunk = os.read(self.process.stdout.fileno(), 65536)
        if not chunk:
            self.closed = True
            return
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            if line.startswith(b"STATE "):
                self.state = json.loads(line[6:])
            elif line == b"CLOSED":
                self.closed = True

    def wait(self, condition, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.state is not None and condition(self.state):
                return self.state
            if self.closed:
                break
            self.read(0.1)
        check(False, "waited in vain for %s; the window shows %s" % (what, json.dumps(self.state)[:2000]))
        return self.state

    def click(self, x, y):
        self.session.xdotool("mousemove", "--sync", x, y)
        self.session.xdotool("click", "1")

    def click_widget(self, place):
        self.click(place[0] + place[2] // 2, place[1] + place[3] // 2)

    def key(self, *keys):
        self.session.xdotool("key", "--window", self.window, *keys)
        time.sleep(0.1)

    def choose(self, accelerator, number, device):
        """Picks device in the choice COMn with the keyboard: its label's
        accelerator, Home, then Down to the item."""
        items = [data for _, data in self.state["com%d" % number]["items"]]
        check(device in items, "COM%d offers no %s: %s" % (number, device, items))
        self.key(accelerator)
        self.key("Home")
        for _ in range(items.index(device) if device in items else 0):
            self.key("Down")
        self.wait(lambda s: s["com%d" % number]["current"] == device, "COM%d on %s" % (number, device))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


def row(state, device):
    return next((r for r in state["rows"] if r[0] == device), None)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def under_wayland(binary):
    """The window on a headless Weston: its table, and an adapter plugged in
    and pulled out while it is open. Wayland lets no other client send it
    input; the clicks and keys are tested under X."""
    import wayland_test  # noqa: E402 (needs only the e2e folder)
    scratch = tempfile.mkdtemp(prefix="dravn-ports-wl-")
    session = wayland_test.WestonSession()
    window = None
    try:
        machine = Machine(os.path.join(scratch, "machine"))
        dev = machine.dev + "/"
        files = (os.path.join(scratch, "config", "tamix", "ports"), os.path.join(scratch, "etc", "ports"))
        window = Window(session, binary, machine, files, os.path.join(scratch, "trace"))
        state = window.state
        check(row(state, dev + "ttyUSB0") and row(state, dev + "ttyUSB0")[3:5] == ["ftdi_sio", "0403:6001"],
              "under Wayland, the FTDI adapter's row: %s" % state["rows"])
        machine.plug_cp210x()
        state = window.wait(lambda s: s["rows"][0][0] == dev + "ttyUSB1", "under Wayland, the plugged adapter")
        check(state["rows"][0][1].startswith("gerade angesteckt; "), "under Wayland, the mark: %s" % state["rows"][0])
        machine.pull_cp210x()
        window.wait(lambda s: row(s, dev + "ttyUSB1") is None, "under Wayland, the pulled adapter gone")
        print("under Wayland: the table, an adapter plugged in (at the top, marked) and pulled out", flush=True)
    except Exception as error:  # a red run must explain itself
        check(False, "%s: %s" % (type(error).__name__, error))
    finally:
        if window:
            window.stop()
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print("ports_window_wayland: %s" % ("PASS" if not FAILURES else "FAIL (%d)" % len(FAILURES)), flush=True)
    return 1 if FAILURES else 0


def main():
    if sys.argv[1] == "--wayland":
        return under_wayland(sys.argv[2])
    binary, lines_tool = sys.argv[1:3]
    picture = sys.argv[3] if len(sys.argv) > 3 else None
    scratch = tempfile.mkdtemp(prefix="dravn-ports-")
    session = xsession.XSession(size="1024x768")
    machine = Machine(os.path.join(scratch, "machine"))
    config = os.path.join(scratch, "config")
    user_file = os.path.join(config, "tamix", "ports")
    system_file = os.path.join(scratch, "etc", "tamix", "ports")
    os.makedirs(os.path.dirname(system_file))
    # The machine's own file gives COM2 (not in the picture, whose paths are
    # those a user sees).
    if not picture:
        with open(system_file, "w") as f:
            f.write("COM2 = virtual\n")
    trace = os.path.join(scratch, "trace")
    dev = machine.dev + "/"
    by_id = dev + "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
    window = None
    try:
        window = Window(session, binary, machine, (user_file, system_file), trace, namespace=picture is not None)
        if picture:
            dev, by_id = "/dev/", by_id.replace(machine.dev + "/", "/dev/")
        state = window.state
        print("table: %s" % state["rows"], flush=True)
        ftdi, acm, console = row(state, dev + "ttyUSB0"), row(state, dev + "ttyACM0"), row(state, dev + "ttyS0")
        check(ftdi == [dev + "ttyUSB0", "kann geöffnet werden", "FTDI FT232R USB UART", "ftdi_sio", "0403:6001",
                       "A50285BI", os.path.basename(by_id)], "the FTDI adapter's row: %s" % ftdi)
        check(acm and acm[2:6] == ["Arduino Uno", "cdc_acm", "2341:0043", "8573"] and
              acm[1].startswith("belegt von python3 (PID %d)" % os.getpid()),
              "the Arduino's row, held by this test: %s" % acm)
        check(console and console[1] == "Konsole des Systems, hier nicht angeboten", "the console's row: %s" % console)
        for number in (1, 2):
            items = [data for _, data in state["com%d" % number]["items"]]
            check(items == [dev + "ttyACM0", dev + "ttyUSB0", "virtual", ""],
                  "COM%d offers the ports but the console, virtual and the default: %s" % (number, items))
            check(state["com%d" % number]["current"] == "", "COM%d starts on the default" % number)
        check(state["in_force"] == ["Gilt jetzt: /dev/ttyS0 (Voreinstellung)",
                                    "Gilt jetzt: virtual (Systemdatei %s, Zeile 1)" % system_file],
              "the assignments in force and where they come from: %s" % state["in_force"])
        check("Schon das Öffnen setzt DTR, und das startet viele Platinen neu." in state["test_note"],
              "the note beside Testen: %s" % state["test_note"])
        check(state["names"][:4] == ["Serielle Schnittstellen dieses Rechners", "Gewählte Schnittstelle testen",
                                     "COM1", "COM2"], "accessible names: %s" % state["names"])

        # Plugged in while the window is open: at the top, marked, not chosen.
        plugged = time.monotonic()
        machine.plug_cp210x()
        state = window.wait(lambda s: s["rows"][0][0] == dev + "ttyUSB1", "the plugged adapter at the top")
        print("plugged adapter shown after %.0f ms (the window polls the fake machine once a second)"
              % ((time.monotonic() - plugged) * 1000), flush=True)
        check(state["rows"][0][1].startswith("gerade angesteckt; ") and state["rows"][0][3:5] == ["cp210x", "10c4:ea60"],
              "the new row is marked: %s" % state["rows"][0])
        for number in (1, 2):
            first = state["com%d" % number]["items"][0]
            check(first[1] == dev + "ttyUSB1" and first[0].endswith("(gerade angesteckt)"),
                  "COM%d lists the new adapter first, marked: %s" % (number, first))
            check(state["com%d" % number]["current"] == "", "COM%d did not choose it by itself" % number)
        if picture:
            window.click(*state["row_places"][0])
            window.wait(lambda s: s["selected"] == 0, "the new adapter chosen in the table")
            time.sleep(0.5)
            session.screenshot(window.window, picture)
            print("wrote", picture, flush=True)
            return 1 if FAILURES else 0
        machine.pull_cp210x()
        state = window.wait(lambda s: row(s, dev + "ttyUSB1") is None and all(
            dev + "ttyUSB1" not in [d for _, d in s["com%d" % n]["items"]] for n in (1, 2)),
            "the pulled adapter gone from the table and the choices")

        # The same port for both: refused, nothing written.
        window.choose("alt+1", 1, dev + "ttyUSB0")
        window.choose("alt+2", 2, dev + "ttyUSB0")
        window.key("alt+s")
        state = window.wait(lambda s: "nicht dieselbe" in s["message"], "the refusal of one port for both")
        check(state["message"] == "COM1 und COM2 können nicht dieselbe Schnittstelle sein (%sttyUSB0). "
                                  "Nichts gespeichert." % dev, "the refusal: %s" % state["message"])
        check(read(user_file) is None, "nothing written after the refusal: %r" % read(user_file))

        # COM1 on the FTDI adapter, COM2 virtual: saved as tamix-ports saves.
        window.choose("alt+2", 2, "virtual")
        window.click_widget(state["save"])
        state = window.wait(lambda s: "in Benutzerdatei" in s["message"], "the saved assignment")
        print("after Speichern: %s" % state["message"], flush=True)
        check(read(user_file) == "# COM1 und COM2 für die Bibliothek tamix; tamix-ports schreibt diese Datei.\n"
                                 "COM1 = %s\nCOM2 = virtual\n" % by_id, "the user's file: %r" % read(user_file))
        check("Ein laufendes DRAVN nimmt die neue Zuordnung, sobald dort COM1 oder COM2 wieder gewählt wird."
              in state["message"], "the note on a running DRAVN: %s" % state["message"])
        check(state["in_force"][0] == "Gilt jetzt: %s (Benutzerdatei %s, Zeile 2)" % (by_id, user_file),
              "COM1 in force after saving: %s" % state["in_force"])
        # The library reads it back: tamix-lines COM1 opens the FTDI adapter's pty.
        opened = os.path.join(scratch, "opened")
        env = dict(os.environ, XDG_CONFIG_HOME=config, TAMIX_TRACE=opened)
        for variable in ("TAMIX_COM1", "TAMIX_COM2"):
            env.pop(variable, None)
        result = subprocess.run([lines_tool, "COM1", "dtr=1", "--for", "100ms"], env=env, capture_output=True,
                                text=True)
        check(result.returncode == 0 and "OPENCOM COM1: = 1" in (read(opened) or ""),
              "OPENCOM on the saved COM1 (%d, %s): %s" % (result.returncode, result.stderr, read(opened)))

        # Testen on the busy Arduino: the library's reason, nothing opened.
        window.click(*state["row_places"][[r[0] for r in state["rows"]].index(dev + "ttyACM0")])
        state = window.wait(lambda s: s["selected"] >= 0 and s["rows"][s["selected"]][0] == dev + "ttyACM0"
                            and s["test"]["enabled"], "the Arduino chosen in the table")
        window.click_widget(state["test"]["place"])
        state = window.wait(lambda s: s["message"].startswith("Testen von %sttyACM0: " % dev),
                            "the refusal of the busy port")
        check("belegt" in state["message"], "the library's reason names it busy: %s" % state["message"])
        # The library writes its trace from a thread of its own: the refusal
        # is there a moment after the window says it.
        deadline = time.monotonic() + 5
        while "OPENCOM COM1: = 0" not in (read(trace) or "") and time.monotonic() < deadline:
            time.sleep(0.05)
        check((read(trace) or "").splitlines()[-1:] and (read(trace) or "").splitlines()[-1].endswith(
            "OPENCOM COM1: = 0"), "the refused OPENCOM in the library's trace: %r" % (read(trace) or "")[-300:])

        # Testen on the FTDI adapter: opened through the library, DTR and RTS
        # alternating for 5 s, closed.
        before = len((read(trace) or "").splitlines())
        window.click(*state["row_places"][[r[0] for r in state["rows"]].index(dev + "ttyUSB0")])
        state = window.wait(lambda s: s["selected"] >= 0 and s["rows"][s["selected"]][0] == dev + "ttyUSB0",
                            "the FTDI adapter chosen in the table")
        window.click_widget(state["test"]["place"])
        started = time.monotonic()
        state = window.wait(lambda s: "beendet" in s["message"], "the end of the test", timeout=15)
        took = time.monotonic() - started
        calls = [" ".join(line.split()[1:]) for line in (read(trace) or "").splitlines()[before:]]
        print("Testen took %.1f s; the library's trace: %s" % (took, calls[:6] + ["..."] + calls[-4:]), flush=True)
        check(calls[:1] == ["OPENCOM COM1: = 1"] and calls[-1:] == ["CLOSECOM"],
              "Testen opens and closes through the library: %s" % calls)
        check(calls.count("DTR 1") == 10 and calls.count("RTS 1") == 10 and 4.5 < took < 8,
              "ten DTR and ten RTS pulses in 5 s: %d, %d in %.1f s" % (calls.count("DTR 1"), calls.count("RTS 1"),
                                                                      took))
        check(read(user_file).count("COM1 = %s\n" % by_id) == 1, "Testen left the user's file alone")

        # Abbrechen: a changed choice is not saved, the window closes.
        saved = read(user_file)
        window.choose("alt+2", 2, "")
        # The tab order from COM1 on, and back.
        window.key("alt+1")
        order = []
        for key in ("Tab", "Tab", "Tab", "shift+Tab"):
            window.key(key)
            order.append(window.wait(lambda s: s["focus"] != (order[-1] if order else "COM1"),
                                     "the focus after %s" % key)["focus"])
        check(order == ["COM2", "&Speichern", "S&chließen", "&Speichern"], "the tab order from COM1: %s" % order)
        window.click_widget(state["cancel"]["place"])
        deadline = time.monotonic() + 5
        while not window.closed and time.monotonic() < deadline:
            window.read(0.1)
        check(window.closed, "Abbrechen closes the window")
        check(read(user_file) == saved, "Abbrechen changed the file: %r" % read(user_file))
    except Exception as error:  # a red run must explain itself
        check(False, "%s: %s" % (type(error).__name__, error))
    finally:
        if window:
            window.stop()
            errors = window.process.stderr.read().decode(errors="replace")
            if errors.strip():
                print("the window's stderr:\n" + errors, flush=True)
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print("ports_window: %s" % ("PASS" if not FAILURES else "FAIL (%d)" % len(FAILURES)), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
