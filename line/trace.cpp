/*
 * Buffers one timestamped line per library call and writes them in blocks, so tracing adds little
 * file I/O to each call. The call overloads share one Trace, whose constructor picks the
 * destination from the environment; without one it stays off. Lines leave when the buffer would
 * overflow, when a terminal has waited long enough, on flush or at exit.
 */
#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace tamix::trace {
namespace {

class Trace
{
public:
    Trace()
    {
        const char *target = std::getenv("TAMIX_TRACE");
        if (!target || !*target)
            return;
        // Mode w empties an earlier trace; e keeps the descriptor from programs started by exec.
        file = std::strcmp(target, "-") == 0 ? stderr : std::fopen(target, "we");
        if (!file) {
            std::fprintf(stderr, "tamix: das Protokoll kann nicht nach %s geschrieben werden: %s\n", target,
                         std::strerror(errno));
            return;
        }
        buffer.reserve(capacity);
        // Someone watching a terminal wants to see the lines change as they happen.
        live = isatty(fileno(file));
    }
    ~Trace() { flush(); }

    bool on() const { return file != nullptr; }

    void write(const char *routine, const char *argument, std::optional<long> result)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // snprintf returns the untruncated length, so the 100-character cut below keeps length
        // inside this array, given short routine names.
        char line[160];
        const long long micros = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
        int length = std::snprintf(line, sizeof line, "%lld %s", micros, routine);
        if (argument)
            length += std::snprintf(line + length, sizeof line - length, " %.100s", argument);
        if (result)
            length += std::snprintf(line + length, sizeof line - length, " = %ld", *result);
        // The 1 is the newline; flushing first keeps the buffer within its reserve.
        if (buffer.size() + length + 1 > capacity)
            flush();
        if (buffer.empty())
            bufferedSince = micros;
        buffer.append(line, length).push_back('\n');
        // Tested only on a write: a line buffered at 1000000 leaves with the first one at 1200000
        // or later, unless flushed sooner.
        if (live && micros - bufferedSince >= liveDelay)
            flush();
    }

    void flush()
    {
        if (!file || buffer.empty())
            return;
        std::fwrite(buffer.data(), 1, buffer.size(), file);
        std::fflush(file);
        buffer.clear();
    }

private:
    static constexpr std::size_t capacity = 64 * 1024;
    static constexpr long long liveDelay = 200000; // microseconds
    bool live = false;
    long long bufferedSince = 0;
    std::FILE *file = nullptr;
    std::string buffer;
};

// Built on first use, flushed at exit by its destructor.
Trace &theTrace()
{
    static Trace instance;
    return instance;
}

} // namespace

void call(const char *routine)
{
    if (theTrace().on())
        theTrace().write(routine, nullptr, std::nullopt);
}

void call(const char *routine, const char *argument, std::optional<long> result)
{
    // write takes null as no argument, so a null name is spelled out.
    if (theTrace().on())
        theTrace().write(routine, argument ? argument : "(null)", result);
}

void call(const char *routine, long argument, std::optional<long> result)
{
    if (theTrace().on())
        theTrace().write(routine, std::to_string(argument).c_str(), result);
}

void flush()
{
    theTrace().flush();
}

} // namespace tamix::trace
