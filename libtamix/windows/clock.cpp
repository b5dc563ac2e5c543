// SPDX-License-Identifier: MIT
// Time and scheduling on Windows: QueryPerformanceCounter, sleeps on a
// high-resolution waitable timer, process and thread priorities.

#include "clock.h"
#include "platform.h"

#include <windows.h>

namespace tamix::platform {
namespace {

// MinGW's headers lack it; Windows 10 1803 and later know it.
constexpr DWORD highResolutionTimer = 0x2; // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

long long countsPerSecond()
{
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// A timer of the thread's own: a high-resolution one where the system has
// it, else an ordinary waitable timer (whose waits end on the system's
// timer tick).
HANDLE threadTimer()
{
    thread_local struct Timer
    {
        HANDLE handle = nullptr;
        Timer()
        {
            handle = CreateWaitableTimerExW(nullptr, nullptr, highResolutionTimer, TIMER_ALL_ACCESS);
            if (!handle)
                handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        }
        ~Timer()
        {
            if (handle)
                CloseHandle(handle);
        }
    } timer;
    return timer.handle;
}

// What raisePriority changed, so that restorePriority can put it back.
struct Priority
{
    bool saved = false;
    DWORD processClass = NORMAL_PRIORITY_CLASS;
    int thread = THREAD_PRIORITY_NORMAL;
};
thread_local Priority normalPriority;

} // namespace

long long monotonicMicros()
{
    static const long long frequency = countsPerSecond();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return countsToMicros(now.QuadPart, frequency);
}

bool localTime(std::time_t wall, std::tm &local)
{
    return localtime_s(&local, &wall) == 0;
}

void sleepMs(std::int32_t milliseconds)
{
    // Never less than asked: a timer that ends a little early on the
    // performance counter's time is set again for the rest.
    const long long end = monotonicMicros() + milliseconds * 1000LL;
    HANDLE timer = threadTimer();
    for (long long left = end - monotonicMicros(); left > 0; left = end - monotonicMicros()) {
        LARGE_INTEGER due{};
        due.QuadPart = -10 * left; // relative, in 100 ns
        if (!timer || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ||
            WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0)
            Sleep(DWORD((left + 999) / 1000));
    }
}

void raisePriority()
{
    Priority &normal = normalPriority;
    if (!normal.saved) {
        normal.processClass = GetPriorityClass(GetCurrentProcess());
        normal.thread = GetThreadPriority(GetCurrentThread());
        normal.saved = true;
    }
    // The high class and the top of its range: above every ordinary
    // program, below the system's real-time threads (the real-time class
    // could starve the mouse, the disk cache and the drivers' helpers).
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

void restorePriority()
{
    Priority &normal = normalPriority;
    if (normal.saved) {
        SetThreadPriority(GetCurrentThread(), normal.thread);
        SetPriorityClass(GetCurrentProcess(), normal.processClass);
        normal.saved = false;
    }
}

} // namespace tamix::platform
