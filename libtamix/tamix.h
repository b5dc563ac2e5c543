// SPDX-License-Identifier: MIT
/*
 * tamix - a small line library for serial ports.
 *
 * A program opens one port with OPENCOM and then sets its handshake lines
 * with DTR, RTS and TXD. The library keeps track of the open port: every call
 * acts on it, so the caller holds no handle. All calls are synchronous; when a
 * line call returns, the line has its new level.
 *
 * Port names
 *   "COM1:" and "COM2:" are the only names OPENCOM accepts. Which device
 *   each one is comes from the first of these that names one:
 *     1. the environment: TAMIX_COM1, TAMIX_COM2 (e.g. TAMIX_COM1=/dev/ttyUSB0);
 *     2. the user's file $XDG_CONFIG_HOME/tamix/ports (~/.config/tamix/ports
 *        when XDG_CONFIG_HOME is not set);
 *     3. the system's file /etc/tamix/ports;
 *     4. the defaults: COM1 is /dev/ttyS0, COM2 is /dev/ttyS1.
 *   A file holds lines such as
 *       # the adapter on the bench
 *       COM1 = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
 *       COM2 = virtual
 *   with blank lines and # comments between. A device is an absolute path,
 *   "virtual" or a port on another machine, "rfc2217://HOST:PORT" (below).
 *   A line that is none of these, or a second line for the same port, is
 *   passed over and named (file and line number) on stderr; the rest of the
 *   file applies. A file larger than 1 MiB is not read at all, never in
 *   part: it is named on stderr and the next source applies. A file is
 *   UTF-8, with or without a byte-order mark, or UTF-16 after its mark (as
 *   Windows' Notepad and PowerShell save it). The tool tamix-ports lists
 *   the serial devices of the machine and writes these files. The value
 *   "virtual" gives a port without hardware that always opens and keeps
 *   its line levels in memory; it is used only when asked for, never in
 *   place of a real port that failed.
 *
 * What a port must be
 *   A terminal device (a serial port, a USB adapter, a pseudo-terminal).
 *   Missing paths, regular files, directories and other devices are refused
 *   without being opened or changed. A port that the user may not open is
 *   refused too. So is a ttyS node with no UART behind it (the kernel makes
 *   ttyS0 to ttyS3 whether or not there are ports). The kernel's active
 *   console (/sys/class/tty/console/active) is refused under the defaults,
 *   so that a console on ttyS0 is never driven by chance; assigned
 *   explicitly (environment or file), it opens with a warning on stderr.
 *   Every refusal writes one line to stderr with the port, the device, the
 *   cause and a hint where there is one, and LASTERROR returns the same
 *   text. Names, paths and file lines in these messages show control
 *   characters and invalid UTF-8 as \xNN and are cut to a readable length.
 *   A pseudo-terminal opens, but has no modem lines: DTR and RTS have no
 *   effect there, and the library says so on stderr.
 *
 * Busy ports
 *   A port that another program holds is refused, and the message names
 *   that program and its PID. A program holds a port when it has locked it
 *   (a lock file, or flock(LOCK_EX) on the device as picocom, tio and
 *   pySerial do: /proc/locks names its PID even for another user's program)
 *   or has its device open. The lock file is LCK..<device> in /run/lock or
 *   /var/lock, named after the device's real path (symbolic links and extra
 *   slashes resolved): "LCK..ttyS0", "LCK..pts_3". It holds the PID in
 *   ASCII, as Qt programs and the classic UUCP-style terminal programs write
 *   it, or as a binary int; a lock whose process has ended counts for
 *   nothing and is replaced. A device that another process has open without
 *   a lock is found as fuser finds it; the calling program's own descriptors
 *   do not count. Names read from the system are shown with control
 *   characters escaped. While a port is open the library holds it exclusively
 *   (TIOCEXCL), holds flock(LOCK_EX) on it and keeps a lock file of its own
 *   in that form: its PID, its program name and the host name, one a line.
 *   All go at close. TIOCEXCL does not keep root out, the locks and the
 *   check for open devices do. Of any number of programs that open one port
 *   at once exactly one gets it; a stale lock file is replaced by one of
 *   them only. A pseudo-terminal keeps the exclusive hold of a program that
 *   has ended while its other side is open: that is said as such, and root
 *   takes such a hold over (with a warning) and lifts it at close. A child
 *   made with fork() that ends leaves its parent's port, lock and trace
 *   alone. The device opened is the very node checked: a path that is
 *   changed during OPENCOM cannot get anything but that terminal opened.
 *   The check for open devices looks through every process's open files, in
 *   a few threads on a machine of many processes, at every OPENCOM, without
 *   waiting on any file system: a check still not done after 2 s is left
 *   behind in its thread, and OPENCOM goes on with a warning that names the
 *   processes not checked.
 *
 * Line levels
 *   1 switches a line on, 0 switches it off. TXD(1) holds the transmit line
 *   at its active level (a break condition), TXD(0) releases it. DTR and RTS
 *   go on when a port opens (Linux raises them; on Windows the library asks
 *   for it) and off when it closes; callers set them as they need right
 *   after OPENCOM. Boards that reset on a DTR edge reset at OPENCOM.
 *
 * Settings
 *   An open port sends and receives raw bytes at the settings given to
 *   OPENCOM (9600,N,8,1 when none are given), without flow control. At close
 *   the device gets back the settings it had before the open.
 *
 * Ports on another machine
 *   "rfc2217://rig7.lab:2000" (an IPv6 address in brackets:
 *   "rfc2217://[::1]:2000") is a port behind an RFC 2217 (Telnet Com Port
 *   Control) server such as ser2net, over plain TCP. DTR and RTS become
 *   SET-CONTROL requests, TXD break on and off, the input lines come from
 *   the server's NOTIFY-MODEMSTATE, bytes are telnet data; settings given to
 *   OPENCOM are sent (without them the server's stay, and READBYTE receives
 *   nothing, as on a device), flow control is switched off. Bytes count from
 *   the server's answer to the settings on, not what it said before (a
 *   banner). A line call returns once its request is handed to the
 *   system, not when the server has set the line: requests keep the order
 *   of the calls, and no call waits for an answer. OPENCOM takes at most
 *   2 s to resolve the name and connect, and 2 s more for the server to
 *   agree to the Com Port option; a refusal says which step failed
 *   ("keine Verbindung (Connection refused)", "Name nicht auflösbar (...)",
 *   "der Server lehnt die Com-Port-Option (RFC 2217) ab"; a peer that only
 *   echoes is refused too: where all it sent back is the client's own
 *   bytes, as a server offering the same options in the same order may
 *   send, it is asked for its baud rate, which a server answers and an
 *   echo sends back). An input line read
 *   right after a change waits up to 50 ms for the server's answer. A server
 *   that closes the connection, dies, says nothing for 2 s after a request
 *   (and 1.5 s after a question for its baud rate, asked at the next call
 *   after 0.5 s: a pause between calls never loses a live server), or
 *   leaves 64 KiB unsent, makes the port lost as an unplugged adapter
 *   does. A program that only reads (INPUTS, READBYTE) is held to the same
 *   limit: 0.5 s after the server last spoke the next call asks for the
 *   baud rate, and a READBYTE waiting longer asks meanwhile, so that a
 *   silent server is lost 2 s after its last word. RFC 2217 has no login
 *   and no encryption: across an untrusted network use an SSH tunnel to a
 *   server bound to 127.0.0.1.
 *
 * With no port open
 *   Every call returns at once and does nothing. If the device goes away
 *   while open (a USB adapter pulled), the library says so once on stderr
 *   and closes the port; calls then return quietly until the next OPENCOM.
 *
 * Trace
 *   TAMIX_TRACE=<file> (or "-" for stderr) writes one line per call:
 *   monotonic time in microseconds, the routine, its argument and its result
 *   where it has one, e.g. "1234567 OPENCOM COM1: = 1", "1234999 DTR 0" or
 *   "1235012 GETCOM = 1". A text argument is shown with control characters
 *   escaped.
 *   A name ending in ".vcd" writes a waveform instead (Value Change Dump, as
 *   GTKWave and PulseView read it): one-bit wires DTR, RTS and TXD with the
 *   levels the library set, x while unknown (since a port opened, or with no
 *   port open; an OPENCOM that keeps the open port keeps its levels), and
 *   COM1 and COM2, each 1 while that port is open. Time is in microseconds
 *   ($timescale 1 us) from the first call; CLOSECOM and the program's end
 *   give a last timestamp, so the final levels have a duration.
 *   Recording a call costs a clock read and a copy into memory that was set
 *   aside when the trace started; a thread of the library writes the trace,
 *   within a twentieth of a second on a terminal, a pipe or a file, and
 *   waits there when the target is slow or paused. CLOSECOM waits up to a
 *   second until the trace is written; the end of the program waits while
 *   the target takes more, until it takes nothing for two seconds (ten
 *   seconds in all at most).
 *   A regular file is started afresh, unless another program is writing
 *   the same file: then the lines are added to it (lines are appended
 *   whole, never over another writer's). A waveform is never shared: the
 *   second writer says so and writes none. A named pipe without a reader is
 *   tried again every tenth of a second while the calls are kept.
 *   At most 65536 calls wait in memory, those being written included;
 *   calls beyond that are left out, and the trace says where, in place of
 *   them: a line "... 120 Aufrufe fehlen hier", in a waveform a comment
 *   "$comment 120 Aufrufe fehlen hier $end" after which every wire is x
 *   until the calls set it again. CLOSECOM always finds room, so the trace
 *   ends where the calls did. stderr says once that the target cannot keep
 *   up, and at the end how many calls are missing in all, the calls that
 *   never reached the target included (a line cut short counts as
 *   missing). Every other call is in the trace, in order, also one made
 *   after the trace was finished at the program's end (from an exit
 *   handler registered before the first call, which runs after the
 *   library's own): the caller writes it then, or stderr counts it. Where
 *   the end had to leave the target mid-line, that call starts a line of
 *   its own (a waveform's cut line is finished first) after a mark for the
 *   calls that never reached the target.
 *   One run writes at most 100 MiB (about eight hours of ticks at 10 ms),
 *   or TAMIX_TRACE_MAX bytes; then stderr says so once and the trace stops.
 *   A target that cannot be opened or written is named once on stderr with
 *   the cause, and the trace stops; the calls go on.
 *
 * Windows (tamix.dll, 64-bit only)
 *   What differs from the above:
 *   - "COM1:" is the system's COM1 (\\.\COM1) unless TAMIX_COM1, the user's
 *     %APPDATA%\tamix\ports or the machine's %PROGRAMDATA%\tamix\ports
 *     (same grammar, same order) name another COM port ("COM5", "COM5:",
 *     "\\.\COM5"; COM10 and above too), "virtual" or "rfc2217://HOST:PORT".
 *     TAMIX_COM1, TAMIX_COM2 and TAMIX_TRACE are read as the system keeps
 *     them (GetEnvironmentVariableW), so that a value the program set with
 *     SetEnvironmentVariableW before the call counts, not only the C
 *     runtime's copy from the start.
 *   - Ports are opened without sharing. A port another program has open is
 *     "belegt", without the program's name: Windows does not tell it. While
 *     a port is open the library holds a named mutex "Global\tamix-COM5"
 *     ("Local\..." where Global is refused), so that two programs of this
 *     library refuse each other, under Wine too, which lets a second
 *     program open a COM port; no lock files, no fuser-like search.
 *   - A COM port that does not exist is refused with the list of those that
 *     do (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM). Messages carry the system's
 *     text for the error (FormatMessageW) beside the German sentence.
 *   - CLOSECOM puts back the settings GetCommState found and lowers DTR and
 *     RTS itself, which Wine, unlike Windows' drivers, does not do when the
 *     handle closes; an earlier DTR or RTS "enable" comes back as "disable",
 *     so that the restore puts no pulse on the lines.
 *   - Every RTS request is followed by a DTR request at DTR's present level:
 *     usbser.sys, the driver of boards that are their own USB serial
 *     device, passes RTS to the device only with a DTR request.
 *   - A request the driver refuses (ERROR_NOT_SUPPORTED) keeps the port with
 *     one message (a byte not sent within 5 s is said all the same); a
 *     READBYTE refused returns -1 after its timeout. A pulled adapter
 *     (ERROR_BAD_COMMAND, ERROR_DEVICE_REMOVED, ERROR_OPERATION_ABORTED,
 *     ERROR_GEN_FAILURE, ERROR_ACCESS_DENIED on the open handle,
 *     ERROR_NOT_READY under Wine) is lost, said once; a READBYTE that
 *     receives nothing asks the device, so reads alone find it lost too.
 *   - Five data bits with two stop bits are one and a half (ONE5STOPBITS),
 *     as Windows' driver wants them.
 *   - TIMEINIT/TIMEREAD use QueryPerformanceCounter, DELAY a high-resolution
 *     waitable timer (before Windows 10 1803 an ordinary one, with the
 *     system's tick at 1 ms while it waits); REALTIME sets the high priority
 *     class and the top thread priority of it, NORMALTIME restores both. TXD
 *     starts no thread.
 *   - No console check, no pseudo-terminal rules, no fork(): those are
 *     Linux's. Messages on stderr are UTF-8; a console gets them through
 *     WriteConsoleW. The trace's file may be shared by several writers as
 *     on Linux (byte-range locks in place of flock); one that comes while
 *     another starts the file afresh waits for it, at most 5 s, and longer
 *     says so and writes no trace.
 *
 * Threads
 *   The library is meant for one thread; calls from several threads at once
 *   must be serialised by the caller. It needs no event loop: any program
 *   can use it, a Qt program or a plain C one. It does start threads of
 *   its own: the trace's writer (with TAMIX_TRACE), which runs until the
 *   program ends and takes no signals, helpers within OPENCOM (the
 *   search for a port's holders, a network port's name lookup), and one
 *   per open device that makes TXD's breaks, which a driver may take long
 *   over. Where no thread can be had (RLIMIT_NPROC, a pids limit), the
 *   caller makes the breaks itself and waits for them (up to 300 ms on
 *   ch341), the search for holders is made by the caller alone, a network
 *   port whose name needs a lookup is refused ("Name nicht
 *   nachgeschlagen: es lässt sich kein Thread für die Namensauflösung
 *   starten (...)"; an IP address needs none), and the trace says once on
 *   stderr that it is not written; the calls go on. The library stays
 *   loaded once loaded (dlclose() leaves it in memory), as the trace's
 *   writer or a name lookup may still be running.
 */
#ifndef TAMIX_H
#define TAMIX_H

#include <stdint.h>

/* On Windows the routines live in tamix.dll: a program that uses them
 * imports them (MinGW and MSVC alike), the library itself exports them. */
#if defined(_WIN32) && defined(TAMIX_BUILDING)
#define TAMIX_API __declspec(dllexport)
#elif defined(_WIN32)
#define TAMIX_API __declspec(dllimport)
#else
#define TAMIX_API __attribute__((visibility("default")))
#endif

/* The calling convention of every routine. On 32-bit Windows it is
 * __stdcall, the convention of Windows' own DLLs, which VB6's and VBA's
 * Declare, LabVIEW's Call Library Function node, C#'s P/Invoke by default
 * and Delphi's stdcall expect; the routines are exported by their plain
 * names all the same (OPENCOM, not _OPENCOM@4). On 64-bit Windows and on
 * Linux there is one convention, and TAMIX_CALL is empty. A pointer to a
 * routine must carry it too: int16_t (TAMIX_CALL *open)(const char *). */
#if defined(_WIN32) && !defined(_WIN64)
#define TAMIX_CALL __stdcall
#else
#define TAMIX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the named port and makes it the port that later calls act on.
 * "COM1:" or "COM2:" opens the port for its lines alone (write-only, so a
 * device that hangs up costs nothing). Byte settings after the colon, as in
 * "COM1:9600,N,8,1" (baud, parity N/E/O/M/S, data bits 5 to 8, stop bits 1
 * or 2), open it for bytes both ways as well. The port that is already open
 * is kept when it is asked for again (the same name, mapped to the same
 * device, with the same settings) and still answers: it is not closed and
 * reopened, so its lines keep their levels and the device sees no pulse.
 * Any other open port, and one that was lost, is closed first, even when the
 * new one then fails to open. No flow control is used, so the caller alone
 * sets RTS and DTR. Returns 0 on failure (an unknown name, bad settings, a
 * path that is no terminal, the console, a busy port, no permission; stderr
 * and LASTERROR say which), a non-zero value on success. */
TAMIX_API int16_t TAMIX_CALL OPENCOM(const char *port);

/* The reason the last OPENCOM failed and what to do about it, in German as
 * on stderr, e.g. "COM1: /dev/ttyUSB0: keine Berechtigung; ..."; "" after an
 * OPENCOM that succeeded and before any. The text stays valid until the next
 * call into the library. It is not written to the trace. */
TAMIX_API const char *TAMIX_CALL LASTERROR(void);

/* Releases the open port. Does nothing when no port is open. The end of a
 * break that is still held back (ch341, see README) is sent first; a driver
 * that imitates breaks holds it until its byte is out, about 240 ms after
 * the break began. */
TAMIX_API void TAMIX_CALL CLOSECOM(void);

/* Set the Data Terminal Ready line, the Request To Send line and the
 * transmit-data line (1 = on, 0 = off). */
TAMIX_API void TAMIX_CALL DTR(int16_t level);
TAMIX_API void TAMIX_CALL RTS(int16_t level);
TAMIX_API void TAMIX_CALL TXD(int16_t level);

/* The remaining routines serve programs that need input lines, single bytes
 * and simple timing. DRAVN itself never calls them. With no port open, the
 * port routines among them return at once: 0 for lines and GETCOM, -1 for
 * READBYTE. */

/* Sets the time READBYTE waits for a byte, in milliseconds (default 1000;
 * negative counts as 0). */
TAMIX_API void TAMIX_CALL TIMEOUTS(int32_t milliseconds);
/* Sends one byte (the low 8 bits) and waits until it has left the port, at
 * most 5 s. While TXD(1) holds a break, nothing can leave. */
TAMIX_API void TAMIX_CALL SENDBYTE(int16_t byte);
/* Returns the next received byte (0 to 255), or -1 when none came within
 * the timeout. A port opened without settings receives nothing: READBYTE
 * waits the timeout and returns -1. The virtual port keeps at most 4096
 * bytes that have not been read; bytes sent while it is full are lost, as
 * on a real port whose receive buffer overflows. */
TAMIX_API int16_t TAMIX_CALL READBYTE(void);
/* Returns the number of the open port (1 or 2), or 0 when none is open. */
TAMIX_API int16_t TAMIX_CALL GETCOM(void);
/* Return the level of an input line, 0 or 1: Clear To Send, Data Set
 * Ready, Ring Indicator, Data Carrier Detect. A pseudo-terminal has none of
 * them and gives 0. */
TAMIX_API int16_t TAMIX_CALL CTS(void);
TAMIX_API int16_t TAMIX_CALL DSR(void);
TAMIX_API int16_t TAMIX_CALL RI(void);
TAMIX_API int16_t TAMIX_CALL DCD(void);
/* Returns all four input lines as bits: CTS 1, DSR 2, RI 4, DCD 8. */
TAMIX_API int16_t TAMIX_CALL INPUTS(void);
/* Starts a stopwatch on the monotonic clock; TIMEREAD returns the whole
 * milliseconds since (since the library was loaded, before any TIMEINIT). */
TAMIX_API void TAMIX_CALL TIMEINIT(void);
TAMIX_API int32_t TAMIX_CALL TIMEREAD(void);
/* Waits the given number of milliseconds (none for 0 or less). */
TAMIX_API void TAMIX_CALL DELAY(int32_t milliseconds);
/* Raises the calling thread's scheduling priority where the system allows
 * it (real-time scheduling, else a better nice value); NORMALTIME restores
 * what REALTIME found. Both are harmless where it is not allowed. */
TAMIX_API void TAMIX_CALL REALTIME(void);
TAMIX_API void TAMIX_CALL NORMALTIME(void);

#ifdef __cplusplus
}
#endif

#endif
