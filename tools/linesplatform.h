// SPDX-License-Identifier: MIT
// What tamix-lines needs of the system beyond the line library: the
// monotonic clock, sleeps on it, the signals (Ctrl+C) that end a run, and
// the waveform's target. posix/ and windows/ each define them once.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace lines {

// Nanoseconds on the monotonic clock.
std::int64_t now();
// Sleeps until the time on that clock, or less when a signal comes.
void sleepTo(std::int64_t until);

// The number of the signal that asked the run to end, 0 while none has.
extern volatile std::sig_atomic_t caughtSignal;
// SIGINT, SIGTERM and SIGHUP on POSIX systems; on Windows Ctrl+C and
// Ctrl+Break (as SIGINT) and a closed console, a logoff or a shutdown (as
// SIGTERM). A broken pipe is an error of the write, not a signal.
void catchSignals();
// "SIGINT", or "ein Signal" for one without a name.
std::string signalName(int number);
// For --help: the lines that say what ends a run (Ctrl+C, SIGTERM) and
// the exit status it leaves.
extern const char *const endedBy;
extern const char *const endedStatus;

// The arguments after the program's name, in UTF-8 (on Windows from the
// UTF-16 command line, as argv holds them in the ANSI code page).
std::vector<std::string> arguments(int argc, char *argv[]);

// Makes the console show the tools' UTF-8 text as it is meant (Windows);
// output into a file or a pipe stays UTF-8.
void prepareOutput();

// The device a command-line port names when it is no library name such as
// COM1: a path ("/dev/ttyUSB0", made absolute), a COM port of Windows
// ("COM5", "\\.\COM5") or "virtual"; nullopt for COM1 and COM2.
std::optional<std::string> namedDevice(const std::string &port);
void setEnvironment(const char *name, const std::string &value);

bool localTime(std::time_t wall, std::tm &local);

// --- The waveform's target (--vcd) -------------------------------------------

// Where --vcd writes, found as any program that writes a file finds it: a
// symbolic link is followed; a regular file, or nothing, is written beside
// and renamed over at the end; a stream (a FIFO or a character device, or
// one of the program's own descriptors such as /dev/stdout, whatever it
// leads to; on Windows a named pipe or a device such as NUL) is written as
// it comes; anything else (a directory) is neither replaced nor written.
struct WaveformTarget
{
    enum Kind
    {
        File,
        Stream,
        Refused,    // stands there and is no place for a waveform (exit 2)
        Unreachable // the path cannot be looked at (exit 1)
    } kind = File;
    std::string path;   // the file to write, or the node to stream to
    std::string whyNot; // what stands there, or why it cannot be looked at
};
WaveformTarget waveformTarget(const std::string &path);

// Opens a stream for writing (a FIFO waits for its reader, as a shell's
// redirection does; a descriptor of the program's own is taken as it is,
// so that a redirected file is written on where it stands), or for a file a new temporary file beside it, named in
// temporary, with the mode of any new file of the user's. nullptr with the
// system's reason in whyNot when it cannot.
std::FILE *openWaveform(const WaveformTarget &target, std::string &temporary, std::string &whyNot);

// Writes the file's data through to the disk.
bool syncFile(int fd);

// Puts the finished temporary file in the target's place, only over a
// regular file or where there is nothing: NotAFile leaves both as they are.
enum class Replaced
{
    Yes,
    NotAFile,
    Failed // why in whyNot
};
Replaced replaceWith(const std::string &temporary, const std::string &target, std::string &whyNot);

void removeFile(const std::string &path);

} // namespace lines
