// SPDX-License-Identifier: MIT
// Text from outside the library, made safe to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamix {

// A name, a path or a line of a file as it may appear in a message: control
// characters, invalid UTF-8 and backslashes are escaped (\xNN, \\), and text
// longer than limit bytes is cut with "..." at its end. Printable UTF-8
// (umlauts in a user's path) stays as it is.
std::string printable(std::string_view text, std::size_t limit = 120);

} // namespace tamix
