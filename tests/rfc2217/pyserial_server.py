#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""pySerial's RFC 2217 server (serial.rfc2217.PortManager) over a loop://
port, on 127.0.0.1, one connection at a time, for the network port tests.

It records what reaches it: every SET-CONTROL value as "control N", each
change of the loop port's DTR, RTS and break as "dtr 1", "rts 0", "break 1",
and the port's settings after each SET-BAUDRATE, -DATASIZE, -PARITY and
-STOPSIZE as "settings 19200 7 E 2", in the order they came, one a line,
flushed at once.

Usage: pyserial_server.py PORT_FILE LOG_FILE [TIMES_FILE]
The port it listens on is written to PORT_FILE once it listens. TIMES_FILE,
for the benchmark, gets "SECONDS VALUE" for each SET-CONTROL as it arrives,
SECONDS on CLOCK_MONOTONIC."""

import os
import select
import socket
import sys
import time

import serial
import serial.rfc2217


class RecordingLoop:
    """Watches the loop port's output lines as the server sets them."""

    def __init__(self, port, log):
        self.port = port
        self.log = log
        self.seen = {}

    def note(self):
        for name, value in (("dtr", self.port.dtr), ("rts", self.port.rts),
                            ("break", self.port.break_condition)):
            if self.seen.get(name) != value:
                self.seen[name] = value
                self.log.write(f"{name} {int(bool(value))}\n")


class RecordingManager(serial.rfc2217.PortManager):
    def __init__(self, port, connection, log, watcher, times):
        self.log = log
        self.times = times
        self.watcher = watcher
        super().__init__(port, connection)

    def _telnet_process_subnegotiation(self, suboption):
        if suboption[0:1] == serial.rfc2217.COM_PORT_OPTION and \
                suboption[1:2] == serial.rfc2217.SET_CONTROL:
            self.log.write(f"control {suboption[2]}\n")
            if self.times:
                self.times.write(f"{time.monotonic():.6f} {suboption[2]}\n")
        super()._telnet_process_subnegotiation(suboption)
        self.watcher.note()
        if suboption[0:1] == serial.rfc2217.COM_PORT_OPTION and suboption[1] in (1, 2, 3, 4):
            port = self.serial
            self.log.write(f"settings {port.baudrate} {port.bytesize} {port.parity} {port.stopbits:g}\n")


class Connection:
    """The socket as PortManager wants it: with a write()."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(connection, log, times):
    port = serial.serial_for_url("loop://", timeout=0)
    watcher = RecordingLoop(port, log)
    watcher.note()
    manager = RecordingManager(port, Connection(connection), log, watcher, times)
    log.write("connected\n")
    try:
        while True:
            ready, _, _ = select.select([connection], [], [], 0.005)
            if ready:
                data = connection.recv(4096)
                if not data:
                    break
                looped = b"".join(manager.filter(data))
                if looped:
                    port.write(looped)
            waiting = port.in_waiting
            if waiting:
                connection.sendall(b"".join(manager.escape(port.read(waiting))))
            manager.check_modem_lines()
    except OSError:
        pass
    log.write("closed\n")
    connection.close()
    port.close()


def main():
    port_file, log_file = sys.argv[1:3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".new", "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".new", port_file)
    times = open(sys.argv[3], "w", buffering=1) if len(sys.argv) > 3 else None
    with open(log_file, "w", buffering=1) as log:
        while True:
            connection, _ = listener.accept()
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            serve(connection, log, times)


if __name__ == "__main__":
    main()
