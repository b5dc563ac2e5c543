// SPDX-License-Identifier: MIT
#include "ticktimer.h"

#if defined(TICKTIMER_TIMERFD)
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>
#else
#include <QTimer>
#endif

#if defined(TICKTIMER_TIMERFD)

// The descriptor is non-blocking so that the read in expired() returns at once when rearm() has
// cleared a pending expiration.
TickTimer::TickTimer(QObject *parent)
    : QObject(parent), fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (fd < 0)
        qFatal("TickTimer: cannot create a timer: %s", strerror(errno));
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TickTimer::expired);
}

TickTimer::~TickTimer()
{
    // The notifier goes before the descriptor it watches. Left to QObject's child cleanup, it
    // would outlive the close().
    delete notifier;
    close(fd);
}

void TickTimer::rearm()
{
    // Arming resets the count of expirations, so a disarmed timer can no
    // longer report one that was still pending.
    itimerspec schedule{};
    // When this is skipped, the all-zero schedule disarms the timer.
    if (enabled && milliseconds > 0) {
        const timespec period{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
        timespec first{};
        clock_gettime(CLOCK_MONOTONIC, &first);
        first.tv_sec += period.tv_sec;
        first.tv_nsec += period.tv_nsec;
        // tv_nsec must stay below one second or timerfd_settime() rejects the schedule. With 1500
        // ms, 0.7 s into a second, 1200000000 ns becomes 200000000 ns and one more second.
        if (first.tv_nsec >= 1000000000L) {
            first.tv_sec += 1;
            first.tv_nsec -= 1000000000L;
        }
        schedule.it_value = first;
        schedule.it_interval = period;
    }
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &schedule, nullptr);
}

void TickTimer::expired()
{
    // Reading also resets the count; otherwise the descriptor would stay readable and the notifier
    // would keep firing.
    std::uint64_t expirations = 0;
    // One tick however many periods passed: the schedule keeps the phase.
    if (read(fd, &expirations, sizeof expirations) == sizeof expirations && expirations > 0)
        emit tick();
}

#else

TickTimer::TickTimer(QObject *parent) : QObject(parent), timer(new QTimer(this))
{
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &TickTimer::expired);
}

TickTimer::~TickTimer() = default;

void TickTimer::rearm()
{
    if (enabled && milliseconds > 0)
        timer->start(milliseconds);
    else
        timer->stop();
}

void TickTimer::expired()
{
    emit tick();
}

#endif

void TickTimer::setEnabled(bool on)
{
    // Setting the same state again must not rearm, which would shift the phase.
    if (on == enabled)
        return;
    enabled = on;
    rearm();
}

void TickTimer::setInterval(int ms)
{
    // A negative interval is stored as 0, which stops the ticks even while enabled.
    milliseconds = ms < 0 ? 0 : ms;
    rearm();
}
