// SPDX-License-Identifier: MIT
// Loads the line library by path as a plugin host would, makes enough calls
// to fill a pipe nobody reads, unloads the library and goes on for a while:
// the trace's writer must not take the process down with it.
//
//   trace_unload LIBRARY TICKS

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: trace_unload LIBRARY TICKS\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "trace_unload: %s\n", dlerror());
        return 2;
    }
    using Open = int16_t (*)(const char *);
    using Line = void (*)(int16_t);
    using Close = void (*)();
    const auto open = reinterpret_cast<Open>(dlsym(library, "OPENCOM"));
    const auto dtr = reinterpret_cast<Line>(dlsym(library, "DTR"));
    const auto rts = reinterpret_cast<Line>(dlsym(library, "RTS"));
    const auto close = reinterpret_cast<Close>(dlsym(library, "CLOSECOM"));
    if (!open || !dtr || !rts || !close) {
        std::fprintf(stderr, "trace_unload: %s\n", dlerror());
        return 2;
    }
    open("COM1:");
    const int ticks = std::atoi(argv[2]);
    for (int tick = 0; tick < ticks; ++tick) {
        dtr(int16_t(tick & 1));
        rts(int16_t(~tick & 1));
    }
    close();
    if (dlclose(library) != 0) {
        std::fprintf(stderr, "trace_unload: %s\n", dlerror());
        return 2;
    }
    // The program goes on without the library, long enough for a writer
    // left running in unmapped code to be noticed.
    usleep(500 * 1000);
    std::printf("unloaded\n");
    return 0;
}
