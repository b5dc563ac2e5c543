// Which device stands behind a port name.
#pragma once

#include "port.h"

#include <optional>
#include <string>

namespace tamix {

struct PortTarget
{
    int number = 0;                       // 1 for COM1, 2 for COM2
    std::string label;                    // "COM1"
    std::string device;                   // "/dev/ttyS0", another path, or "virtual"
    std::optional<ByteSettings> settings; // given after the colon
};

inline constexpr const char *virtualDevice = "virtual";

// Maps "COM1:" and "COM2:", optionally followed by byte settings such as
// "9600,N,8,1", to their device. Any other name, or settings that do not
// parse, give nullopt and the reason in whyNot.
std::optional<PortTarget> mapPort(const char *name, std::string &whyNot);

// Parses "9600,N,8,1" (baud, parity N/E/O/M/S, data bits 5 to 8, stop bits 1 or 2).
std::optional<ByteSettings> parseSettings(const std::string &text);

} // namespace tamix
