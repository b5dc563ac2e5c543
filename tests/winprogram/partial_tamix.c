// SPDX-License-Identifier: MIT
// A tamix.dll that has OPENCOM and nothing after it: the program must name
// the first routine it misses.
#include <stdint.h>

__declspec(dllexport) int16_t OPENCOM(const char *port)
{
    (void)port;
    return 1;
}
