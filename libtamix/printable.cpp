// SPDX-License-Identifier: MIT
#include "printable.h"

#include "platform.h"

#include <algorithm>
#include <cstdio>

namespace tamix {
namespace {

// The length of the well-formed, printable UTF-8 sequence at the start of
// text, or 0 when its first byte must be escaped.
std::size_t printableSequence(std::string_view text, Backslashes backslashes)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs a non-empty text; the loop in printable() calls this only while i is inside the text.
    const unsigned char lead = byte(0);
    if (lead >= 0x20 && lead < 0x7f)
        return lead == '\\' && backslashes == Backslashes::Doubled ? 0 : 1;
    std::size_t length = 0;
    char32_t code = 0;
    // 0xc0 and 0xc1 could only begin overlong two-byte forms, so they fall through to the last
    // branch, and the overlong test below needs no case for length 2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0; // ASCII control, DEL, a stray continuation byte or an invalid lead
    }
    // A sequence cut off by the end of text has just its lead escaped here; the bytes after it
    // then fail as stray leads, one by one.
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        // Six payload bits per byte: e2 82 ac gives 0x02, 0x82, then 0x20ac.
        code = (code << 6) | (byte(i) & 0x3f);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    // Well-formed, yet a control character: c2 85 decodes to 0x85.
    const bool c1Control = code >= 0x80 && code < 0xa0;
    if (overlong || surrogate || c1Control || code > 0x10ffff)
        return 0;
    return length;
}

} // namespace

std::string printable(std::string_view text, std::size_t limit, Backslashes backslashes)
{
    static constexpr std::string_view cut = "...";
    const std::size_t room = limit - std::min(limit, cut.size());
    std::string shown;
    std::size_t fits = 0; // how much of shown still leaves room for the cut mark
    // Stops at the first piece that passes limit, which is enough to know that a cut is needed.
    for (std::size_t i = 0; i < text.size() && shown.size() <= limit;) {
        const std::size_t length = printableSequence(text.substr(i), backslashes);
        if (length > 0) {
            shown += text.substr(i, length);
            i += length;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
            // A backslash gets here only when it is to be doubled.
            shown += text[i] == '\\' ? "\\\\" : escaped;
            ++i;
        }
        // Recorded after whole pieces, so the cut never splits a character or an escape. With
        // limit 10, room is 7: "abcde", byte 01 and "xy" reach 5, 9, then 11 bytes, giving
        // "abcde...".
        if (shown.size() <= room)
            fits = shown.size();
    }
    if (shown.size() <= limit)
        return shown;
    shown.resize(fits);
    return shown += cut;
}

std::string printable(std::string_view text, std::size_t limit)
{
    return printable(text, limit,
                     platform::namesUseBackslashes() ? Backslashes::AsTheyAre : Backslashes::Doubled);
}

} // namespace tamix
