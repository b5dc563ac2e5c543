// SPDX-License-Identifier: MIT
// The Windows clock's conversion of performance-counter counts to
// microseconds, with counts of a machine that has run for days and years:
// plain arithmetic, checked here on the build machine.

#include "windows/clock.h"

#include <QTest>

using tamix::platform::countsToMicros;

class CounterTest : public QObject
{
    Q_OBJECT

private slots:
    void countsToMicros_data();
    void countsToMicros();
};

void CounterTest::countsToMicros_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("perSecond");
    QTest::addColumn<qint64>("micros");

    constexpr qint64 day = 86400;
    constexpr qint64 tenMHz = 10000000; // what Windows 10 and 11 (and Wine) give
    QTest::newRow("the start") << qint64(0) << tenMHz << qint64(0);
    QTest::newRow("a part of a microsecond") << qint64(9) << tenMHz << qint64(0);
    QTest::newRow("one second and a half") << qint64(15000000) << tenMHz << qint64(1500000);
    // 2^63 / 10^6 counts, where one multiplication overflows at 10 MHz:
    // 10 days, 16 hours.
    QTest::newRow("11 days at 10 MHz") << 11 * day * tenMHz + 12345 << tenMHz << 11 * day * 1000000 + 1234;
    QTest::newRow("a year at 10 MHz")
        << 365 * day * tenMHz + 9999999 << tenMHz << 365 * day * 1000000 + 999999;
    // The counter of older machines: 3.579545 MHz, the ACPI timer's.
    QTest::newRow("40 days at 3.579545 MHz")
        << 40 * day * 3579545 + 3579544 << qint64(3579545) << 40 * day * 1000000 + 999999;
    QTest::newRow("a year at 24 MHz")
        << 365 * day * 24000000 + 24 << qint64(24000000) << 365 * day * 1000000 + 1;
    // Near the counter's end: about 14,600 years at 10 MHz.
    QTest::newRow("2^62 at 10 MHz") << (qint64(1) << 62) << tenMHz << qint64(461168601842738790);
}

void CounterTest::countsToMicros()
{
    QFETCH(qint64, count);
    QFETCH(qint64, perSecond);
    QFETCH(qint64, micros);
    QCOMPARE(::countsToMicros(count, perSecond), micros);
}

QTEST_APPLESS_MAIN(CounterTest)
#include "tst_counter.moc"
