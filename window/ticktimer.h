// SPDX-License-Identifier: MIT
// Timer1: ticks on the window's thread while enabled and with an interval
// above 0.
//
// On Linux the ticks follow an absolute schedule on the monotonic clock (a
// timerfd watched by the event loop), so they keep their phase however late
// one of them is handled; a late tick is delivered once, never as a burst.
// Elsewhere a precise QTimer stands in; defining TICKTIMER_QTIMER chooses it
// on Linux too, which is how the tests build and run it.
#pragma once

#include <QObject>

#if defined(Q_OS_LINUX) && !defined(TICKTIMER_QTIMER)
#define TICKTIMER_TIMERFD
#endif

class QSocketNotifier;
class QTimer;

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
    void rearm();
    void expired();

    bool enabled = true;
    int milliseconds = 0;
#if defined(TICKTIMER_TIMERFD)
    int fd = -1;
    QSocketNotifier *notifier = nullptr;
#else
    QTimer *timer = nullptr;
#endif
};
