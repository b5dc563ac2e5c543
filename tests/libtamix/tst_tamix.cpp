// SPDX-License-Identifier: MIT
// The line library itself: which ports it opens, which it refuses and
// leaves untouched, what it tells the user, and its trace.

#include "portfixtures.h"
#include "stderrcapture.h"
#include "tamix.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Calls the library the way a program does, through OPENCOM, DTR, READBYTE and the rest, and
// checks return values, stderr and the trace file. The environment decides what a name opens:
// TAMIX_COM1 and TAMIX_COM2 hold a device path or the word virtual. Pseudo-terminals take the
// place of serial hardware. The library keeps its open port between calls, so cleanup() closes it
// and clears both variables before the next test. The trace path has to be in the environment
// before the first library call.
void mapCom1(const QString &device)
{
    qputenv("TAMIX_COM1", device.toLocal8Bit());
}

// How far this system lets a thread raise its own priority, tried on a
// thread of its own so that the test's thread keeps its priority.
enum class Raise
{
    RealTime,
    Nice,
    None
};

// Tries the strongest means first: real-time scheduling, then a nice value lowered by 5, for
// example from 0 to -5. If both are denied the result stays None.
Raise allowedRaise()
{
    Raise allowed = Raise::None;
    std::thread probe([&allowed] {
        sched_param realtime{};
        realtime.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
        // Returns the error number itself, so 0 means success.
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0)
            allowed = Raise::RealTime;
        else if (setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) - 5) == 0) // this thread only
            allowed = Raise::Nice;
    });
    // The join makes reading allowed correct: the probe has finished writing it by then.
    probe.join();
    return allowed;
}

} // namespace

class TamixTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void unknownNames_data();
    void unknownNames();
    void refusedPaths_data();
    void refusedPaths();
    void virtualPort();
    void callsWithNoPortReturn();
    void reopeningTheOpenPortWorks();
    void busyPortIsRefused();
    void ptyOpensButSaysItHasNoLines();
    void hangupClosesThePortQuietly();
    void traceRecordsEveryCall();
    void settings_data();
    void settings();
    void inputLinesFollowALoopback();
    void bytesComeBackAndReadTimesOut();
    void neutralValuesWithNoPortOpen();
    void stopwatchAndDelay();
    void realtimeIsRestored();

private:
    // Holds the files made for the refusal tests and the trace; the directory is deleted together
    // with the test object.
    QTemporaryDir scratch;
    QString tracePath;
};

void TamixTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    // The trace is set up at the library's first call.
    tracePath = scratch.filePath(u"trace.txt"_s);
    qputenv("TAMIX_TRACE", tracePath.toLocal8Bit());
}

// Qt Test runs this after each test function and each data row, also after a failed one, so a port
// left open by an early return doesn't reach the next test.
void TamixTest::cleanup()
{
    CLOSECOM();
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
}

// The names differ from the valid COM1: in a single point each, such as the number, the missing
// colon or the case.
void TamixTest::unknownNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("COM3:") << QByteArray("COM3:");
    QTest::newRow("without colon") << QByteArray("COM1");
    QTest::newRow("lower case") << QByteArray("com1:");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("a device path") << QByteArray("/dev/ttyS0");
}

void TamixTest::unknownNames()
{
    QFETCH(QByteArray, name);
    // COM1 would open if asked for properly. A name accepted by mistake would therefore return 1,
    // not fail for lack of a device.
    qputenv("TAMIX_COM1", "virtual");
    StderrCapture errors;
    QCOMPARE(OPENCOM(name.constData()), int16_t(0));
    QVERIFY2(errors.text().contains(u"unbekannter Schnittstellenname"_s), qPrintable(errors.text()));
}

void TamixTest::refusedPaths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause"); // found in the stderr line

    QTest::newRow("missing path") << u"missing"_s
                                  << u"No such file or directory; COM1 mit tamix-ports COM1 /dev/ttyUSB0"_s;
    QTest::newRow("regular file") << u"file"_s
                                  << u"keine serielle Schnittstelle, sondern eine gewöhnliche Datei"_s;
    QTest::newRow("directory") << u"directory"_s
                               << u"keine serielle Schnittstelle, sondern ein Verzeichnis"_s;
    QTest::newRow("/dev/null") << u"/dev/null"_s
                               << u"keine serielle Schnittstelle, sondern ein Gerät, das kein Terminal ist"_s;
    QTest::newRow("symlink to a file")
        << u"symlink"_s << u"keine serielle Schnittstelle, sondern eine gewöhnliche Datei"_s;
    QTest::newRow("pipe") << u"fifo"_s << u"keine serielle Schnittstelle, sondern eine Pipe"_s;
}

void TamixTest::refusedPaths()
{
    // notAPort() turns the kind into a path, mostly inside the scratch directory; an empty path
    // means that the object couldn't be made.
    QFETCH(QString, kind);
    QFETCH(QString, cause);

    const QString path = notAPort(kind, scratch.path());
    QVERIFY(!path.isEmpty());
    const QString before = fingerprint(path);
    // For a symlink the file behind it is watched as well, because opening the link would act on
    // that file.
    const QString target = QFileInfo(path).isSymLink() ? QFileInfo(path).symLinkTarget() : path;
    const QString targetBefore = fingerprint(target);
    // A lock could be named after the link or after its target, so both are looked up before and
    // after the open.
    const QStringList locksBefore = lockFiles({path, target});
    mapCom1(path);

    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QString said = errors.text();
    QVERIFY2(said.startsWith(u"tamix: COM1: "_s + path + u": "_s), qPrintable(said));
    QVERIFY2(said.contains(cause), qPrintable(said));
    // An equal fingerprint before and after shows that the refused object was left as it was.
    QCOMPARE(fingerprint(path), before);
    QCOMPARE(fingerprint(target), targetBefore);
    QCOMPARE(lockFiles({path, target}), locksBefore);
}

void TamixTest::virtualPort()
{
    qputenv("TAMIX_COM2", "virtual");
    QCOMPARE(OPENCOM("COM2:"), int16_t(1));
    QCOMPARE(GETCOM(), int16_t(2));
    DTR(1);
    RTS(1);
    // The lines reached the port: its plug brings them back.
    QCOMPARE(DSR(), int16_t(1));
    QCOMPARE(CTS(), int16_t(1));

    // The virtual port is never a stand-in for a real port that failed: the
    // failed open closed it, and the lines now go nowhere.
    mapCom1(scratch.filePath(u"absent"_s));
    StderrCapture quiet;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    // 0 stands for no open port, so COM2 from above is gone too.
    QCOMPARE(GETCOM(), int16_t(0));
    DTR(1);
    RTS(1);
    QCOMPARE(DSR(), int16_t(0));
    QCOMPARE(CTS(), int16_t(0));
}

void TamixTest::callsWithNoPortReturn()
{
    StderrCapture errors;
    for (int16_t level : {0, 1}) {
        DTR(level);
        RTS(level);
        TXD(level);
    }
    // The second call finds nothing to close at all and must be just as silent.
    CLOSECOM();
    CLOSECOM();
    QCOMPARE(errors.text(), QString());
}

void TamixTest::reopeningTheOpenPortWorks()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    // The library's own hold on the port must not make it look busy; the second open has to
    // succeed while the first is still in effect.
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
}

void TamixTest::busyPortIsRefused()
{
    Pty pty;
    // QSerialPort opens the same terminal and leaves a lock file, which the size check below
    // confirms before the library is tried.
    QSerialPort holder(pty.slave);
    QVERIFY(holder.open(QIODevice::ReadWrite));
    const QStringList held = lockFiles({pty.slave});
    QCOMPARE(held.size(), 1);
    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QString said = errors.text();
    QVERIFY2(said.contains(u"belegt: die Schnittstelle wird von"_s), qPrintable(said));
    // The holder lives in this very process, so the message must name its own PID. A lock isn't
    // ignored just because the process is the same.
    QVERIFY2(said.contains(u"(PID %1)"_s.arg(QCoreApplication::applicationPid())), qPrintable(said));
    // The holder's lock is left to the holder.
    QCOMPARE(lockFiles({pty.slave}), held);
}

void TamixTest::ptyOpensButSaysItHasNoLines()
{
    Pty pty;
    mapCom1(pty.slave);
    // Begins before the open, since the notice about missing modem lines is printed there.
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    DTR(1);
    DTR(0);
    RTS(1);
    const QString said = errors.text();
    QVERIFY2(said.contains(u"hat keine Modemleitungen"_s), qPrintable(said));
    // Said once at the open, not again for every call.
    QCOMPARE(said.count(u'\n'), 1);
}

void TamixTest::hangupClosesThePortQuietly()
{
    Pty pty;
    mapCom1(pty.slave);
    {
        // Swallows the notice that the terminal has no modem lines; the count of lines further
        // down would otherwise include it.
        StderrCapture ignored;
        QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    }
    pty.hangUp();
    StderrCapture errors;
    // 300 calls on a lost device must give a single line, since programs switch lines in tight
    // loops and would flood the terminal.
    for (int i = 0; i < 100; ++i) {
        DTR(int16_t(i & 1));
        RTS(int16_t(i & 1));
        TXD(1);
    }
    const QString said = errors.text();
    QCOMPARE(said.count(u"Gerät verloren"_s), 1);
    QCOMPARE(said.count(u'\n'), 1);

    // The device is back: opening works again.
    Pty again;
    // The new terminal may have another name, so COM1 is mapped again before the open.
    mapCom1(again.slave);
    StderrCapture more;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
}

void TamixTest::traceRecordsEveryCall()
{
    qputenv("TAMIX_COM1", "virtual");
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    DTR(1);
    RTS(0);
    TXD(1);
    CLOSECOM();
    // The file is read while the library can still write to it, so each line must have reached it
    // by the time its call returns.
    QFile file(tracePath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // Earlier tests have written to the same trace, so just the last five lines belong to the
    // calls above.
    const QStringList tail = lines.mid(lines.size() - 5);
    const QStringList expected{u"OPENCOM COM1: = 1"_s, u"DTR 1"_s, u"RTS 0"_s, u"TXD 1"_s, u"CLOSECOM"_s};
    // Guards the loop, which uses the same index for both lists.
    QCOMPARE(tail.size(), expected.size());
    long long previous = 0;
    for (int i = 0; i < expected.size(); ++i) {
        // Splits at the first space only, because the call has spaces of its own: "1234 OPENCOM
        // COM1: = 1" gives 1234 and "OPENCOM COM1: = 1".
        const qsizetype space = tail[i].indexOf(u' ');
        const long long micros = tail[i].left(space).toLongLong();
        // Equal times are allowed, as two quick calls can fall into the same microsecond.
        QVERIFY(micros >= previous);
        previous = micros;
        QCOMPARE(tail[i].mid(space + 1), expected[i]);
    }
}

// Settings after the colon are optional, but if present there must be exactly four fields. Parity
// may be in lower case, unlike the port name.
void TamixTest::settings_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("opened");
    QTest::newRow("plain") << QByteArray("COM1:") << 1;
    QTest::newRow("9600,N,8,1") << QByteArray("COM1:9600,N,8,1") << 1;
    QTest::newRow("lower-case parity") << QByteArray("COM1:115200,e,7,2") << 1;
    QTest::newRow("odd, five bits") << QByteArray("COM1:300,O,5,1") << 1;
    QTest::newRow("no baud") << QByteArray("COM1:,N,8,1") << 0;
    QTest::newRow("too few fields") << QByteArray("COM1:9600,N,8") << 0;
    QTest::newRow("too many fields") << QByteArray("COM1:9600,N,8,1,1") << 0;
    QTest::newRow("bad parity") << QByteArray("COM1:9600,X,8,1") << 0;
    QTest::newRow("nine data bits") << QByteArray("COM1:9600,N,9,1") << 0;
    QTest::newRow("three stop bits") << QByteArray("COM1:9600,N,8,3") << 0;
    QTest::newRow("baud with letters") << QByteArray("COM1:96oo,N,8,1") << 0;
}

void TamixTest::settings()
{
    QFETCH(QByteArray, name);
    QFETCH(int, opened);
    qputenv("TAMIX_COM1", "virtual");
    StderrCapture errors;
    QCOMPARE(OPENCOM(name.constData()), int16_t(opened));
    // Bad settings must leave no port open, not one with default settings.
    QCOMPARE(GETCOM(), int16_t(opened ? 1 : 0));
    if (!opened)
        QVERIFY2(errors.text().contains(u"ungültige Einstellungen"_s), qPrintable(errors.text()));
}

// The virtual port behaves like a port with a loopback plug.
void TamixTest::inputLinesFollowALoopback()
{
    qputenv("TAMIX_COM2", "virtual");
    QCOMPARE(OPENCOM("COM2:"), int16_t(1));
    QCOMPARE(GETCOM(), int16_t(2));
    // The four combinations of the two outputs; each input must follow its own output and not the
    // other one.
    const struct
    {
        int16_t dtr, rts;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto &lines : cases) {
        DTR(lines.dtr);
        RTS(lines.rts);
        QCOMPARE(DSR(), lines.dtr);
        QCOMPARE(DCD(), lines.dtr);
        QCOMPARE(CTS(), lines.rts);
        QCOMPARE(RI(), int16_t(0));
        // CTS counts 1, DSR 2 and DCD 8. With both outputs on the sum is 1 + 2 + 8 = 11, and with
        // DTR alone it is 10.
        QCOMPARE(INPUTS(), int16_t((lines.rts ? 1 : 0) | (lines.dtr ? 2 | 8 : 0)));
    }
}

void TamixTest::bytesComeBackAndReadTimesOut()
{
    qputenv("TAMIX_COM1", "virtual");
    QCOMPARE(OPENCOM("COM1:9600,N,8,1"), int16_t(1));
    TXD(0);
    // The four bytes are sent before the first is read, so they must wait in order. 0xff must come
    // back as 255 and not as -1, which means a time-out.
    for (int16_t byte : {0x00, 0x55, 0xa5, 0xff})
        SENDBYTE(byte);
    for (int16_t byte : {0x00, 0x55, 0xa5, 0xff})
        QCOMPARE(READBYTE(), byte);
    TIMEOUTS(30);
    // Starts the stopwatch right before the read, so that TIMEREAD below measures the wait itself.
    TIMEINIT();
    QCOMPARE(READBYTE(), int16_t(-1));
    QVERIFY(TIMEREAD() >= 30);
    // A held break sends nothing.
    TXD(1);
    SENDBYTE(0x41);
    // With a time-out of 0 READBYTE doesn't wait, so the missing byte is reported at once.
    TIMEOUTS(0);
    QCOMPARE(READBYTE(), int16_t(-1));
}

void TamixTest::neutralValuesWithNoPortOpen()
{
    CLOSECOM();
    StderrCapture errors;
    QCOMPARE(GETCOM(), int16_t(0));
    QCOMPARE(CTS(), int16_t(0));
    QCOMPARE(DSR(), int16_t(0));
    QCOMPARE(RI(), int16_t(0));
    QCOMPARE(DCD(), int16_t(0));
    QCOMPARE(INPUTS(), int16_t(0));
    SENDBYTE(0x41);
    // Not waited for with no port: half the timeout is far more than any
    // delay a busy machine can cause.
    TIMEOUTS(30000);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(READBYTE(), int16_t(-1));
    QVERIFY2(clock.elapsed() < 15000, qPrintable(u"READBYTE waited %1 ms"_s.arg(clock.elapsed())));
    // Calls without a port are not errors and must print nothing.
    QCOMPARE(errors.text(), QString());
}

void TamixTest::stopwatchAndDelay()
{
    TIMEINIT();
    DELAY(40);
    const int32_t elapsed = TIMEREAD();
    QVERIFY2(elapsed >= 40, qPrintable(QString::number(elapsed)));
    // Zero and negative delays must simply return; read as an unsigned number, -5 would wait for
    // weeks.
    DELAY(0);
    DELAY(-5);
    // TIMEINIT starts the stopwatch again: it reads no more than a clock
    // started just before it, however long this thread is held up. Without
    // the restart it would read at least the 40 ms above on top.
    QElapsedTimer clock;
    clock.start();
    TIMEINIT();
    const int32_t restarted = TIMEREAD();
    const qint64 around = clock.elapsed();
    // The extra millisecond allows for the two clocks rounding to whole milliseconds separately.
    QVERIFY2(restarted <= around + 1,
             qPrintable(u"TIMEREAD %1 ms after TIMEINIT, %2 ms around both"_s.arg(restarted).arg(around)));
}

void TamixTest::realtimeIsRestored()
{
    // Found out first, because it decides which of the two effects REALTIME can be expected to
    // have on this system.
    const Raise allowed = allowedRaise();
    if (allowed == Raise::None)
        QSKIP("this system lets a thread raise neither its scheduling class nor its nice value");
    // Class, priority and nice value are noted before the change, as REALTIME may raise the thread
    // by either way and NORMALTIME has to bring back the same values.
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    const int nice = getpriority(PRIO_PROCESS, 0);
    // If the thread were real-time already, the check of the class below would pass even if
    // REALTIME did nothing.
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        QSKIP("the test already runs with real-time scheduling");

    REALTIME();
    int policyRaised = 0;
    sched_param paramRaised{};
    pthread_getschedparam(pthread_self(), &policyRaised, &paramRaised);
    if (allowed == Raise::RealTime)
        QCOMPARE(policyRaised, SCHED_FIFO);
    else
        QVERIFY2(getpriority(PRIO_PROCESS, 0) < nice,
                 qPrintable(
                     u"nice %1 before REALTIME and %2 after"_s.arg(nice).arg(getpriority(PRIO_PROCESS, 0))));
    // A second REALTIME must not take the raised priority for the normal one.
    REALTIME();
    // One call undoes both calls of REALTIME; they aren't counted.
    NORMALTIME();
    int policyAfter = 0;
    sched_param paramAfter{};
    pthread_getschedparam(pthread_self(), &policyAfter, &paramAfter);
    QCOMPARE(policyAfter, policy);
    QCOMPARE(paramAfter.sched_priority, param.sched_priority);
    QCOMPARE(getpriority(PRIO_PROCESS, 0), nice);
    NORMALTIME(); // harmless without REALTIME before it
}

QTEST_GUILESS_MAIN(TamixTest)
#include "tst_tamix.moc"
