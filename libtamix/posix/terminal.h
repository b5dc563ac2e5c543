// SPDX-License-Identifier: MIT
// The settings of an open terminal device, set through the kernel's termios2
// calls: any baud rate works, and the settings found at open come back
// exactly, speed included, at close.
#pragma once

#include "port.h"

#include <array>

namespace tamix::terminal {

// A device's settings as they were, kept to be put back.
struct Saved
{
    alignas(8) std::array<unsigned char, 64> raw{};
};

// Each returns false with errno set when the device refuses.
bool save(int fd, Saved &saved);
bool restore(int fd, const Saved &saved);

// Raw bytes framed as given: no flow control (RTS and DTR stay the caller's),
// no echo, no line editing, no translation, modem status ignored for reading.
bool setRaw(int fd, const ByteSettings &settings);

} // namespace tamix::terminal
