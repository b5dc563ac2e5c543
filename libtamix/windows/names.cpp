// SPDX-License-Identifier: MIT
// How the names of Windows show in messages.
#include "platform.h"

namespace tamix::platform {

// Windows' paths and device names (C:\Users\..., \\.\COM5) are made of
// backslashes: a message shows them as the user types them.
bool namesUseBackslashes()
{
    return true;
}

} // namespace tamix::platform
