// SPDX-License-Identifier: MIT
// The line library on a device that answers as USB serial drivers do when
// something is wrong, made so by linefault_preload.cpp (run with it in
// LD_PRELOAD): a board without break, a driver that imitates a break and
// takes its time over it, a device that refuses requests for a while, a
// plug pulled out however its first calls fail; and a network port's name
// that cannot be looked up because no thread can be made.

#include "portfixtures.h"
#include "stderrcapture.h"
#include "tamix.h"

#include <QTest>

#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

template <typename Routine> Routine control(const char *name)
{
    return reinterpret_cast<Routine>(dlsym(RTLD_DEFAULT, name));
}

const auto watch = control<int (*)(const char *)>("linefault_watch");
const auto breaks = control<void (*)(int, int)>("linefault_breaks");
const auto breakByte = control<void (*)()>("linefault_breakbyte");
const auto holding = control<int (*)()>("linefault_holding");
const auto release = control<void (*)()>("linefault_release");
const auto refuse = control<void (*)(int)>("linefault_refuse");
const auto pull = control<void (*)(const int *, int, int)>("linefault_pull");
const auto takeLog = control<const char *(*)()>("linefault_log");
const auto logCloses = control<void (*)()>("linefault_logcloses");
const auto allowThreads = control<void (*)(int)>("linefault_threads");

QStringList requests()
{
    return QString::fromLatin1(takeLog()).split(u'\n', Qt::SkipEmptyParts);
}

// DTR before RTS, opposite, as DRAVN's ticks are; the requests they make.
QStringList ticks(int count, int first = 0)
{
    QStringList made;
    for (int n = first; n < first + count; ++n) {
        DTR(int16_t(n % 2));
        RTS(int16_t(1 - n % 2));
        made << u"DTR %1"_s.arg(n % 2) << u"RTS %1"_s.arg(1 - n % 2);
    }
    return made;
}

QStringList linesOfText(const QString &text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class LineFaultsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void boardWithoutBreak_data();
    void boardWithoutBreak();
    void imitatedBreakDoesNotHoldTheTicks();
    void breakWithAByteOfItsOwn();
    void closeEndsAHeldBackBreak_data();
    void closeEndsAHeldBackBreak();
    void breaksWithoutThreads_data();
    void breaksWithoutThreads();
    void refusalsKeepThePort_data();
    void refusalsKeepThePort();
    void pulledPlugIsLost_data();
    void pulledPlugIsLost();
    void networkNameWithoutThreads_data();
    void networkNameWithoutThreads();

private:
    // Opens COM1 on a fresh pseudo-terminal, watched by the preload.
    void open();
    std::unique_ptr<Pty> pty;
};

void LineFaultsTest::initTestCase()
{
    if (!watch || !breaks || !breakByte || !holding || !release || !refuse || !pull || !takeLog ||
        !logCloses || !allowThreads)
        QFAIL("linefault_preload is not loaded: run this test with it in LD_PRELOAD");
}

void LineFaultsTest::init()
{
    pty = std::make_unique<Pty>();
    qputenv("TAMIX_COM1", pty->slave.toLocal8Bit());
}

void LineFaultsTest::cleanup()
{
    allowThreads(1);
    release();
    CLOSECOM();
    pty.reset();
}

void LineFaultsTest::open()
{
    QCOMPARE(watch(pty->slave.toLocal8Bit().constData()), 0);
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    requests(); // opening's own
}

// The usual CDC-ACM board and others: TXD's failure is said once, the port
// stays, DTR and RTS go on, and no break is asked for again.
void LineFaultsTest::boardWithoutBreak_data()
{
    QTest::addColumn<int>("error");
    QTest::newRow("EOPNOTSUPP (cdc_acm without break)") << EOPNOTSUPP;
    QTest::newRow("ENOTTY") << ENOTTY;
    QTest::newRow("EINVAL") << EINVAL;
}

void LineFaultsTest::boardWithoutBreak()
{
    QFETCH(int, error);
    open();
    breaks(error, 0);
    StderrCapture captured;
    QStringList expected;
    for (int round = 0; round < 3; ++round) {
        TXD(1);
        expected << ticks(10, round * 10);
        TXD(0);
    }
    QCOMPARE(GETCOM(), int16_t(1));
    QCOMPARE(requests(), expected);
    const QStringList said = linesOfText(captured.text());
    QCOMPARE(said.size(), 1);
    QVERIFY2(
        said[0].startsWith(
            u"tamix: COM1: %1: TXD hält hier nicht: das Gerät kann keinen Break senden ("_s.arg(pty->slave)),
        qPrintable(said[0]));
    QVERIFY2(said[0].endsWith(u"); DTR und RTS wirken weiter"_s), qPrintable(said[0]));
}

// ch341 without a break register makes the call that ends its imitated
// break wait for a byte at the lowest baud rate. The ticks go on while it
// waits; once it has answered, it is said once and TXD asks no more.
void LineFaultsTest::imitatedBreakDoesNotHoldTheTicks()
{
    open();
    breaks(0, 1);
    StderrCapture captured;
    TXD(1);
    TXD(0); // returns while the driver still waits
    QTRY_VERIFY(holding());
    QStringList expected = {u"BREAK 1"_s};
    expected << ticks(4);
    QVERIFY(holding());                                          // the ticks were made while it waited
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // longer than any break carried out
    release();
    expected << u"BREAK 0"_s;
    // Ticking on, as DRAVN does; one of these calls collects the answer.
    for (int n = 4; n < 24; ++n) {
        expected << ticks(1, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TXD(1); // no break is asked for any more
    TXD(0);
    expected << ticks(2, 24);
    QStringList made = requests();
    // The answer to the break's end may be logged among the first ticks after the release.
    QCOMPARE(made.size(), expected.size());
    QCOMPARE(made.count(u"BREAK 0"_s), 1);
    QCOMPARE(made.count(u"BREAK 1"_s), 1);
    made.removeAll(u"BREAK 0"_s);
    expected.removeAll(u"BREAK 0"_s);
    QCOMPARE(made, expected);
    QCOMPARE(GETCOM(), int16_t(1));
    const QStringList said = linesOfText(captured.text());
    QCOMPARE(said.size(), 1);
    QVERIFY2(
        said[0].startsWith(
            u"tamix: COM1: %1: TXD hält hier nicht: der Treiber ahmt den Break nur nach"_s.arg(pty->slave)),
        qPrintable(said[0]));
}

// A break that the driver makes of a byte it queues itself is seen at
// once: said once, and the break ended when the byte would be out, without
// holding up the caller; TXD asks nothing more.
void LineFaultsTest::breakWithAByteOfItsOwn()
{
    open();
    breakByte();
    StderrCapture captured;
    TXD(1);
    QStringList expected = {u"BREAK 1"_s};
    expected << ticks(4);
    QCOMPARE(requests(), expected); // the break's end waits for the byte
    QStringList later;
    QTRY_VERIFY((later += requests()).contains(u"BREAK 0"_s));
    TXD(1);
    TXD(0);
    expected = ticks(2, 4);
    QCOMPARE(later + requests(), QStringList{u"BREAK 0"_s} + expected);
    QCOMPARE(GETCOM(), int16_t(1));
    const QStringList said = linesOfText(captured.text());
    QCOMPARE(said,
             QStringList{u"tamix: COM1: %1: TXD hält hier nicht: der Treiber ahmt den Break nur nach (ein "
                         u"Nullbyte bei kleinster Baudrate); TXD wird nicht mehr geschaltet, DTR und RTS "
                         u"wirken weiter"_s.arg(pty->slave)});
}

// The end of an imitated break is held back until its byte is out; a port
// closed meanwhile still ends it before it lets the device go, so that the
// device is not left at the lowest baud rate.
void LineFaultsTest::closeEndsAHeldBackBreak_data()
{
    QTest::addColumn<bool>("endAsked"); // TXD 0 asked for before the close
    QTest::newRow("TXD 1, TXD 0, CLOSECOM") << true;
    QTest::newRow("TXD 1, CLOSECOM") << false;
}

void LineFaultsTest::closeEndsAHeldBackBreak()
{
    QFETCH(bool, endAsked);
    open();
    breakByte();
    logCloses();
    TXD(1);
    if (endAsked)
        TXD(0);
    CLOSECOM();
    QCOMPARE(requests(), (QStringList{u"BREAK 1"_s, u"BREAK 0"_s, u"CLOSE"_s}));
}

// Where no thread can be made (RLIMIT_NPROC, a pids limit), breaks are made
// in the caller, which then waits for them: the port works as before.
void LineFaultsTest::breaksWithoutThreads_data()
{
    QTest::addColumn<bool>("imitated");
    QTest::newRow("break carried out") << false;
    QTest::newRow("break imitated with a byte") << true;
}

void LineFaultsTest::breaksWithoutThreads()
{
    QFETCH(bool, imitated);
    open();
    if (imitated)
        breakByte();
    allowThreads(0);
    StderrCapture captured;
    TXD(1);
    QStringList expected = {u"BREAK 1"_s};
    if (imitated)
        expected << u"BREAK 0"_s; // ended in the caller, once its byte is out
    expected << ticks(2);
    TXD(0);
    if (!imitated)
        expected << u"BREAK 0"_s;
    expected << ticks(2, 2);
    QCOMPARE(requests(), expected);
    QCOMPARE(GETCOM(), int16_t(1));
    const QStringList said = linesOfText(captured.text());
    if (imitated) {
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains(u"der Treiber ahmt den Break nur nach"_s), qPrintable(said[0]));
    } else {
        QCOMPARE(said, QStringList{});
    }
    CLOSECOM();
    QCOMPARE(GETCOM(), int16_t(0));
}

// pl2303 answers a stalled line request with EIO, the others with EPIPE: the
// device is still there, so the port stays, and the run of refusals is said
// once, whether it ends soon or lasts.
void LineFaultsTest::refusalsKeepThePort_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("lastingMs"); // 0: a few ticks only
    QTest::addColumn<QString>("said");
    QTest::newRow("EIO, a few ticks") << EIO << 0 << u"das Gerät hat 10 Anfragen abgelehnt (DTR setzen: "_s;
    QTest::newRow("EPIPE, a few ticks")
        << EPIPE << 0 << u"das Gerät hat 10 Anfragen abgelehnt (DTR setzen: "_s;
    QTest::newRow("EIO, lasting") << EIO << 1100
                                  << u"das Gerät lehnt Anfragen ab, seit 1000 ms (DTR setzen: "_s;
    QTest::newRow("EPROTO, lasting") << EPROTO << 1100
                                     << u"das Gerät lehnt Anfragen ab, seit 1000 ms (DTR setzen: "_s;
}

void LineFaultsTest::refusalsKeepThePort()
{
    QFETCH(int, error);
    QFETCH(int, lastingMs);
    QFETCH(QString, said);
    open();
    StderrCapture captured;
    QStringList expected = ticks(3);
    refuse(error);
    ticks(5, 3);
    if (lastingMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(lastingMs));
        ticks(5, 8);
        TXD(1);
    }
    QCOMPARE(GETCOM(), int16_t(1));
    refuse(0);
    expected << ticks(6, 13);
    TXD(0);
    expected << u"BREAK 0"_s;
    QCOMPARE(GETCOM(), int16_t(1));
    QCOMPARE(requests(), expected);
    const QStringList lines = linesOfText(captured.text());
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(u"tamix: COM1: %1: %2"_s.arg(pty->slave, said)), qPrintable(lines[0]));
    QVERIFY2(lines[0].contains(u"die Schnittstelle blieb"_s) ||
                 lines[0].endsWith(u"die Schnittstelle bleibt geöffnet"_s),
             qPrintable(lines[0]));
}

// However a pulled plug's calls fail first, it ends as lost: said once, the
// port closed, and the calls after it quiet.
void LineFaultsTest::pulledPlugIsLost_data()
{
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<QString>("action"); // the request that met the loss
    QTest::addColumn<int>("error");      // and what it got
    QTest::addColumn<int>("goneAfter");  // the failed request that takes the node away; -1: none
    QTest::newRow("EIO, hung up") << QList<int>{} << u"DTR"_s << EIO << -1;
    QTest::newRow("ENODEV") << QList<int>{ENODEV} << u"DTR"_s << ENODEV << -1;
    QTest::newRow("EPROTO, then ENODEV") << QList<int>{EPROTO, ENODEV} << u"RTS"_s << ENODEV << -1;
    QTest::newRow("EPROTO three times, then EIO")
        << QList<int>{EPROTO, EPROTO, EPROTO} << u"RTS"_s << EIO << -1;
    QTest::newRow("EPIPE, then EIO") << QList<int>{EPIPE} << u"RTS"_s << EIO << -1;
    QTest::newRow("EPROTO, then the node gone") << QList<int>{EPROTO, EPROTO} << u"RTS"_s << EPROTO << 2;
}

void LineFaultsTest::pulledPlugIsLost()
{
    QFETCH(QList<int>, errors);
    QFETCH(QString, action);
    QFETCH(int, error);
    QFETCH(int, goneAfter);
    open();
    StderrCapture captured;
    ticks(2);
    pull(errors.data(), int(errors.size()), goneAfter);
    ticks(2, 2);
    QCOMPARE(GETCOM(), int16_t(0));
    ticks(5, 4); // quiet: no port is open
    TXD(1);
    QCOMPARE(GETCOM(), int16_t(0));
    QCOMPARE(requests(), ticks(0) << u"DTR 0"_s << u"RTS 1"_s << u"DTR 1"_s << u"RTS 0"_s);
    QCOMPARE(linesOfText(captured.text()),
             QStringList{u"tamix: COM1: %1: Gerät verloren, %2 setzen fehlgeschlagen: %3"_s.arg(
                 pty->slave, action, QString::fromLocal8Bit(strerror(error)))});
}

// A host name is looked up in a thread of its own, so that OPENCOM keeps to
// its timeout; with none to be had the refusal says so, not that the name
// is bad. An IP address needs no lookup and gets as far as the connection.
void LineFaultsTest::networkNameWithoutThreads_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("why"); // how LASTERROR goes on after "COM1: rfc2217://HOST:PORT: "
    QTest::newRow("a name")
        << u"localhost"_s
        << u"Name nicht nachgeschlagen: es lässt sich kein Thread für die Namensauflösung "
           "starten (%1); eine IP-Adresse statt des Namens braucht keinen"_s.arg(
               QString::fromLocal8Bit(strerror(EAGAIN)));
    QTest::newRow("an IP address") << u"127.0.0.1"_s
                                   << u"keine Verbindung (%1)"_s.arg(
                                          QString::fromLocal8Bit(strerror(ECONNREFUSED)));
}

void LineFaultsTest::networkNameWithoutThreads()
{
    QFETCH(QString, host);
    QFETCH(QString, why);
    // A port bound but not listening refuses every connection.
    const int bound = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QCOMPARE(bind(bound, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(getsockname(bound, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const QString device = u"rfc2217://%1:%2"_s.arg(host).arg(ntohs(address.sin_port));
    qputenv("TAMIX_COM1", device.toUtf8());
    allowThreads(0);
    StderrCapture captured;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    close(bound);
    QCOMPARE(QString::fromUtf8(LASTERROR()), u"COM1: %1: %2"_s.arg(device, why));
}

QTEST_GUILESS_MAIN(LineFaultsTest)
#include "tst_linefaults.moc"
