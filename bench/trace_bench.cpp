// SPDX-License-Identifier: MIT
// How long a traced line call takes at worst while the trace cannot be
// written: each DTR and RTS call is timed on its own, with the trace off, on
// a named pipe that never gets a reader, and on one whose reader never reads.
//
// Usage: trace-bench [calls, default 1000000]
// Each run is a process of its own, so that the trace starts afresh; the
// first traced call, which starts the trace, is shown apart.

#include "tamix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int rounds = 5;

long long nanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// In the child: the calls, timed one by one, and their figures on one line.
int measure(const char *name, long calls)
{
    std::vector<long long> took(std::size_t(calls), 0);
    // The first traced call starts the trace; it is timed apart.
    const long long before = nanos();
    DTR(0); // no port open yet: only the trace's cost
    const long long first = nanos() - before;
    if (!OPENCOM("COM1:"))
        return 1;
    // As the window does while it ticks: where the system allows it, other
    // programs then do not take the processor from the calls.
    REALTIME();
    for (long i = 0; i < calls; ++i) {
        const long long start = nanos();
        if (i & 1)
            RTS(int16_t((i >> 1) & 1));
        else
            DTR(int16_t((~i >> 1) & 1));
        took[std::size_t(i)] = nanos() - start;
    }
    std::vector<long long> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double share) { return sorted[std::size_t(share * double(calls - 1))] / 1000.0; };
    const long over100us = long(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), 100000LL));
    const auto slowest = std::max_element(took.begin(), took.end()) - took.begin();
    std::printf("%-26s %9.3f %9.3f %9.3f %9.1f %10.1f %8ld %7ld %9.1f\n", name, at(0.5), at(0.99), at(0.999),
                at(0.9999), sorted.back() / 1000.0, long(slowest), over100us, first / 1000.0);
    std::fflush(stdout);
    return 0;
}

int run(const std::string &self, const char *name, const std::string &trace, long calls)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (trace.empty())
            unsetenv("TAMIX_TRACE");
        else
            setenv("TAMIX_TRACE", trace.c_str(), 1);
        // The trace's own notes on stderr are not the figures.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        const std::string count = std::to_string(calls);
        execl(self.c_str(), self.c_str(), "--measure", name, count.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    setenv("TAMIX_COM1", "virtual", 1);
    if (argc == 4 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv[2], std::atol(argv[3]));
    const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (calls < 2) {
        std::fprintf(stderr, "usage: trace-bench [calls]\n");
        return 2;
    }
    char dir[] = "/tmp/trace-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("trace-bench");
        return 1;
    }
    const std::string noReader = std::string(dir) + "/no-reader";
    const std::string neverReads = std::string(dir) + "/never-reads";
    if (mkfifo(noReader.c_str(), 0600) != 0 || mkfifo(neverReads.c_str(), 0600) != 0) {
        std::perror("trace-bench");
        return 1;
    }
    // Open for reading, never read: the writer fills the pipe and waits.
    const int reader = open(neverReads.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    sched_param realtime{};
    realtime.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    const bool allowed = sched_setscheduler(0, SCHED_FIFO, &realtime) == 0;
    sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);
    std::printf("One DTR or RTS call on the virtual port, %ld calls a run, %d runs a case, in microseconds\n"
                "(after REALTIME, which %s)\n",
                calls, rounds,
                allowed ? "gives real-time scheduling here" : "gives only a better nice value here");
    std::printf("%-26s %9s %9s %9s %9s %10s %8s %7s %9s\n", "trace", "median", "99%", "99.9%", "99.99%",
                "slowest", "at call", ">100us", "1st call");
    const std::string self = "/proc/self/exe";
    char path[4096] = "";
    const ssize_t length = readlink(self.c_str(), path, sizeof path - 1);
    const std::string program = length > 0 ? std::string(path, std::size_t(length)) : std::string(argv[0]);
    // A busy machine puts its own pauses into any one run: the slowest call
    // that every run shares is the trace's.
    int status = 0;
    for (int round = 1; round <= rounds; ++round) {
        status |= run(program, "off", "", calls);
        status |= run(program, "pipe without a reader", noReader, calls);
        status |= run(program, "pipe nobody reads", neverReads, calls);
    }
    if (reader >= 0)
        close(reader);
    unlink(noReader.c_str());
    unlink(neverReads.c_str());
    rmdir(dir);
    return status;
}
