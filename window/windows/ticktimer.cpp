// SPDX-License-Identifier: MIT
// The ticks from a high-resolution waitable timer in a thread of its own,
// each posted to the window's thread. The thread keeps absolute deadlines
// on the performance counter and waits for each one: Windows' own timers
// (and Qt's, which use them) tick at 15.6 ms unless the whole system's
// resolution is raised, and cannot keep 10 ms.
#include "ticktimer.h"

#include <QMetaObject>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

class TickTimer::Clock
{
public:
    explicit Clock(TickTimer *owner) : owner(owner)
    {
        // Windows before 10 1803 (and Wine) may refuse the high-resolution
        // kind; an ordinary waitable timer still keeps the deadlines.
        timer =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!timer)
            timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!timer || !wake)
            qFatal("TickTimer: cannot create a timer: error %lu", GetLastError());
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        countsPerSecond = frequency.QuadPart;
        thread = std::thread([this] { run(); });
    }

    ~Clock()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        SetEvent(wake);
        thread.join();
        CloseHandle(timer);
        CloseHandle(wake);
    }

    void arm(int milliseconds)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            period = static_cast<std::int64_t>(milliseconds) * countsPerSecond / 1000;
            next = now() + period;
            // A tick of the old schedule that is still on its way is dropped.
            ++schedule;
        }
        SetEvent(wake);
    }

private:
    static std::int64_t now()
    {
        LARGE_INTEGER count;
        QueryPerformanceCounter(&count);
        return count.QuadPart;
    }

    void run()
    {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        const HANDLE events[] = {wake, timer};
        for (;;) {
            std::int64_t deadline = 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (stopping)
                    return;
                deadline = period > 0 ? next : 0;
            }
            if (deadline == 0) {
                WaitForSingleObject(wake, INFINITE);
                continue;
            }
            // The waitable timer takes a relative time in 100 ns units
            // (negative); its absolute form follows the wall clock, which
            // can be set.
            const std::int64_t remaining = deadline - now();
            if (remaining > 0) {
                LARGE_INTEGER due;
                due.QuadPart = -(remaining * 10000000 / countsPerSecond);
                if (due.QuadPart == 0)
                    due.QuadPart = -1;
                SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
                if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0)
                    continue; // rearmed or stopping
                if (now() < deadline)
                    continue; // woke early: wait for the rest
            }
            std::uint64_t ticking = 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (next != deadline || period == 0)
                    continue; // rearmed meanwhile
                // The next deadline in the future, on the same phase.
                const std::int64_t current = now();
                while (next <= current)
                    next += period;
                ticking = schedule;
            }
            // One tick on its way at a time: a window that is late gets one
            // tick, never a burst.
            if (!posted.exchange(true))
                QMetaObject::invokeMethod(
                    owner, [this, ticking] { deliver(ticking); }, Qt::QueuedConnection);
        }
    }

    // On the window's thread.
    void deliver(std::uint64_t ticking)
    {
        posted = false;
        bool current = false;
        {
            std::lock_guard<std::mutex> hold(lock);
            current = ticking == schedule && period > 0;
        }
        if (current)
            emit owner->tick();
    }

    TickTimer *owner;
    HANDLE timer = nullptr;
    HANDLE wake = nullptr;
    std::int64_t countsPerSecond = 1;
    std::thread thread;

    std::mutex lock;
    bool stopping = false;
    std::int64_t period = 0; // in performance-counter counts; 0: stopped
    std::int64_t next = 0;
    std::uint64_t schedule = 0;

    std::atomic<bool> posted = false;
};

TickTimer::TickTimer(QObject *parent) : QObject(parent), clock(std::make_unique<Clock>(this)) {}

TickTimer::~TickTimer() = default;

void TickTimer::rearm()
{
    clock->arm(enabled ? milliseconds : 0);
}
