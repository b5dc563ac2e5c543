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
// it, else an ordinary waitable timer, whose waits end on the system's
// timer tick (15.6 ms unless a program asks for a finer one).
struct Timer
{
    HANDLE handle = nullptr;
    bool fine = true; // high-resolution
    Timer()
    {
        handle = CreateWaitableTimerExW(nullptr, nullptr, highResolutionTimer, TIMER_ALL_ACCESS);
        if (!handle) {
            handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
            fine = false;
        }
    }
    ~Timer()
    {
        if (handle)
            CloseHandle(handle);
    }
};

const Timer &threadTimer()
{
    thread_local Timer timer;
    return timer;
}

// timeBeginPeriod and timeEndPeriod, which set the system's tick to 1 ms for
// the waits that end on it; from winmm.dll, loaded only where that is
// needed: before Windows 10 1803, which has no high-resolution timer.
struct TickCalls
{
    using Call = UINT(WINAPI *)(UINT);
    Call begin = nullptr;
    Call end = nullptr;
};

const TickCalls &tickCalls()
{
    static const TickCalls calls = [] {
        TickCalls found;
        if (HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            found.begin = reinterpret_cast<TickCalls::Call>(
                reinterpret_cast<void *>(GetProcAddress(winmm, "timeBeginPeriod")));
            found.end = reinterpret_cast<TickCalls::Call>(
                reinterpret_cast<void *>(GetProcAddress(winmm, "timeEndPeriod")));
        }
        return found;
    }();
    return calls;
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
    const Timer &threads = threadTimer();
    HANDLE timer = threads.handle;
    // Without a high-resolution timer the wait ends on the system's tick,
    // made 1 ms for it.
    const bool finerTick = !threads.fine && tickCalls().begin && tickCalls().end && tickCalls().begin(1) == 0;
    for (long long left = end - monotonicMicros(); left > 0; left = end - monotonicMicros()) {
        LARGE_INTEGER due{};
        due.QuadPart = -10 * left; // relative, in 100 ns
        if (!timer || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ||
            WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0)
            Sleep(DWORD((left + 999) / 1000));
    }
    if (finerTick)
        tickCalls().end(1);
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
