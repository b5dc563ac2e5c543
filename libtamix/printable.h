// SPDX-License-Identifier: MIT
// Text from outside the library, made safe to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamix {

// How a backslash shows. On POSIX systems it is a rare character in a name
// and is doubled, so that it cannot be taken for the start of an escape; on
// Windows, whose paths and device names (\\.\COM5) are made of them, it
// shows as it is.
enum class Backslashes
{
    Doubled,
    AsTheyAre
};
#ifdef _WIN32
inline constexpr Backslashes systemBackslashes = Backslashes::AsTheyAre;
#else
inline constexpr Backslashes systemBackslashes = Backslashes::Doubled;
#endif

// A name, a path or a line of a file as it may appear in a message: control
// characters and invalid UTF-8 are escaped (\xNN), backslashes as the
// system's names want them, and text longer than limit bytes is cut with
// "..." at its end. Printable UTF-8 (umlauts in a user's path) stays as it
// is, and the text never carries a raw control byte.
std::string printable(std::string_view text, std::size_t limit = 120,
                      Backslashes backslashes = systemBackslashes);

} // namespace tamix
