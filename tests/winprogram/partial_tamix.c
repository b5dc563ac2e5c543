// SPDX-License-Identifier: MIT
// A tamix.dll that has OPENCOM and nothing after it: the program must name
// the first routine it misses.
#define TAMIX_BUILDING
#include "tamix.h"

TAMIX_API int16_t TAMIX_CALL OPENCOM(const char *port)
{
    (void)port;
    return 1;
}
