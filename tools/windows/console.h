// SPDX-License-Identifier: MIT
// The tools' output in a Windows console. Their text is UTF-8; a console
// shows it through WriteConsoleW, whatever its code page, and a file or a
// pipe gets the UTF-8 itself.
#pragma once

namespace console {

// Sends stdout and stderr, where each is a console, through a pipe to a
// thread that writes what comes as UTF-16 with WriteConsoleW; the library's
// messages on stderr go the same way. At exit everything written is shown
// before the program ends. Calling it again does nothing.
void routeOutput();

} // namespace console
