// SPDX-License-Identifier: MIT
// tamix-lines on POSIX systems: CLOCK_MONOTONIC, clock_nanosleep, sigaction.

#include "linesplatform.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

namespace lines {

volatile std::sig_atomic_t caughtSignal = 0;

namespace {

extern "C" void onSignal(int number)
{
    caughtSignal = number;
}

} // namespace

std::int64_t now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void sleepTo(std::int64_t until)
{
    const timespec wake{time_t(until / 1000000000), long(until % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
}

void catchSignals()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal wakes the sleep at once.
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

std::string signalName(int number)
{
    const char *name = sigabbrev_np(number);
    return name ? std::string("SIG") + name : "ein Signal";
}

void prepareOutput() {}

std::optional<std::string> namedDevice(const std::string &port)
{
    if (port != "virtual" && port.find('/') == std::string::npos)
        return std::nullopt;
    std::string device = port;
    if (port != "virtual" && device[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            device = std::string(cwd) + "/" + device;
    }
    return device;
}

void setEnvironment(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
}

void giveUsualMode(int fd)
{
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0644 & ~mask);
}

bool localTime(std::time_t wall, std::tm &local)
{
    return localtime_r(&wall, &local) != nullptr;
}

bool syncFile(int fd)
{
    return fsync(fd) == 0;
}

} // namespace lines
