// SPDX-License-Identifier: MIT
// The ticks from a precise QTimer: the tests' stand-in for the platform's
// clock, relative to each tick's handling rather than to a schedule.
#include "ticktimer.h"

#include <QTimer>

class TickTimer::Clock
{
public:
    explicit Clock(TickTimer *owner) : timer(new QTimer(owner))
    {
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, owner, &TickTimer::tick);
    }

    void arm(int milliseconds)
    {
        if (milliseconds > 0)
            timer->start(milliseconds);
        else
            timer->stop();
    }

private:
    QTimer *timer;
};

TickTimer::TickTimer(QObject *parent) : QObject(parent), clock(std::make_unique<Clock>(this)) {}

TickTimer::~TickTimer() = default;

void TickTimer::rearm()
{
    clock->arm(enabled ? milliseconds : 0);
}
