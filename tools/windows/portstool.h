// SPDX-License-Identifier: MIT
// tamix-ports on Windows: lists the COM ports and assigns COM1 and COM2.
#pragma once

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
    // The next line of input for --ask, nullopt at its end; none: no input.
    std::function<std::optional<std::string>()> readLine;
    // The console's width, at which --ask breaks its lines; 0: none.
    int columns = 0;
};

// Runs the tool with its arguments (without the program name). Returns the
// exit status: 0 done, 1 failed, 2 a wrong call (nothing written then).
int runPortsTool(const std::vector<std::string> &arguments, const PortsToolContext &context,
                 std::ostream &out, std::ostream &err);

// Puts "COMn = device" into the file in place of the port's lines, or at
// its end, or (device nullopt) removes the port's lines; everything else
// stays. The file is written in UTF-8 without a byte-order mark, whatever
// it was read as (UTF-16 among them). Written to a temporary file beside it
// and moved over the old one, so that the file is whole or untouched; runs
// at once take turns on a lock file beside it ("ports.lock"). False with the
// reason in whyNot.
bool writeAssignment(const std::string &path, int number, const std::optional<std::string> &device,
                     std::string &whyNot);

} // namespace tamix
