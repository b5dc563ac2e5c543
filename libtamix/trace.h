// SPDX-License-Identifier: MIT
// The call trace that TAMIX_TRACE asks for: a text line per call, or a
// waveform (VCD) of the lines when the name ends in ".vcd".
//
// Recording a call costs a clock read and a copy into memory; a thread of
// its own writes the trace, so a slow, full or paused target never holds up
// the caller.
#pragma once

#include <optional>

namespace tamix::trace {

struct Call
{
    const char *routine = "";
    std::optional<long> argument{};
    // A text argument; a null pointer shows as "(null)".
    std::optional<const char *> text{};
    std::optional<long> result{};
    // The port open once the call is done: 0 none, 1 COM1, 2 COM2.
    int port = 0;
    // An OPENCOM that kept the port open as it was: its lines kept their levels.
    bool kept = false;
};

// Notes one call when the trace is on, and costs a test otherwise.
void record(const Call &call);

// Waits until everything noted so far is written, for at most a second (a
// paused terminal or a full pipe can take that long); returns at once while
// a pipe waits for its first reader.
void flush();

} // namespace tamix::trace
