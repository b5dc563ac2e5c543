// SPDX-License-Identifier: MIT
// Windows always gives a program started in a user's session its desktop,
// so there is nothing to ask first.
#include "desktopsession.h"

namespace DesktopSession {

std::string whyMissing(int, char **)
{
    return {};
}

} // namespace DesktopSession
