// SPDX-License-Identifier: MIT
// tamix.dll's device code under Wine, on a pseudo-terminal mapped as COM1:
// opening and holding the port, bytes both ways, the line requests Wine
// refuses on a pty, the order of the requests, the other end going away,
// a missing COM port; and the tools tamix-ports.exe and tamix-lines.exe.
// Runs inside scripts/wine-sandbox.sh, which gives WINE_SANDBOX for the
// mapping; TAMIX_CLIENT is the client under Wine, WINDOWS_BIN the folder of
// the library and its tools.

#include "client.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

} // namespace

class WindowsDevicesTest : public QObject
{
    Q_OBJECT

private slots:
    void opensAndHoldsThePort();
    void bytesBothWays();
    void refusedLinesOneMessage();
    void rtsRequestsCarryDtr();
    void otherEndClosedIsLostOnce_data();
    void otherEndClosedIsLostOnce();
    void missingPortNamesThePresent_data();
    void missingPortNamesThePresent();
    void portsToolListsAndAssigns();
    void portsToolAsks();
    void portsToolWatches();
    void portsToolAsksInItsOwnConsole();
    void linesToolExitCodes_data();
    void linesToolExitCodes();
    void linesToolCtrlC();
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

// A byte each way, and READBYTE's timeout with none coming.
void WindowsDevicesTest::bytesBothWays()
{
    MappedPty pty;
    QVERIFY(pty.mapped);
    Client client;
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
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

// The pty's other end closed: lost, said once, the calls after it quiet
// until the next OPENCOM. COM1 on the system's COM1 is named once, COM1 on
// another port with both names.
void WindowsDevicesTest::otherEndClosedIsLostOnce_data()
{
    QTest::addColumn<QString>("system"); // the system's port the pty is
    QTest::addColumn<QString>("said");   // how the message starts
    QTest::newRow("the system's COM1") << "COM1"
                                       << "tamix: COM1: Gerät verloren, ";
    QTest::newRow("COM1 on COM5") << "COM5"
                                  << "tamix: COM1: COM5: Gerät verloren, ";
}

void WindowsDevicesTest::otherEndClosedIsLostOnce()
{
    QFETCH(QString, system);
    QFETCH(QString, said);
    MappedPty pty(system);
    QVERIFY(pty.mapped);
    Client client(system == "COM1" ? QStringList() : QStringList{"TAMIX_COM1=" + system});
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    const int before = client.messages.size();
    pty.closeMaster();
    for (const char *line : {"SENDBYTE 65", "DTR 1", "RTS 1", "SENDBYTE 66", "TXD 1", "INPUTS", "READBYTE"})
        client.call(line);
    const QString lost = client.messages.mid(before);
    QVERIFY2(lost.count("verloren") == 1, qPrintable(lost));
    QVERIFY2(lost.startsWith(said), qPrintable(lost));
    QCOMPARE(client.number("GETCOM"), 0);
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
