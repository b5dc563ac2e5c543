// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// Stands in for the line library without driving any port. Each exported line call becomes a text
// entry with a monotonic time in one log shared by the process, and OPENCOM also takes its result
// from a list of failing names. The recorder_ functions clear, extend and read that log.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Entry
{
    long long nanoseconds;
    std::string text;
};

struct Recorder
{
    Recorder()
    {
        if (const char *failing = std::getenv("TAMIX_RECORD_FAIL"))
            this->failing = failing;
        // Append mode keeps earlier lines in the file; the e flag closes it on exec, so started
        // programs don't inherit it.
        if (const char *path = std::getenv("TAMIX_RECORD_FILE"))
            file = std::fopen(path, "ae");
        entries.reserve(1 << 16);
    }

    // Commas around both sides make only whole names match: with "COM1:,COM2:" the search for
    // ",COM1:," succeeds, but ",COM1," finds nothing.
    bool fails(const char *port) const
    {
        return ("," + failing + ",").find("," + std::string(port ? port : "") + ",") != std::string::npos;
    }

    void add(std::string text)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (file) {
            std::fprintf(file, "%s\n", text.c_str());
            std::fflush(file);
        }
        entries.push_back({now.tv_sec * 1000000000LL + now.tv_nsec, std::move(text)});
    }

    std::string failing;
    std::FILE *file = nullptr;
    std::vector<Entry> entries;
};

Recorder &recorder()
{
    // Built on first use, so the environment is read once, at the first call.
    static Recorder instance;
    return instance;
}

} // namespace

EXPORT int16_t OPENCOM(const char *port)
{
    const int16_t result = recorder().fails(port) ? 0 : 1;
    recorder().add("OPENCOM " + std::string(port ? port : "(null)") + " = " + std::to_string(result));
    return result;
}

EXPORT void CLOSECOM(void)
{
    recorder().add("CLOSECOM");
}

EXPORT void DTR(int16_t level)
{
    recorder().add("DTR " + std::to_string(level));
}

EXPORT void RTS(int16_t level)
{
    recorder().add("RTS " + std::to_string(level));
}

EXPORT void TXD(int16_t level)
{
    recorder().add("TXD " + std::to_string(level));
}

EXPORT void recorder_reset(const char *failing)
{
    recorder().failing = failing ? failing : "";
    recorder().entries.clear();
}

EXPORT void recorder_note(const char *event)
{
    recorder().add(event);
}

EXPORT int recorder_size(void)
{
    return int(recorder().entries.size());
}

// The text belongs to the entry: copy it before the next logged call or reset. An index out of
// range throws from at().
EXPORT const char *recorder_entry(int index, long long *nanoseconds)
{
    const Entry &entry = recorder().entries.at(index);
    if (nanoseconds)
        *nanoseconds = entry.nanoseconds;
    return entry.text.c_str();
}
