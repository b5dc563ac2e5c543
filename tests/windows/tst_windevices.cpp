// SPDX-License-Identifier: MIT
// tamix.dll's device code under Wine, on a pseudo-terminal mapped as COM1:
// opening and holding the port, bytes both ways, the line requests Wine
// refuses on a pty, the order of the requests, the other end going away,
// a missing COM port; the port file as Windows' tools write it, and the
// environment as a program sets it after its start; and the tools
// tamix-ports.exe and tamix-lines.exe.
// Runs inside scripts/wine-sandbox.sh, which gives WINE_SANDBOX for the
// mapping; TAMIX_CLIENT is the client under Wine, WINDOWS_BIN the folder of
// the library and its tools.

#include "client.h"
#include "textencodings.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A pseudo-terminal whose slave is COM1 (or the port given) for the Wine
// processes started after it; the test keeps the master.
class MappedPty
{
public:
    explicit MappedPty(const QString &port = "COM1")
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = QString::fromLocal8Bit(ptsname(master));
        mapped = QProcess::execute(qEnvironmentVariable("WINE_SANDBOX"), {"--map", port, slave}) == 0;
    }
    ~MappedPty() { closeMaster(); }
    void closeMaster()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    // The bytes that reach the master within the time.
    QByteArray read(int timeoutMs)
    {
        QByteArray got;
        pollfd waiting{master, POLLIN, 0};
        while (poll(&waiting, 1, timeoutMs) > 0) {
            char chunk[256];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.append(chunk, n);
            timeoutMs = 100;
        }
        return got;
    }
    void write(const QByteArray &bytes)
    {
        QCOMPARE(::write(master, bytes.constData(), bytes.size()), bytes.size());
    }

    int master = -1;
    QString slave;
    bool mapped = false;
};

QString windowsBin(const QString &program)
{
    return qEnvironmentVariable("WINDOWS_BIN") + "/" + program;
}

// A helper of these tests, built for Windows beside the client.
QString testProgram(const QString &program)
{
    const QStringList client = QProcess::splitCommand(qEnvironmentVariable("TAMIX_CLIENT"));
    return client.isEmpty() ? program : QFileInfo(client.last()).absolutePath() + "/" + program;
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct ToolRun
{
    int status = -1;
    QString out, err;
};

// The tool with its stdin a pipe that gives input and then ends.
ToolRun runTool(const QString &program, const QStringList &arguments, const QStringList &environment = {},
                const QByteArray &input = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &assignment : environment)
        env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
    process.setProcessEnvironment(env);
    process.start("wine64", QStringList{windowsBin(program)} + arguments);
    process.write(input);
    process.closeWriteChannel();
    ToolRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput()).remove('\r');
    run.err = QString::fromUtf8(process.readAllStandardError()).remove('\r');
    return run;
}

// A program in a console, as the Start menu starts one: under a
// pseudo-terminal, for which Wine makes a console of its own. Each step
// waits until the screen shows its cue, then types its keys.
struct ConsoleStep
{
    QString cue;
    QByteArray keys;
};
struct ConsoleRun
{
    int status = -1;
    QString shown;           // what the terminal showed, without its escape sequences
    bool endedEarly = false; // before the last step's keys
};

ConsoleRun runInConsole(const QString &program, const QStringList &arguments, const QList<ConsoleStep> &steps)
{
    ConsoleRun run;
    winsize size{25, 80, 0, 0};
    int master = -1;
    QList<QByteArray> argv{"wine64", windowsBin(program).toLocal8Bit()};
    for (const QString &argument : arguments)
        argv << argument.toLocal8Bit();
    std::vector<char *> pointers;
    for (QByteArray &argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0)
        return run;
    if (child == 0) {
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    QByteArray screen;
    static const QRegularExpression escapes("\x1b(\\[[0-9;?]*[A-Za-z]|\\][^\x07]*\x07)|\r");
    const auto shown = [&] { return QString::fromUtf8(screen).remove(escapes); };
    // Reads until the cue shows (or, with none, to the end); false when the
    // program ended first or nothing came for 60 s.
    const auto waitFor = [&](const QString &cue) {
        while (cue.isEmpty() || !shown().contains(cue)) {
            pollfd waiting{master, POLLIN, 0};
            if (poll(&waiting, 1, 60000) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            screen.append(chunk, n);
        }
        return true;
    };
    // Until Wine's console takes the terminal raw, the terminal itself
    // would echo the keys and make Enter a line feed.
    const auto waitRaw = [&] {
        for (int tries = 0; tries < 600; ++tries) {
            termios modes{};
            if (tcgetattr(master, &modes) == 0 && !(modes.c_lflag & (ICANON | ECHO)))
                return;
            QThread::msleep(50);
        }
    };
    for (const ConsoleStep &step : steps) {
        const bool cued = waitFor(step.cue);
        waitRaw();
        if (!cued) {
            run.endedEarly = true;
            break;
        }
        if (::write(master, step.keys.constData(), step.keys.size()) != step.keys.size())
            break;
    }
    waitFor(QString());
    close(master);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.shown = shown();
    return run;
}

// The prefix's user port file (%APPDATA%\tamix\ports), as Windows names it
// and as a path of this machine.
struct UserPortFile
{
    QString windows;
    QString here;
};

UserPortFile userPortFile()
{
    QProcess process;
    process.start("wine64", {"cmd", "/c", "echo", "%APPDATA%"});
    process.closeWriteChannel();
    process.waitForFinished(60000);
    UserPortFile file;
    file.windows = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed() + "\\tamix\\ports";
    file.here = qEnvironmentVariable("WINEPREFIX") + "/drive_c" + file.windows.mid(2).replace('\\', '/');
    return file;
}

// Puts a file back as it was, or removes it, when the scope ends: the tests
// after one that writes the user's port file find it as before.
class KeptFile
{
public:
    explicit KeptFile(const QString &path) : path(path)
    {
        QFile file(path);
        existed = file.open(QIODevice::ReadOnly);
        if (existed)
            bytes = file.readAll();
    }
    ~KeptFile()
    {
        if (QFileInfo(path).isDir())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
        QFile file(path);
        if (existed && file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }
    KeptFile(const KeptFile &) = delete;
    KeptFile &operator=(const KeptFile &) = delete;

private:
    QString path;
    bool existed = false;
    QByteArray bytes;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The serial requests named by Wine's +comm trace, in their order.
QStringList lineRequests(const QString &trace)
{
    QStringList requests;
    static const QRegularExpression name("IOCTL_SERIAL_(SET|CLR)_(DTR|RTS)");
    for (const QString &line : trace.split('\n')) {
        const auto match = name.match(line);
        if (match.hasMatch())
            requests << match.captured(1) + "_" + match.captured(2);
    }
    return requests;
}

// The period, from shortest to longest, of the regular grid that the times
// fit best: the one on which the mean of the times' phases, as unit
// vectors, is longest. A time left out leaves its place on the grid empty
// instead of making an interval long.
double gridPeriod(const QList<double> &times, double shortest, double longest)
{
    double best = 0, bestPeriod = shortest;
    constexpr int steps = 1000;
    for (int step = 0; step <= steps; ++step) {
        const double period = shortest + (longest - shortest) * step / steps;
        double x = 0, y = 0;
        for (double t : times) {
            x += std::cos(2 * M_PI * (t - times.first()) / period);
            y += std::sin(2 * M_PI * (t - times.first()) / period);
        }
        if (std::hypot(x, y) > best) {
            best = std::hypot(x, y);
            bestPeriod = period;
        }
    }
    return bestPeriod;
}

} // namespace

class WindowsDevicesTest : public QObject
{
    Q_OBJECT

private slots:
    void opensAndHoldsThePort();
    void oneDeviceUnderTwoNames_data();
    void oneDeviceUnderTwoNames();
    void bytesBothWays_data();
    void bytesBothWays();
    void refusedLinesOneMessage();
    void rtsRequestsCarryDtr();
    void otherEndClosedIsLostOnce_data();
    void otherEndClosedIsLostOnce();
    void otherEndClosedWhileReading();
    void byteNotSentAfterRefusedLine();
    void traceWaitsForAnotherWritersStart_data();
    void traceWaitsForAnotherWritersStart();
    void missingPortNamesThePresent_data();
    void missingPortNamesThePresent();
    void portFileInEveryEncoding_data();
    void portFileInEveryEncoding();
    void folderInPlaceOfThePortFile();
    void environmentSetAfterTheStart();
    void portsToolListsAndAssigns();
    void portsToolRunsAtOnce();
    void portsToolAsks();
    void portsToolWatches();
    void portsToolAsksInItsOwnConsole();
    void linesToolExitCodes_data();
    void linesToolExitCodes();
    void linesToolTextInItsOwnConsole_data();
    void linesToolTextInItsOwnConsole();
    void linesToolCtrlC();
    void linesToolAlternationKeepsTime();
    void linesToolHelpNamesWindowsEvents();
    void linesToolWaveformTargets_data();
    void linesToolWaveformTargets();
};

// A second process's open is refused as busy; once the first closes, it opens.
void WindowsDevicesTest::opensAndHoldsThePort()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client first, second;
    QCOMPARE(first.call("OPENCOM COM1:"), "1");
    QCOMPARE(first.number("GETCOM"), 1);
    QCOMPARE(second.call("OPENCOM COM1:"), "0");
    // The default is the system's COM1 by its device name; COM1 given as
    // COM1 is named once.
    const QString why = second.call("LASTERROR");
    QVERIFY2(why.startsWith("COM1: \\\\.\\COM1: belegt: "), qPrintable(why));
    Client third({"TAMIX_COM1=COM1"});
    QCOMPARE(third.call("OPENCOM COM1:"), "0");
    const QString whyThird = third.call("LASTERROR");
    QVERIFY2(whyThird.startsWith(
                 "COM1: belegt: ein anderes Programm mit dieser Bibliothek hat die Schnittstelle offen"),
             qPrintable(whyThird));
    first.call("CLOSECOM");
    QCOMPARE(second.call("OPENCOM COM1:"), "1");
    QCOMPARE(second.call("LASTERROR"), "");
}

// COM1 and COM2 assigned to the same device: a second program that opens
// it under the other name is refused as busy, however the name is spelled,
// until the first closes. (Wine itself lets a second program open a COM
// port.)
void WindowsDevicesTest::oneDeviceUnderTwoNames_data()
{
    QTest::addColumn<QString>("second"); // COM2's assignment; COM1's is COM5
    QTest::newRow("COM5") << "COM5";
    QTest::newRow("\\\\.\\com5") << "\\\\.\\com5";
}

void WindowsDevicesTest::oneDeviceUnderTwoNames()
{
    QFETCH(QString, second);
    MappedPty pty("COM5");
    QVERIFY(pty.mapped);
    Client first({"TAMIX_COM1=COM5"}), other({"TAMIX_COM2=" + second});
    QCOMPARE(first.call("OPENCOM COM1:"), "1");
    QCOMPARE(other.call("OPENCOM COM2:"), "0");
    const QString why = other.call("LASTERROR");
    QVERIFY2(
        why.startsWith("COM2: " + second +
                       ": belegt: ein anderes Programm mit dieser Bibliothek hat die Schnittstelle offen"),
        qPrintable(why));
    first.call("CLOSECOM");
    QCOMPARE(other.call("OPENCOM COM2:"), "1");
}

// A byte each way, and READBYTE's timeout with none coming; on the system's
// COM1 and on a port numbered 10 or more, which Windows reaches only by its
// device name (\\.\COM12).
void WindowsDevicesTest::bytesBothWays_data()
{
    QTest::addColumn<QString>("system"); // the system's port the pty is
    QTest::newRow("the system's COM1") << "COM1";
    QTest::newRow("COM1 on COM12") << "COM12";
}

void WindowsDevicesTest::bytesBothWays()
{
    QFETCH(QString, system);
    MappedPty pty(system);
    QVERIFY(pty.mapped);
    Client client(system == "COM1" ? QStringList() : QStringList{"TAMIX_COM1=" + system});
    QVERIFY2(client.call("OPENCOM COM1:9600,N,8,1") == "1", qPrintable(client.call("LASTERROR")));
    client.call("SENDBYTE 65");
    client.call("SENDBYTE 0x1ff");
    QCOMPARE(pty.read(2000), QByteArray("A\xff"));
    pty.write("Z\n");
    QCOMPARE(client.number("READBYTE"), 'Z');
    QCOMPARE(client.number("READBYTE"), '\n'); // raw: no translation of line ends
    client.call("TIMEOUTS 300");
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.number("READBYTE"), -1);
    const qint64 waited = timer.elapsed();
    QVERIFY2(waited >= 250 && waited < 1000,
             qPrintable(QString::number(waited))); // 300 ms, not the 1 s default
    client.call("TIMEOUTS 0");
    timer.restart();
    QCOMPARE(client.number("READBYTE"), -1);
    QVERIFY2(timer.elapsed() < 250, qPrintable(QString::number(timer.elapsed()))); // not the 300 ms before
}

// Wine answers DTR and RTS on a pty with error 50: the port stays open and
// one message says so, however many requests follow.
void WindowsDevicesTest::refusedLinesOneMessage()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client client;
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    const QString atOpen = client.messages;
    for (int i = 0; i < 6; ++i) {
        client.call(QString("DTR %1").arg(i % 2));
        client.call(QString("RTS %1").arg(i % 2));
    }
    const QString said = client.messages.mid(atOpen.size()) + atOpen;
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith("tamix: COM1: "), qPrintable(said));
    QCOMPARE(client.number("GETCOM"), 1);
    client.call("SENDBYTE 66");
    QCOMPARE(pty.read(2000), QByteArray("B"));
}

// Each RTS request is followed by a DTR request at DTR's level, so that a
// driver that sends both lines only with DTR's request gets RTS too.
void WindowsDevicesTest::rtsRequestsCarryDtr()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client client({"WINEDEBUG=+comm"});
    QCOMPARE(client.call("OPENCOM COM1:"), "1");
    const struct
    {
        const char *call;
        QStringList requests;
    } cases[] = {
        {"DTR 1", {"SET_DTR"}}, {"RTS 1", {"SET_RTS", "SET_DTR"}}, {"RTS 0", {"CLR_RTS", "SET_DTR"}},
        {"DTR 0", {"CLR_DTR"}}, {"RTS 1", {"SET_RTS", "CLR_DTR"}},
    };
    for (const auto &each : cases) {
        client.call(each.call);
        QCOMPARE(lineRequests(client.lastMessages), each.requests);
    }
}

// The pty's other end closed: lost, said once by the first call after it,
// which closes the port (a program that only sets DTR, at its next tick),
// the calls after it quiet until the next OPENCOM. COM1 on the system's
// COM1 is named once, COM1 on another port with both names.
void WindowsDevicesTest::otherEndClosedIsLostOnce_data()
{
    QTest::addColumn<QString>("system"); // the system's port the pty is
    QTest::addColumn<QString>("first");  // the first call after the loss
    QTest::addColumn<QString>("said");   // how the message starts
    QTest::newRow("the system's COM1") << "COM1"
                                       << "SENDBYTE 65"
                                       << "tamix: COM1: Gerät verloren, ein Byte senden";
    QTest::newRow("COM1 on COM5") << "COM5"
                                  << "SENDBYTE 65"
                                  << "tamix: COM1: COM5: Gerät verloren, ein Byte senden";
    QTest::newRow("DTR first") << "COM1"
                               << "DTR 0"
                               << "tamix: COM1: Gerät verloren, DTR setzen";
    QTest::newRow("RTS first") << "COM1"
                               << "RTS 1"
                               << "tamix: COM1: Gerät verloren, RTS setzen";
    QTest::newRow("TXD first") << "COM1"
                               << "TXD 1"
                               << "tamix: COM1: Gerät verloren, TXD setzen";
    QTest::newRow("INPUTS first") << "COM1"
                                  << "INPUTS"
                                  << "tamix: COM1: Gerät verloren, die Eingangsleitungen lesen";
}

void WindowsDevicesTest::otherEndClosedIsLostOnce()
{
    QFETCH(QString, system);
    QFETCH(QString, first);
    QFETCH(QString, said);
    MappedPty pty(system);
    QVERIFY(pty.mapped);
    Client client(system == "COM1" ? QStringList() : QStringList{"TAMIX_COM1=" + system});
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    const int before = client.messages.size();
    pty.closeMaster();
    client.call(first);
    QVERIFY2(client.lastMessages.startsWith(said), qPrintable(client.messages.mid(before)));
    QCOMPARE(client.number("GETCOM"), 0);
    for (const char *line : {"SENDBYTE 65", "DTR 1", "RTS 1", "SENDBYTE 66", "TXD 1", "INPUTS", "READBYTE"})
        client.call(line);
    const QString lost = client.messages.mid(before);
    QVERIFY2(lost.count("verloren") == 1, qPrintable(lost));
    QCOMPARE(client.number("GETCOM"), 0);
}

// The pty's other end closed while READBYTE waits its whole time, which
// Wine's read does not end: lost at the first READBYTE, said once, closed.
void WindowsDevicesTest::otherEndClosedWhileReading()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client client;
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    client.call("TIMEOUTS 300");
    const int before = client.messages.size();
    pty.closeMaster();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(client.number("READBYTE"), -1);
    const QString lost = client.messages.mid(before);
    QVERIFY2(lost.count('\n') == 1 &&
                 lost.startsWith("tamix: COM1: Gerät verloren, ein Byte lesen fehlgeschlagen: "),
             qPrintable(lost));
    QCOMPARE(client.number("GETCOM"), 0);
}

// After a DTR request the driver refused (Wine on a pty: error 50), a byte
// that cannot leave within 5 s (a pty nobody reads is full after some
// 20 KiB) is said too.
void WindowsDevicesTest::byteNotSentAfterRefusedLine()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client client;
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    client.call("DTR 1");
    QVERIFY2(client.lastMessages.startsWith("tamix: COM1: DTR setzen fehlgeschlagen: "),
             qPrintable(client.lastMessages));
    QElapsedTimer timer;
    int sent = 0;
    for (; sent < 1000000; ++sent) {
        timer.start();
        client.call("SENDBYTE 65");
        if (!client.lastMessages.isEmpty() || timer.elapsed() > 4000)
            break;
    }
    QVERIFY2(sent > 1000, qPrintable(QString::number(sent))); // the pty filled
    QCOMPARE(client.lastMessages, "tamix: COM1: ein Byte senden fehlgeschlagen: nach 5 s nicht gesendet\n");
    QCOMPARE(client.number("GETCOM"), 1);
}

// A writer that opens a trace file while another starts it afresh (held
// up there for a while) waits until that one is done, and adds to the file
// from then on: a third writer that comes later finds it writing and
// starts nothing afresh under it. One held up longer than 5 s says so and
// writes nothing.
void WindowsDevicesTest::traceWaitsForAnotherWritersStart_data()
{
    QTest::addColumn<int>("heldMs");
    QTest::addColumn<bool>("waited");
    QTest::newRow("held up 3 s") << 3000 << true;
    QTest::newRow("held up 8 s") << 8000 << false;
}

void WindowsDevicesTest::traceWaitsForAnotherWritersStart()
{
    QFETCH(int, heldMs);
    QFETCH(bool, waited);
    QTemporaryDir dir;
    const QString file = dir.filePath("calls.txt");
    const QStringList environment{"TAMIX_COM1=virtual", "TAMIX_TRACE=Z:" + QString(file).replace('/', '\\')};
    QProcess starting;
    starting.start("wine64", {testProgram("tracelock.exe"), "Z:" + QString(file).replace('/', '\\'),
                              QString::number(heldMs)});
    QVERIFY(starting.waitForReadyRead(60000));
    QCOMPARE(starting.readLine().trimmed(), "held");
    {
        Client second(environment);
        QCOMPARE(second.call("OPENCOM COM1:"), "1");
        second.call("DTR 1");
        QVERIFY(starting.waitForFinished(60000));
        if (waited) {
            QTRY_VERIFY_WITH_TIMEOUT(readAll(file).contains(" DTR 1\n"), 10000);
        } else {
            second.call("GETCOM");
            QVERIFY2(
                second.messages.contains("tamix: das Protokoll kann nicht nach Z:\\") &&
                    second.messages.contains(" geschrieben werden: ein anderes Programm beginnt die Datei "
                                             "neu und gibt sie seit 5 s nicht frei\n"),
                qPrintable(second.messages));
        }
        {
            Client third(environment);
            QCOMPARE(third.call("OPENCOM COM1:"), "1");
            third.call("RTS 1");
            third.call("CLOSECOM");
            QCOMPARE(third.messages, "");
        }
        second.call("RTS 0");
        second.call("CLOSECOM");
    }
    QStringList calls;
    for (const QString &line : readAll(file).split('\n', Qt::SkipEmptyParts))
        calls << line.section(' ', 1);
    const QStringList thirds{"OPENCOM COM1: = 1", "RTS 1", "CLOSECOM"};
    const QStringList expected =
        waited ? QStringList{"OPENCOM COM1: = 1", "DTR 1"} + thirds + QStringList{"RTS 0", "CLOSECOM"}
               : thirds;
    QCOMPARE(calls, expected);
}

// A COM port that is not there: the message names those that are, and the
// port as it was given, backslashes and all.
void WindowsDevicesTest::missingPortNamesThePresent_data()
{
    QTest::addColumn<QString>("given");
    QTest::newRow("COM7") << "COM7";
    QTest::newRow("\\\\.\\COM7") << "\\\\.\\COM7";
}

void WindowsDevicesTest::missingPortNamesThePresent()
{
    QFETCH(QString, given);
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client client({"TAMIX_COM1=" + given});
    QCOMPARE(client.call("OPENCOM COM1:"), "0");
    const QString why = client.call("LASTERROR");
    QVERIFY2(why.startsWith("COM1: " + given + ": "), qPrintable(why));
    QVERIFY2(QRegularExpression("COM7.*\\bCOM1\\b").match(why).hasMatch(), qPrintable(why));
}

void WindowsDevicesTest::portFileInEveryEncoding_data()
{
    QTest::addColumn<QString>("encoding");
    for (const QString &encoding : textencodings::names())
        QTest::newRow(qPrintable(encoding)) << encoding;
}

// A port file as Notepad or PowerShell saves it: the library reads its
// assignment (and no line of it is bad), and tamix-ports writes it anew in
// UTF-8 without a byte-order mark, the user's other lines and comments kept.
void WindowsDevicesTest::portFileInEveryEncoding()
{
    QFETCH(QString, encoding);
    const UserPortFile user = userPortFile();
    const KeptFile kept(user.here);
    const QString text = u"# Prüfstand \U0001D11E\r\nCOM2 = virtual\r\nCOM1 = COM9\r\n# Ende\r\n"_s;
    writeFile(user.here, textencodings::encoded(text, encoding));
    {
        Client client({"TAMIX_COM1=", "TAMIX_COM2="});
        QCOMPARE(client.call("OPENCOM COM2:"), "1");
        QCOMPARE(client.messages, "");
        client.call("DTR 1");
        QCOMPARE(client.number("DSR"), 1); // the virtual port's loop
    }

    const ToolRun run = runTool("tamix-ports.exe", {"COM1", "COM5"});
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QCOMPARE(readFile(user.here),
             u"# Prüfstand \U0001D11E\r\nCOM2 = virtual\r\nCOM1 = COM5\r\n# Ende\r\n"_s.toUtf8());

    // Under 1 MiB in this encoding, over it as UTF-8: what the library
    // would not read is not written.
    const QString wide = u"# "_s + QString(400 * 1024, u'\u6c34') + u"\r\nCOM2 = virtual\r\n"_s;
    const QByteArray large = textencodings::encoded(wide, encoding);
    writeFile(user.here, large);
    const ToolRun tooLarge = runTool("tamix-ports.exe", {"COM1", "COM5"});
    QCOMPARE(tooLarge.status, 1);
    if (large.size() > 1024 * 1024) {
        QVERIFY2(tooLarge.err.contains("größer als 1 MiB; nicht gelesen"), qPrintable(tooLarge.err));
    } else {
        QVERIFY2(tooLarge.err.endsWith(": würde größer als 1 MiB, und so große Dateien liest die Bibliothek "
                                       "nicht; nichts geschrieben\n"),
                 qPrintable(tooLarge.err));
    }
    QCOMPARE(readFile(user.here), large);
}

// A folder where the port file should be is named for what it is, by the
// library and by tamix-ports, which writes nothing then.
void WindowsDevicesTest::folderInPlaceOfThePortFile()
{
    const UserPortFile user = userPortFile();
    const KeptFile kept(user.here);
    QFile::remove(user.here);
    QVERIFY(QDir().mkpath(user.here));
    {
        Client client({"TAMIX_COM1=", "TAMIX_COM2=virtual"});
        QCOMPARE(client.call("OPENCOM COM2:"), "1"); // the environment first: the file is not read
        QCOMPARE(client.messages, "");
        client.call("CLOSECOM");
        // Said with the default's failure, or on its own line where COM1 opens.
        client.call("OPENCOM COM1:");
        QVERIFY2(client.messages.contains(user.windows + ": keine gewöhnliche Datei\n"),
                 qPrintable(client.messages));
        QVERIFY2(!client.messages.contains("Fehler 5"), qPrintable(client.messages));
    }
    const ToolRun run = runTool("tamix-ports.exe", {"COM1", "virtual"});
    QCOMPARE(run.status, 1);
    QCOMPARE(run.err, "tamix-ports: " + user.windows + ": keine gewöhnliche Datei; nichts geschrieben\n");
    QVERIFY(QFileInfo(user.here).isDir());
}

// TAMIX_COM1, TAMIX_COM2 and TAMIX_TRACE set in the system's copy of the
// environment alone, as .NET, Python's os.environ or a UCRT program's
// _putenv set them before the first call: the library follows them all.
void WindowsDevicesTest::environmentSetAfterTheStart()
{
    MappedPty pty("COM5");
    QVERIFY(pty.mapped);
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.txt");
    {
        Client client({"TAMIX_COM1=", "TAMIX_COM2=", "TAMIX_TRACE="});
        QCOMPARE(client.call("SYSENV TAMIX_COM1=COM5"), "ok");
        QCOMPARE(client.call("SYSENV TAMIX_COM2=COM5"), "ok");
        QCOMPARE(client.call("SYSENV TAMIX_TRACE=" + client.path(trace)), "ok");
        QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
        client.call("SENDBYTE 65");
        QCOMPARE(pty.read(2000), QByteArray("A"));
        client.call("CLOSECOM");
        QCOMPARE(client.call("OPENCOM COM2:9600,N,8,1"), "1");
        client.call("SENDBYTE 66");
        QCOMPARE(pty.read(2000), QByteArray("B"));
        QCOMPARE(client.messages, "");
    }
    const QString traced = QString::fromUtf8(readFile(trace));
    QVERIFY2(traced.contains("OPENCOM COM1:9600,N,8,1 = 1") && traced.contains("OPENCOM COM2:9600,N,8,1 = 1"),
             qPrintable(traced));
}

// tamix-ports.exe lists the mapped port, busy while a client holds it, and
// assigns COM2 in the user's file, which the library then follows.
void WindowsDevicesTest::portsToolListsAndAssigns()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    const ToolRun list = runTool("tamix-ports.exe", {});
    QVERIFY2(list.status == 0, qPrintable(list.err));
    QVERIFY2(QRegularExpression("^COM1 ", QRegularExpression::MultilineOption).match(list.out).hasMatch(),
             qPrintable(list.out));
    {
        Client holder;
        QCOMPARE(holder.call("OPENCOM COM1:"), "1");
        const ToolRun busy = runTool("tamix-ports.exe", {});
        QVERIFY2(busy.out.section("\nCOM1 ", 1).section("\nCOM", 0, 0).contains("belegt"),
                 qPrintable(busy.out));
    }

    const ToolRun assign = runTool("tamix-ports.exe", {"COM2", "COM1"});
    QVERIFY2(assign.status == 0, qPrintable(assign.out + assign.err));
    // "COM2 = COM1 in Benutzerdatei C:\users\...\tamix\ports gespeichert"
    const auto saved = QRegularExpression("Benutzerdatei C:(\\S+) gespeichert").match(assign.out);
    QVERIFY2(saved.hasMatch(), qPrintable(assign.out));
    QFile file(qEnvironmentVariable("WINEPREFIX") + "/drive_c" + saved.captured(1).replace('\\', '/'));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QVERIFY2(QRegularExpression("^COM2 = COM1", QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(file.readAll()))
                 .hasMatch(),
             qPrintable(assign.out));
    // A value outside the ANSI code page's reach is read as given.
    const ToolRun wrong = runTool("tamix-ports.exe", {"COM2", "Prüfstand-Ω"});
    QCOMPARE(wrong.status, 1);
    QVERIFY2(wrong.err.startsWith("tamix-ports: Prüfstand-Ω: keine COM-Schnittstelle; "),
             qPrintable(wrong.err));

    // The assignment holds for the library: COM2 opens the pty.
    Client client;
    QCOMPARE(client.call("OPENCOM COM2:9600,N,8,1"), "1");
    client.call("SENDBYTE 67");
    QCOMPARE(pty.read(2000), QByteArray("C"));
}

// Two tamix-ports.exe started at once, one assigning COM1 and one COM2, into
// no file and into one that has both: both say "gespeichert", and both lines
// are in the file after every round.
void WindowsDevicesTest::portsToolRunsAtOnce()
{
    const UserPortFile user = userPortFile();
    const KeptFile kept(user.here);
    const int rounds = 40;
    int lost = 0, failed = 0;
    QString example;
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(user.here);
        if (round % 2)
            writeFile(user.here, "# mine\r\nCOM2 = COM8\r\nCOM1 = COM7\r\n");
        QProcess runs[2];
        for (int i = 0; i < 2; ++i)
            runs[i].start("wine64", {windowsBin("tamix-ports.exe"), i == 0 ? "COM1" : "COM2", "virtual"});
        for (QProcess &run : runs) {
            run.closeWriteChannel();
            const bool stored = run.waitForFinished(60000) && run.exitStatus() == QProcess::NormalExit &&
                                run.exitCode() == 0 && run.readAllStandardOutput().contains("gespeichert");
            if (!stored && example.isEmpty())
                example = QString::fromUtf8(run.readAllStandardError());
            failed += stored ? 0 : 1;
        }
        const QString text = QString::fromUtf8(readFile(user.here));
        const bool both = text.count("COM1 = ") == 1 && text.count("COM2 = ") == 1 &&
                          text.contains("COM1 = virtual\r\n") && text.contains("COM2 = virtual\r\n");
        if (!both && example.isEmpty())
            example = text;
        lost += both ? 0 : 1;
    }
    QVERIFY2(lost == 0 && failed == 0, qPrintable(u"%1 of %2 rounds lost an assignment, %3 runs failed; for "
                                                  u"example:\n%4"_s.arg(lost)
                                                      .arg(rounds)
                                                      .arg(failed)
                                                      .arg(example)));
}

// --watch on Windows as far as Wine shows it: the listing with the mapped
// port, then the list read once a second; Wine's ports do not come and go,
// so the run ends with 1 at the end of --for. A wrong call ends with 2.
void WindowsDevicesTest::portsToolWatches()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    QElapsedTimer clock;
    clock.start();
    const ToolRun run = runTool("tamix-ports.exe", {"--watch", "--for", "2.5"});
    QCOMPARE(run.status, 1);
    QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(QRegularExpression("^COM1 ", QRegularExpression::MultilineOption).match(run.out).hasMatch(),
             qPrintable(run.out));
    QVERIFY2(!run.out.contains("angesteckt") && !run.out.contains("entfernt"), qPrintable(run.out));
    QVERIFY2(run.err.contains("wartet auf Schnittstellen, die kommen oder gehen; Strg+C beendet"),
             qPrintable(run.err));
    const ToolRun wrong = runTool("tamix-ports.exe", {"--watch", "--for", "bald"});
    QCOMPARE(wrong.status, 2);
    QVERIFY2(wrong.err.startsWith("tamix-ports: --for bald: "), qPrintable(wrong.err));
}

// The assignment in a console: --ask with the answers on a
// pipe, as UTF-8 both ways. A port no listed is said and asked again; the
// answer that names the adapter (the pty, as Windows numbers one, COM5)
// goes into the user's file, and the library then opens it as COM1.
void WindowsDevicesTest::portsToolAsks()
{
    MappedPty pty("COM5");
    QVERIFY(pty.mapped);
    // The tests after this one find COM1 where the system has it.
    const auto restore = qScopeGuard([] { runTool("tamix-ports.exe", {"--clear", "COM1"}); });
    const ToolRun run =
        runTool("tamix-ports.exe", {"--ask"}, {}, "Schnittstelle-ä\r\nCOM7\r\n\\\\.\\com5\r\n\r\n");
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    const QStringList said = {
        "\nCOM5\n",
        "Wählen Sie, welche der Schnittstellen oben als COM1 gelten soll und welche als\nCOM2, etwa COM5",
        "Welche Schnittstelle ist COM1? tamix-ports: Schnittstelle-ä: keine der Schnittstellen oben\n",
        "Welche Schnittstelle ist COM1? tamix-ports: COM7: keine der Schnittstellen oben\n",
        "Welche Schnittstelle ist COM1? COM1 = COM5 in Benutzerdatei C:",
        "Welche Schnittstelle ist COM2? \nCOM1 = COM5 (Benutzerdatei C:",
        "\nCOM5  COM1 (Benutzerdatei C:",
    };
    qsizetype from = 0;
    for (const QString &part : said) {
        const qsizetype at = run.out.indexOf(part, from);
        QVERIFY2(at >= 0, qPrintable("not found after offset " + QString::number(from) + ": " + part + "\n" +
                                     run.out));
        from = at + part.size();
    }
    const auto saved = QRegularExpression("in Benutzerdatei C:(\\S+) gespeichert").match(run.out);
    QVERIFY2(saved.hasMatch(), qPrintable(run.out));
    QFile file(qEnvironmentVariable("WINEPREFIX") + "/drive_c" + saved.captured(1).replace('\\', '/'));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString written = QString::fromUtf8(file.readAll());
    // Written whole, with Windows' line ends; COM2's line, if any, as it was.
    QVERIFY2(written.count("COM1 = ") == 1 && written.contains("\r\nCOM1 = COM5\r\n") &&
                 written.count('\n') == written.count("\r\n"),
             qPrintable(written));

    Client client;
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    client.call("SENDBYTE 68");
    QCOMPARE(pty.read(2000), QByteArray("D"));
}

// As from the Start menu: the console is the tool's own, so text goes
// through WriteConsoleW and answers come through ReadConsoleW, umlauts
// intact both ways, and the window waits for Enter at the end.
void WindowsDevicesTest::portsToolAsksInItsOwnConsole()
{
    const QString wrong = "tamix-ports: Schnittstelle-ä: keine der Schnittstellen oben";
    const QString waits = "Weiter mit der Eingabetaste.";
    const ConsoleRun run = runInConsole("tamix-ports.exe", {"--ask"},
                                        {{"Welche Schnittstelle ist COM1?", "Schnittstelle-ä\r"},
                                         {wrong, "\r"},
                                         {"Welche Schnittstelle ist COM2?", "\r"},
                                         {waits, "\r"}});
    QVERIFY2(!run.endedEarly, qPrintable(run.shown));
    QCOMPARE(run.status, 0);
    QVERIFY2(run.shown.contains("Wählen Sie, welche der Schnittstellen oben als COM1 gelten soll"),
             qPrintable(run.shown));
    QVERIFY2(run.shown.indexOf("Die Zuordnung bleibt, wie sie war.") > run.shown.indexOf(wrong) &&
                 run.shown.indexOf(waits) > run.shown.indexOf("Die Zuordnung bleibt"),
             qPrintable(run.shown));
}

void WindowsDevicesTest::linesToolExitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err");

    QTest::newRow("held for a time") << QStringList{"COM1", "dtr=1", "--for", "200ms"} << QStringList() << 0
                                     << "";
    QTest::newRow("alternation counted")
        << QStringList{"COM1", "--alternate", "10ms", "--count", "5"} << QStringList() << 0 << "";
    QTest::newRow("port missing") << QStringList{"COM1", "dtr=1"} << QStringList{"TAMIX_COM1=COM7"} << 1
                                  << "COM7";
    QTest::newRow("wrong call") << QStringList{"COM1", "--nonsense"} << QStringList() << 2
                                << "unbekannte Option \"--nonsense\"";
    QTest::newRow("umlauts in an argument")
        << QStringList{"COM1", "--for", "5für"} << QStringList() << 2 << "unbekannte Einheit \"für\"";
}

void WindowsDevicesTest::linesToolExitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, status);
    QFETCH(QString, err);
    MappedPty pty;
    QVERIFY(pty.mapped);
    const ToolRun run = runTool("tamix-lines.exe", arguments, environment);
    QVERIFY2(run.status == status, qPrintable(QString("%1: %2%3").arg(run.status).arg(run.out, run.err)));
    QVERIFY2(run.err.contains(err), qPrintable(run.err));
}

// In a console of its own (under a pty, for which Wine makes one) the help
// and a wrong call's message go through the console's wide calls as all
// other text does: umlauts intact.
void WindowsDevicesTest::linesToolTextInItsOwnConsole_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "zeigt jede Änderung von CTS, DSR, DCD und RI";
    QTest::newRow("wrong call") << QStringList{"COM1", "--for", "5für"} << 2
                                << "tamix-lines: --for 5für: unbekannte Einheit \"für\"";
}

void WindowsDevicesTest::linesToolTextInItsOwnConsole()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, shown);
    const ConsoleRun run = runInConsole("tamix-lines.exe", arguments, {});
    QCOMPARE(run.status, status);
    QVERIFY2(run.shown.contains(shown), qPrintable(run.shown));
}

// --help says what ends a run on Windows: Ctrl+C, Ctrl+Break and the
// console's other events, which Windows has in place of SIGTERM.
void WindowsDevicesTest::linesToolHelpNamesWindowsEvents()
{
    const ToolRun run = runTool("tamix-lines.exe", {"--help"});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains("Strg-Pause, das Schließen des Fensters") && run.out.contains("143 durch"),
             qPrintable(run.out));
    QVERIFY2(!run.out.contains("SIGTERM") && !run.out.contains("Signal N"), qPrintable(run.out));
}

// Ctrl+C (SIGINT, which Wine hands to the console's control handlers)
// cuts a counted alternation short: 130.
void WindowsDevicesTest::linesToolCtrlC()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    QTemporaryDir dir;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TAMIX_TRACE", "Z:" + dir.filePath("calls.txt").replace('/', '\\'));
    process.setProcessEnvironment(env);
    process.start("wine64",
                  {windowsBin("tamix-lines.exe"), "COM1", "--alternate", "5ms", "--count", "100000"});
    QVERIFY(process.waitForStarted());
    // Under way once the trace shows the alternation.
    const auto ticks = [&] {
        QFile trace(dir.filePath("calls.txt"));
        return trace.open(QIODevice::ReadOnly) ? trace.readAll().count("RTS ") : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(ticks() > 4, 20000);
    QCOMPARE(process.state(), QProcess::Running);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(20000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == 130, qPrintable(QString("%1: %2").arg(process.exitCode()).arg(err)));
    QVERIFY2(err.contains("abgebrochen"), qPrintable(err));
}

// --alternate 10ms keeps its time: the intervals of the DTR calls in the
// library's trace (on its own clock) and the figures the tool prints. The
// bounds are far from what Wine gives here beside 4 busy loops, so that
// only a fault (sleeps in a wrong unit, a schedule that drifts) fails
// them: a median interval error under 2 ms (0.1 to 0.35 ms here), and the
// mean interval (the period of the ticks' grid, on which a tick the tool
// left out for being late leaves a place empty) within 1 % over 300 ticks.
void WindowsDevicesTest::linesToolAlternationKeepsTime()
{
    QTemporaryDir dir;
    const QString trace = dir.filePath("calls.txt");
    const ToolRun run = runTool("tamix-lines.exe", {"COM1", "--alternate", "10ms", "--count", "300"},
                                {"TAMIX_COM1=virtual", "TAMIX_TRACE=Z:" + QString(trace).replace('/', '\\')});
    QVERIFY2(run.status == 0, qPrintable(QString("%1: %2%3").arg(run.status).arg(run.out, run.err)));
    // "300 Wechsel, größte Verspätung 0,412 ms, Median der Intervallabweichung 0,045 ms"
    const auto figures = QRegularExpression("^300 Wechsel, größte Verspätung [0-9]+,[0-9]+ ms, Median der "
                                            "Intervallabweichung ([0-9]+,[0-9]+) ms\n$")
                             .match(run.out);
    QVERIFY2(figures.hasMatch(), qPrintable(run.out));
    const double toolMedianMs = figures.captured(1).replace(',', '.').toDouble();

    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QList<double> ticks; // the DTR call of each tick, in ms
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.contains(" DTR "))
            ticks << line.left(line.indexOf(" ")).toLongLong() / 1000.0;
    QCOMPARE(ticks.size(), 300);
    QList<double> errors;
    for (qsizetype i = 1; i < ticks.size(); ++i)
        errors << qAbs(ticks[i] - ticks[i - 1] - 10.0);
    std::sort(errors.begin(), errors.end());
    const double medianMs = errors[errors.size() / 2];
    const double meanMs = gridPeriod(ticks, 9.0, 11.0);
    qInfo("tamix-lines.exe --alternate 10ms: median interval error %.3f ms (the tool says %.3f ms), "
          "mean interval %.4f ms",
          medianMs, toolMedianMs, meanMs);
    QVERIFY2(medianMs < 2.0 && toolMedianMs < 2.0, qPrintable(run.out));
    QVERIFY2(qAbs(meanMs - 10.0) < 0.1, qPrintable(QString::number(meanMs, 'f', 4)));
}

// --vcd on Windows: a file is replaced whole at the end (over one that is
// there, through a temporary file beside it), a device such as NUL is
// written as a stream, and a directory is refused before the port is
// opened, and left as it was. A name beyond the ANSI code page is the
// file's name as given.
void WindowsDevicesTest::linesToolWaveformTargets_data()
{
    QTest::addColumn<QString>("target"); // what stands there: "nothing", "file", "directory", "NUL"
    QTest::addColumn<QString>("name");   // of the file in the folder
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err"); // a regular expression for stderr; empty: nothing of the waveform

    QTest::newRow("nothing") << "nothing"
                             << "w.vcd" << 0 << QString();
    QTest::newRow("a file") << "file"
                            << "w.vcd" << 0 << QString();
    QTest::newRow("umlauts in the name") << "nothing"
                                         << "Messung-für-Prüfstand-Ω.vcd" << 0 << QString();
    QTest::newRow("umlauts, a file there") << "file"
                                           << "Messung-für-Prüfstand-Ω.vcd" << 0 << QString();
    QTest::newRow("the null device") << "NUL"
                                     << "w.vcd" << 0 << QString();
    QTest::newRow("a directory") << "directory"
                                 << "w.vcd" << 2
                                 << "^tamix-lines: --vcd .*w\\.vcd: ist ein Verzeichnis; erwartet wird eine "
                                    "Datei, eine Pipe oder ein Zeichengerät\n$";
}

void WindowsDevicesTest::linesToolWaveformTargets()
{
    QFETCH(QString, target);
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, err);
    MappedPty pty;
    QVERIFY(pty.mapped);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (target == "file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old\n") == 4);
    } else if (target == "directory") {
        QVERIFY(QDir().mkdir(path));
    }
    const QString given = target == "NUL" ? "NUL" : "Z:" + QString(path).replace('/', '\\');
    const ToolRun run = runTool("tamix-lines.exe", {"COM1", "--watch", "--for", "200ms", "--vcd", given});
    QVERIFY2(run.status == status, qPrintable(QString("%1: %2%3").arg(run.status).arg(run.out, run.err)));
    // Wine reads no input lines of a pty, and says so; of the waveform
    // nothing is said.
    if (err.isEmpty())
        QVERIFY2(!run.err.contains("vcd") && !run.err.contains("geschrieben"), qPrintable(run.err));
    else
        QVERIFY2(QRegularExpression(err).match(run.err).hasMatch(), qPrintable(run.err));
    const QStringList entries = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    if (target == "NUL") {
        QCOMPARE(entries, QStringList());
        return;
    }
    // Nothing beside it: no temporary file left.
    QCOMPARE(entries, QStringList{name});
    QCOMPARE(QFileInfo(path).isDir(), target == "directory");
    if (target != "directory") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray vcd = file.readAll();
        QVERIFY2(vcd.startsWith("$date ") && vcd.contains("$enddefinitions $end\n#0\n$dumpvars\n") &&
                     !vcd.contains('\r'),
                 vcd.constData());
    }
}

QTEST_GUILESS_MAIN(WindowsDevicesTest)
#include "tst_windevices.moc"
