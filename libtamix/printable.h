// SPDX-License-Identifier: MIT
// Text from outside the library, made safe to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamix {

// How a backslash shows: doubled, so that it cannot be taken for the start
// of an escape, or as it is.
enum class Backslashes
{
    Doubled,
    AsTheyAre
};

// A name, a path or a line of a file as it may appear in a message: control
// characters and invalid UTF-8 are escaped (\xNN), backslashes as given, and
// text longer than limit bytes is cut with "..." at its end. Printable UTF-8
// (umlauts in a user's path) stays as it is, and the text never carries a
// raw control byte.
std::string printable(std::string_view text, std::size_t limit, Backslashes backslashes);

// The same with backslashes as the system's names want them
// (platform::namesUseBackslashes): doubled on POSIX systems, where a
// backslash is rare in a name; as they are on Windows, whose paths and
// device names (\\.\COM5) are made of them.
std::string printable(std::string_view text, std::size_t limit = 120);

} // namespace tamix
