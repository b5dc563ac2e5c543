// SPDX-License-Identifier: MIT
// The few services of the platform that the window's handlers use.
#pragma once

#include <QString>

#include <string>

namespace Platform {

// The title of every message box.
inline constexpr const char *applicationTitle = "DRAVN";

enum class Icon
{
    None,
    Exclamation,
    Critical
};

// A modal message box with an OK button; returns once the user dismissed it.
// The text is shown as written, never as markup. Non-empty details sit
// behind the box's standard details toggle.
void MsgBox(const QString &text, Icon icon = Icon::None, const QString &details = QString());

// True when another copy of this program already runs. The first copy keeps
// a lock for as long as it lives: on Linux a lock file in the user's runtime
// directory, on Windows a named mutex in the user's session. Anything in the
// lock's place that names no running copy, or a lock that cannot be made, is
// said on stderr and lets this copy run.
bool PrevInstance();

// Gives up the lock that PrevInstance took, so that nothing of this copy is
// left once it ends, also when it ends by a signal or by FatalError, which
// skip what a normal exit clears up.
void EndInstance();

// The line under the library's reason when a port is not available: where
// the user assigns COM1 and COM2 on this platform.
QString PortsHint();

// The running program's file name without its extension.
QString ExeName();

// Reports a library that could not be loaded, then ends the program with 1.
[[noreturn]] void FatalError(const std::string &message);

} // namespace Platform
