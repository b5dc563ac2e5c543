// SPDX-License-Identifier: MIT
// Whether Qt can give the window a display. Qt answers a platform it cannot
// open with an abort and the advice to reinstall the program; DRAVN asks
// first, so that it can say what is missing.
#pragma once

#include <string>

namespace DesktopSession {

// Empty when the platform Qt will use can be reached, or when Qt is given a
// platform that needs no desktop session (QT_QPA_PLATFORM=offscreen, or one
// that this check does not know); otherwise why not, in German, for the
// message "DRAVN braucht eine grafische Sitzung (...)". X is tried with a
// real connection (with the user's authorisation, as Qt makes it), Wayland
// by connecting to the compositor's socket.
std::string whyMissing(int argc, char **argv);

} // namespace DesktopSession
