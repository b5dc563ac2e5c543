// The call trace that TAMIX_TRACE asks for.
#pragma once

#include <optional>

namespace tamix::trace {

// Each writes one line when the trace is on, and costs a test otherwise.
void call(const char *routine);
void call(const char *routine, const char *argument, std::optional<long> result = std::nullopt);
void call(const char *routine, long argument, std::optional<long> result = std::nullopt);

// Writes what is buffered.
void flush();

} // namespace tamix::trace
