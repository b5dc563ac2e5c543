// SPDX-License-Identifier: MIT
// tamix-ports: lists the serial devices and assigns COM1 and COM2 to them.
#pragma once

#include "devices.h"
#include "portmap.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tamix {

// What the tool reads and writes; the command passes the machine's own.
struct PortsToolContext
{
    PortFiles files;
    SystemRoots roots;
    // The next line of input for --ask, nullopt at its end; none: no input.
    std::function<std::optional<std::string>()> readLine;
    // The console's width, at which --ask breaks its lines; 0: none.
    int columns = 0;
};

// Runs the tool with its arguments (without the program name). Returns the
// exit status: 0 done, 1 failed, 2 a wrong call (nothing written then).
int runPortsTool(const std::vector<std::string> &arguments, const PortsToolContext &context,
                 std::ostream &out, std::ostream &err);

// Puts "COMn = device" into the file in place of the port's line, or at its
// end, or (device nullopt) removes the port's lines; everything else stays
// as it was, in UTF-8 without a byte-order mark whatever the file was read
// as (UTF-16 among them). Writes a temporary file beside it
// (".ports.XXXXXX") and renames it over the old one, so the file is whole
// or untouched; the old file's owner and mode are kept. Runs at once take turns on a lock file beside it
// (".ports.lock"). Links are followed only when they belong to the caller or
// to root; with ownDirectoryOnly (the user's file) nothing is written into a
// directory that is not the caller's own. A file larger than the library
// reads is refused. False with the reason in whyNot.
bool writeAssignment(const std::string &path, int number, const std::optional<std::string> &device,
                     bool ownDirectoryOnly, std::string &whyNot);

} // namespace tamix
