// SPDX-License-Identifier: MIT
// Windows has no signals for a GUI program; its requests to end come as
// messages to the windows, and Qt's Windows platform already answers them
// as closing the window does. "Task beenden" and the window's close button
// send WM_CLOSE, the window's close event. Logging off and shutting down
// send WM_ENDSESSION to every top-level window, and Qt closes its windows
// before it answers, which matters: once answered, Windows may end the
// program at any moment. The tests check both, the second by ending the
// program the moment the message returns.
#include "shutdownsignals.h"

class ShutdownSignals::Watch
{
};

ShutdownSignals::ShutdownSignals(QWidget *window, QObject *parent) : QObject(parent), window(window) {}

ShutdownSignals::~ShutdownSignals() = default;

bool ShutdownSignals::requested()
{
    return false;
}

int ShutdownSignals::exitStatus(int status)
{
    return status;
}
