// SPDX-License-Identifier: MIT
// tamix-lines as a script runs it: its exit status, its output, and the line
// calls it made as the line library's own trace recorded them.

#include "fakeserver.h"
#include "portfixtures.h"
#include "preloadpath.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A pty whose master stays in this process: the tool must not hold it too,
// or closing it here would not hang the slave up.
struct OwnPty : Pty
{
    OwnPty()
    {
        // The base constructor has already opened the master, or left it at -1. With the flag set,
        // the child started by QProcess loses its copy at exec.
        if (master >= 0)
            fcntl(master, F_SETFD, FD_CLOEXEC);
    }
};

// One line of the trace, split at its first space: "1234 DTR 0" gives micros 1234 and call "DTR
// 0".
struct Traced
{
    qint64 micros = 0;
    QString call; // "DTR 0", "OPENCOM COM1: = 1", ...
};

struct Result
{
    // Stays -1 for a tool that crashed or had to be killed, which no row expects as its status.
    int status = -1;
    QString out, err;
    QList<Traced> trace;
    // Kept apart from the list, because an empty trace could mean either a file without lines or
    // no file, and a wrong call must leave no file.
    bool traceWritten = false;

    // The calls that open, close and set lines, without the checks between them.
    QStringList lineCalls() const
    {
        // How often the tool polls depends on timing. Without GETCOM and INPUTS the list is the
        // same from run to run, so tests can compare it as a whole.
        QStringList calls;
        for (const Traced &traced : trace)
            if (!traced.call.startsWith(u"GETCOM"_s) && !traced.call.startsWith(u"INPUTS"_s))
                calls << traced.call;
        return calls;
    }

    qint64 timeOf(const QString &call, int occurrence = 1) const
    {
        // The counter goes down only on a match, because && stops at a different call. With
        // occurrence 2 the first match brings it to 1 and the second to 0, whose time is returned.
        // Too few matches give -1.
        for (const Traced &traced : trace)
            if (traced.call == call && --occurrence == 0)
                return traced.micros;
        return -1;
    }
};

// One scratch directory per run: its own assignment files (none), its trace
// and, where asked, the waveform.
class Run
{
public:
    Run()
    {
        // The environment begins as a copy of the test's own. These entries replace the user's
        // settings for configuration, ports and trace, so the result does not depend on the
        // machine. A test can still change them with set() before it starts the tool.
        env.insert(u"XDG_CONFIG_HOME"_s, dir.path());
        env.insert(u"TAMIX_COM1"_s, u"virtual"_s);
        env.insert(u"TAMIX_COM2"_s, u"virtual"_s);
        env.insert(u"TAMIX_TRACE"_s, tracePath());
        process.setProcessEnvironment(env);
    }

    QString tracePath() const { return dir.filePath(u"trace.txt"_s); }
    QString path(const QString &name) const { return dir.filePath(name); }

    void set(const QString &name, const QString &value)
    {
        env.insert(name, value);
        // QProcess keeps its own copy of the environment, so the whole set is handed over again
        // after each change. It counts for the next start, not for a tool already running.
        process.setProcessEnvironment(env);
    }

    void start(const QStringList &arguments) { process.start(QStringLiteral(TAMIX_LINES), arguments); }

    // Waits until the trace shows the call: the tool is then past its start.
    bool traceShows(const QString &call)
    {
        // Up to 500 looks with 10 ms between them, so it gives up after some five seconds. The
        // file is read from its beginning each time, so a call made before the first look is found
        // too. Everything after the time stamp must be equal, not just begin alike.
        for (int i = 0; i < 500; ++i) {
            for (const QString &line : linesOf(tracePath()))
                if (line.section(u' ', 1) == call)
                    return true;
            QThread::msleep(10);
        }
        return false;
    }

    Result finish(int timeoutMs = 30000)
    {
        Result result;
        // A tool that outlives the timeout is killed, which ends it abnormally and leads to status
        // -1. The second wait collects the killed process; after a normal end it has nothing to
        // wait for.
        if (!process.waitForFinished(timeoutMs))
            process.kill();
        process.waitForFinished();
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        result.traceWritten = QFile::exists(tracePath());
        // Read only now that the process has ended, so the last line cannot be half written.
        for (const QString &line : linesOf(tracePath()))
            result.trace.append({line.section(u' ', 0, 0).toLongLong(), line.section(u' ', 1)});
        return result;
    }

    Result run(const QStringList &arguments)
    {
        start(arguments);
        return finish();
    }

    QProcess process;

private:
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

QString described(const Result &result)
{
    // The three texts go in with one arg() call, so a "%1" inside the tool's output is not taken
    // for a placeholder. The trace is shown without its polling calls to keep a failure readable.
    return u"exit %1\nstdout: %2\nstderr: %3\ntrace:\n%4"_s.arg(result.status)
        .arg(result.out, result.err, result.lineCalls().join(u'\n'));
}

// The alternation as DRAVN's window makes it: DTR off and RTS on first,
// DTR before RTS in every tick.
QStringList ticks(int count)
{
    // ticks(2) gives DTR 0, RTS 1, DTR 1, RTS 0: two calls for each tick, with the two lines
    // always at opposite levels.
    QStringList calls;
    for (int i = 0; i < count; ++i)
        calls << (i % 2 ? u"DTR 1"_s : u"DTR 0"_s) << (i % 2 ? u"RTS 0"_s : u"RTS 1"_s);
    return calls;
}

// An RFC 2217 server on 127.0.0.1 for one connection that agrees to the Com
// Port option only after a while, as a slow device server does, and then
// answers whatever it is sent with a sign of life (a telnet NOP).
class SlowServer
{
public:
    explicit SlowServer(std::chrono::milliseconds agreeAfter)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listening = listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
                    listen(listener, 1) == 0 &&
                    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0;
        port = ntohs(address.sin_port);
        if (listening)
            thread = std::thread([this, agreeAfter] { serve(agreeAfter); });
    }
    ~SlowServer()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        close(listener);
    }

    QString address() const { return u"rfc2217://127.0.0.1:%1"_s.arg(port); }

    bool listening = false;

private:
    void serve(std::chrono::milliseconds agreeAfter)
    {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // IAC DO COM-PORT-OPTION, IAC WILL COM-PORT-OPTION, IAC DO BINARY; IAC NOP.
        static const unsigned char agree[] = {255, 253, 44, 255, 251, 44, 255, 253, 0};
        static const unsigned char nop[] = {255, 241};
        const auto agreeAt = std::chrono::steady_clock::now() + agreeAfter;
        bool agreed = false;
        while (!stop) {
            if (!agreed && std::chrono::steady_clock::now() >= agreeAt)
                agreed = ::send(fd, agree, sizeof agree, MSG_NOSIGNAL) == ssize_t(sizeof agree);
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 10) <= 0)
                continue;
            char chunk[4096];
            if (recv(fd, chunk, sizeof chunk, 0) <= 0)
                break;
            if (agreed)
                ::send(fd, nop, sizeof nop, MSG_NOSIGNAL);
        }
        close(fd);
    }

    int listener = -1;
    int port = 0;
    std::atomic<bool> stop = false;
    std::thread thread;
};

// What a node is, without following a link: "file", "fifo", "char 1:7",
// "directory", "socket", "link to target/real.vcd", "missing".
QString kindOf(const QString &path)
{
    struct stat info = {};
    const QByteArray name = QFile::encodeName(path);
    if (lstat(name.constData(), &info) != 0)
        return u"missing"_s;
    if (S_ISREG(info.st_mode))
        return u"file"_s;
    if (S_ISFIFO(info.st_mode))
        return u"fifo"_s;
    if (S_ISCHR(info.st_mode))
        return u"char %1:%2"_s.arg(major(info.st_rdev)).arg(minor(info.st_rdev));
    if (S_ISDIR(info.st_mode))
        return u"directory"_s;
    if (S_ISSOCK(info.st_mode))
        return u"socket"_s;
    if (S_ISLNK(info.st_mode))
        return u"link to "_s + QFile::symLinkTarget(path).section(u'/', -2);
    return u"other"_s;
}

bool isWaveform(const QByteArray &text)
{
    return text.startsWith("$date ") && text.contains("$enddefinitions $end\n#0\n$dumpvars\n");
}

} // namespace

class TestLines : public QObject
{
    Q_OBJECT

private slots:
    void calls_data();
    void calls();
    void alternationPhaseAndOrder();
    void pulseWidths_data();
    void pulseWidths();
    void watchSeesEveryChange();
    void signalsEndItAsACloseWould_data();
    void signalsEndItAsACloseWould();
    void lostPortSaysWhen_data();
    void lostPortSaysWhen();
    void lostServerSaysWhen_data();
    void lostServerSaysWhen();
    void waveformTargets_data();
    void waveformTargets();
    void waveformTargetChangedMeanwhile();
    void waveformToOwnDescriptors_data();
    void waveformToOwnDescriptors();
    void forCountsFromTheOpen_data();
    void forCountsFromTheOpen();
    void alternationSummaryMatchesTrace();
};

// Each call with its exit status and output. "PTY" in an argument or in
// the port stands for a pseudo-terminal's slave. A wrong call (2) must not
// reach the library at all: no trace is written then.
void TestLines::calls_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("com1"); // what TAMIX_COM1 names
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a regular expression for all of stdout
    QTest::addColumn<QString>("err"); // a regular expression found in stderr

    const QString none = u"^$"_s;
    auto wrong = [](const char *name, QStringList arguments, QString err) {
        QTest::newRow(name) << arguments << u"virtual"_s << 2 << u"^$"_s << (u"^tamix-lines: "_s + err);
    };
    QTest::newRow("help") << QStringList{u"--help"_s} << u"virtual"_s << 0
                          << u"^Aufruf: tamix-lines SCHNITTSTELLE.*--pulse.*--alternate.*--watch.*24 h"_s
                          << none;
    QTest::newRow("version") << QStringList{u"COM1"_s, u"--version"_s} << u"virtual"_s << 0
                             << u"^tamix-lines \\d+\\.\\d+\\.\\d+\\n$"_s << none;

    wrong("no port", {u"dtr=1"_s, u"--for"_s, u"1s"_s}, u"keine Schnittstelle angegeben"_s);
    wrong("nothing to do", {u"COM1"_s}, u"nichts zu tun"_s);
    wrong("unknown option", {u"COM1"_s, u"--toggle"_s}, u"unbekannte Option \"--toggle\""_s);
    wrong("option without its value", {u"COM1"_s, u"--alternate"_s}, u"--alternate braucht einen Wert"_s);
    wrong("unknown line", {u"COM1"_s, u"dsx=1"_s}, u"unbekannte Leitung \"dsx\"; setzen lassen sich"_s);
    wrong("input line set", {u"COM1"_s, u"cts=1"_s}, u"cts ist eine Eingangsleitung"_s);
    wrong("input line pulsed", {u"COM1"_s, u"--pulse"_s, u"ri=10ms"_s},
          u"--pulse ri=10ms: ri ist eine Eingangsleitung"_s);
    wrong("level 2", {u"COM1"_s, u"dtr=2"_s}, u"dtr=2: der Pegel ist 0 oder 1"_s);
    wrong("level empty", {u"COM1"_s, u"rts="_s}, u"rts=: der Pegel ist 0 oder 1"_s);
    wrong("no level", {u"COM1"_s, u"dtr"_s}, u"\"dtr\": erwartet wird LEITUNG=PEGEL"_s);
    wrong("line twice", {u"COM1"_s, u"dtr=1"_s, u"DTR=0"_s}, u"dtr steht zweimal"_s);
    wrong("duration without unit", {u"COM1"_s, u"dtr=1"_s, u"--for"_s, u"5"_s},
          u"--for 5: die Dauer braucht eine Einheit"_s);
    wrong("duration unknown unit", {u"COM1"_s, u"--alternate"_s, u"10us"_s},
          u"--alternate 10us: unbekannte Einheit \"us\""_s);
    wrong("duration below 1 ms", {u"COM1"_s, u"--alternate"_s, u"0.5ms"_s},
          u"--alternate 0.5ms: die Dauer liegt zwischen 1 ms und 24 h"_s);
    wrong("duration zero", {u"COM1"_s, u"--pulse"_s, u"dtr=0ms"_s},
          u"--pulse dtr=0ms: die Dauer liegt zwischen 1 ms und 24 h"_s);
    wrong("duration above 24 h", {u"COM1"_s, u"dtr=1"_s, u"--for=25h"_s},
          u"--for 25h: die Dauer liegt zwischen 1 ms und 24 h"_s);
    wrong("duration no number", {u"COM1"_s, u"--alternate"_s, u"ms"_s},
          u"--alternate ms: erwartet wird eine Dauer mit Einheit"_s);
    wrong("pulse without width", {u"COM1"_s, u"--pulse"_s, u"dtr"_s},
          u"--pulse dtr: erwartet wird LEITUNG=DAUER"_s);
    wrong("count 0", {u"COM1"_s, u"--alternate"_s, u"10ms"_s, u"--count"_s, u"0"_s},
          u"--count 0: erwartet wird eine ganze Zahl von 1 bis"_s);
    wrong("count negative", {u"COM1"_s, u"--alternate"_s, u"10ms"_s, u"--count=-3"_s},
          u"--count -3: erwartet"_s);
    wrong("pulse and alternate", {u"COM1"_s, u"--pulse"_s, u"dtr=1ms"_s, u"--alternate"_s, u"10ms"_s},
          u"--pulse und --alternate schließen einander aus"_s);
    wrong("alternate and watch", {u"COM1"_s, u"--watch"_s, u"--alternate"_s, u"10ms"_s},
          u"--alternate und --watch schließen einander aus"_s);
    wrong("alternate twice", {u"COM1"_s, u"--alternate"_s, u"10ms"_s, u"--alternate"_s, u"20ms"_s},
          u"--alternate steht zweimal"_s);
    wrong("count without alternate", {u"COM1"_s, u"dtr=1"_s, u"--count"_s, u"3"_s},
          u"--count gehört zu --alternate"_s);
    wrong("for and count",
          {u"COM1"_s, u"--alternate"_s, u"10ms"_s, u"--count"_s, u"3"_s, u"--for"_s, u"1s"_s},
          u"--for und --count schließen einander aus"_s);
    wrong("for with pulse", {u"COM1"_s, u"--pulse"_s, u"dtr=1ms"_s, u"--for"_s, u"1s"_s},
          u"--for gehört nicht zu --pulse"_s);
    wrong("vcd without watch", {u"COM1"_s, u"dtr=1"_s, u"--vcd"_s, u"x.vcd"_s}, u"--vcd gehört zu --watch"_s);

    QTest::newRow("hold for a time") << QStringList{u"COM1"_s,  u"dtr=1"_s, u"rts=0"_s,
                                                    u"txd=1"_s, u"--for"_s, u"30ms"_s}
                                     << u"virtual"_s << 0 << none << none;
    QTest::newRow("virtual by name") << QStringList{u"virtual"_s, u"dtr=0"_s, u"--for"_s, u"1ms"_s}
                                     << u"/nonexistent/tamix-com1"_s << 0 << none << none;
    QTest::newRow("com2 in small letters") << QStringList{u"com2"_s, u"txd=0"_s, u"--for"_s, u"1ms"_s}
                                           << u"/nonexistent/tamix-com1"_s << 0 << none << none;
    QTest::newRow("COM2 with its colon") << QStringList{u"COM2:"_s, u"rts=1"_s, u"--for"_s, u"1ms"_s}
                                         << u"/nonexistent/tamix-com1"_s << 0 << none << none;
    QTest::newRow("alternate a count")
        << QStringList{u"COM1"_s, u"--alternate"_s, u"2ms"_s, u"--count"_s, u"3"_s} << u"virtual"_s << 0
        << u"^3 Wechsel, größte Verspätung \\d+,\\d{3} ms, Median der Intervallabweichung \\d+,\\d{3} ms\\n$"_s
        << none;
    QTest::newRow("alternate once") << QStringList{u"COM1"_s, u"--alternate=1ms"_s, u"--count=1"_s}
                                    << u"virtual"_s << 0
                                    << u"^1 Wechsel, .*- \\(weniger als zwei Wechsel\\)\\n$"_s << none;
    QTest::newRow("alternate for less than an interval")
        << QStringList{u"COM1"_s, u"--alternate"_s, u"1s"_s, u"--for"_s, u"10ms"_s} << u"virtual"_s << 0
        << u"^0 Wechsel, größte Verspätung 0,000 ms"_s << none;
    QTest::newRow("pulse") << QStringList{u"COM1"_s, u"--pulse"_s, u"dtr=1ms"_s} << u"virtual"_s << 0 << none
                           << none;
    QTest::newRow("watch the loopback")
        << QStringList{u"COM1"_s, u"dtr=1"_s, u"rts=0"_s, u"--watch"_s, u"--for"_s, u"20ms"_s} << u"virtual"_s
        << 0 << u"^COM1: Abfrage alle 5 ms; zu Beginn CTS 0, DSR 1, DCD 1, RI 0\\n$"_s << none;
    QTest::newRow("pty by path") << QStringList{u"PTY"_s, u"dtr=1"_s, u"--for"_s, u"1ms"_s}
                                 << u"/nonexistent/tamix-com1"_s << 0 << none << u"^tamix: COM1: /dev/pts/"_s;
    QTest::newRow("pty as COM1") << QStringList{u"COM1"_s, u"--pulse"_s, u"rts=1ms"_s} << u"PTY"_s << 0
                                 << none << u"^tamix: COM1: /dev/pts/"_s;

    // Every port the library opens is a port here, a network port too;
    // only a relative path is the working directory's.
    QTest::newRow("COM1 with byte settings")
        << QStringList{u"COM1:9600,N,8,1"_s, u"dtr=1"_s, u"--for"_s, u"1ms"_s} << u"virtual"_s << 0 << none
        << none;
    QTest::newRow("network port by address")
        << QStringList{u"rfc2217://127.0.0.1:1"_s, u"dtr=1"_s} << u"virtual"_s << 1 << none
        << u"^tamix: COM1: rfc2217://127.0.0.1:1: keine Verbindung"_s;
    QTest::newRow("relative path") << QStringList{u"nonexistent/ttyUSB9"_s, u"dtr=1"_s} << u"virtual"_s << 1
                                   << none << u"^tamix: COM1: /.+/nonexistent/ttyUSB9: "_s;
    QTest::newRow("missing device") << QStringList{u"/nonexistent/ttyUSB9"_s, u"dtr=1"_s} << u"virtual"_s << 1
                                    << none << u"^tamix: COM1: /nonexistent/ttyUSB9: "_s;
    QTest::newRow("COM1 missing") << QStringList{u"COM1"_s, u"--alternate"_s, u"10ms"_s}
                                  << u"/nonexistent/tamix-com1"_s << 1 << none
                                  << u"^tamix: COM1: /nonexistent/tamix-com1: "_s;
    QTest::newRow("name the library does not know")
        << QStringList{u"COM7"_s, u"--watch"_s} << u"virtual"_s << 1 << none
        << u"^tamix: \"COM7:\": unbekannter Schnittstellenname"_s;
    QTest::newRow("a file is no port") << QStringList{u"/etc/hostname"_s, u"dtr=1"_s} << u"virtual"_s << 1
                                       << none << u"^tamix: COM1: /etc/hostname: "_s;
    QTest::newRow("waveform not writable")
        << QStringList{u"COM1"_s, u"--watch"_s, u"--vcd"_s, u"/nonexistent/dir/w.vcd"_s} << u"virtual"_s << 1
        << none << u"^tamix-lines: /nonexistent/dir/w.vcd: kann nicht geschrieben werden: "_s;
}

void TestLines::calls()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, com1);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    OwnPty pty;
    QVERIFY(!pty.slave.isEmpty());
    // Replaces "PTY" anywhere inside an argument, while the com1 column is compared as a whole
    // below.
    arguments.replaceInStrings(u"PTY"_s, pty.slave);
    Run run;
    run.set(u"TAMIX_COM1"_s, com1 == u"PTY"_s ? pty.slave : com1);
    const Result result = run.run(arguments);
    QVERIFY2(result.status == status, qPrintable(described(result)));
    // The dot matches line breaks here, so the help row's ".*" can span lines, while "^" and "$"
    // still stand for the ends of the whole output.
    QVERIFY2(
        QRegularExpression(out, QRegularExpression::DotMatchesEverythingOption).match(result.out).hasMatch(),
        qPrintable(described(result)));
    // In multiline mode "^" matches at the start of each line, so the expected message need not be
    // the first on stderr.
    QVERIFY2(QRegularExpression(err, QRegularExpression::MultilineOption).match(result.err).hasMatch(),
             qPrintable(described(result)));
    if (status == 2) {
        QVERIFY2(!result.traceWritten, "a wrong call reached the library");
        // At most one line: there is no line break, or the first one found is also the last
        // character.
        QVERIFY(!result.err.contains(u'\n') || result.err.indexOf(u'\n') == result.err.size() - 1);
    } else if (result.traceWritten) {
        // A port that did not open is tried once and nothing else is done;
        // one that opened is released at the end.
        const QStringList calls = result.lineCalls();
        // A first call ending in " = 0" is an open that failed. In the other case the list must
        // not be empty, and its last entry must be the release of the port.
        if (!calls.isEmpty() && calls.first().endsWith(u" = 0"_s))
            QVERIFY2(calls.size() == 1, qPrintable(described(result)));
        else
            QVERIFY2(!calls.isEmpty() && calls.last() == u"CLOSECOM"_s, qPrintable(described(result)));
    }
    // In multiline mode "^$" also matches at an empty line between others, so the pattern alone
    // would not prove that nothing was written.
    if (status != 2 && err == u"^$"_s)
        QVERIFY2(result.err.isEmpty(), qPrintable(described(result)));
}

void TestLines::alternationPhaseAndOrder()
{
    Run run;
    const Result result = run.run({u"COM1"_s, u"txd=1"_s, u"--alternate"_s, u"20ms"_s, u"--count"_s, u"7"_s});
    QVERIFY2(result.status == 0, qPrintable(described(result)));
    // TXD is set once, before the first tick, and the alternation must not touch it again. Seven
    // ticks make 14 calls between it and the release.
    const QStringList expected =
        QStringList{u"OPENCOM COM1: = 1"_s, u"TXD 1"_s} + ticks(7) + QStringList{u"CLOSECOM"_s};
    QCOMPARE(result.lineCalls(), expected);

    // On an absolute schedule: the k-th change comes no sooner than k
    // intervals after the port opened, never early.
    const qint64 opened = result.timeOf(u"OPENCOM COM1: = 1"_s);
    for (int k = 1; k <= 7; ++k) {
        // Odd changes switch DTR off and even ones switch it on, so each level is counted by
        // itself: k = 3 is the second "DTR 0", and k = 4 the second "DTR 1".
        const qint64 at = result.timeOf(k % 2 ? u"DTR 0"_s : u"DTR 1"_s, (k + 1) / 2);
        // The trace counts in microseconds and the interval is 20 ms, so change 3 may come at
        // 60000 us or later. There is no upper limit, because a busy machine can delay a change.
        QVERIFY2(at - opened >= k * 20000, qPrintable(u"change %1 at %2 us"_s.arg(k).arg(at - opened)));
    }
}

// A pulse inverts the line from its resting level (1 for DTR and RTS as the
// port opens, or what LEITUNG=PEGEL gave) and puts it back; the width is read
// from the trace.
void TestLines::pulseWidths_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QList<int>>("widths"); // ms, each pulse's width
    QTest::newRow("reset by DTR") << QStringList{u"--pulse"_s, u"dtr=50ms"_s}
                                  << QStringList{u"DTR 1"_s, u"DTR 0"_s, u"DTR 1"_s} << QList<int>{50};
    QTest::newRow("boot-mode sequence")
        << QStringList{u"--pulse"_s, u"rts=30ms"_s, u"--pulse"_s, u"dtr=40ms"_s, u"--pulse"_s, u"rts=10ms"_s}
        << QStringList{u"RTS 1"_s, u"DTR 1"_s, u"RTS 0"_s, u"RTS 1"_s,
                       u"DTR 0"_s, u"DTR 1"_s, u"RTS 0"_s, u"RTS 1"_s}
        << QList<int>{30, 40, 10};
    QTest::newRow("from a given level") << QStringList{u"dtr=0"_s, u"--pulse"_s, u"dtr=20ms"_s}
                                        << QStringList{u"DTR 0"_s, u"DTR 1"_s, u"DTR 0"_s} << QList<int>{20};
    QTest::newRow("a break on TXD") << QStringList{u"--pulse=txd=25ms"_s}
                                    << QStringList{u"TXD 0"_s, u"TXD 1"_s, u"TXD 0"_s} << QList<int>{25};
}

void TestLines::pulseWidths()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, calls);
    QFETCH(QList<int>, widths);
    Run run;
    const Result result = run.run(QStringList{u"COM1"_s} + arguments);
    QVERIFY2(result.status == 0, qPrintable(described(result)));
    QCOMPARE(result.lineCalls(), QStringList{u"OPENCOM COM1: = 1"_s} + calls + QStringList{u"CLOSECOM"_s});
    // The last len(widths) pairs of changes are the pulses.
    QList<Traced> changes;
    for (const Traced &traced : result.trace)
        if (traced.call.startsWith(u"DTR"_s) || traced.call.startsWith(u"RTS"_s) ||
            traced.call.startsWith(u"TXD"_s))
            changes << traced;
    // Never shorter; longer by what a loaded machine may add to a sleep,
    // but far from twice the width.
    const qsizetype first = changes.size() - 2 * widths.size();
    for (qsizetype i = 0; i < widths.size(); ++i) {
        const qint64 width = changes[first + 2 * i + 1].micros - changes[first + 2 * i].micros;
        QVERIFY2(width >= widths[i] * 1000 && width < widths[i] * 1500 + 2000,
                 qPrintable(u"pulse %1 of %2 ms: %3 us"_s.arg(i + 1).arg(widths[i]).arg(width)));
    }
}

// On a pty that answers for modem lines what this test writes into a file:
// every change shows as one line, in order, and in the waveform.
void TestLines::watchSeesEveryChange()
{
    OwnPty pty;
    QVERIFY(!pty.slave.isEmpty());
    Run run;
    const QString lines = run.path(u"lines"_s);
    auto setLines = [&lines](const QByteArray &names) {
        QFile file(lines + u".new"_s);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(names) == names.size());
        file.close();
        QVERIFY(std::rename(qPrintable(lines + u".new"_s), qPrintable(lines)) == 0);
    };
    setLines("dsr");
    run.set(u"LD_PRELOAD"_s, preloadPath(QStringLiteral(MODEMLINES_PRELOAD)));
    run.set(u"ASAN_OPTIONS"_s, u"verify_asan_link_order=0"_s);
    run.set(u"FAKE_MODEM_DEVICE"_s, pty.slave);
    run.set(u"FAKE_MODEM_FILE"_s, lines);
    const QString vcd = run.path(u"inputs.vcd"_s);
    run.start({pty.slave, u"--watch"_s, u"--vcd"_s, vcd});

    // Each change waits until the last one was seen, so that none can fall
    // between two looks however slow the machine is.
    auto nextLine = [&run]() -> QString {
        for (int i = 0; i < 1000 && !run.process.canReadLine(); ++i)
            run.process.waitForReadyRead(20);
        return QString::fromUtf8(run.process.readLine()).trimmed();
    };
    QCOMPARE(nextLine(), pty.slave + u": Abfrage alle 5 ms; zu Beginn CTS 0, DSR 1, DCD 0, RI 0"_s);
    const QList<std::pair<QByteArray, QStringList>> steps = {
        {"dsr cts", {u"CTS 1"_s}},
        {"cts", {u"DSR 0"_s}},
        {"cts dcd ri", {u"DCD 1"_s, u"RI 1"_s}},
        {"", {u"CTS 0"_s, u"DCD 0"_s, u"RI 0"_s}},
    };
    const QRegularExpression stamped(u"^(\\d+\\.\\d{6}) (\\w+ [01])$"_s);
    double previous = 0;
    for (const auto &[names, expected] : steps) {
        setLines(names);
        for (const QString &change : expected) {
            const QString line = nextLine();
            const auto match = stamped.match(line);
            QVERIFY2(match.hasMatch() && match.captured(2) == change, qPrintable(line + u" for "_s + change));
            QVERIFY(match.captured(1).toDouble() >= previous);
            previous = match.captured(1).toDouble();
        }
    }
    ::kill(pid_t(run.process.processId()), SIGTERM);
    const Result result = run.finish();
    QVERIFY2(result.status == 0, qPrintable(described(result)));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.out)); // nothing beyond the changes

    // The waveform: the starting levels, then the same changes in order.
    QStringList values;
    for (const QString &line : linesOf(vcd))
        if (!line.startsWith(u'$') && !line.startsWith(u'#'))
            values << line;
    QCOMPARE(values, (QStringList{u"0!"_s, u"1\""_s, u"0#"_s, u"0$"_s, u"1!"_s, u"0\""_s, u"1#"_s, u"1$"_s,
                                  u"0!"_s, u"0#"_s, u"0$"_s}));
    const QStringList all = linesOf(vcd);
    QVERIFY(all.contains(u"$var wire 1 ! CTS $end"_s) && all.contains(u"$var wire 1 $ RI $end"_s));
    QVERIFY(all.contains(u"$timescale 1 us $end"_s));
    QVERIFY(QDir(run.path(QString())).entryList({u"inputs.vcd.*"_s}, QDir::Files).isEmpty());
}

// A signal ends every mode as a close would: no line changes after it, the
// port released (CLOSECOM, no lock file left). A mode with an end of its own
// that the signal cut short says so with 128 + the signal's number.
void TestLines::signalsEndItAsACloseWould_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("running"); // the call in the trace that shows the mode under way
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("lastLineCall");
    QTest::addColumn<QString>("err");
    // Without --for a hold has no end of its own, so the signal is its normal end and the status
    // is 0. The next row has one and expects 128 + 15 = 143.
    QTest::newRow("hold, Ctrl-C") << QStringList{u"dtr=1"_s, u"rts=0"_s} << u"RTS 0"_s << SIGINT << 0
                                  << u"RTS 0"_s << QString();
    QTest::newRow("hold for a time, SIGTERM")
        << QStringList{u"dtr=0"_s, u"--for"_s, u"1h"_s} << u"DTR 0"_s << SIGTERM << 128 + SIGTERM
        << u"DTR 0"_s << u"tamix-lines: durch SIGTERM abgebrochen nach \\d+,\\d{3} s \\(--for\\)"_s;
    // "RTS 0" closes the second tick, so at least two changes have been made when the signal is
    // sent.
    QTest::newRow("alternate, SIGHUP")
        << QStringList{u"--alternate"_s, u"5ms"_s} << u"RTS 0"_s << SIGHUP << 0 << QString() << QString();
    QTest::newRow("alternate a count, Ctrl-C")
        << QStringList{u"--alternate"_s, u"5ms"_s, u"--count"_s, u"100000"_s} << u"RTS 0"_s << SIGINT
        << 128 + SIGINT << QString() << u"durch SIGINT abgebrochen nach .* \\(--count\\)"_s;
    // DTR rests at 1 and "DTR 0" begins the pulse. Cut short, the line is not put back: the last
    // change stays "DTR 0", and the message says so.
    QTest::newRow("pulse cut short") << QStringList{u"--pulse"_s, u"dtr=1h"_s} << u"DTR 0"_s << SIGHUP
                                     << 128 + SIGHUP << u"DTR 0"_s
                                     << u"durch SIGHUP abgebrochen nach .* \\(Puls 1, DTR bleibt 0\\)"_s;
    // Watching sets no line, so the only sign of it in the trace is the reading of the inputs,
    // which traceShows() sees although lineCalls() leaves it out.
    QTest::newRow("watch, SIGTERM") << QStringList{u"--watch"_s} << u"INPUTS = 0"_s << SIGTERM << 0
                                    << QString() << QString();
}

void TestLines::signalsEndItAsACloseWould()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, running);
    QFETCH(int, signal);
    QFETCH(int, status);
    QFETCH(QString, lastLineCall);
    QFETCH(QString, err);
    OwnPty pty;
    QVERIFY(!pty.slave.isEmpty());
    // The pty for the lock file, the virtual port for the lines the trace shows.
    for (const bool onPty : {false, true}) {
        // A new Run for each round brings a new scratch directory, so the second round cannot find
        // the first one's trace.
        Run run;
        if (onPty)
            run.set(u"TAMIX_COM1"_s, pty.slave);
        run.start(QStringList{u"COM1"_s} + arguments);
        QVERIFY2(run.traceShows(running), "the tool did not get under way");
        // The lock must be seen while the tool runs; otherwise finding none afterwards would prove
        // nothing.
        if (onPty)
            QVERIFY(!lockFiles({pty.slave}).isEmpty());
        ::kill(pid_t(run.process.processId()), signal);
        const Result result = run.finish();
        QVERIFY2(result.status == status, qPrintable(described(result)));
        QVERIFY2(result.lineCalls().last() == u"CLOSECOM"_s, qPrintable(described(result)));
        // The remaining checks belong to the virtual port. On a pty the library announces the
        // device on stderr, so the check for an empty stderr would fail there.
        if (onPty) {
            QCOMPARE(lockFiles({pty.slave}), QStringList());
            continue;
        }
        QStringList changes;
        for (const QString &call : result.lineCalls())
            if (call.startsWith(u"DTR"_s) || call.startsWith(u"RTS"_s) || call.startsWith(u"TXD"_s))
                changes << call;
        // Empty where the last change is not fixed: an alternation can end after any tick, and a
        // watch makes no change.
        if (!lastLineCall.isEmpty())
            QCOMPARE(changes.last(), lastLineCall);
        if (arguments.contains(u"--alternate"_s)) {
            // Whole ticks only, and the summary counts them.
            QVERIFY(changes.size() % 2 == 0);
            // Rebuilds the expected calls from the number seen: 6 changes are 3 ticks, and the
            // summary must then begin with "3 Wechsel, ".
            QCOMPARE(changes, ticks(int(changes.size() / 2)));
            QVERIFY2(result.out.startsWith(u"%1 Wechsel, "_s.arg(changes.size() / 2)),
                     qPrintable(result.out));
        }
        if (err.isEmpty())
            QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        else
            QVERIFY2(QRegularExpression(err).match(result.err).hasMatch(), qPrintable(result.err));
    }
}

// A device that hangs up while the tool runs: exit status 1, and stderr says
// after how long (and, alternating, after how many changes).
void TestLines::lostPortSaysWhen_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("err");
    QTest::newRow("hold") << QStringList{u"dtr=1"_s} << u"tamix-lines: COM1 nach \\d+,\\d{3} s verloren\\n"_s;
    QTest::newRow("alternate")
        << QStringList{u"--alternate"_s, u"2ms"_s}
        << u"tamix-lines: COM1 nach \\d+,\\d{3} s verloren \\(nach \\d+ Wechseln\\)\\n"_s;
    QTest::newRow("watch") << QStringList{u"--watch"_s}
                           << u"tamix-lines: COM1 nach \\d+,\\d{3} s verloren\\n"_s;
    // A pulse looks when it ends, long after the hangup.
    QTest::newRow("pulse") << QStringList{u"--pulse"_s, u"dtr=2s"_s}
                           << u"tamix-lines: COM1 nach \\d+,\\d{3} s verloren\\n"_s;
}

void TestLines::lostPortSaysWhen()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    OwnPty pty;
    QVERIFY(!pty.slave.isEmpty());
    Run run;
    run.set(u"TAMIX_COM1"_s, pty.slave);
    run.start(QStringList{u"COM1"_s} + arguments);
    // GETCOM is one of the checks between the line calls. Its success in the trace shows that the
    // port was open, so the hangup meets a running tool and not a failing start.
    QVERIFY2(run.traceShows(u"GETCOM = 1"_s), "the tool did not get under way");
    // Closes the one master there is, as the tool did not inherit it. When pty is destroyed later,
    // its second hangUp() does nothing.
    pty.hangUp();
    // The default limit of 30 s leaves room for the pulse row, which notices the loss only when
    // its 2 s are over.
    const Result result = run.finish();
    QVERIFY2(result.status == 1, qPrintable(described(result)));
    QVERIFY2(QRegularExpression(err).match(result.err).hasMatch(), qPrintable(described(result)));
    QVERIFY2(result.err.contains(u"Gerät verloren"_s), qPrintable(result.err)); // the library's own line
    // The slave may no longer exist here, and then it resolves to nothing; the lock is still
    // looked up under the name given.
    QCOMPARE(lockFiles({pty.slave}), QStringList());
}

// An RFC 2217 server that falls silent after a second, while the tool only
// reads the inputs (watching, or holding the lines it set at the start):
// lost within the library's limit, with the exit status of a lost port.
void TestLines::lostServerSaysWhen_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("watch") << QStringList{u"--watch"_s, u"--for"_s, u"8s"_s};
    QTest::newRow("hold") << QStringList{u"dtr=1"_s, u"--for"_s, u"6s"_s};
}

void TestLines::lostServerSaysWhen()
{
    QFETCH(QStringList, arguments);
    fakeserver::FakeServer server([](fakeserver::FakeServer &s) {
        s.send(fakeserver::agree);
        // A sign of life (a telnet NOP) for whatever comes during the first second.
        const auto silentFrom = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < silentFrom && s.read(10))
            s.send(fakeserver::bytes({fakeserver::IAC, 241}));
        s.readUntilClosed();
    });
    QVERIFY(server.listening);
    const QString url = QString::fromStdString(server.device());
    Run run;
    const Result result = run.run(QStringList{url} + arguments);
    QVERIFY2(result.status == 1, qPrintable(described(result)));
    const auto said = QRegularExpression(u"^tamix-lines: %1 nach (\\d+),\\d{3} s verloren$"_s.arg(
                                             QRegularExpression::escape(url)),
                                         QRegularExpression::MultilineOption)
                          .match(result.err);
    QVERIFY2(said.hasMatch(), qPrintable(described(result)));
    QVERIFY2(said.captured(1).toInt() < 6, qPrintable(result.err));
    QVERIFY2(result.err.contains(u"Verbindung verloren"_s), qPrintable(result.err)); // the library's own line
    QVERIFY2(result.err.contains(u"keine Antwort des Servers seit 2 s"_s), qPrintable(result.err));
    server.stop = true;
}

// --vcd writes where any program writing a file would: a file is replaced
// whole at the end, beside the file a symbolic link leads to; a pipe or a
// character device is written as a stream and stays what it is. Anything
// else is refused before the port is opened, and left as it was.
void TestLines::waveformTargets_data()
{
    QTest::addColumn<QString>("target"); // what stands at w.vcd before the run
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");     // a regular expression for stderr; empty: nothing
    QTest::addColumn<QString>("written"); // where the waveform is read: a file in the folder, or "reader"
    QTest::addColumn<QString>("after");   // what stands at w.vcd after the run

    const QString refused = u"^tamix-lines: --vcd .*/w\\.vcd: ist %1; erwartet wird eine Datei, eine Pipe "
                            u"oder ein Zeichengerät\\n$"_s;
    QTest::newRow("nothing") << u"missing"_s << 0 << QString() << u"w.vcd"_s << u"file"_s;
    QTest::newRow("a file") << u"file"_s << 0 << QString() << u"w.vcd"_s << u"file"_s;
    QTest::newRow("a FIFO with its reader") << u"fifo"_s << 0 << QString() << u"reader"_s << u"fifo"_s;
    QTest::newRow("a null device") << u"char 1:3"_s << 0 << QString() << QString() << u"char 1:3"_s;
    QTest::newRow("a full device")
        << u"char 1:7"_s << 1
        << u"^tamix-lines: .*/w\\.vcd: kann nicht geschrieben werden: No space left "
           u"on device\\n$"_s
        << QString() << u"char 1:7"_s;
    QTest::newRow("a directory") << u"directory"_s << 2 << refused.arg(u"ein Verzeichnis"_s) << QString()
                                 << u"directory"_s;
    QTest::newRow("a socket") << u"socket"_s << 2 << refused.arg(u"ein Socket"_s) << QString() << u"socket"_s;
    QTest::newRow("a link to a file")
        << u"link to file"_s << 0 << QString() << u"target/real.vcd"_s << u"link to target/real.vcd"_s;
    QTest::newRow("a link to nothing")
        << u"link to missing"_s << 0 << QString() << u"target/real.vcd"_s << u"link to target/real.vcd"_s;
    QTest::newRow("a link to a FIFO")
        << u"link to fifo"_s << 0 << QString() << u"reader"_s << u"link to target/real.vcd"_s;
    QTest::newRow("a link to a directory") << u"link to directory"_s << 2 << refused.arg(u"ein Verzeichnis"_s)
                                           << QString() << u"link to target/real.vcd"_s;
}

void TestLines::waveformTargets()
{
    QFETCH(QString, target);
    QFETCH(int, status);
    QFETCH(QString, err);
    QFETCH(QString, written);
    QFETCH(QString, after);

    Run run;
    const QString path = run.path(u"w.vcd"_s);
    QVERIFY(QDir(run.path(QString())).mkdir(u"target"_s));
    // A link leads to target/real.vcd, which is then made as the row says.
    const QString made = target.startsWith(u"link to "_s) ? run.path(u"target/real.vcd"_s) : path;
    const QString kind = target.startsWith(u"link to "_s) ? target.mid(8) : target;
    if (made != path)
        QVERIFY(QFile::link(u"target/real.vcd"_s, path));
    const QByteArray node = QFile::encodeName(made);
    if (kind == u"file") {
        QFile file(made);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old\n") == 4);
    } else if (kind == u"fifo") {
        QVERIFY(mkfifo(node.constData(), 0600) == 0);
    } else if (kind.startsWith(u"char ")) {
        const dev_t numbers =
            makedev(kind.section(u' ', 1).section(u':', 0, 0).toUInt(), kind.section(u':', 1).toUInt());
        if (mknod(node.constData(), S_IFCHR | 0600, numbers) != 0)
            QSKIP(qPrintable(u"making a character device needs root (CAP_MKNOD): "_s +
                             QString::fromLocal8Bit(strerror(errno))));
        const int probe = open(node.constData(), O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            QSKIP("the temporary folder's file system does not open device nodes (nodev)");
        close(probe);
    } else if (kind == u"directory") {
        QVERIFY(QDir().mkdir(made));
    } else if (kind == u"socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(node.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, node.constData(), size_t(node.size()));
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        close(listener);
    }
    const QString madeBefore = fingerprint(made);
    // The reader waits before the tool starts, as a viewer of a live waveform would.
    const int reader = kind == u"fifo" ? open(node.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    auto entries = [&run] {
        return QDir(run.path(QString())).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot) +
               QDir(run.path(u"target"_s)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    };
    QStringList entriesBefore = entries();

    const Result result = run.run({u"COM1"_s, u"--watch"_s, u"--for"_s, u"100ms"_s, u"--vcd"_s, path});
    QByteArray streamed;
    for (char chunk[4096]; reader >= 0;) {
        const ssize_t got = read(reader, chunk, sizeof chunk);
        if (got <= 0)
            break;
        streamed.append(chunk, got);
    }
    if (reader >= 0)
        close(reader);

    QVERIFY2(result.status == status, qPrintable(described(result)));
    if (err.isEmpty())
        QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
    else
        QVERIFY2(QRegularExpression(err).match(result.err).hasMatch(), qPrintable(result.err));
    QCOMPARE(kindOf(path), after);
    if (status == 2) {
        QVERIFY2(!result.traceWritten, "a wrong target reached the library");
        QCOMPARE(fingerprint(made), madeBefore);
    }
    if (written == u"reader") {
        QVERIFY2(isWaveform(streamed), streamed.constData());
        QCOMPARE(kindOf(made), u"fifo"_s);
    } else if (!written.isEmpty()) {
        QFile file(run.path(written));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(isWaveform(file.readAll()), qPrintable(written));
        if (!entriesBefore.contains(made.section(u'/', -1)))
            entriesBefore << made.section(u'/', -1);
    }
    // No temporary file left, nothing else made.
    entriesBefore.sort();
    QStringList entriesAfter = entries();
    entriesAfter.removeOne(u"trace.txt"_s);
    entriesAfter.sort();
    QCOMPARE(entriesAfter, entriesBefore);
}

// A file that became something else while the lines were watched is not
// replaced at the end: the recording stays in its temporary file, and
// stderr says where.
void TestLines::waveformTargetChangedMeanwhile()
{
    Run run;
    const QString path = run.path(u"w.vcd"_s);
    run.start({u"COM1"_s, u"--watch"_s, u"--vcd"_s, path});
    QVERIFY2(run.traceShows(u"INPUTS = 0"_s), "the tool did not get under way");
    QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    ::kill(pid_t(run.process.processId()), SIGTERM);
    const Result result = run.finish();
    QVERIFY2(result.status == 1, qPrintable(described(result)));
    QCOMPARE(kindOf(path), u"fifo"_s);
    const auto kept =
        QRegularExpression(u"^tamix-lines: .*/w\\.vcd: kann nicht geschrieben werden: keine "
                           u"gewöhnliche Datei mehr; die Aufzeichnung bleibt in (.*/w\\.vcd\\.\\w{6})\\n$"_s)
            .match(result.err);
    QVERIFY2(kept.hasMatch(), qPrintable(result.err));
    QFile recording(kept.captured(1));
    QVERIFY(recording.open(QIODevice::ReadOnly));
    QVERIFY(isWaveform(recording.readAll()));
}

// A path that names one of the tool's own descriptors (/dev/stdout with
// standard output redirected to a file, /dev/stderr, /proc/self/fd/N,
// /dev/fd/N) is a stream: the waveform goes where the descriptor stands,
// after what is there, and the file is never replaced.
void TestLines::waveformToOwnDescriptors_data()
{
    QTest::addColumn<QString>("target");

    QTest::newRow("/dev/stdout") << u"/dev/stdout"_s;
    QTest::newRow("/dev/stderr") << u"/dev/stderr"_s;
    QTest::newRow("/proc/self/fd/3") << u"/proc/self/fd/3"_s;
    QTest::newRow("/dev/fd/3") << u"/dev/fd/3"_s;
}

void TestLines::waveformToOwnDescriptors()
{
    QFETCH(QString, target);
    Run run;
    const QString file = run.path(u"out.txt"_s);
    {
        QFile before(file);
        QVERIFY(before.open(QIODevice::WriteOnly) && before.write("before\n") == 7);
    }
    struct stat was = {};
    QVERIFY(stat(QFile::encodeName(file).constData(), &was) == 0);
    const QStringList arguments{u"COM1"_s, u"--watch"_s, u"--for"_s, u"100ms"_s, u"--vcd"_s, target};
    if (target == u"/dev/stdout")
        run.process.setStandardOutputFile(file, QIODevice::Append);
    else if (target == u"/dev/stderr")
        run.process.setStandardErrorFile(file, QIODevice::Append);
    if (target.endsWith(u"/3"_s))
        run.process.start(u"sh"_s, QStringList{u"-c"_s, u"exec 3>>\"$0\" && exec \"$@\""_s, file,
                                               QStringLiteral(TAMIX_LINES)} +
                                       arguments);
    else
        run.start(arguments);
    const Result result = run.finish();
    QVERIFY2(result.status == 0, qPrintable(described(result)));
    struct stat is = {};
    QVERIFY(stat(QFile::encodeName(file).constData(), &is) == 0);
    QCOMPARE(is.st_ino, was.st_ino); // the same file, not one renamed over it
    QFile after(file);
    QVERIFY(after.open(QIODevice::ReadOnly));
    const QByteArray written = after.readAll();
    QVERIFY2(written.startsWith("before\n"), written.constData());
    QVERIFY2(isWaveform(written.mid(written.indexOf("$date "))), written.constData());
    if (target == u"/dev/stdout") // the tool's own lines, in the order written
        QVERIFY2(written.indexOf("COM1: Abfrage alle 5 ms") > 0 &&
                     written.indexOf("COM1: Abfrage alle 5 ms") < written.indexOf("$date "),
                 written.constData());
    QVERIFY(QDir(run.path(QString())).entryList({u"out.txt.*"_s}, QDir::Files).isEmpty());
}

// --for is the time the lines are held, counted from when OPENCOM returned,
// in every mode: on a network port whose server agrees only after 1.5 s,
// the level set after the open stays for the whole --for.
void TestLines::forCountsFromTheOpen_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("hold") << QStringList{u"dtr=1"_s, u"--for"_s, u"2s"_s};
    // The last change is at 1.8 s; its levels stay to the end.
    QTest::newRow("alternate") << QStringList{u"dtr=1"_s, u"--alternate"_s, u"300ms"_s, u"--for"_s, u"2s"_s};
    QTest::newRow("watch") << QStringList{u"dtr=1"_s, u"--watch"_s, u"--for"_s, u"2s"_s};
}

void TestLines::forCountsFromTheOpen()
{
    QFETCH(QStringList, arguments);
    SlowServer server(std::chrono::milliseconds(1500));
    QVERIFY(server.listening);
    Run run;
    run.set(u"TAMIX_COM1"_s, server.address());
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock); // the trace's clock
    const qint64 started = qint64(clock.tv_sec) * 1000000 + clock.tv_nsec / 1000;
    const Result result = run.run(QStringList{u"COM1"_s} + arguments);
    QVERIFY2(result.status == 0, qPrintable(described(result)));

    const qint64 opened = result.timeOf(u"OPENCOM COM1: = 1"_s);
    const qint64 set = result.timeOf(u"DTR 1"_s);
    const qint64 closed = result.timeOf(u"CLOSECOM"_s);
    QVERIFY2(opened >= 0 && set >= opened && closed > set, qPrintable(described(result)));
    QVERIFY2(opened - started >= 1500000, qPrintable(u"the open took only %1 us"_s.arg(opened - started)));
    QVERIFY2(
        closed - opened >= 2000000 && closed - set < 2500000,
        qPrintable(u"DTR held for %1 us, %2 us after the open"_s.arg(closed - set).arg(closed - opened)));
}

// The summary's figures are those of the changes as the trace timed them,
// also when a change comes late: the process is paused for 120 ms after
// the first change, so that the second or the third comes late, and two of
// the three intervals are off by as much.
void TestLines::alternationSummaryMatchesTrace()
{
    constexpr qint64 interval = 100000; // us
    Run run;
    run.start({u"COM1"_s, u"--alternate"_s, u"100ms"_s, u"--count"_s, u"4"_s});
    QVERIFY2(run.traceShows(u"DTR 0"_s), "the tool did not get under way");
    const pid_t pid = pid_t(run.process.processId());
    QVERIFY(pid > 0);
    ::kill(pid, SIGSTOP);
    QThread::msleep(120);
    ::kill(pid, SIGCONT);
    const Result result = run.finish();
    QVERIFY2(result.status == 0, qPrintable(described(result)));

    // The schedule as the tool keeps it: a late change is made once, and
    // the next one comes at the next point of the schedule still ahead.
    const qint64 opened = result.timeOf(u"OPENCOM COM1: = 1"_s);
    QList<qint64> changes;
    for (const Traced &traced : result.trace)
        if (traced.call.startsWith(u"DTR "_s))
            changes << traced.micros;
    QCOMPARE(changes.size(), 4);
    qint64 latest = 0, period = 1;
    QList<qint64> errors;
    for (qsizetype i = 0; i < changes.size(); ++i) {
        latest = std::max(latest, changes[i] - (opened + period * interval));
        period = std::max(period + 1, (changes[i] - opened) / interval + 1);
        if (i > 0)
            errors << std::abs(changes[i] - changes[i - 1] - interval);
    }
    std::sort(errors.begin(), errors.end());
    const qint64 median = errors[errors.size() / 2];
    QVERIFY2(latest >= 15000, qPrintable(u"the pause made no change late: %1 us"_s.arg(latest)));

    const auto summary = QRegularExpression(u"^4 Wechsel, größte Verspätung (\\d+,\\d{3}) ms, Median der "
                                            u"Intervallabweichung (\\d+,\\d{3} ms|über 100 ms)\\n$"_s)
                             .match(result.out);
    QVERIFY2(summary.hasMatch(), qPrintable(result.out));
    auto micros = [](QString text) {
        return qint64(std::llround(text.replace(u',', u'.').toDouble() * 1000));
    };
    QStringList intervals;
    for (qint64 error : errors)
        intervals << QString::number(error);
    const QString shown = u"summary: %1trace: latest %2 us, median %3 us of %4"_s.arg(result.out)
                              .arg(latest)
                              .arg(median)
                              .arg(intervals.join(u", "_s));
    QVERIFY2(std::abs(micros(summary.captured(1)) - latest) <= 2000, qPrintable(shown));
    if (summary.captured(2).startsWith(u"über"_s))
        QVERIFY2(median >= 98000, qPrintable(shown));
    else
        QVERIFY2(std::abs(micros(summary.captured(2).chopped(3)) - median) <= 2000, qPrintable(shown));
}

// Creates a QCoreApplication and no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestLines)
#include "tst_lines.moc"
