// SPDX-License-Identifier: MIT
// A terminal's settings as the kernel holds them, read and written with the
// kernel's own termios2 calls, so that every baud rate shows as a number.
#pragma once

struct TerminalSettings
{
    unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    unsigned ispeed = 0, ospeed = 0;
    bool operator==(const TerminalSettings &) const = default;
};

// Both return false when the device refuses. For a pseudo-terminal the master
// reads and sets the settings of its slave.
bool readSettings(int fd, TerminalSettings &settings);
// Line editing, echo and signals on, XON/XOFF and CR to NL on input: a
// terminal as a shell has it, at the given baud rate.
bool setCooked(int fd, unsigned baud);

// The flag bits the tests look at, with the kernel's values.
namespace flags {
extern const unsigned icanon, echo, isig, opost, ixon, icrnl, inpck, istrip;
extern const unsigned cstopb, parodd, cmspar, crtscts, clocal, cread;
} // namespace flags
