// SPDX-License-Identifier: MIT
// What the portable core of the line library asks of the system it runs on.
// posix/ and windows/ each define every routine here once; CMake builds the
// one of the platform. The serial devices themselves are openSerialPort
// (port.h), the port files' places userPortFile and systemPortFile
// (portmap.h); sockets are in netsys.h beside this file's definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tamix::platform {

// --- Time -------------------------------------------------------------------

// Microseconds on a clock that only goes forward (the monotonic clock,
// QueryPerformanceCounter), from an arbitrary start.
long long monotonicMicros();

// The local time of a wall-clock time; false when the system cannot say.
bool localTime(std::time_t wall, std::tm &local);

// Waits the given number of milliseconds (more than 0) as exactly as the
// system allows.
void sleepMs(std::int32_t milliseconds);

// Raises the calling thread's priority where the system allows it;
// restorePriority puts back what the first raise found. Both are harmless
// where it is not allowed.
void raisePriority();
void restorePriority();

// --- Messages ---------------------------------------------------------------

// Writes "tamix: " and the line to stderr, so that the console shows its
// UTF-8 as it is meant.
void say(const std::string &line);

// Whether the system's paths and device names are made of backslashes
// (Windows: C:\Users\..., \\.\COM5), so that a message shows them as
// they are; elsewhere a backslash is rare in a name, and printable() doubles
// it.
bool namesUseBackslashes();

// --- The environment --------------------------------------------------------

// An environment variable's value, empty when it is not set. On Windows the
// process's own, as GetEnvironmentVariableW gives it, which the program or
// its runtime may have set since the start (.NET, Python's os.environ, a
// UCRT program's _putenv), not the copy the C runtime made at the start.
std::string environment(const char *name);

// --- Port files -------------------------------------------------------------

// The default device of COM1 (number 1) or COM2 (2).
std::string defaultDevice(int number);

// Whether a value in a port file or in TAMIX_COMn, other than "virtual" and
// rfc2217://, names a device as this system names them; if not, why in
// whyNot.
bool isDeviceName(const std::string &value, std::string &whyNot);

// A port file's whole text, as portFileText gives it: empty for a missing
// file, nullopt with the reason in whyNot when it is no regular file (a
// folder among them), cannot be read, is larger than maxPortFileBytes or is
// UTF-16 that does not decode. Never waits on a FIFO.
std::optional<std::string> readPortFileAt(const std::string &path, std::string &whyNot);

// --- The trace's target -------------------------------------------------------

// Where the trace goes: stderr, a file, a pipe or a terminal.
class TraceTarget
{
public:
    enum class Opened
    {
        Yes,
        NoReader, // a named pipe nobody reads yet: try again later
        Shared,   // another program writes the file, and this one would not share it
        Failed    // why in the text given
    };

    // Opens stderr ("-") or the named file without waiting for anyone. A
    // regular file is started afresh unless another program is writing it;
    // then the lines are added to it, or, unless shared, it is refused.
    Opened open(const std::string &target, bool toStderr, bool shared, std::string &whyNot);

    enum class Wrote
    {
        Some, // written bytes are in the count given
        Full, // the target takes nothing now: wait on it
        Failed
    };
    Wrote write(const char *data, std::size_t size, std::size_t &written, std::string &whyNot);

    // Waits at most the given time for the target to take more.
    void waitWritable(int milliseconds);

private:
    std::intptr_t handle = -1;
    bool console = false; // a Windows console, which takes UTF-16
};

// Memory for the trace's calls: zeroed, and given by the system as the
// calls first reach it. nullptr when there is none. freeMemory gives back
// what zeroedMemory gave, with the same size.
void *zeroedMemory(std::size_t bytes);
void freeMemory(void *memory, std::size_t bytes);

// Calls the routine once when the program ends, while the library's own
// threads still run (on Windows, before ExitProcess ends them). Where no
// such moment exists, it is left out rather than waiting on ended threads.
void atProgramEnd(void (*routine)());

// Calls the routine in the child of a fork() (where the system forks).
void inForkedChild(void (*routine)());

// While one lives, the calling thread takes no signals, and a thread it
// starts takes none at all: the library's own threads leave them to the
// program's.
class SignalsBlocked
{
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    alignas(8) unsigned char saved[128];
};

// While one lives, a write of the calling thread to a pipe nobody reads
// fails instead of ending the program with SIGPIPE; a SIGPIPE the write
// raised is taken when it ends, unless one was waiting or held back before.
// For writes from a thread of the program's, which may take signals.
class BrokenPipeQuiet
{
public:
    BrokenPipeQuiet();
    ~BrokenPipeQuiet();
    BrokenPipeQuiet(const BrokenPipeQuiet &) = delete;
    BrokenPipeQuiet &operator=(const BrokenPipeQuiet &) = delete;

private:
    alignas(8) unsigned char saved[128];
    bool taken = false; // SIGPIPE was waiting or held back before
};

} // namespace tamix::platform
