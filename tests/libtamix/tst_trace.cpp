// SPDX-License-Identifier: MIT
// The line library's trace, watched from outside a process that makes the
// calls: its format, that it is current on a terminal and in a pipe, that a
// target nobody reads never holds up the calls, that every call is written
// in order or counted where it is missing, write errors, two writers of one
// file, a pipe without a reader or with one that never reads (also while the
// library is unloaded), the size limit, and the waveform as sigrok and
// GTKWave read it.

#include "portfixtures.h"
#include "preloadpath.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// One run of the driver, which makes the calls its steps name.
class Driver
{
public:
    explicit Driver(const QString &trace)
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(u"TAMIX_COM1"_s, u"virtual"_s);
        env.insert(u"TAMIX_COM2"_s, u"virtual"_s);
        env.insert(u"TAMIX_TRACE"_s, trace);
        env.remove(u"TAMIX_TRACE_MAX"_s);
    }
    ~Driver()
    {
        process.kill();
        process.waitForFinished();
    }

    void start(const QStringList &steps)
    {
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TRACE_DRIVER), steps);
    }
    // Lets a "wait" step go on.
    void go()
    {
        process.write("go\n");
        process.waitForBytesWritten(5000);
    }
    bool finish(int ms = 30000) { return process.waitForFinished(ms) && process.exitCode() == 0; }

    // What it printed so far, and what it said on stderr.
    QString out()
    {
        output += QString::fromUtf8(process.readAllStandardOutput());
        return output;
    }
    QString err()
    {
        errors += QString::fromUtf8(process.readAllStandardError());
        return errors;
    }
    bool said(const QString &line) { return out().split(u'\n').contains(line); }

    QProcessEnvironment env;
    QProcess process;
    QString output, errors;
};

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A line of the trace that stands for calls left out there.
const QRegularExpression gapMark(u"^\\.\\.\\. (\\d+) (?:Aufruf fehlt|Aufrufe fehlen) hier$"_s);

// The calls in a text trace, without their times, and its marks for calls
// left out as they are; empty when a line is neither "MICROSECONDS CALL" nor
// such a mark, or the times go back. Two writers of one file each add their
// lines in order, but one's may come before the other's earlier ones: then
// only whole lines are asked for.
enum class Writers
{
    One,
    Two
};

QStringList callsOf(const QByteArray &trace, Writers writers = Writers::One)
{
    QStringList calls;
    long long previous = 0;
    static const QRegularExpression line(u"^(\\d+) (.+)$"_s);
    for (const QByteArray &text : trace.split('\n')) {
        if (text.isEmpty())
            continue;
        if (gapMark.match(QString::fromUtf8(text)).hasMatch()) {
            calls << QString::fromUtf8(text);
            continue;
        }
        const auto match = line.match(QString::fromUtf8(text));
        if (!match.hasMatch() || (writers == Writers::One && match.captured(1).toLongLong() < previous))
            return {u"bad line: "_s + QString::fromUtf8(text)};
        previous = match.captured(1).toLongLong();
        calls << match.captured(2);
    }
    return calls;
}

// The calls the "ticks:N" step makes.
QStringList ticks(int count)
{
    QStringList calls;
    for (int tick = 0; tick < count; ++tick)
        calls << u"DTR %1"_s.arg(tick & 1) << u"RTS %1"_s.arg(~tick & 1);
    return calls;
}

// The calls that the steps of a run make.
QStringList callsMadeBy(const QStringList &steps)
{
    QStringList calls;
    for (const QString &step : steps) {
        if (step.startsWith(u"ticks:"_s))
            calls << ticks(step.mid(6).toInt());
        else if (step.startsWith(u"open:"_s))
            calls << u"OPENCOM %1 = 1"_s.arg(step.mid(5));
        else if (step == u"close"_s)
            calls << u"CLOSECOM"_s;
    }
    if (steps.contains(u"atexit-close"_s))
        calls << u"CLOSECOM"_s;
    return calls;
}

// How a trace accounts for the calls that were made: each of its lines is
// the next call, or a mark for exactly the calls that are missing there.
struct Accounting
{
    QString fault; // empty when every call is accounted for, in order
    int marks = 0;
    qsizetype marked = 0; // the calls the marks stand for
};

Accounting account(const QStringList &trace, const QStringList &made)
{
    Accounting result;
    qsizetype next = 0;
    for (qsizetype i = 0; i < trace.size(); ++i) {
        const auto mark = gapMark.match(trace[i]);
        if (mark.hasMatch()) {
            const qsizetype left = mark.captured(1).toLongLong();
            if (left <= 0 || (i > 0 && gapMark.match(trace[i - 1]).hasMatch()))
                result.fault = u"line %1: a mark of %2 after a mark"_s.arg(i).arg(left);
            ++result.marks;
            result.marked += left;
            next += left;
        } else if (next >= made.size() || trace[i] != made[next]) {
            result.fault =
                u"line %1: \"%2\" where call %3 \"%4\" was due"_s.arg(i).arg(trace[i]).arg(next).arg(
                    next < made.size() ? made[next] : u"(none)"_s);
        } else {
            ++next;
        }
        if (!result.fault.isEmpty())
            return result;
    }
    if (next != made.size())
        result.fault = u"%1 calls accounted for, %2 made"_s.arg(next).arg(made.size());
    return result;
}

// What a pipe or a terminal holds, up to its last whole line.
QByteArray wholeLines(const QByteArray &text)
{
    return text.left(text.lastIndexOf('\n') + 1);
}

// The number of calls stderr says are missing from the trace at the end, in
// all its lines that count them; -1 for none.
qsizetype missingSaid(const QString &said)
{
    static const QRegularExpression summary(
        u"konnte nicht ganz geschrieben werden: (\\d+) (?:Aufruf fehlt|Aufrufe fehlen|Aufruf nach seinem "
        u"Ende fehlt|Aufrufe nach seinem Ende fehlen) darin"_s);
    qsizetype missing = -1;
    for (const QRegularExpressionMatch &match : summary.globalMatch(said))
        missing = std::max<qsizetype>(missing, 0) + match.captured(1).toLongLong();
    return missing;
}

// Reads what is there on a pty master without waiting.
QByteArray drain(int master)
{
    QByteArray read;
    char chunk[65536];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0)
            break;
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0)
            break;
        read.append(chunk, n);
    }
    return read.replace("\r\n", "\n");
}

// Reads at most so much of what is there, as a reader that cannot keep up.
QByteArray sip(int master, qsizetype most)
{
    QByteArray read;
    char chunk[4096];
    while (read.size() < most) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0)
            break;
        const ssize_t n =
            ::read(master, chunk, size_t(std::min<qsizetype>(most - read.size(), sizeof chunk)));
        if (n <= 0)
            break;
        read.append(chunk, n);
    }
    return read;
}

// A pty whose slave prints exactly what is written to it.
struct RawPty : Pty
{
    RawPty()
    {
        termios settings{};
        tcgetattr(master, &settings);
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
};

// Rows of the waveform, one a microsecond, as sigrok-cli reads the VCD.
static QList<QByteArray> sigrokRows(const QString &vcd)
{
    QProcess sigrok;
    sigrok.start(u"sigrok-cli"_s,
                 {u"-i"_s, vcd, u"-I"_s, u"vcd"_s, u"-O"_s, u"csv:header=false:label=off"_s});
    if (!sigrok.waitForFinished(60000) || sigrok.exitCode() != 0)
        return {};
    QList<QByteArray> rows = sigrok.readAllStandardOutput().split('\n');
    rows.removeIf([](const QByteArray &row) { return row.isEmpty() || row.startsWith("META"); });
    return rows;
}

int count(const QString &text, const QString &part)
{
    return int(text.count(part));
}

} // namespace

class TraceTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void format_data();
    void format();
    void writtenWhenCloseComReturns();
    void callsAtExit_data();
    void callsAtExit();
    void noThreadForTheTrace();
    void currentWhileRunning_data();
    void currentWhileRunning();
    void pausedTerminalHoldsNothingUp_data();
    void pausedTerminalHoldsNothingUp();
    void waveformMarksGaps();
    void stuckPipe_data();
    void stuckPipe();
    void callAfterALetGoWriter_data();
    void callAfterALetGoWriter();
    void writeErrorSaidOnce();
    void twoWritersOfOneFile();
    void pipeWithoutReader_data();
    void pipeWithoutReader();
    void sizeLimit();
    void waveformAsSigrokReadsIt();
    void waveformAcceptedByGtkwave();
    void waveformIsNotShared();

private:
    QString path(const QString &name) const { return dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> dir;
};

void TraceTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TraceTest::format_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected"); // patterns of whole calls

    QTest::newRow("open and close") << QStringList{u"open:COM1:"_s, u"close"_s}
                                    << QStringList{u"OPENCOM COM1: = 1"_s, u"CLOSECOM"_s};
    QTest::newRow("lines") << QStringList{u"dtr:1"_s, u"rts:0"_s, u"txd:1"_s}
                           << QStringList{u"DTR 1"_s, u"RTS 0"_s, u"TXD 1"_s};
    QTest::newRow("a result and no argument")
        << QStringList{u"getcom"_s, u"open:COM2:"_s, u"getcom"_s}
        << QStringList{u"GETCOM = 0"_s, u"OPENCOM COM2: = 1"_s, u"GETCOM = 2"_s};
    // The virtual port loops DTR back to DSR and DCD.
    QTest::newRow("input lines") << QStringList{u"open:COM1:"_s, u"dtr:1"_s, u"cts"_s,   u"dsr"_s,
                                                u"ri"_s,         u"dcd"_s,   u"inputs"_s}
                                 << QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 1"_s,  u"CTS = 0"_s,
                                                u"DSR = 1"_s,           u"RI = 0"_s, u"DCD = 1"_s,
                                                u"INPUTS = 10"_s};
    QTest::newRow("bytes and time") << QStringList{u"timeouts:0"_s, u"readbyte"_s, u"timeinit"_s,
                                                   u"timeread"_s, u"delay:0"_s}
                                    << QStringList{u"TIMEOUTS 0"_s, u"READBYTE = -1"_s, u"TIMEINIT"_s,
                                                   u"TIMEREAD = \\d+"_s, u"DELAY 0"_s};
    QTest::newRow("null name") << QStringList{u"open-null"_s} << QStringList{u"OPENCOM \\(null\\) = 0"_s};
    QTest::newRow("control characters in a name")
        << QStringList{u"open:COM1:\x1b[2J\nfake"_s}
        << QStringList{u"OPENCOM COM1:\\\\x1b\\[2J\\\\x0afake = 0"_s};
}

void TraceTest::format()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    Driver driver(path(u"trace"_s));
    driver.start(steps);
    QVERIFY2(driver.finish(), qPrintable(driver.err()));
    const QStringList calls = callsOf(contents(path(u"trace"_s)));
    QCOMPARE(calls.size(), expected.size());
    for (int i = 0; i < calls.size(); ++i)
        QVERIFY2(
            QRegularExpression(QRegularExpression::anchoredPattern(expected[i])).match(calls[i]).hasMatch(),
            qPrintable(calls[i]));
}

// A program may read its trace once CLOSECOM has returned, also right
// after its first calls.
void TraceTest::writtenWhenCloseComReturns()
{
    Driver driver(path(u"trace"_s));
    driver.start({u"open:COM1:"_s, u"close"_s, u"tail"_s, u"dtr:1"_s, u"close"_s, u"tail"_s});
    QVERIFY(driver.finish());
    const QStringList tails = driver.out().split(u'\n').filter(QRegularExpression(u"^tail "_s));
    QCOMPARE(tails.size(), 2);
    for (const QString &tail : tails)
        QVERIFY2(tail.endsWith(u" CLOSECOM"_s), qPrintable(tail));
}

// An exit handler that the program registered before its first call runs
// after the library's own exit handling: its calls are in the trace all the
// same, and the waveform shows the port closed.
void TraceTest::callsAtExit_data()
{
    QTest::addColumn<bool>("waveform");
    QTest::newRow("text") << false;
    QTest::newRow("waveform") << true;
}

void TraceTest::callsAtExit()
{
    QFETCH(bool, waveform);
    const QString trace = path(waveform ? u"lines.vcd"_s : u"trace"_s);
    Driver driver(trace);
    driver.start({u"atexit-close"_s, u"open:COM1:"_s, u"dtr:1"_s, u"rts:0"_s});
    QVERIFY2(driver.finish(), qPrintable(driver.err()));
    QVERIFY2(!driver.err().contains(u"Protokoll"_s), qPrintable(driver.err()));
    const QByteArray written = contents(trace);
    if (!waveform) {
        QCOMPARE(callsOf(written),
                 (QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 1"_s, u"RTS 0"_s, u"CLOSECOM"_s}));
        return;
    }
    // The wires at each timestamp after the definitions: COM1 ($) open with
    // DTR (!) 1 and RTS (\") 0, then closed with every line unknown.
    QStringList states;
    QMap<QChar, QChar> wires;
    const auto levels = [&] {
        QString all;
        for (const QChar level : wires)
            all += level;
        return all;
    };
    static const QRegularExpression change(u"^([01x])([!\"#$%])$"_s);
    const QString text = QString::fromUtf8(written);
    for (const QString &line : text.mid(text.indexOf(u"$enddefinitions"_s)).split(u'\n')) {
        const auto changed = change.match(line);
        if (changed.hasMatch())
            wires[changed.captured(2)[0]] = changed.captured(1)[0];
        else if (line.startsWith(u'#') && !wires.isEmpty())
            states << levels();
    }
    states << levels();
    states.removeDuplicates();
    // In the order ! " # $ %: DTR, RTS, TXD, COM1, COM2.
    QVERIFY2(states.contains(u"10x10"_s), qPrintable(states.join(u' ')));
    QCOMPARE(states.last(), u"xxx00"_s);
}

// Where no thread can be made (RLIMIT_NPROC, a pids limit), the trace says
// once that it cannot be written, and the calls go on without it.
void TraceTest::noThreadForTheTrace()
{
    const QString trace = path(u"trace"_s);
    Driver driver(trace);
    driver.env.insert(u"LD_PRELOAD"_s, preloadPath(QStringLiteral(LINEFAULT_PRELOAD)));
    driver.env.insert(u"LINEFAULT_NO_THREADS"_s, u"1"_s);
    // The sanitizers' runtime need not come first: the preload is no part of the code under test.
    driver.env.insert(u"ASAN_OPTIONS"_s,
                      driver.env.value(u"ASAN_OPTIONS"_s) + u":verify_asan_link_order=0"_s);
    driver.start({u"open:COM1:"_s, u"dtr:1"_s, u"getcom"_s, u"close"_s, u"dtr:0"_s, u"say:done"_s});
    QVERIFY2(driver.finish(), qPrintable(driver.err()));
    QVERIFY(driver.said(u"done"_s));
    const QStringList said = driver.err().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].startsWith(u"tamix: das Protokoll %1 wird nicht geschrieben: "_s.arg(trace)),
             qPrintable(said[0]));
    QVERIFY2(said[0].contains(QString::fromLocal8Bit(strerror(EAGAIN))), qPrintable(said[0]));
    QVERIFY(!QFileInfo::exists(trace));
}

// The lines show while the program still runs, without waiting for more.
void TraceTest::currentWhileRunning_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("pipe") << false;
    QTest::newRow("terminal") << true;
}

void TraceTest::currentWhileRunning()
{
    QFETCH(bool, terminal);

    RawPty pty;
    Driver driver(terminal ? pty.slave : u"-"_s);
    driver.start({u"open:COM1:"_s, u"dtr:1"_s, u"rts:0"_s, u"wait"_s, u"close"_s});
    QByteArray seen;
    auto shown = [&] {
        seen += terminal ? drain(pty.master) : driver.process.readAllStandardError();
        return callsOf(seen);
    };
    // The driver waits for us: only a trace that is written as it goes can show these.
    const QStringList before{u"OPENCOM COM1: = 1"_s, u"DTR 1"_s, u"RTS 0"_s};
    QTRY_COMPARE_WITH_TIMEOUT(shown(), before, 10000);
    driver.go();
    QVERIFY(driver.finish());
    QTRY_COMPARE_WITH_TIMEOUT(shown(), before + QStringList{u"CLOSECOM"_s}, 5000);
}

// A terminal nobody reads (paused with Ctrl-S, say) fills up; the calls go
// on all the same, and everything that fits in memory reaches it once it is
// read again. What does not fit is left out, and a line in the trace says
// how many calls are missing at that place; stderr counts them all.
void TraceTest::pausedTerminalHoldsNothingUp_data()
{
    QTest::addColumn<QStringList>("flood");
    QTest::addColumn<int>("whileCalling"); // bytes read each millisecond while the calls are made
    QTest::addColumn<int>("atTheEnd");     // bytes read each tenth of a second after them; 0: all there is
    QTest::addColumn<bool>("fits");

    QTest::newRow("kept in memory") << QStringList{u"ticks:20000"_s} << 0 << 0 << true;
    // More than memory and the terminal's own buffer together can hold.
    QTest::newRow("more than memory keeps") << QStringList{u"ticks:200000"_s} << 0 << 0 << false;
    // The writer has taken a first batch and waits with it on the terminal
    // when memory fills again: CLOSECOM still has its room.
    QTest::newRow("memory fills after the first batch")
        << QStringList{u"ticks:40000"_s, u"sleep:300"_s, u"ticks:40000"_s} << 0 << 0 << false;
    // A reader that takes a little now and then: the calls that find memory
    // full come in many gaps, each counted where it is.
    QTest::newRow("slow reader") << QStringList{u"ticks:200000"_s} << 256 << 0 << false;
    // About 0.8 MB at 160 kB/s: the end of the program waits while the
    // terminal takes more, longer than it would for one that takes nothing.
    QTest::newRow("slow reader at the end") << QStringList{u"ticks:20000"_s} << 0 << 16384 << true;
}

void TraceTest::pausedTerminalHoldsNothingUp()
{
    QFETCH(QStringList, flood);
    QFETCH(int, whileCalling);
    QFETCH(int, atTheEnd);
    QFETCH(bool, fits);

    RawPty pty;
    Driver driver(pty.slave);
    const QStringList steps =
        QStringList{u"open:COM1:"_s} + flood + QStringList{u"say:ticked"_s, u"wait"_s, u"close"_s};
    driver.start(steps);
    QByteArray seen;
    QElapsedTimer waited;
    waited.start();
    while (!driver.said(u"ticked"_s)) {
        QVERIFY2(waited.elapsed() < 60000, qPrintable(driver.err()));
        seen += sip(pty.master, whileCalling);
        driver.process.waitForReadyRead(1);
    }
    driver.go();
    while (driver.process.state() != QProcess::NotRunning) {
        seen += atTheEnd > 0 ? sip(pty.master, atTheEnd) : drain(pty.master);
        driver.process.waitForFinished(atTheEnd > 0 ? 100 : 1);
    }
    seen += drain(pty.master);
    QCOMPARE(driver.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.process.exitCode(), 0);

    const QStringList calls = callsOf(seen.replace("\r\n", "\n"));
    const Accounting accounted = account(calls, callsMadeBy(steps));
    QVERIFY2(accounted.fault.isEmpty(), qPrintable(accounted.fault));
    QCOMPARE(calls.last(), u"CLOSECOM"_s);
    const QString said = driver.err();
    if (fits) {
        QCOMPARE(accounted.marks, 0);
        QVERIFY2(!said.contains(u"fehl"_s), qPrintable(said));
    } else {
        QVERIFY(accounted.marks > 0);
        QCOMPARE(count(said, u"kommt nicht nach"_s), 1);
        // The reader took everything in the end: what is missing is what the marks say.
        QCOMPARE(missingSaid(said), accounted.marked);
    }
}

// A waveform marks its gaps too: a comment at the time the first missing
// call was made, and the wires unknown (x) until calls set them again.
void TraceTest::waveformMarksGaps()
{
    const QString vcd = path(u"lines.vcd"_s);
    QVERIFY(mkfifo(vcd.toLocal8Bit().constData(), 0600) == 0);
    const int reader = ::open(vcd.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    Driver driver(vcd);
    driver.start({u"open:COM1:"_s, u"ticks:200000"_s, u"say:ticked"_s, u"wait"_s, u"close"_s});
    QTRY_VERIFY_WITH_TIMEOUT(driver.said(u"ticked"_s), 60000);
    driver.go();
    QByteArray seen;
    while (driver.process.state() != QProcess::NotRunning) {
        seen += drain(reader);
        driver.process.waitForFinished(1);
    }
    seen += drain(reader);
    ::close(reader);
    QCOMPARE(driver.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.process.exitCode(), 0);

    const QString text = QString::fromUtf8(seen);
    // Walks the changes: right after each gap's comment every wire is x.
    static const QRegularExpression comment(
        u"^\\$comment (\\d+) (?:Aufruf fehlt|Aufrufe fehlen) hier \\$end$"_s);
    static const QRegularExpression change(u"^([01x])([!\"#$%])$"_s);
    QMap<QString, QString> wires;
    qsizetype marked = 0;
    int marks = 0;
    bool afterGap = false;
    const auto allUnknown = [&] {
        return wires.size() == 5 &&
               std::all_of(wires.begin(), wires.end(), [](const QString &level) { return level == u"x"_s; });
    };
    const QStringList lines = text.mid(text.indexOf(u"$enddefinitions"_s)).split(u'\n');
    for (const QString &line : lines) {
        const auto gap = comment.match(line);
        const auto changed = change.match(line);
        if (changed.hasMatch()) {
            wires[changed.captured(2)] = changed.captured(1);
            continue;
        }
        if (afterGap)
            QVERIFY2(allUnknown(), qPrintable(u"before \"%1\""_s.arg(line)));
        afterGap = gap.hasMatch();
        if (afterGap) {
            marked += gap.captured(1).toLongLong();
            ++marks;
        }
    }
    QVERIFY(marks > 0);
    QCOMPARE(missingSaid(driver.err()), marked);

    // And the tools still read it.
    QFile saved(path(u"saved.vcd"_s));
    QVERIFY(saved.open(QIODevice::WriteOnly));
    saved.write(seen);
    saved.close();
    if (!QStandardPaths::findExecutable(u"sigrok-cli"_s).isEmpty())
        QVERIFY(!sigrokRows(saved.fileName()).isEmpty());
    if (!QStandardPaths::findExecutable(u"vcd2fst"_s).isEmpty()) {
        QProcess convert;
        convert.start(u"vcd2fst"_s, {saved.fileName(), path(u"saved.fst"_s)});
        QVERIFY(convert.waitForFinished(60000));
        QCOMPARE(convert.exitCode(), 0);
    }
}

// A pipe whose reader never reads: the program ends (or unloads the library
// first) all the same, and stderr counts exactly the calls that did not
// reach the pipe, which holds the others whole and in order.
void TraceTest::stuckPipe_data()
{
    QTest::addColumn<bool>("unload");
    QTest::addColumn<bool>("atExit"); // CLOSECOM from an exit handler, after the trace's end
    QTest::newRow("the program ends") << false << false;
    QTest::newRow("the library is unloaded first") << true << false;
    QTest::newRow("a call after the trace's end") << false << true;
}

void TraceTest::stuckPipe()
{
    QFETCH(bool, unload);
    QFETCH(bool, atExit);

    const QString fifo = notAPort(u"fifo"_s, dir->path());
    QVERIFY(!fifo.isEmpty());
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const int tickCount = 5000; // far more than a pipe holds
    Driver driver(fifo);
    if (unload) {
        driver.process.setProcessEnvironment(driver.env);
        driver.process.start(QStringLiteral(TRACE_UNLOAD),
                             {QStringLiteral(TAMIX_LIBRARY), QString::number(tickCount)});
    } else if (atExit) {
        driver.start({u"atexit-close"_s, u"open:COM1:"_s, u"ticks:%1"_s.arg(tickCount)});
    } else {
        driver.start({u"open:COM1:"_s, u"ticks:%1"_s.arg(tickCount), u"close"_s});
    }
    QVERIFY(driver.process.waitForFinished(60000));
    const QByteArray held = drain(reader);
    ::close(reader);
    QCOMPARE(driver.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(driver.process.exitCode() == 0, qPrintable(driver.err()));
    if (unload)
        QVERIFY(driver.said(u"unloaded"_s));

    const QStringList made =
        QStringList{u"OPENCOM COM1: = 1"_s} + ticks(tickCount) + QStringList{u"CLOSECOM"_s};
    const QStringList calls = callsOf(wholeLines(held));
    QVERIFY(!calls.isEmpty());
    QCOMPARE(calls, made.mid(0, calls.size()));
    QCOMPARE(calls.size() + missingSaid(driver.err()), made.size());
}

// A pipe whose reader pauses while the program ends: the end lets its
// writer go, most likely in mid-line, and the reader reads again before a
// call from an exit handler. That call starts a line of its own, after a
// mark for the calls that never reached the pipe; a waveform's cut line is
// ended whole first, as its reader takes it token by token.
void TraceTest::callAfterALetGoWriter_data()
{
    QTest::addColumn<bool>("waveform");
    QTest::newRow("text") << false;
    QTest::newRow("waveform") << true;
}

void TraceTest::callAfterALetGoWriter()
{
    QFETCH(bool, waveform);
    const QString fifo = path(waveform ? u"lines.vcd"_s : u"trace"_s);
    QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    const int tickCount = 30000; // far more than the pipe holds, less than memory does
    Driver driver(fifo);
    // A tick every 3 us: in a waveform too, each has a time and a line of its own.
    driver.start({u"atexit-close"_s, u"open:COM1:"_s, u"ticks:%1:3"_s.arg(tickCount)});
    // Said once the end has let the writer go, before the exit handler's call.
    QTRY_VERIFY_WITH_TIMEOUT(driver.err().contains(u"konnte nicht ganz geschrieben werden"_s), 30000);
    QByteArray seen;
    while (driver.process.state() != QProcess::NotRunning) {
        seen += sip(reader, 1 << 20);
        driver.process.waitForFinished(1);
    }
    seen += sip(reader, 1 << 30);
    ::close(reader);
    QCOMPARE(driver.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(driver.process.exitCode() == 0, qPrintable(driver.err()));
    QVERIFY2(seen.endsWith('\n'), seen.right(200).constData());
    QStringList lines = QString::fromUtf8(seen).split(u'\n');
    lines.removeLast();

    if (!waveform) {
        // Before the last call, CLOSECOM, a mark; before that perhaps the
        // line that was cut short, whose call the mark counts.
        QVERIFY2(lines.size() >= 3, qPrintable(lines.join(u'\n')));
        QVERIFY2(lines.last().endsWith(u" CLOSECOM"_s), qPrintable(lines.mid(lines.size() - 3).join(u'\n')));
        QVERIFY2(gapMark.match(lines[lines.size() - 2]).hasMatch(),
                 qPrintable(lines.mid(lines.size() - 3).join(u'\n')));
        const QStringList made =
            QStringList{u"OPENCOM COM1: = 1"_s} + ticks(tickCount) + QStringList{u"CLOSECOM"_s};
        QStringList before = callsOf(lines.mid(0, lines.size() - 3).join(u'\n').toUtf8());
        const QString cut = lines[lines.size() - 3];
        static const QRegularExpression wholeLine(u"^\\d+ (.+)$"_s);
        const auto whole = wholeLine.match(cut);
        if (whole.hasMatch() && before.size() < made.size() && whole.captured(1) == made[before.size()]) {
            before << whole.captured(1);
        } else {
            // A cut line: the start of the call that was due.
            static const QRegularExpression start(u"^\\d*(.*)$"_s);
            const QString rest = start.match(cut).captured(1);
            QVERIFY2(before.size() < made.size() && (u" "_s + made[before.size()]).startsWith(rest) &&
                         rest != u" "_s + made[before.size()],
                     qPrintable(u"not a line cut short: "_s + cut));
        }
        const QStringList trace = before + lines.mid(lines.size() - 2, 1) + QStringList{u"CLOSECOM"_s};
        const Accounting accounting = account(trace, made);
        QVERIFY2(accounting.fault.isEmpty(), qPrintable(accounting.fault));
        QVERIFY(accounting.marks > 0);
        QCOMPARE(accounting.marked, missingSaid(driver.err()));
        return;
    }

    // Every line one token of the waveform, the times in order; after the
    // mark every wire unknown, and the port closed at the end.
    const qsizetype body = lines.indexOf(u"$enddefinitions $end"_s);
    QVERIFY(body > 0);
    static const QRegularExpression token(
        u"^(?:#(\\d+)|([01x])([!\"#$%])|\\$comment (\\d+) (?:Aufruf fehlt|Aufrufe fehlen) hier \\$end|"
        u"\\$dumpvars|\\$end)$"_s);
    QMap<QString, QString> wires;
    long long time = -1;
    int marks = 0;
    bool afterMark = false;
    const auto allUnknown = [&] { return QStringList(wires.values()).join(QString()) == u"xxxxx"_s; };
    for (qsizetype i = body + 1; i < lines.size(); ++i) {
        const auto match = token.match(lines[i]);
        QVERIFY2(match.hasMatch(), qPrintable(u"line %1: %2"_s.arg(i).arg(lines[i])));
        if (!match.captured(1).isEmpty()) {
            QVERIFY2(match.captured(1).toLongLong() >= time,
                     qPrintable(u"line %1: %2"_s.arg(i).arg(lines[i])));
            time = match.captured(1).toLongLong();
            if (afterMark)
                QVERIFY2(allUnknown(), qPrintable(u"before line %1: %2"_s.arg(i).arg(lines[i])));
            afterMark = false;
        } else if (!match.captured(2).isEmpty()) {
            wires[match.captured(3)] = match.captured(2);
        } else if (!match.captured(4).isEmpty()) {
            ++marks;
            afterMark = true;
        }
    }
    QVERIFY(marks > 0);
    QVERIFY(!afterMark || allUnknown());
    // In the order ! " # $ %: DTR, RTS, TXD, COM1, COM2.
    QCOMPARE(QStringList(wires.values()).join(QString()), u"xxx00"_s);
}

void TraceTest::writeErrorSaidOnce()
{
    Driver driver(u"/dev/full"_s);
    driver.start({u"open:COM1:"_s, u"ticks:10"_s, u"sleep:150"_s, u"ticks:10"_s, u"sleep:150"_s, u"close"_s,
                  u"ticks:10"_s, u"say:done"_s});
    QVERIFY(driver.finish());
    QVERIFY(driver.said(u"done"_s));
    const QString said = driver.err();
    QCOMPARE(count(said, u"tamix: das Protokoll kann nicht nach /dev/full geschrieben werden: "_s), 1);
    QVERIFY2(said.contains(QString::fromLocal8Bit(strerror(ENOSPC))), qPrintable(said));
}

// A second program given the same file adds its lines to it; neither
// overwrites the other's.
void TraceTest::twoWritersOfOneFile()
{
    const QString trace = path(u"trace"_s);
    Driver first(trace), second(trace);
    first.start({u"open:COM1:"_s, u"say:open"_s, u"wait"_s, u"ticks:5000"_s, u"close"_s});
    QTRY_VERIFY_WITH_TIMEOUT(first.said(u"open"_s), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(contents(trace).contains("OPENCOM"), 10000);
    second.start({u"open:COM2:"_s, u"timeouts:7"_s, u"wait"_s, u"ticks:5000"_s, u"close"_s});
    QTRY_VERIFY_WITH_TIMEOUT(contents(trace).contains("TIMEOUTS 7"), 10000);
    // Both are writing now.
    first.go();
    second.go();
    QVERIFY(first.finish());
    QVERIFY(second.finish());

    const QByteArray written = contents(trace);
    QVERIFY(!written.contains('\0'));
    const QStringList calls = callsOf(written, Writers::Two);
    QCOMPARE(calls.size(), 2 * (2 + 10000) + 1);
    QCOMPARE(calls.count(u"OPENCOM COM1: = 1"_s), 1);
    QCOMPARE(calls.count(u"OPENCOM COM2: = 1"_s), 1);
    QCOMPARE(calls.count(u"TIMEOUTS 7"_s), 1);
    QCOMPARE(calls.count(u"CLOSECOM"_s), 2);
    QCOMPARE(calls.count(u"DTR 0"_s) + calls.count(u"DTR 1"_s), 10000);
    QCOMPARE(calls.count(u"RTS 0"_s) + calls.count(u"RTS 1"_s), 10000);
}

// Start-up never waits for a reader; one that comes later gets every line.
void TraceTest::pipeWithoutReader_data()
{
    QTest::addColumn<bool>("readerComes");
    QTest::newRow("reader comes later") << true;
    QTest::newRow("no reader at all") << false;
}

void TraceTest::pipeWithoutReader()
{
    QFETCH(bool, readerComes);

    const QString fifo = notAPort(u"fifo"_s, dir->path());
    QVERIFY(!fifo.isEmpty());
    Driver driver(fifo);
    driver.start({u"open:COM1:"_s, u"dtr:1"_s, u"rts:0"_s, u"say:called"_s, u"wait"_s, u"close"_s});
    QTRY_VERIFY_WITH_TIMEOUT(driver.said(u"called"_s), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(driver.err().contains(u"ist eine Pipe ohne Leser"_s), 10000);
    int reader = -1;
    if (readerComes) {
        reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
    }
    driver.go();
    QByteArray seen;
    while (driver.process.state() != QProcess::NotRunning) {
        if (reader >= 0)
            seen += drain(reader);
        driver.process.waitForFinished(10);
    }
    QCOMPARE(driver.process.exitCode(), 0);
    QCOMPARE(count(driver.err(), u"ist eine Pipe ohne Leser"_s), 1);
    if (reader >= 0) {
        seen += drain(reader);
        ::close(reader);
        QCOMPARE(callsOf(seen), (QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 1"_s, u"RTS 0"_s, u"CLOSECOM"_s}));
    } else {
        QVERIFY2(driver.err().contains(u"konnte nicht ganz geschrieben werden: 4 Aufrufe fehlen darin"_s),
                 qPrintable(driver.err()));
    }
}

void TraceTest::sizeLimit()
{
    Driver driver(path(u"trace"_s));
    driver.env.insert(u"TAMIX_TRACE_MAX"_s, u"1000"_s);
    driver.start({u"open:COM1:"_s, u"ticks:100"_s, u"sleep:100"_s, u"ticks:100"_s, u"close"_s});
    QVERIFY(driver.finish());
    const QByteArray written = contents(path(u"trace"_s));
    QVERIFY2(written.size() <= 1000 && written.size() > 900, QByteArray::number(written.size()));
    QVERIFY(written.endsWith('\n'));
    const QStringList calls = callsOf(written);
    QCOMPARE(calls, (QStringList{u"OPENCOM COM1: = 1"_s} + ticks(100)).mid(0, calls.size()));
    QCOMPARE(count(driver.err(), u"hat seine Grenze von 1000 Bytes erreicht"_s), 1);
}

void TraceTest::waveformAsSigrokReadsIt()
{
    if (QStandardPaths::findExecutable(u"sigrok-cli"_s).isEmpty())
        QSKIP("sigrok-cli is not installed (scripts/setup.sh test installs it)");
    const QString vcd = path(u"lines.vcd"_s);
    Driver driver(vcd);
    const QStringList steps{u"dtr:1"_s,      u"open:COM1:"_s, u"dtr:0"_s,   u"rts:0"_s,      u"txd:1"_s,
                            u"sleep:3"_s,    u"dtr:1"_s,      u"sleep:3"_s, u"dtr:0"_s,      u"rts:1"_s,
                            u"sleep:3"_s,    u"txd:0"_s,      u"sleep:2"_s, u"open:COM1:"_s, u"sleep:2"_s,
                            u"open:COM2:"_s, u"dtr:1"_s,      u"sleep:2"_s, u"close"_s,      u"sleep:3"_s};
    driver.start(steps);
    QVERIFY(driver.finish());

    const QString text = QString::fromUtf8(contents(vcd));
    QVERIFY(text.contains(u"$timescale 1 us $end"_s));
    for (const char *wire : {"DTR", "RTS", "TXD", "COM1", "COM2"})
        QVERIFY2(
            text.contains(QRegularExpression(u"\\$var wire 1 \\S+ %1 \\$end"_s.arg(QLatin1String(wire)))),
            wire);

    // The times around each call, as the driver saw them.
    struct Timed
    {
        long long before, after;
        QString call;
    };
    QList<Timed> timed;
    for (const QString &line : driver.out().split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ');
        timed.append({parts[0].toLongLong(), parts[1].toLongLong(), parts[2]});
    }
    QCOMPARE(timed.size(), steps.size() - steps.filter(u"sleep"_s).size());

    // What each wire should show after each call; sigrok reads x as 0.
    enum Wire
    {
        Dtr,
        Rts,
        Txd,
        Com1,
        Com2
    };
    struct Change
    {
        int call; // index into timed
        int wire;
        int level;
    };
    QList<Change> expected;
    int levels[5] = {};
    auto set = [&](int call, int wire, int level) {
        if (levels[wire] != level)
            expected.append({call, wire, level});
        levels[wire] = level;
    };
    int port = 0;
    for (int i = 0; i < timed.size(); ++i) {
        const QString &call = timed[i].call;
        if (call.startsWith(u"open:"_s) || call == u"close"_s) {
            const int asked = call == u"close"_s ? 0 : call.mid(8, 1).toInt();
            if (asked == port && port != 0)
                continue; // the open port is kept, and so are its levels
            port = asked;
            for (int wire : {Dtr, Rts, Txd})
                set(i, wire, 0);
            set(i, Com1, port == 1);
            set(i, Com2, port == 2);
        } else if (port != 0) {
            set(i,
                call.startsWith(u"dtr"_s)   ? Dtr
                : call.startsWith(u"rts"_s) ? Rts
                                            : Txd,
                call.endsWith(u'1') ? 1 : 0);
        }
    }

    const QList<QByteArray> rows = sigrokRows(vcd);
    QVERIFY(!rows.isEmpty());
    QList<Change> seen;
    QByteArray previous = "0,0,0,0,0";
    for (qsizetype sample = 0; sample < rows.size(); ++sample) {
        const QList<QByteArray> now = rows[sample].split(','), before = previous.split(',');
        QCOMPARE(now.size(), 5);
        for (int wire = 0; wire < 5; ++wire)
            if (now[wire] != before[wire])
                seen.append({int(sample), wire, now[wire].toInt()});
        previous = rows[sample];
    }
    QCOMPARE(seen.size(), expected.size());
    // Time 0 is the first call, which lies between its own before and after.
    const long long earliest = timed[0].before, latest = timed[0].after;
    for (int i = 0; i < seen.size(); ++i) {
        QCOMPARE(seen[i].wire, expected[i].wire);
        QCOMPARE(seen[i].level, expected[i].level);
        const Timed &call = timed[expected[i].call];
        QVERIFY2(seen[i].call >= call.before - latest && seen[i].call <= call.after - earliest,
                 qPrintable(u"change %1 of wire %2 at %3 us, call %4 from %5 to %6 us"_s.arg(i)
                                .arg(seen[i].wire)
                                .arg(seen[i].call)
                                .arg(call.call)
                                .arg(call.before - latest)
                                .arg(call.after - earliest)));
    }
    // The final levels last until CLOSECOM at least.
    QVERIFY(rows.size() >= timed.last().before - latest);
}

void TraceTest::waveformAcceptedByGtkwave()
{
    if (QStandardPaths::findExecutable(u"vcd2fst"_s).isEmpty())
        QSKIP("GTKWave's vcd2fst is not installed (scripts/setup.sh test installs it)");
    const QString vcd = path(u"lines.vcd"_s), fst = path(u"lines.fst"_s);
    Driver driver(vcd);
    driver.start({u"open:COM1:"_s, u"dtr:0"_s, u"rts:0"_s, u"txd:1"_s, u"ticks:50"_s, u"close"_s});
    QVERIFY(driver.finish());
    QProcess convert;
    convert.start(u"vcd2fst"_s, {vcd, fst});
    QVERIFY(convert.waitForFinished(30000));
    QCOMPARE(convert.exitCode(), 0);
    QVERIFY(QFileInfo(fst).size() > 0);
    // And back: the wires come through.
    QProcess back;
    back.start(u"fst2vcd"_s, {fst});
    QVERIFY(back.waitForFinished(30000));
    const QByteArray again = back.readAllStandardOutput();
    for (const char *wire : {"DTR", "RTS", "TXD", "COM1", "COM2"})
        QVERIFY2(again.contains(QByteArray(" ") + wire + " $end"), again.constData());
}

// A waveform is one recording: a second program does not write into it.
void TraceTest::waveformIsNotShared()
{
    const QString vcd = path(u"lines.vcd"_s);
    Driver first(vcd), second(vcd);
    first.start({u"open:COM1:"_s, u"say:open"_s, u"wait"_s, u"ticks:10"_s, u"close"_s});
    QTRY_VERIFY_WITH_TIMEOUT(first.said(u"open"_s), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(contents(vcd).contains("$enddefinitions"), 10000);
    second.start({u"open:COM2:"_s, u"ticks:10"_s, u"close"_s});
    QVERIFY(second.finish());
    first.go();
    QVERIFY(first.finish());
    QVERIFY2(second.err().contains(u"wird schon von einem anderen Programm geschrieben"_s),
             qPrintable(second.err()));
    const QByteArray written = contents(vcd);
    QCOMPARE(written.count("$enddefinitions"), 1);
    QVERIFY(!written.contains("\n1%\n")); // COM2 never opened in it
}

QTEST_GUILESS_MAIN(TraceTest)
#include "tst_trace.moc"
