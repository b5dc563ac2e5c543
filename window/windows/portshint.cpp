// SPDX-License-Identifier: MIT
// On Windows the Start menu's DRAVN folder has "Schnittstellen zuordnen"
// (dravn-ports.exe).
#include "platform.h"

QString Platform::PortsHint()
{
    return QStringLiteral("COM1 und COM2 zuordnen: „Schnittstellen zuordnen“ im Startmenü unter DRAVN");
}
