/*
 * Keeps the line levels in memory and reports success, so onOpenPort keeps the port.
 */
#include "port.h"

namespace tamix {

bool VirtualPort::setDtr(bool on)
{
    dtr = on;
    return true;
}

bool VirtualPort::setRts(bool on)
{
    rts = on;
    return true;
}

bool VirtualPort::setBreak(bool on)
{
    brk = on;
    return true;
}

} // namespace tamix
