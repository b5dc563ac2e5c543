// SPDX-License-Identifier: MIT
// Device events on Windows: none that a console program could wait on
// without a window of its own, so --watch and the window read the list of
// ports once a second; that costs a registry read and a SetupAPI query.
#include "portlist.h"

#include <algorithm>
#include <windows.h>

namespace tamix {

DeviceEvents::DeviceEvents() = default;

DeviceEvents::~DeviceEvents() = default;

bool DeviceEvents::drain()
{
    return false;
}

namespace {

volatile LONG interrupted = 0;

BOOL WINAPI noteInterrupt(DWORD kind)
{
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT)
        return FALSE;
    InterlockedExchange(&interrupted, 1);
    return TRUE;
}

} // namespace

WatchPlatform watchPlatform(const PortsToolContext &context)
{
    SetConsoleCtrlHandler(noteInterrupt, TRUE);
    WatchPlatform platform;
    platform.list = [context] { return listPorts(context, false); };
    platform.wait = [](std::chrono::milliseconds timeout) {
        // In short sleeps, so that Ctrl+C ends the wait at once.
        for (auto left = timeout; left.count() > 0; left -= std::chrono::milliseconds(50)) {
            if (interrupted)
                return Woken::Interrupted;
            Sleep(DWORD(std::min<long long>(left.count(), 50)));
        }
        return interrupted ? Woken::Interrupted : Woken::Timeout;
    };
    return platform;
}

} // namespace tamix
