// SPDX-License-Identifier: MIT
// On Linux the desktop's menu has "Schnittstellen zuordnen" (dravn-ports),
// and a terminal tamix-ports.
#include "platform.h"

QString Platform::PortsHint()
{
    return QStringLiteral(
        "COM1 und COM2 zuordnen: „Schnittstellen zuordnen“ im Menü, im Terminal tamix-ports");
}
