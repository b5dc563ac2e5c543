// SPDX-License-Identifier: MIT
// Timer1's semantics, without asserting on how exact its timing is.

#include "ticktimer.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace std::chrono_literals;

// Checks when TickTimer emits tick: it must be enabled and have an interval other than 0. A
// QSignalSpy counts the ticks while the test either runs the event loop or holds it up by
// sleeping. The checks wait generously for ticks that must come, or look for none or a single one,
// so they do not depend on exact periods.
class TickTimerTest : public QObject
{
    Q_OBJECT

private slots:
    void noTickWhileDisabledOrAtZero_data();
    void noTickWhileDisabledOrAtZero();
    void ticksWhileEnabledWithInterval();
    void followsANewIntervalWhileRunning();
    void lateTickIsDeliveredOnce();
    void disablingDropsAPendingTick();
};

void TickTimerTest::noTickWhileDisabledOrAtZero_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("interval");
    QTest::newRow("enabled, interval 0") << true << 0;
    QTest::newRow("disabled, interval 10") << false << 10;
    QTest::newRow("disabled, interval 0") << false << 0;
}

void TickTimerTest::noTickWhileDisabledOrAtZero()
{
    QFETCH(bool, enabled);
    QFETCH(int, interval);
    TickTimer timer;
    QSignalSpy ticks(&timer, &TickTimer::tick);
    timer.setEnabled(enabled);
    timer.setInterval(interval);
    QTest::qWait(80);
    QCOMPARE(ticks.count(), 0);
}

// A new timer is enabled: an interval alone starts it.
void TickTimerTest::ticksWhileEnabledWithInterval()
{
    TickTimer timer;
    QSignalSpy ticks(&timer, &TickTimer::tick);
    timer.setInterval(10);
    // Three ticks show that the timer repeats; the long timeout leaves room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 3, 5000);
    timer.setEnabled(false);
    const qsizetype stopped = ticks.count();
    QTest::qWait(60);
    QCOMPARE(ticks.count(), stopped);
}

void TickTimerTest::followsANewIntervalWhileRunning()
{
    TickTimer timer;
    QSignalSpy ticks(&timer, &TickTimer::tick);
    timer.setInterval(10);
    QVERIFY(ticks.wait(5000));
    // A long interval set while running takes over from the short one.
    timer.setInterval(60000);
    QCOMPARE(timer.interval(), 60000);
    QVERIFY(timer.isEnabled());
    // Drops the ticks of the short interval. At 10 ms, the 80 ms below would bring about eight
    // more.
    ticks.clear();
    QTest::qWait(80);
    QCOMPARE(ticks.count(), 0);
    timer.setInterval(10);
    QVERIFY(ticks.wait(5000));
}

void TickTimerTest::lateTickIsDeliveredOnce()
{
    TickTimer timer;
    QSignalSpy ticks(&timer, &TickTimer::tick);
    timer.setInterval(10);
    // The event loop is busy for ten periods; they make one tick, not ten.
    std::this_thread::sleep_for(100ms);
    QCoreApplication::processEvents();
    QCOMPARE(ticks.count(), 1);
}

void TickTimerTest::disablingDropsAPendingTick()
{
    TickTimer timer;
    QSignalSpy ticks(&timer, &TickTimer::tick);
    timer.setInterval(10);
    // Sleeping runs no events, so the 10 ms period is over but its tick is still undelivered when
    // the timer is disabled.
    std::this_thread::sleep_for(30ms);
    timer.setEnabled(false);
    QCoreApplication::processEvents();
    QTest::qWait(30);
    QCOMPARE(ticks.count(), 0);
}

// No widgets are used here, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TickTimerTest)
#include "tst_ticktimer.moc"
