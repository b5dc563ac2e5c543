// SPDX-License-Identifier: MIT
// Form1 on the real line library when ports fail: a device that hangs up
// while the lines alternate, and thousands of port clicks.
//
// DRAVN_SOAK=1 makes the long runs as long as a day at the bench needs them:
// 10,000 clicks and a minute of alternation with resident memory watched.

#include "form1.h"
#include "messagespy.h"
#include "portfixtures.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

bool soak()
{
    return qgetenv("DRAVN_SOAK") == "1";
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qsizetype openDescriptors()
{
    return QDir(u"/proc/self/fd"_s).entryList(QDir::Files | QDir::System).size();
}

long residentKiB()
{
    QFile status(u"/proc/self/status"_s);
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

} // namespace

class FaultsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void hangup_data();
    void hangup();
    void portClicksLeakNothing();
    void alternationKeepsMemoryFlat();

private:
    // COM1 is a link that can be pointed at a new device, as udev does.
    void pointCom1At(const QString &device);

    QTemporaryDir scratch;
    QStringList messages;
    std::unique_ptr<MessageSpy> spy;
};

void FaultsTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    QDir().mkpath(scratch.filePath(u"runtime"_s));
    QFile::setPermissions(scratch.filePath(u"runtime"_s),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", scratch.filePath(u"runtime"_s).toLocal8Bit());
    qputenv("TAMIX_COM1", scratch.filePath(u"com1"_s).toLocal8Bit());
    qputenv("TAMIX_COM2", scratch.filePath(u"no-such-com2"_s).toLocal8Bit());
    spy = std::make_unique<MessageSpy>([this](const QString &seen) { messages << seen; });
}

void FaultsTest::init()
{
    messages.clear();
}

void FaultsTest::pointCom1At(const QString &device)
{
    QFile::remove(scratch.filePath(u"com1"_s));
    QVERIFY(QFile::link(device, scratch.filePath(u"com1"_s)));
}

void FaultsTest::hangup_data()
{
    QTest::addColumn<bool>("alternating");
    QTest::newRow("while alternating at 10 ms") << true;
    // No line call follows the hangup here, so nothing would stop a port
    // that kept reporting readable data.
    QTest::newRow("while stopped") << false;
}

void FaultsTest::hangup()
{
    QFETCH(bool, alternating);
    Pty pty;
    pointCom1At(pty.slave);
    Form1 form;
    QVERIFY(form.FormLoad());
    QCOMPARE(messages, QStringList{});
    QSignalSpy ticks(form.Timer1, &TickTimer::tick);
    form.Start->click();
    QTRY_VERIFY(ticks.count() > 5);
    if (!alternating)
        form.Command2->click();

    pty.hangUp();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    ticks.clear();
    QTest::qWait(soak() ? 10000 : 3000);
    const double cpuPercent = 100 * (cpuSeconds() - cpuBefore) / (double(clock.nsecsElapsed()) / 1e9);
    qInfo("CPU after the hangup: %.2f%% of a core over %.1f s, %d ticks", cpuPercent,
          double(clock.nsecsElapsed()) / 1e9, int(ticks.count()));
    // Generous, for a loaded machine: a spinning port would take a whole core.
    QVERIFY2(cpuPercent < 20, qPrintable(u"%1% of a core"_s.arg(cpuPercent)));
    if (!alternating) {
        form.Start->click();
        QVERIFY(ticks.wait(5000));
    }
    QVERIFY2(ticks.count() > (alternating ? 10 : 0), "the alternation stopped after the hangup");

    // The device comes back under the same name: a click on COM1 opens it.
    Pty again;
    pointCom1At(again.slave);
    form.Option1->click();
    QCOMPARE(messages, QStringList{});
    form.close();
}

void FaultsTest::portClicksLeakNothing()
{
    Pty pty;
    pointCom1At(pty.slave);
    Form1 form;
    QVERIFY(form.FormLoad());
    // One round first, so that what is made once (the library, Qt's caches) is there.
    form.Option2->click();
    form.Option1->click();
    const qsizetype descriptors = openDescriptors();
    const QStringList devices{pty.slave, scratch.filePath(u"com1"_s), scratch.filePath(u"no-such-com2"_s)};
    const QStringList locks = lockFiles(devices);
    const long resident = residentKiB();

    const int clicks = soak() ? 10000 : 1000;
    for (int i = 0; i < clicks / 2; ++i) {
        form.Option2->click(); // fails: a message box, answered
        form.Option1->click(); // opens
    }
    qInfo("%d clicks: %lld descriptors before and %lld after, resident %ld KiB before and %ld KiB after",
          clicks, qlonglong(descriptors), qlonglong(openDescriptors()), resident, residentKiB());
    QCOMPARE(messages.count(u"MSG DRAVN|none|COM2 nicht verfügbar"_s), clicks / 2 + 1);
    QCOMPARE(messages.size(), clicks / 2 + 1);
    QCOMPARE(openDescriptors(), descriptors);
    QCOMPARE(lockFiles(devices), locks);
    form.close();
}

void FaultsTest::alternationKeepsMemoryFlat()
{
    if (!soak())
        QSKIP("a minute long: run with make soak");
    Pty pty;
    pointCom1At(pty.slave);
    Form1 form;
    QVERIFY(form.FormLoad());
    form.Start->click();
    QTest::qWait(5000); // settle
    const long before = residentKiB();
    QTest::qWait(60000);
    const long after = residentKiB();
    qInfo("60 s of alternation at 10 ms: resident %ld KiB -> %ld KiB", before, after);
    // Six thousand ticks; a leak of even a few bytes a tick would show.
    QVERIFY2(after - before < 256, qPrintable(u"grew by %1 KiB"_s.arg(after - before)));
    form.close();
}

QTEST_MAIN(FaultsTest)
#include "tst_faults.moc"
