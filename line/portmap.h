// Which device stands behind a port name.
#pragma once

#include <optional>
#include <string>

namespace tamix {

struct PortTarget
{
    int number = 0;     // 1 for COM1, 2 for COM2
    std::string label;  // "COM1"
    std::string device; // "/dev/ttyS0", another path, or "virtual"
};

inline constexpr const char *virtualDevice = "virtual";

// Maps "COM1:" and "COM2:" to their device; any other name has none.
std::optional<PortTarget> mapPort(const char *name);

} // namespace tamix
