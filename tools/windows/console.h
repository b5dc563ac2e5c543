// SPDX-License-Identifier: MIT
// The tools' text in a Windows console program. Their text is UTF-8; a
// console shows it through WriteConsoleW, whatever its code page, and a file
// or a pipe gets the UTF-8 itself; their arguments come in UTF-16.
#pragma once

#include <string>
#include <vector>

namespace console {

// The program's arguments after its name, in UTF-8, from the command line
// as Windows keeps it (UTF-16): main's argv holds them in the ANSI code
// page, which has no place for many characters of a user's path.
std::vector<std::string> arguments();

// Sends stdout and stderr, where each is a console, through a pipe to a
// thread that writes what comes as UTF-16 with WriteConsoleW; the library's
// messages on stderr go the same way. At exit everything written is shown
// before the program ends. Calling it again does nothing.
void routeOutput();

} // namespace console
