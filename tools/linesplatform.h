// SPDX-License-Identifier: MIT
// What tamix-lines needs of the system beyond the line library: the
// monotonic clock, sleeps on it, the signals (Ctrl+C) that end a run, and a
// few file calls. posix/ and windows/ each define them once.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>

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

// Makes the console show the tools' UTF-8 text as it is meant (Windows);
// output into a file or a pipe stays UTF-8.
void prepareOutput();

// The device a command-line port names when it is no library name such as
// COM1: a path ("/dev/ttyUSB0", made absolute), a COM port of Windows
// ("COM5", "\\.\COM5") or "virtual"; nullopt for COM1 and COM2.
std::optional<std::string> namedDevice(const std::string &port);
void setEnvironment(const char *name, const std::string &value);

// Gives a file made by mkstemp the mode of any new file of the user's.
void giveUsualMode(int fd);
bool localTime(std::time_t wall, std::tm &local);
// Writes the file's data through to the disk.
bool syncFile(int fd);

} // namespace lines
