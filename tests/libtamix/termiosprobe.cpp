// SPDX-License-Identifier: MIT
#include "termiosprobe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

// Reads and sets a terminal through the kernel's termios2 requests, which carry speeds as plain
// numbers; setCooked() reads first, so that what it does not set, such as the control characters,
// stays.
bool readSettings(int fd, TerminalSettings &settings)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    settings = {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_ispeed, t.c_ospeed};
    return true;
}

bool setCooked(int fd, unsigned baud)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    // BOTHER takes the rate from c_ospeed; the cleared input speed bits make input follow output.
    // Character size and parity stay.
    t.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER | CREAD;
    t.c_ispeed = t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

namespace flags {
const unsigned icanon = ICANON, echo = ECHO, isig = ISIG, opost = OPOST, ixon = IXON, icrnl = ICRNL,
               inpck = INPCK, istrip = ISTRIP;
const unsigned cstopb = CSTOPB, parodd = PARODD, cmspar = CMSPAR, crtscts = CRTSCTS, clocal = CLOCAL,
               cread = CREAD;
} // namespace flags
