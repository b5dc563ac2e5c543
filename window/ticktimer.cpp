// SPDX-License-Identifier: MIT
#include "ticktimer.h"

void TickTimer::setEnabled(bool on)
{
    // Enabling it again must not restart the running wait.
    if (on == enabled)
        return;
    enabled = on;
    rearm();
}

void TickTimer::setInterval(int ms)
{
    // A negative interval becomes 0, which stops the ticks.
    milliseconds = ms < 0 ? 0 : ms;
    rearm();
}
