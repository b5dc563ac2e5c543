// SPDX-License-Identifier: MIT
// Makes the line library calls its arguments name, one after another, so
// that a test can watch the trace of a whole process from outside.
//
//   open:NAME  open-null  close  dtr:N  rts:N  txd:N  timeouts:N  delay:N
//   getcom  cts  dsr  ri  dcd  inputs  readbyte  timeinit  timeread
//   ticks:N    N ticks as the window makes them (DTR then RTS, opposite)
//   ticks:N:US the same, a tick every US microseconds (each at a time of
//              its own in a waveform)
//   sleep:MS   say:TEXT (on stdout)   wait (for a line on stdin)
//   tail       prints the last line of the trace file as it is now
//   atexit-close   registers an exit handler that calls CLOSECOM; given
//                  first, the handler runs after the library's own exit
//                  handling
//
// Each line call is noted on stdout as "BEFORE AFTER CALL", the monotonic
// microseconds around it.

#include "tamix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

long long micros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

template <typename Call> void timed(const std::string &what, Call call)
{
    const long long before = micros();
    call();
    const long long after = micros();
    std::printf("%lld %lld %s\n", before, after, what.c_str());
}

void closeAtExit()
{
    CLOSECOM();
}

} // namespace

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const std::size_t colon = step.find(':');
        const std::string verb = step.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string() : step.substr(colon + 1);
        const int number = std::atoi(value.c_str());
        if (verb == "open")
            timed(step, [&] { OPENCOM(value.c_str()); });
        else if (verb == "open-null")
            timed(step, [] { OPENCOM(nullptr); });
        else if (verb == "close")
            timed(step, [] { CLOSECOM(); });
        else if (verb == "dtr")
            timed(step, [&] { DTR(int16_t(number)); });
        else if (verb == "rts")
            timed(step, [&] { RTS(int16_t(number)); });
        else if (verb == "txd")
            timed(step, [&] { TXD(int16_t(number)); });
        else if (verb == "timeouts")
            timed(step, [&] { TIMEOUTS(number); });
        else if (verb == "delay")
            timed(step, [&] { DELAY(number); });
        else if (verb == "getcom")
            timed(step, [] { GETCOM(); });
        else if (verb == "cts")
            timed(step, [] { CTS(); });
        else if (verb == "dsr")
            timed(step, [] { DSR(); });
        else if (verb == "ri")
            timed(step, [] { RI(); });
        else if (verb == "dcd")
            timed(step, [] { DCD(); });
        else if (verb == "inputs")
            timed(step, [] { INPUTS(); });
        else if (verb == "readbyte")
            timed(step, [] { READBYTE(); });
        else if (verb == "timeinit")
            timed(step, [] { TIMEINIT(); });
        else if (verb == "timeread")
            timed(step, [] { TIMEREAD(); });
        else if (verb == "ticks") {
            const std::size_t apart = value.find(':');
            const long long every = apart == std::string::npos ? 0 : std::atoll(value.c_str() + apart + 1);
            long long next = micros();
            for (int tick = 0; tick < number; ++tick) {
                while (micros() < next) {
                }
                next += every;
                DTR(int16_t(tick & 1));
                RTS(int16_t(~tick & 1));
            }
        } else if (verb == "atexit-close")
            std::atexit(closeAtExit);
        else if (verb == "sleep")
            usleep(useconds_t(number) * 1000);
        else if (verb == "say")
            std::printf("%s\n", value.c_str());
        else if (verb == "tail") {
            std::string last;
            if (std::FILE *trace = std::fopen(std::getenv("TAMIX_TRACE"), "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, trace))
                    last = line;
                std::fclose(trace);
            }
            std::printf("tail %s", last.empty() ? "\n" : last.c_str());
        } else if (verb == "wait") {
            char line[64];
            if (!std::fgets(line, sizeof line, stdin))
                return 1;
        } else {
            std::fprintf(stderr, "trace_driver: unknown step %s\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
