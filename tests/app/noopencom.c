// SPDX-License-Identifier: MIT
/* A line library that lacks OPENCOM, for the loader's error report. */
#include <stdint.h>

__attribute__((visibility("default"))) void CLOSECOM(void) {}
__attribute__((visibility("default"))) void DTR(int16_t level)
{
    (void)level;
}
