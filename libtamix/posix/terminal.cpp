// SPDX-License-Identifier: MIT
#include "terminal.h"

// The kernel's own termios definitions, for termios2 and BOTHER; the C
// library's <termios.h> must not be included beside them.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>
#include <iterator>

namespace tamix::terminal {
namespace {

static_assert(sizeof(termios2) <= sizeof(Saved::raw));

speed_t speedBits(int baud)
{
    static constexpr struct
    {
        int baud;
        speed_t bits;
    } standard[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &rate : standard)
        if (rate.baud == baud)
            return rate.bits;
    return BOTHER; // any other rate, given in c_ospeed
}

tcflag_t sizeBits(int dataBits)
{
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

tcflag_t parityBits(char parity)
{
    switch (parity) {
    case 'E':
        return PARENB;
    case 'O':
        return PARENB | PARODD;
    case 'M':
        return PARENB | PARODD | CMSPAR;
    case 'S':
        return PARENB | CMSPAR;
    default:
        return 0;
    }
}

} // namespace

bool save(int fd, Saved &saved)
{
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    std::memcpy(saved.raw.data(), &settings, sizeof settings);
    return true;
}

bool restore(int fd, const Saved &saved)
{
    termios2 settings{};
    std::memcpy(&settings, saved.raw.data(), sizeof settings);
    return ioctl(fd, TCSETS2, &settings) == 0;
}

bool setRaw(int fd, const ByteSettings &wanted)
{
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    settings.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                                  IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    settings.c_oflag &= ~tcflag_t(OPOST);
    settings.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &=
        ~tcflag_t(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    settings.c_cflag |= speedBits(wanted.baud) | sizeBits(wanted.dataBits) | parityBits(wanted.parity) |
                        (wanted.stopBits == 2 ? CSTOPB : 0) | CREAD | CLOCAL;
    settings.c_ispeed = speed_t(wanted.baud); // no input speed bits: input runs at the output speed
    settings.c_ospeed = speed_t(wanted.baud);
    settings.c_cc[VMIN] = 1; // with O_NONBLOCK: EAGAIN when nothing came, 0 only after a hangup
    settings.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

} // namespace tamix::terminal
