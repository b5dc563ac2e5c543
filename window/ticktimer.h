// SPDX-License-Identifier: MIT
// Timer1: ticks on the window's thread while enabled and with an interval
// above 0.
//
// The ticks follow an absolute schedule on a monotonic clock, so they keep
// their phase however late one of them is handled; a late tick is delivered
// once, never as a burst. The clock is the platform's (posix/: a timerfd
// watched by the event loop; windows/: a high-resolution waitable timer in a
// thread of its own that posts each tick to the window's thread). The tests
// also build it on a precise QTimer (qtimer/).
#pragma once

#include <QObject>

#include <memory>

class TickTimer : public QObject
{
    Q_OBJECT

public:
    explicit TickTimer(QObject *parent = nullptr);
    ~TickTimer() override;

    bool isEnabled() const { return enabled; }
    void setEnabled(bool on);

    int interval() const { return milliseconds; }
    // A new interval restarts the wait for the next tick.
    void setInterval(int ms);

signals:
    void tick();

private:
    // Starts the schedule anew one period from now, or stops it.
    void rearm();

    bool enabled = true;
    int milliseconds = 0;

    class Clock;
    std::unique_ptr<Clock> clock;
};
