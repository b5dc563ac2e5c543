// SPDX-License-Identifier: MIT
// The tools' text in a Windows console program. Their text is UTF-8; a
// console shows it through WriteConsoleW, whatever its code page, and a file
// or a pipe gets the UTF-8 itself; their arguments come in UTF-16.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace console {

// The program's arguments after its name, in UTF-8, from the command line
// as Windows keeps it (UTF-16): main's argv holds them in the ANSI code
// page, which has no place for many characters of a user's path.
std::vector<std::string> arguments();

// The width of the console window that stdout is, in columns; 0 when
// stdout is no console (a file, a pipe). Asked before routeOutput().
int columns();

// Sends stdout and stderr, where each is a console, through a pipe to a
// thread that writes what comes as UTF-16 with WriteConsoleW; the library's
// messages on stderr go the same way. At exit everything written is shown
// before the program ends. Calling it again does nothing.
void routeOutput();

// The next line of stdin as UTF-8, without its line end; nullopt at the end
// of input. From a console through ReadConsoleW, so that what is typed
// arrives whatever the console's code page (Ctrl+Z ends the input there);
// from a file or a pipe, its bytes, taken as UTF-8. Throws
// tamix::AnswerUnreadable as tamix::readAnswer does: a line is at most
// tamix::longestAnswer long, and a failed read of a file is no end.
std::optional<std::string> readLine();

// A console program started from the Start menu gets a console of its own,
// which closes when it ends. When stdin is such a console, with no other
// program on it, this asks for Enter first, so that the last text can be
// read; otherwise it does nothing.
void keepWindowOpen(std::ostream &out);

} // namespace console
