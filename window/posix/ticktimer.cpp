// SPDX-License-Identifier: MIT
// The ticks from a timerfd on the monotonic clock, watched by the event loop.
#include "ticktimer.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

class TickTimer::Clock
{
public:
    explicit Clock(TickTimer *owner) : fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
    {
        if (fd < 0)
            qFatal("TickTimer: cannot create a timer: %s", strerror(errno));
        notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
        QObject::connect(notifier, &QSocketNotifier::activated, owner, [this, owner] {
            std::uint64_t expirations = 0;
            // One tick however many periods passed: the schedule keeps the phase.
            if (read(fd, &expirations, sizeof expirations) == sizeof expirations && expirations > 0)
                emit owner->tick();
        });
    }

    ~Clock()
    {
        delete notifier;
        close(fd);
    }

    // Arming resets the count of expirations, so a disarmed timer can no
    // longer report one that was still pending.
    void arm(int milliseconds)
    {
        itimerspec schedule{};
        if (milliseconds > 0) {
            const timespec period{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
            timespec first{};
            clock_gettime(CLOCK_MONOTONIC, &first);
            first.tv_sec += period.tv_sec;
            first.tv_nsec += period.tv_nsec;
            if (first.tv_nsec >= 1000000000L) {
                first.tv_sec += 1;
                first.tv_nsec -= 1000000000L;
            }
            schedule.it_value = first;
            schedule.it_interval = period;
        }
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &schedule, nullptr);
    }

private:
    int fd;
    QSocketNotifier *notifier = nullptr;
};

TickTimer::TickTimer(QObject *parent) : QObject(parent), clock(std::make_unique<Clock>(this)) {}

TickTimer::~TickTimer() = default;

void TickTimer::rearm()
{
    clock->arm(enabled ? milliseconds : 0);
}
