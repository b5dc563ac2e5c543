// SPDX-License-Identifier: MIT
// How the names of a POSIX system show in messages.
#include "platform.h"

namespace tamix::platform {

// A backslash in a path here is an ordinary, rare character; doubled in a
// message, it cannot be taken for the start of an escape.
bool namesUseBackslashes()
{
    return false;
}

} // namespace tamix::platform
