// SPDX-License-Identifier: MIT
// Time and scheduling on POSIX systems: the monotonic clock, sleeps on it,
// real-time scheduling for REALTIME.

#include "platform.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <time.h>

namespace tamix::platform {
namespace {

// What raisePriority changed, so that restorePriority can put it back.
struct Priority
{
    bool saved = false;
    int policy = SCHED_OTHER;
    sched_param param{};
    int nice = 0;
};
thread_local Priority normalPriority;

} // namespace

long long monotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

bool localTime(std::time_t wall, std::tm &local)
{
    return localtime_r(&wall, &local) != nullptr;
}

void sleepMs(std::int32_t milliseconds)
{
    using Clock = std::chrono::steady_clock;
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(milliseconds));
}

void raisePriority()
{
    Priority &normal = normalPriority;
    if (!normal.saved) {
        pthread_getschedparam(pthread_self(), &normal.policy, &normal.param);
        normal.nice = getpriority(PRIO_PROCESS, 0);
        normal.saved = true;
    }
    // Real-time scheduling where allowed, else at least a better nice value.
    sched_param realtime{};
    realtime.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) != 0)
        setpriority(PRIO_PROCESS, 0, normal.nice - 5);
}

void restorePriority()
{
    Priority &normal = normalPriority;
    if (normal.saved) {
        pthread_setschedparam(pthread_self(), normal.policy, &normal.param);
        setpriority(PRIO_PROCESS, 0, normal.nice);
        normal.saved = false;
    }
}

} // namespace tamix::platform
