// SPDX-License-Identifier: MIT
// tamix-ports: the reading of its arguments, the same on every platform.
// Listing, asking and assigning a port are the platform's.
#pragma once

#include "portmap.h"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tamix {

// The platform's part of the call.
struct PortsPlatform
{
    // The text --help shows.
    const char *usage = "";
    // What the second argument of "COM1 ..." is, as a wrong call names it:
    // "ein Gerät", "eine Schnittstelle".
    const char *deviceWord = "";
    // 1 or 2 for a name of COM1 or COM2, nullopt for any other.
    std::function<std::optional<int>(const std::string &text)> portNumber;
    // The listing, tamix-ports without arguments (and with --check).
    std::function<int(std::ostream &out, bool check)> list;
    // --ask, on the file given.
    std::function<int(const std::string &file, Source source, std::ostream &out)> ask;
    // "COMn DEVICE" (given nullopt: --clear) on the file given.
    std::function<int(const std::string &file, Source source, int number,
                      const std::optional<std::string> &given, std::ostream &out, std::ostream &err)>
        assign;
    // --watch, to the end of limit (nullopt: until Ctrl+C): 0 a port came
    // or went, 1 none did, 130 after Ctrl+C.
    std::function<int(std::optional<std::chrono::milliseconds> limit, std::ostream &out)> watch;
};

// "Benutzerdatei" or "Systemdatei", as the messages name the file.
std::string fileLabel(Source source);

// Says what was written for COMn (stored nullopt: the assignment removed),
// with the name the user gave where it was stored under another, and that
// TAMIX_COMn overrides the file where it is set.
void reportStored(int number, Source source, const std::string &file, const std::optional<std::string> &given,
                  const std::optional<std::string> &stored, std::ostream &out, std::ostream &err);

// Reads the arguments (without the program name) and does what they ask.
// Returns the exit status: 0 done, 1 failed, 2 a wrong call (nothing
// written then); --watch's own after it.
int runPortsCall(const std::vector<std::string> &arguments, const PortFiles &files,
                 const PortsPlatform &platform, std::ostream &out, std::ostream &err);

} // namespace tamix
