// SPDX-License-Identifier: MIT
// tamix-ports: its listing on a fake machine, and assignments written to
// files against pseudo-terminals and links standing in for adapters.

#include "fakesystem.h"
#include "portfixtures.h"
#include "portsask.h"
#include "portstool.h"
#include "rfc2217.h"
#include "textencodings.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The tool run in-process on the fake machine, with files of its own.
struct ToolRun
{
    // Stays -1 when nothing ran or the child did not exit normally. An exit status lies between 0
    // and 255, so a run that never took place fails each comparison with 0, 1 or 2 instead of
    // passing for a result.
    int status = -1;
    // Stays empty after runLimited(), which carries just the error text back from its child.
    QString out;
    QString err;
};

// Each test makes a fixture of its own, so the files of one test are gone before the next begins.
// The overloads of run() that take input set context.readLine and end in the plain run(), which
// calls the tool as a function; runLimited() makes the same call in a forked child. The context is
// public because tests point its file names elsewhere, or set a width, before they run the tool.
class ToolFixture
{
public:
    // Sets the two file names but makes neither the files nor their directories. Tests that expect
    // a "missing" file start from this, and a first assignment has to create config/tamix or
    // etc/tamix itself.
    ToolFixture()
    {
        context.roots = machine.roots;
        context.files.user = scratch.filePath(u"config/tamix/ports"_s).toStdString();
        context.files.system = scratch.filePath(u"etc/tamix/ports"_s).toStdString();
    }
    // Calls the tool as a function, so the status is its return value and its texts land in string
    // streams instead of the test's own output. The arguments go in without a program name. Both
    // texts are decoded as UTF-8, which lets the tests compare umlauts directly.
    ToolRun run(const QStringList &arguments)
    {
        // The tool takes std::string, so the arguments are handed over as UTF-8 bytes, control
        // characters such as 0x1b included.
        std::vector<std::string> args;
        for (const QString &argument : arguments)
            args.push_back(argument.toStdString());
        std::ostringstream out, err;
        ToolRun result;
        result.status = tamix::runPortsTool(args, context, out, err);
        result.out = QString::fromStdString(out.str());
        result.err = QString::fromStdString(err.str());
        return result;
    }
    // The same with input, line by line, as tamix-ports reads stdin.
    ToolRun run(const QStringList &arguments, const QByteArray &input)
    {
        // fmemopen wants a buffer that is not const and does not copy it, so this copy has to live
        // until fclose below.
        QByteArray text = input;
        // A buffer of length zero is not something every fmemopen accepts. /dev/null gives the
        // same thing an empty input means here: end of input at the first read.
        std::FILE *in =
            input.isEmpty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), size_t(text.size()), "r");
        const ToolRun result = run(arguments, in);
        if (in)
            std::fclose(in);
        return result;
    }
    // The caller keeps the stream and closes it. A stream that could not be opened gives back a
    // ToolRun with status -1, without running the tool.
    ToolRun run(const QStringList &arguments, std::FILE *in)
    {
        if (!in)
            return {};
        // The lambda holds the bare pointer. Each question the tool asks takes the next line from
        // the same stream, so one input text can answer several questions in turn.
        context.readLine = [in] { return tamix::readAnswer(in); };
        const ToolRun result = run(arguments);
        // The caller closes the stream after this returns, so the context must not keep a function
        // that would read from it on the fixture's next run.
        context.readLine = nullptr;
        return result;
    }
    // The tool in a child process, so that a file size limit (soft, at
    // limit bytes; negative: none) applies to it alone. SIGXFSZ is ignored
    // there as tamix-ports itself ignores it.
    ToolRun runLimited(const QStringList &arguments, long limit)
    {
        // The child's string streams are copies the parent cannot see, so its error text comes
        // back through this pipe and its status through waitpid.
        int errPipe[2];
        if (pipe(errPipe) != 0)
            return {};
        const pid_t child = fork();
        if (child == 0) {
            close(errPipe[0]);
            // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets
            // the write fail with EFBIG instead, an error the tool can report.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit size = {};
            getrlimit(RLIMIT_FSIZE, &size);
            // Just the soft limit moves, which takes no privilege, and the hard limit is left as
            // it was. With 0 no regular file can take a single byte; the pipe is not a regular
            // file, so the error text still gets through.
            size.rlim_cur = limit < 0 ? size.rlim_max : rlim_t(limit);
            setrlimit(RLIMIT_FSIZE, &size);
            std::vector<std::string> args;
            for (const QString &argument : arguments)
                args.push_back(argument.toStdString());
            std::ostringstream out, err;
            const int status = tamix::runPortsTool(args, context, out, err);
            const std::string said = err.str();
            ssize_t ignored = ::write(errPipe[1], said.data(), said.size());
            (void)ignored;
            // _exit skips destructors and exit handlers. The child holds copies of the parent's
            // objects, and a QTemporaryDir destroyed here would delete the scratch directory the
            // parent is about to examine.
            _exit(status);
        }
        // The parent's own copy of the write end has to go first. While it is open the loop below
        // would not see the end of the pipe and would wait for good.
        close(errPipe[1]);
        ToolRun result;
        QByteArray said;
        char chunk[512];
        // Read to the end before waiting for the child: a child whose text is larger than the pipe
        // holds blocks in write until somebody reads, and waiting for it first would then hang
        // both.
        for (ssize_t got; (got = ::read(errPipe[0], chunk, sizeof chunk)) > 0;)
            said.append(chunk, got);
        close(errPipe[0]);
        int status = 0;
        // The test for child > 0 matters after a failed fork: waitpid(-1) would wait for whichever
        // child there is. A child ended by a signal leaves result.status at -1.
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        result.err = QString::fromUtf8(said);
        return result;
    }
    // Every entry beside the user's file, hidden ones too.
    QStringList besideUser() const
    {
        // The user's file itself is in the list too, as "ports", if it exists. Sorting by name
        // gives the comparisons a fixed order, and QDir::System lets links that lead nowhere show
        // up as well.
        return QDir(QFileInfo(user()).path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Read from the context at each call, so a test that changes context.files gets the new name
    // here and in besideUser().
    QString user() const { return QString::fromStdString(context.files.user); }
    QString system() const { return QString::fromStdString(context.files.system); }
    // Makes the directories above the file as needed and replaces what the file held. A failing
    // QVERIFY marks the test as failed but returns just from this helper, so the calling test goes
    // on.
    static void write(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A file that cannot be opened reads as empty. Where a test has to tell a missing file from an
    // empty one, it compares fingerprint() with "missing" instead.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Makes the fake sysfs say that the pty is the given kernel tty, as the
    // real one says of /dev/ttyS0.
    void pretend(const Pty &pty, const QString &name)
    {
        // stat follows to the device node and gives its number in st_rdev. A pty slave with number
        // 136:5, pretended to be ttyS2, gets the link dev/char/136:5 to class/tty/ttyS2; whoever
        // looks the device up by its number then finds the fake machine's facts about ttyS2.
        struct stat info = {};
        QCOMPARE(stat(pty.slave.toLocal8Bit().constData(), &info), 0);
        QDir().mkpath(machine.sys(u"dev/char"_s));
        // QFile::link takes the target first and the new link's name second. It fails if the name
        // exists, so one pty can be pretended to be one tty per fixture.
        QVERIFY(
            QFile::link(machine.sys(u"class/tty/"_s + name),
                        machine.sys(u"dev/char/%1:%2"_s.arg(major(info.st_rdev)).arg(minor(info.st_rdev)))));
    }

    FakeSystem machine;
    // Removed with all its contents when the fixture goes, whether the test passed or not.
    QTemporaryDir scratch;
    // Shared by all runs of one fixture: what a test changes in it, such as columns or a file
    // name, holds for the runs that follow until it is changed again.
    tamix::PortsToolContext context;
};

const QByteArray kept = "# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = /dev/ttyOLD\n# end\n";

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot named with _data fills
// the table of rows for the one named without it. All of them run in one process and so share its
// environment, umask and limits; a test that changes one of these puts it back or does so in a
// child.
class PortsToolTest : public QObject
{
    Q_OBJECT

private slots:
    void assigns_data();
    void assigns();
    void wrongCallsWriteNothing_data();
    void wrongCallsWriteNothing();
    void storesTheByIdLink();
    void refusesAPortWithNoUart();
    void warnsOfTheConsole();
    void systemFileAndNewFile();
    void writesThroughALinkAndKeepsTheMode();
    void failedWriteLeavesNothingBehind();
    void failedWriteKeepsTheOldFile_data();
    void failedWriteKeepsTheOldFile();
    void leftoverOfAKilledRunGoes();
    void largeFiles_data();
    void largeFiles();
    void rewritesOtherEncodingsAsUtf8_data();
    void rewritesOtherEncodingsAsUtf8();
    void concurrentRunsKeepBothAssignments_data();
    void concurrentRunsKeepBothAssignments();
    void followsNoForeignLink_data();
    void followsNoForeignLink();
    void ownerModeAndUmask_data();
    void ownerModeAndUmask();
    void asks_data();
    void asks();
    void askStopsWhenTheFileCannotBeWritten();
    void askReadsBoundedAnswers_data();
    void askReadsBoundedAnswers();
    void askCommandReadsBoundedAnswers_data();
    void askCommandReadsBoundedAnswers();
    void askBreaksLinesBetweenWords();
    void listNamesTheEnvironment();
    void listsTheMachine();
    void tellsWhetherTxdHolds_data();
    void tellsWhetherTxdHolds();
    void namesTheHolder();
    void listsANetworkPort();
    void libraryFollowsTheAssignment();
    void watchesPortsComingAndGoing();
    void watchWithoutChangesEndsWithOne();
    void help();
};

void PortsToolTest::assigns_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected"); // the file afterwards; "PTY" stands for the pty's path

    // The line is replaced where it stands, between its comment and "# end". A tool that removed
    // the old line and added the new one at the end would fail here.
    QTest::newRow("COM1 on a pty")
        << QStringList{u"COM1"_s, u"PTY"_s}
        << QByteArray("# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = PTY\n# end\n");
    // The file has this very assignment already, so the expected bytes are those it starts with. A
    // name compared with its case would leave a second line, "com2 = virtual", behind.
    QTest::newRow("COM2 virtual, lower case")
        << QStringList{u"com2"_s, u"virtual"_s}
        << QByteArray("# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = /dev/ttyOLD\n# end\n");
    QTest::newRow("COM2 on a pty") << QStringList{u"COM2"_s, u"PTY"_s}
                                   << QByteArray("# my ports\nCOM2 = PTY\n\n# the bench adapter\nCOM1 = "
                                                 "/dev/ttyOLD\n# end\n");
    // Stored as given, with nothing looked up: this name resolves nowhere.
    QTest::newRow("COM1 on the network")
        << QStringList{u"COM1"_s, u"rfc2217://rig7.lab.invalid:2000"_s}
        << QByteArray(
               "# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = rfc2217://rig7.lab.invalid:2000\n"
               "# end\n");
    // The port's line goes and nothing else: the comment above it stays, although it now describes
    // nothing.
    QTest::newRow("clear COM1") << QStringList{u"--clear"_s, u"COM1"_s}
                                << QByteArray("# my ports\nCOM2 = virtual\n\n# the bench adapter\n# end\n");
    // The option may follow the port. The blank line that stood after COM2's line remains, so the
    // file now has one between its two comments.
    QTest::newRow("clear COM2, option last") << QStringList{u"COM2"_s, u"--clear"_s}
                                             << QByteArray("# my ports\n\n# the bench adapter\nCOM1 = "
                                                           "/dev/ttyOLD\n# end\n");
}

// The port's line changes in place; comments, blank lines and the other
// port's line stay as the user wrote them.
void PortsToolTest::assigns()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    ToolFixture tool;
    Pty pty;
    ToolFixture::write(tool.user(), kept);
    // Replaces the placeholder within the arguments. Rows without PTY pass through unchanged, and
    // the expected text gets the same replacement below.
    arguments.replaceInStrings(u"PTY"_s, pty.slave);
    const ToolRun run = tool.run(arguments);
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    // The user is told which file was written, by its full path.
    QVERIFY2(run.out.contains(tool.user()), qPrintable(run.out));
    QCOMPARE(ToolFixture::read(tool.user()), expected.replace("PTY", pty.slave.toLocal8Bit()));
    // Without QDir::Hidden the listing leaves out dot-files such as the lock file .ports.lock, so
    // "ports" is the one name expected.
    QCOMPARE(QDir(QFileInfo(tool.user()).path()).entryList(QDir::Files), QStringList{u"ports"_s});
}

// The status tells two kinds of refusal apart: 2 for a call that is put together wrongly, 1 for a
// well-formed call whose device is not accepted. Rows with FILE or DIR get real paths from the
// scratch directory.
void PortsToolTest::wrongCallsWriteNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    QTest::newRow("port without device")
        << QStringList{u"COM1"_s} << 2
        << u"erwartet werden ein Name, COM1 oder COM2, und ein Gerät; --help"_s;
    QTest::newRow("unknown port") << QStringList{u"COM3"_s, u"virtual"_s} << 2 << u"COM3: unbekannter Name"_s;
    QTest::newRow("three arguments") << QStringList{u"COM1"_s, u"virtual"_s, u"x"_s} << 2 << u"erwartet"_s;
    QTest::newRow("unknown option") << QStringList{u"--force"_s} << 2 << u"unbekannte Option --force"_s;
    QTest::newRow("clear without port") << QStringList{u"--clear"_s} << 2 << u"--clear braucht"_s;
    QTest::newRow("missing device") << QStringList{u"COM1"_s, u"/no/such/tty"_s} << 1
                                    << u"kein solches Gerät"_s;
    QTest::newRow("regular file") << QStringList{u"COM1"_s, u"FILE"_s} << 1
                                  << u"keine serielle Schnittstelle"_s;
    QTest::newRow("directory") << QStringList{u"COM1"_s, u"DIR"_s} << 1 << u"keine serielle Schnittstelle"_s;
    // The name reaches the message with the escape byte spelled out as the four characters \x1b,
    // so printing it cannot clear the user's terminal.
    QTest::newRow("escape sequence in the name")
        << QStringList{u"COM1"_s, u"/no/\x1b[2Jtty"_s} << 1 << u"/no/\\x1b[2Jtty: kein solches Gerät"_s;
    // The address is examined when it is assigned, without any lookup: a missing port number or a
    // bad host name is refused at that point.
    QTest::newRow("network port without its port number")
        << QStringList{u"COM1"_s, u"rfc2217://rig7.lab"_s} << 1 << u"rfc2217://rig7.lab: der Port fehlt"_s;
    QTest::newRow("network port with an escape sequence") << QStringList{u"COM1"_s, u"rfc2217://r\x1b[2J:1"_s}
                                                          << 1 << u"ungültiger Rechnername \"r\\x1b[2J\""_s;
    QTest::newRow("--check with an assignment")
        << QStringList{u"--check"_s, u"COM1"_s, u"virtual"_s} << 2 << u"--check steht allein"_s;
    QTest::newRow("--ask with an assignment")
        << QStringList{u"--ask"_s, u"COM1"_s, u"virtual"_s} << 2 << u"--ask steht allein oder mit --system"_s;
    QTest::newRow("--ask with --check")
        << QStringList{u"--check"_s, u"--ask"_s} << 2 << u"--ask steht allein"_s;
    QTest::newRow("--for without --watch")
        << QStringList{u"--for"_s, u"1"_s} << 2 << u"--watch steht allein oder mit --for"_s;
    QTest::newRow("--watch with an assignment")
        << QStringList{u"--watch"_s, u"COM1"_s, u"virtual"_s} << 2 << u"--watch steht allein"_s;
    QTest::newRow("--watch with --system")
        << QStringList{u"--watch"_s, u"--system"_s} << 2 << u"--watch steht allein"_s;
    QTest::newRow("--for no number") << QStringList{u"--watch"_s, u"--for"_s, u"soon"_s} << 2
                                     << u"--for soon: erwartet wird eine Zahl von Sekunden"_s;
    // Written in one piece with "=", where the row above uses two arguments. The message quotes
    // both forms alike, as "--for 0".
    QTest::newRow("--for zero") << QStringList{u"--watch"_s, u"--for=0"_s} << 2
                                << u"--for 0: erwartet wird eine Zahl"_s;
    // As the last argument, --for has no value to take and is reported as an unknown option.
    QTest::newRow("--for without its number")
        << QStringList{u"--watch"_s, u"--for"_s} << 2 << u"unbekannte Option --for"_s;
}

void PortsToolTest::wrongCallsWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    ToolFixture tool;
    ToolFixture::write(tool.user(), kept);
    // An existing regular file is the harder case for the device check: it can be opened, yet it
    // is no serial port.
    ToolFixture::write(tool.scratch.filePath(u"file"_s), "keep me\n");
    arguments.replaceInStrings(u"FILE"_s, tool.scratch.filePath(u"file"_s));
    arguments.replaceInStrings(u"DIR"_s, tool.scratch.path());
    // Taken before the run and compared after it, so that a refused call is shown to have left the
    // existing assignments as they were.
    const QString before = fingerprint(tool.user());
    const ToolRun run = tool.run(arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.startsWith(u"tamix-ports: "_s) && run.err.contains(said), qPrintable(run.err));
    // One line per refusal, whatever the arguments held; together with the check below, no raw
    // control character reaches the terminal.
    QCOMPARE(run.err.count(u'\n'), 1);
    QVERIFY(!run.err.contains(u'\x1b'));
    QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
    QCOMPARE(fingerprint(tool.user()), before);
    // Nor may a refused call create the system's file, which does not exist in a new fixture.
    QCOMPARE(fingerprint(tool.system()), u"missing"_s);
}

// The adapter's by-id name survives a move to another USB socket, where its
// ttyUSB number may change: that name is what is stored.
void PortsToolTest::storesTheByIdLink()
{
    ToolFixture tool;
    Pty pty;
    // A second name for the same pty, in the directory where udev keeps the fixed names of
    // adapters. The run below is given the pty's path and has to find this link by itself.
    const QString byId = tool.machine.dev(u"serial/by-id/usb-Test_Adapter_42-if00-port0"_s);
    QVERIFY(QFile::link(pty.slave, byId));
    ToolRun run = tool.run({u"COM1"_s, pty.slave});
    QCOMPARE(run.status, 0);
    // A newly made file begins with one comment line, so index 1 is the first assignment and index
    // 2, checked below, the second. value() gives an empty text rather than failing hard when the
    // file has fewer lines.
    QCOMPARE(ToolFixture::read(tool.user()).split('\n').value(1), "COM1 = " + byId.toLocal8Bit());
    // The stored name differs from the typed one, so the output shows the typed one in
    // parentheses.
    QVERIFY2(run.out.contains(u"(für %1)"_s.arg(pty.slave)), qPrintable(run.out));

    // Given the by-id link itself, it is stored as given.
    run = tool.run({u"COM2"_s, byId});
    QCOMPARE(run.status, 0);
    QCOMPARE(ToolFixture::read(tool.user()).split('\n').value(2), "COM2 = " + byId.toLocal8Bit());
}

void PortsToolTest::refusesAPortWithNoUart()
{
    ToolFixture tool;
    Pty pty;
    // On the fake machine ttyS2 has a driver but no UART. The call gives the pty's own path and
    // the message still names ttyS2, so the verdict is reached through the device number and not
    // through the name typed.
    tool.pretend(pty, u"ttyS2"_s);
    const ToolRun run = tool.run({u"COM1"_s, pty.slave});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(u"keine Schnittstelle eingebaut (kein UART hinter ttyS2)"_s),
             qPrintable(run.err));
    // The check comes before the writing: a refused device does not even leave a file with just
    // the heading.
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
}

// Assigning the console is the explicit way to drive it: allowed, with a
// warning.
void PortsToolTest::warnsOfTheConsole()
{
    ToolFixture tool;
    Pty pty;
    // ttyS0 is the console of the fake machine. In the listing a console is not opened without an
    // explicit assignment; this call is that assignment.
    tool.pretend(pty, u"ttyS0"_s);
    const ToolRun run = tool.run({u"COM1"_s, pty.slave});
    QCOMPARE(run.status, 0);
    // The warning goes to the error output while the status stays 0, so a script sees success and
    // a person still sees the warning.
    QVERIFY2(run.err.contains(u"Warnung: %1 ist die Konsole des Systems"_s.arg(pty.slave)),
             qPrintable(run.err));
    QVERIFY(ToolFixture::read(tool.user()).contains("COM1 = " + pty.slave.toLocal8Bit()));
}

void PortsToolTest::systemFileAndNewFile()
{
    ToolFixture tool;
    const ToolRun run = tool.run({u"--system"_s, u"COM2"_s, u"virtual"_s});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(u"Systemdatei"_s), qPrintable(run.out));
    const QByteArray written = ToolFixture::read(tool.system());
    // A new file consists of a heading in comment form and, at its end, the assignment.
    QVERIFY2(written.startsWith("# ") && written.endsWith("\nCOM2 = virtual\n"), written.constData());
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
    // Qt keeps the owner's rights in 0x7000, those of the group in 0x70 and of others in 0x7. The
    // mask leaves out 0x0700, the rights of whoever runs the test, which would differ between root
    // and other users. 0x6044 is thus mode 0644.
    QCOMPARE(QFileInfo(tool.system()).permissions() & 0x7077, QFileDevice::Permissions(0x6044));

    // Clearing a port that a missing file does not name makes no file.
    QCOMPARE(tool.run({u"--clear"_s, u"COM1"_s}).status, 0);
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
}

void PortsToolTest::writesThroughALinkAndKeepsTheMode()
{
    ToolFixture tool;
    const QString real = tool.scratch.filePath(u"dotfiles/ports"_s);
    // The arrangement of people who keep their settings in one directory and link to them from
    // ~/.config.
    ToolFixture::write(real, kept);
    // Mode 0600 differs from what a new file would get under the common umask of 022, so a
    // replaced file that lost its mode would be noticed at the end.
    QVERIFY(QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QDir().mkpath(QFileInfo(tool.user()).path());
    QVERIFY(QFile::link(real, tool.user()));
    // "--" ends the options, and what follows is read as port and device in the usual way. The
    // assignment equals the line that is there, so the target's bytes must come out the same.
    QCOMPARE(tool.run({u"COM2"_s, u"--"_s, u"virtual"_s}).status, 0);
    // Renaming a new file onto the link's own name would put a plain file in its place and leave
    // the target with the old text. The link has to survive, and the text checked through the
    // target.
    QVERIFY(QFileInfo(tool.user()).isSymLink());
    QCOMPARE(ToolFixture::read(real), kept);
    QCOMPARE(tool.run({u"--clear"_s, u"COM2"_s}).status, 0);
    QVERIFY(QFileInfo(tool.user()).isSymLink());
    QVERIFY(!ToolFixture::read(real).contains("COM2"));
    QCOMPARE(QFileInfo(real).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void PortsToolTest::failedWriteLeavesNothingBehind()
{
    ToolFixture tool;
    // A regular file stands where the path needs a directory, so blocked/tamix cannot be made, not
    // even by root. Taking away permissions instead would not stop a test that runs as root.
    ToolFixture::write(tool.scratch.filePath(u"blocked"_s), "a file where a directory should be\n");
    tool.context.files.user = tool.scratch.filePath(u"blocked/tamix/ports"_s).toStdString();
    const QStringList before = QDir(tool.scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const ToolRun run = tool.run({u"COM1"_s, u"virtual"_s});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.startsWith(u"tamix-ports: %1: "_s.arg(QString::fromStdString(tool.context.files.user))),
             qPrintable(run.err));
    // Compares the top of the scratch directory before and after, so neither a half-made directory
    // nor a temporary file may be left there.
    QCOMPARE(QDir(tool.scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void PortsToolTest::failedWriteKeepsTheOldFile_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("limit"); // bytes any file of the tool may grow to

    QTest::newRow("not one byte") << kept << QStringList{u"COM1"_s, u"virtual"_s} << 0;
    // The file has 72 bytes, so writing stops at 36, while the new text needs 68: "virtual" is 4
    // bytes shorter than "/dev/ttyOLD".
    QTest::newRow("half the file") << kept << QStringList{u"COM1"_s, u"virtual"_s} << int(kept.size() / 2);
    // Clearing takes 19 bytes away and still leaves 53 to write, more than the 10 allowed. Even a
    // change that shrinks the file has to write all of the new text, and so can fail.
    QTest::newRow("clearing, which shrinks it") << kept << QStringList{u"--clear"_s, u"COM1"_s} << 10;
    // The old text is 11 + 15 = 26 bytes, exactly the limit, and the new line would make it 41.
    // What was there fits and just the addition fails, the case in which a file appended to in
    // place would end in a torn line.
    QTest::newRow("the old size, one line more")
        << QByteArray("# my ports\nCOM2 = virtual\n") << QStringList{u"COM1"_s, u"virtual"_s} << 26;
}

// A disk that fills up or a file size limit: the write fails with the
// reason, the old file stays byte for byte, and no temporary file is left.
void PortsToolTest::failedWriteKeepsTheOldFile()
{
    QFETCH(QByteArray, old);
    QFETCH(QStringList, arguments);
    QFETCH(int, limit);
    ToolFixture tool;
    ToolFixture::write(tool.user(), old);
    QCOMPARE(tool.run({u"COM2"_s, u"virtual"_s}).status, 0); // the lock file is there from now on
    // Puts the starting text back after the run that made the lock file, so the fingerprint and
    // the listing below describe the state right before the limited run.
    ToolFixture::write(tool.user(), old);
    const QString before = fingerprint(tool.user());
    const QStringList beside = tool.besideUser();

    const ToolRun run = tool.runLimited(arguments, limit);
    QCOMPARE(run.status, 1);
    // The message names the file and goes on with the system's reason, which is left open here.
    QVERIFY2(run.err.startsWith(u"tamix-ports: %1: kann nicht geschrieben werden: "_s.arg(tool.user())),
             qPrintable(run.err));
    QCOMPARE(run.err.count(u'\n'), 1);
    QCOMPARE(fingerprint(tool.user()), before);
    QCOMPARE(ToolFixture::read(tool.user()), old);
    // With the lock file there on both sides, a difference between the two lists could come from a
    // temporary file left behind.
    QCOMPARE(tool.besideUser(), beside);

    // Without the limit the same call goes through.
    QCOMPARE(tool.runLimited(arguments, -1).status, 0);
    // The same call in the same kind of child, so the failure above came from the limit and not
    // from running in a fork.
    QVERIFY(ToolFixture::read(tool.user()) != old);
}

// A KILL while writing leaves the temporary file: a dot-file that the
// library never reads and that the next run removes, under its lock.
void PortsToolTest::leftoverOfAKilledRunGoes()
{
    ToolFixture tool;
    ToolFixture::write(tool.user(), kept);
    const QString dir = QFileInfo(tool.user()).path();
    // The names probe the rule for what may be removed: ".ports." and six characters after it.
    // Xy3k9Q and Z0000a fit, half written or empty; keep-me has seven characters, .other belongs
    // to another file, and dir123 fits by its name but is a directory.
    ToolFixture::write(dir + u"/.ports.Xy3k9Q"_s, "COM1 = /dev/half-writ");
    ToolFixture::write(dir + u"/.ports.Z0000a"_s, "");
    ToolFixture::write(dir + u"/.ports.keep-me"_s, "not ours: the name is longer\n");
    ToolFixture::write(dir + u"/.other.Xy3k9Q"_s, "another file's\n");
    QVERIFY(QDir().mkpath(dir + u"/.ports.dir123"_s));

    // With the leftovers in place the library still reads /dev/ttyOLD from the real file, not the
    // cut-off device name in the temporary one. The second path is empty, so the system's file
    // plays no part.
    QCOMPARE(tamix::assignment(1, {tool.context.files.user, {}}).device, std::string("/dev/ttyOLD"));
    const ToolRun run = tool.run({u"COM1"_s, u"virtual"_s});
    QCOMPARE(run.status, 0);
    // Two files are gone and the other three names are untouched. The lock file, made by the run,
    // stays as well; "lock" has four characters and does not fit the rule of six.
    QCOMPARE(tool.besideUser(), (QStringList{u".other.Xy3k9Q"_s, u".ports.dir123"_s, u".ports.keep-me"_s,
                                             u".ports.lock"_s, u"ports"_s}));
    QCOMPARE(tamix::assignment(1, {tool.context.files.user, {}}).device, std::string("virtual"));
}

void PortsToolTest::largeFiles_data()
{
    QTest::addColumn<int>("size");     // bytes of comments before the port's line
    QTest::addColumn<bool>("written"); // or refused
    QTest::addColumn<QString>("said");

    // 102400 bytes of comments put COM2's line, and the new one after it, beyond the first 65536
    // bytes. A reader that stopped there would miss both.
    QTest::newRow("port's line past 64 KiB") << 100 * 1024 << true << u"gespeichert"_s;
    // 1048576 - 20 bytes of comments and 15 for COM2's line make 1048571, which is 5 under the
    // limit. The new line of 15 bytes would bring the file to 1048586, which is 10 over it.
    QTest::newRow("would grow past 1 MiB")
        << 1024 * 1024 - 20 << false
        << u"würde größer als 1 MiB, und so große Dateien liest die Bibliothek "
           u"nicht; nichts geschrieben"_s;
    // Too large before the tool adds anything, so the message is about reading the file and not
    // about its growth.
    QTest::newRow("over 1 MiB already")
        << 1024 * 1024 + 1 << false
        << u"größer als 1 MiB; nicht gelesen, keine Zeile daraus gilt; nichts "
           u"geschrieben"_s;
}

// What the tool says it stored is what the library reads: a file too large
// for the library is not written to.
void PortsToolTest::largeFiles()
{
    QFETCH(int, size);
    QFETCH(bool, written);
    QFETCH(QString, said);
    ToolFixture tool;
    QByteArray text;
    // Lines of 2 + 77 + 1 = 80 bytes, added until the wanted size is reached or passed.
    while (text.size() < size)
        text += "# " + QByteArray(77, 'x') + "\n";
    // Cuts to the exact size, usually in the middle of a line. Setting the last byte to a line end
    // closes that line again; without it COM2's assignment would be the tail of a comment.
    text.truncate(size);
    text.back() = '\n';
    text += "COM2 = virtual\n";
    ToolFixture::write(tool.user(), text);
    const QString before = fingerprint(tool.user());
    // The environment is a source of assignments too. It is cleared so that the library's answer
    // below comes from the file.
    qunsetenv("TAMIX_COM1");
    const ToolRun run = tool.run({u"COM1"_s, u"virtual"_s});
    if (written) {
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.endsWith(u"gespeichert\n"_s), qPrintable(run.out));
        // The file had no line for COM1, so one is added at the end and everything before it stays
        // byte for byte.
        QCOMPARE(ToolFixture::read(tool.user()), text + "COM1 = virtual\n");
        QCOMPARE(tamix::assignment(1, {tool.context.files.user, {}}).device, std::string("virtual"));
    } else {
        QCOMPARE(run.status, 1);
        // The whole error output is compared, so the refusal is exactly one line and names the
        // file.
        QCOMPARE(run.err, u"tamix-ports: %1: %2\n"_s.arg(tool.user(), said));
        QVERIFY(run.out.isEmpty());
        QCOMPARE(fingerprint(tool.user()), before);
    }
}

void PortsToolTest::rewritesOtherEncodingsAsUtf8_data()
{
    QTest::addColumn<QString>("encoding");
    // One row per encoding that the shared helper knows, so an encoding added there is tested here
    // without a change.
    for (const QString &encoding : textencodings::names())
        QTest::newRow(qPrintable(encoding)) << encoding;
}

// A file from Windows' tools (UTF-16 from PowerShell, UTF-8 with a mark
// from Notepad) is written anew as UTF-8 without a mark: the user's other
// lines and comments stay, the port's line is replaced, not added.
void PortsToolTest::rewritesOtherEncodingsAsUtf8()
{
    QFETCH(QString, encoding);
    ToolFixture tool;
    // U+1D11E lies above U+FFFF and takes two units in UTF-16, so a conversion working unit by
    // unit would damage it. The line ends are those of Windows.
    const QString old = u"# Prüfstand \U0001D11E\r\nCOM2 = virtual\r\nCOM1 = /dev/ttyOLD\r\n# Ende\r\n"_s;
    ToolFixture::write(tool.user(), textencodings::encoded(old, encoding));
    const ToolRun run = tool.run({u"COM1"_s, u"virtual"_s});
    QCOMPARE(run.status, 0);
    // The replaced line ends in a bare line feed, while the lines taken over keep their carriage
    // return.
    QCOMPARE(ToolFixture::read(tool.user()),
             u"# Prüfstand \U0001D11E\r\nCOM2 = virtual\r\nCOM1 = virtual\n# Ende\r\n"_s.toUtf8());

    // UTF-16 that does not decode is left as it is.
    const QByteArray broken = textencodings::encoded(old, u"UTF-16LE"_s) + "x";
    ToolFixture::write(tool.user(), broken);
    const ToolRun refused = tool.run({u"COM1"_s, u"virtual"_s});
    QCOMPARE(refused.status, 1);
    // An odd number of bytes cannot be whole UTF-16 units. Writing what could be decoded would
    // lose the user's text, so the run refuses and the bytes stay as they are.
    QCOMPARE(refused.err, u"tamix-ports: %1: UTF-16 mit einem einzelnen Byte am Ende; nicht gelesen, keine "
                          u"Zeile daraus gilt; nichts geschrieben\n"_s.arg(tool.user()));
    QCOMPARE(ToolFixture::read(tool.user()), broken);

    // Under 1 MiB as UTF-16, over it as UTF-8: what the library would not
    // read is not written.
    const QString wide = u"# "_s + QString(400 * 1024, u'\u6c34') + u"\r\nCOM2 = virtual\r\n"_s;
    // Each of the 409600 characters takes 2 bytes in UTF-16 and 3 in UTF-8: about 800 KiB as read,
    // but 1228800 bytes when written anew, past the limit of 1048576. The size has to be judged on
    // the text to be written, not on the file that was read.
    const QByteArray large = textencodings::encoded(wide, u"UTF-16LE"_s);
    QVERIFY(large.size() < 1024 * 1024);
    ToolFixture::write(tool.user(), large);
    const ToolRun tooLarge = tool.run({u"COM1"_s, u"virtual"_s});
    QCOMPARE(tooLarge.status, 1);
    QCOMPARE(tooLarge.err,
             u"tamix-ports: %1: würde größer als 1 MiB, und so große Dateien liest die Bibliothek "
             u"nicht; nichts geschrieben\n"_s.arg(tool.user()));
    QCOMPARE(ToolFixture::read(tool.user()), large);
}

void PortsToolTest::concurrentRunsKeepBothAssignments_data()
{
    QTest::addColumn<QByteArray>("old"); // null: no file yet
    // A null QByteArray means that there is no file at all; isNull() in the test tells it from a
    // file that is empty.
    QTest::newRow("new file") << QByteArray();
    QTest::newRow("existing file") << QByteArray("# mine\nCOM2 = /dev/ttyOLD2\nCOM1 = /dev/ttyOLD1\n");
}

// Two runs at once, one assigning COM1 and one COM2, released together by
// a gate: both lines are in the file after every round.
void PortsToolTest::concurrentRunsKeepBothAssignments()
{
    QFETCH(QByteArray, old);
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
    ToolFixture tool;
    QDir().mkpath(QFileInfo(tool.user()).path());
    // The library is asked about the user's file alone. A system file is left out, so a lost line
    // cannot be covered by another source.
    const tamix::PortFiles userOnly{tool.context.files.user, {}};
    int lost = 0, failed = 0;
    QString example;
    // Whether two runs overlap depends on the scheduler, so one round proves little. The losses
    // are counted over all rounds and reported at the end.
    for (int round = 0; round < 100; ++round) {
        QFile::remove(tool.user());
        if (!old.isNull())
            ToolFixture::write(tool.user(), old);
        // The gate carries no data. Both children block reading from it, and the read returns 0
        // once the last write end is closed, which lets them start at nearly the same moment.
        int gate[2];
        QCOMPARE(pipe(gate), 0);
        pid_t children[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            children[i] = fork();
            if (children[i] == 0) {
                // The child inherited a write end of its own. Left open, it would keep the pipe
                // alive and the child would wait for itself.
                close(gate[1]);
                char c;
                // A signal can interrupt the read before the gate opens; that case is repeated,
                // while the end of the pipe gives 0 and leaves the loop.
                while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                std::ostringstream out, err;
                // Both children assign the same value and differ in the port, so whichever writes
                // last must have read the other's line first. _exit keeps the child from
                // destroying its copy of the fixture and with it the shared scratch directory.
                _exit(tamix::runPortsTool({i == 0 ? "COM1" : "COM2", "virtual"}, tool.context, out, err));
            }
            QVERIFY(children[i] > 0);
        }
        close(gate[0]);
        close(gate[1]); // both go now
        for (pid_t child : children) {
            int status = -1;
            QCOMPARE(waitpid(child, &status, 0), child);
            // A child that was killed counts as failed, just like one that returned something
            // other than 0.
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        const bool both = tamix::assignment(1, userOnly).device == "virtual" &&
                          tamix::assignment(2, userOnly).device == "virtual";
        // Keeps the first damaged file as an example for the message; the rounds after it
        // overwrite the file itself.
        if (!both && example.isEmpty())
            example = QString::fromUtf8(ToolFixture::read(tool.user()));
        lost += both ? 0 : 1;
        // The lock file may stay between runs and is taken out of the comparison.
        QStringList beside = tool.besideUser();
        beside.removeAll(u".ports.lock"_s);
        QCOMPARE(beside, QStringList{u"ports"_s}); // no temporary file left
    }
    QCOMPARE(failed, 0);
    QVERIFY2(lost == 0,
             qPrintable(u"%1 of 100 rounds lost an assignment, for example:\n%2"_s.arg(lost).arg(example)));
}

void PortsToolTest::followsNoForeignLink_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("options"); // before "COM1 virtual"
    // Where the text in the next column is empty, the row expects the file to be written. USER,
    // DIR and PARENT in a text stand for the file, its directory and the directory above that.
    QTest::addColumn<QString>("said");        // empty: written

    QTest::newRow("the file: another user's link to root's file")
        << u"file link"_s << QStringList() << u"der Link USER gehört uid 4242"_s;
    QTest::newRow("its directory: another user's link")
        << u"directory link"_s << QStringList() << u"der Link DIR gehört uid 4242"_s;
    QTest::newRow("a directory above: another user's link")
        << u"parent link"_s << QStringList() << u"der Link PARENT gehört uid 4242"_s;
    QTest::newRow("its directory: another user's")
        << u"directory owner"_s << QStringList()
        << u"das Verzeichnis DIR gehört uid 4242, nicht root; die Datei des Benutzers wird nur in ein "
           u"eigenes Verzeichnis geschrieben (sudo -E und su ohne -l behalten die Umgebung von uid 4242: "
           u"tamix-ports ohne sudo aufrufen, oder --system für die Datei des Systems)"_s;
    QTest::newRow("its directory to be made in another user's")
        << u"parent owner"_s << QStringList() << u"das Verzeichnis PARENT gehört uid 4242, nicht root"_s;
    // For the system's file the directory may belong to somebody else, but the row after this one
    // shows that a foreign link on the way is still refused.
    QTest::newRow("another user's directory with --system")
        << u"directory owner"_s << QStringList{u"--system"_s} << QString();
    QTest::newRow("another user's link with --system")
        << u"directory link"_s << QStringList{u"--system"_s} << u"der Link DIR gehört uid 4242"_s;
    // The owner of the link decides, not the fact that there is one: root's own link to a
    // directory is followed.
    QTest::newRow("root's own link to a directory") << u"own directory link"_s << QStringList() << QString();
}

// Root with a user's environment (sudo -E, su without -l) writes the file
// that environment names: a link of that user must not lead it to another
// file, and a directory of that user is not root's to write into.
void PortsToolTest::followsNoForeignLink()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, options);
    QFETCH(QString, said);
    if (geteuid() != 0)
        QSKIP("making files of another user takes root");
    // A number is enough for chown; no account with this uid has to exist.
    const uid_t other = 4242;
    ToolFixture tool;
    const QString parent = tool.scratch.filePath(u"config"_s);
    const QString dir = parent + u"/tamix"_s;
    // Stands for a file that a planted link could lead root to. Its fingerprint has to be the same
    // after every row.
    const QString secret = tool.scratch.filePath(u"root-only/secret"_s);
    ToolFixture::write(secret, "root's own\n");
    QCOMPARE(chmod(secret.toLocal8Bit().constData(), 0600), 0);
    const QString elsewhere = tool.scratch.filePath(u"elsewhere"_s);
    QVERIFY(QDir().mkpath(elsewhere));
    const auto link = [](const QString &target, const QString &at, uid_t owner) {
        QVERIFY(QFile::link(target, at));
        // lchown gives away the link itself. Plain chown would follow it and change the owner of
        // the target, leaving the link with root.
        QCOMPARE(lchown(at.toLocal8Bit().constData(), owner, owner), 0);
    };
    // Each branch builds just the part of the path that its row is about. In the rows for the
    // directory and the one above it, whatever is below is missing, so the tool would have to
    // create it.
    if (setup == u"file link") {
        QVERIFY(QDir().mkpath(dir));
        link(secret, tool.user(), other);
    } else if (setup == u"directory link" || setup == u"own directory link") {
        QVERIFY(QDir().mkpath(parent));
        link(elsewhere, dir, setup == u"own directory link" ? 0 : other);
    } else if (setup == u"parent link") {
        QVERIFY(QDir().mkpath(elsewhere + u"/tamix"_s));
        link(elsewhere, parent, other);
    } else if (setup == u"directory owner") {
        QVERIFY(QDir().mkpath(dir));
        QCOMPARE(chown(dir.toLocal8Bit().constData(), other, other), 0);
    } else if (setup == u"parent owner") {
        QVERIFY(QDir().mkpath(parent));
        QCOMPARE(chown(parent.toLocal8Bit().constData(), other, other), 0);
    }
    // Points the system's file at the same prepared path, so that the same arrangement is tried
    // under the rules for --system.
    if (options.contains(u"--system"_s))
        tool.context.files.system = tool.context.files.user;
    // Taken after the arrangement is complete. "elsewhere" is where the directory links lead, so a
    // file written through one would show up there.
    const QString secretBefore = fingerprint(secret);
    const QStringList elsewhereBefore = QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden);

    const ToolRun run = tool.run(options + QStringList{u"COM1"_s, u"virtual"_s});
    // Checked ahead of both outcomes, since a run that succeeds must not have touched this file
    // either.
    QCOMPARE(fingerprint(secret), secretBefore);
    if (said.isEmpty()) {
        QCOMPARE(run.status, 0);
        QCOMPARE(ToolFixture::read(tool.user()).split('\n').value(1), QByteArray("COM1 = virtual"));
        return;
    }
    QCOMPARE(run.status, 1);
    said.replace(u"USER"_s, tool.user()).replace(u"DIR"_s, dir).replace(u"PARENT"_s, parent);
    QVERIFY2(run.err.startsWith(u"tamix-ports: %1: %2"_s.arg(tool.user(), said)), qPrintable(run.err));
    QCOMPARE(run.err.count(u'\n'), 1);
    QVERIFY(run.out.isEmpty());
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden), elsewhereBefore);
    // exists() follows links, so in the "file link" row the path is found because it leads to the
    // secret. In the other refused rows there must be no such file.
    QVERIFY(!QFileInfo::exists(parent + u"/tamix/ports"_s) || setup == u"file link");
    // The refusal comes before any directory is made: nothing is created inside the other user's
    // directory.
    if (setup == u"parent owner")
        QVERIFY(!QFileInfo::exists(dir));
}

void PortsToolTest::ownerModeAndUmask_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("mode");  // of the file before, when it exists
    QTest::addColumn<int>("owner"); // uid and gid of the file before
    QTest::addColumn<int>("mask");  // the umask of the run
    QTest::addColumn<int>("expected");

    // The modes follow from 0666 without the bits of the umask: 022 leaves 0644, 077 leaves 0600
    // and 027 leaves 0640.
    QTest::newRow("new file, umask 022") << false << 0 << 0 << 022 << 0644;
    QTest::newRow("new file, umask 077") << false << 0 << 0 << 077 << 0600;
    QTest::newRow("new file, umask 027") << false << 0 << 0 << 027 << 0640;
    QTest::newRow("root's 0600 file, umask 022") << true << 0600 << 0 << 022 << 0600;
    // The umask would cut a new file down to 0600. The old file's 0664 has to be put on the new
    // text explicitly, which this row shows.
    QTest::newRow("root's 0664 file, umask 077") << true << 0664 << 0 << 077 << 0664;
    // A file replaced by root would end up belonging to root; the row expects uid and gid 4242 to
    // be carried over along with the mode.
    QTest::newRow("another user's 0640 file") << true << 0640 << 4242 << 022 << 0640;
}

// An existing file keeps its owner and mode; a new one is made as any file
// the user makes, under the umask.
void PortsToolTest::ownerModeAndUmask()
{
    QFETCH(bool, exists);
    QFETCH(int, mode);
    QFETCH(int, owner);
    QFETCH(int, mask);
    QFETCH(int, expected);
    if (owner != int(geteuid()) && geteuid() != 0)
        QSKIP("giving a file to another user takes root");
    ToolFixture tool;
    QVERIFY(QDir().mkpath(QFileInfo(tool.user()).path()));
    const QByteArray path = tool.user().toLocal8Bit();
    if (exists) {
        ToolFixture::write(tool.user(), kept);
        QCOMPARE(chmod(path.constData(), mode_t(mode)), 0);
        QCOMPARE(chown(path.constData(), uid_t(owner), gid_t(owner)), 0);
    }
    // The umask belongs to the whole process, so it is set around this one call and restored
    // before the first check that could leave the test.
    const mode_t saved = umask(mode_t(mask));
    const ToolRun run = tool.run({u"COM1"_s, u"virtual"_s});
    umask(saved);
    QCOMPARE(run.status, 0);
    struct stat info = {};
    QCOMPARE(stat(path.constData(), &info), 0);
    // The mask 07777 takes in the set-uid, set-gid and sticky bits as well, so none of them may
    // appear.
    QCOMPARE(int(info.st_mode & 07777), expected);
    QCOMPARE(int(info.st_uid), exists ? owner : int(geteuid()));
    QCOMPARE(int(info.st_gid), exists ? owner : int(getegid()));
    QVERIFY(ToolFixture::read(tool.user()).contains("COM1 = virtual\n"));
}

void PortsToolTest::asks_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    // Counting the questions shows where the dialogue repeats itself or stops: one question per
    // answer taken, plus one when the input ends at a question.
    QTest::addColumn<int>("questions"); // how often "Welche Schnittstelle ist" is asked
    // The file written ("USER", else "SYSTEM"), "kept" for the user's file as
    // it was; DEV/ stands for the fake machine's device folder, BYID for the
    // adapter's fixed name.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("said"); // on stdout, in this order

    const QByteArray bothSet = "# my ports\nCOM2 = BYID\n\n# the bench adapter\nCOM1 = DEV/ttyS1\n# end\n";
    const QByteArray com1Set = "# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = DEV/ttyS1\n# end\n";
    const QString saved1 = u"COM1 = DEV/ttyS1 in Benutzerdatei USER gespeichert"_s;
    const QString question1 = u"Welche Schnittstelle ist COM1? "_s;
    const QString question2 = u"Welche Schnittstelle ist COM2? "_s;

    // Parts joined with + must follow each other directly in the output. Nothing stands between a
    // question and its result here, because input from a stream is not echoed.
    QTest::newRow("both, by their names under /dev")
        << QStringList{u"--ask"_s} << QByteArray("ttyS1\nttyUSB0\n") << 0 << 2 << bothSet
        << QStringList{u"DEV/ttyS1"_s,
                       u"Wählen Sie, welche der Schnittstellen oben als COM1 gelten soll"_s,
                       question1 + saved1,
                       question2 + u"COM2 = BYID (für DEV/ttyUSB0) in Benutzerdatei"_s,
                       u"\nCOM1 = DEV/ttyS1 (Benutzerdatei USER, Zeile 5)\n"_s,
                       u"\nDEV/ttyS1  COM1 (Benutzerdatei USER, Zeile 5)\n"_s};
    // Spaces, tabs and the carriage return of a Windows line end are dropped from both ends of an
    // answer.
    QTest::newRow("a full path, a fixed name, spaces around")
        << QStringList{u"--ask"_s} << QByteArray("  DEV/ttyS1 \t\r\nDEV/serial/by-id/BYNAME\n") << 0 << 2
        << bothSet << QStringList{saved1, u"COM2 = BYID in Benutzerdatei USER gespeichert"_s};
    // An answer of one blank counts as empty. No assignment changes, so the file stays as it was
    // and the status is 0.
    QTest::newRow("empty answers keep both")
        << QStringList{u"--ask"_s} << QByteArray("\n \n") << 0 << 2 << QByteArray("kept")
        << QStringList{question1 + question2, u"Die Zuordnung bleibt, wie sie war.\n"_s};
    QTest::newRow("COM1 only") << QStringList{u"--ask"_s} << QByteArray("ttyS1\n\n") << 0 << 2 << com1Set
                               << QStringList{saved1, question2 + u"\nCOM1 = DEV/ttyS1 (Benutzerdatei"_s};
    // Three questions: COM1 twice, because COM9 is not in the list, and COM2 once. A wrong answer
    // that is put right does not spoil the status.
    QTest::newRow("no listed port, asked again")
        << QStringList{u"--ask"_s} << QByteArray("COM9\nttyS1\n\n") << 0 << 3 << com1Set
        << QStringList{question1 + u"tamix-ports: COM9: keine der Schnittstellen oben\n"_s + question1 +
                       saved1};
    // Being in the list is not enough: the port chosen goes through the same device check as an
    // assignment on the command line.
    QTest::newRow("listed, but no UART behind it")
        << QStringList{u"--ask"_s} << QByteArray("ttyS2\nttyS1\n\n") << 0 << 3 << com1Set
        << QStringList{u"tamix-ports: DEV/ttyS2: keine Schnittstelle eingebaut (kein UART hinter ttyS2)"_s,
                       question1 + saved1};
    // ttyACM0 remains the fake machine's plain file, so it is listed but is no terminal. The two
    // empty answers then leave COM1 and COM2 alone.
    QTest::newRow("listed, but no serial port")
        << QStringList{u"--ask"_s} << QByteArray("ttyACM0\n\n\n") << 0 << 3 << QByteArray("kept")
        << QStringList{u"tamix-ports: DEV/ttyACM0: keine serielle Schnittstelle\n"_s + question1 + question2};
    // An answer is matched against the ports listed. It is not simply appended to the device
    // folder and opened, so a path climbing out of that folder finds nothing.
    QTest::newRow("a path out of the device folder")
        << QStringList{u"--ask"_s} << QByteArray("../../../../../../../../etc/passwd\n\n\n") << 0 << 3
        << QByteArray("kept") << QStringList{u"../etc/passwd: keine der Schnittstellen oben"_s};
    QTest::newRow("an escape sequence is shown escaped")
        << QStringList{u"--ask"_s} << QByteArray("tty\x1b[2J\n\n\n") << 0 << 3 << QByteArray("kept")
        << QStringList{u"tamix-ports: tty\\x1b[2J: keine der Schnittstellen oben"_s};
    // COM1 uses up its three tries: COM9 is not listed, ttyS2 has no UART, /etc/passwd is not
    // listed. The fourth answer goes to COM2 and is saved. The status is 1 all the same, since
    // COM1 was given up on.
    QTest::newRow("three wrong answers for COM1, then COM2 is asked")
        << QStringList{u"--ask"_s} << QByteArray("COM9\nttyS2\n/etc/passwd\nttyS1\n") << 1 << 4
        << QByteArray("# my ports\nCOM2 = DEV/ttyS1\n\n# the bench adapter\nCOM1 = /dev/ttyOLD\n# end\n")
        << QStringList{
               u"tamix-ports: /etc/passwd: keine der Schnittstellen oben\n"_s
               u"tamix-ports: drei Antworten ohne brauchbare Schnittstelle; COM1 bleibt, wie es ist\n"_s +
                   question2 + u"COM2 = DEV/ttyS1 in Benutzerdatei USER gespeichert"_s};
    QTest::newRow("three wrong answers for both")
        << QStringList{u"--ask"_s} << QByteArray("COM9\nCOM9\nCOM9\nCOM8\nCOM8\nCOM8\n") << 1 << 6
        << QByteArray("kept")
        << QStringList{u"COM1 bleibt, wie es ist\n"_s, u"COM2 bleibt, wie es ist\n"_s,
                       u"Die Zuordnung bleibt, wie sie war.\n"_s};
    // COM1 has just been given ttyS1, so the same answer for COM2 is turned down with the reason;
    // the empty third answer then keeps COM2 virtual.
    QTest::newRow("the same port for both is said and asked again")
        << QStringList{u"--ask"_s} << QByteArray("ttyS1\nttyS1\n\n") << 0 << 3 << com1Set
        << QStringList{saved1,
                       question2 + u"tamix-ports: DEV/ttyS1 ist schon COM1; COM2 braucht eine andere Schnittstelle\n"_s +
                           question2};
    // At the end of the input the dialogue does not go on to COM2: one question and status 0, like
    // an answer that changes nothing.
    QTest::newRow("end of input at once")
        << QStringList{u"--ask"_s} << QByteArray() << 0 << 1 << QByteArray("kept")
        << QStringList{question1 + u"\nDie Zuordnung bleibt, wie sie war.\n"_s};
    // The last line counts as an answer even without its line end; the end of input is met at the
    // question for COM2.
    QTest::newRow("end of input after COM1, no line end")
        << QStringList{u"--ask"_s} << QByteArray("ttyS1") << 0 << 2 << com1Set
        << QStringList{saved1, question2 + u"\n\nCOM1 = DEV/ttyS1 (Benutzerdatei"_s};
    QTest::newRow("the system's file")
        << QStringList{u"--system"_s, u"--ask"_s} << QByteArray("\nttyS1\n") << 0 << 2 << QByteArray("SYSTEM")
        << QStringList{u"COM2 = DEV/ttyS1 in Systemdatei "_s};
}

// --ask on the fake machine, with ptys standing in for ttyS1 (a UART),
// ttyS2 (no UART behind it) and ttyUSB0 (an adapter with a fixed name);
// ttyACM0 stays a plain file. The user's file is the one the assign tests
// start from.
void PortsToolTest::asks()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(int, questions);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, said);
    ToolFixture tool;
    Pty uart, noUart, adapter;
    // The fake machine's nodes are plain files, which the device check would refuse. Each of the
    // three is replaced by a link to a pty, and the pty's number is then tied to the sysfs entry
    // of the same name, so that opening and looking up agree.
    for (const auto &[pty, name] :
         {std::pair{&uart, u"ttyS1"_s}, std::pair{&noUart, u"ttyS2"_s}, std::pair{&adapter, u"ttyUSB0"_s}}) {
        QVERIFY(QFile::remove(tool.machine.dev(name)));
        QVERIFY(QFile::link(pty->slave, tool.machine.dev(name)));
        tool.pretend(*pty, name);
    }
    ToolFixture::write(tool.user(), kept);
    const QString dev = tool.machine.dev(QString());
    const QString byName = u"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"_s;
    const QString byId = dev + u"serial/by-id/"_s + byName;
    // Fills the placeholders in one place for the input, the expected file and the expected
    // output. The device folder ends in a slash, as DEV/ does, so "DEV/ttyS1" becomes a full path.
    const auto filled = [&](QString text) {
        return text.replace(u"DEV/"_s, dev)
            .replace(u"BYNAME"_s, byName)
            .replace(u"BYID"_s, byId)
            .replace(u"USER"_s, tool.user());
    };
    // An assignment in the environment would be listed in place of the one in the file, so both
    // variables are cleared.
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");

    const ToolRun run = tool.run(arguments, filled(QString::fromLatin1(input)).toUtf8());
    QCOMPARE(run.status, status);
    // In the dialogue even the complaints about an answer go to the standard output, where they
    // stay in order with the questions.
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QCOMPARE(run.out.count(u"Welche Schnittstelle ist"_s), questions);
    // Each part is searched from where the last one ended, so the parts must appear in the order
    // given and without overlapping.
    qsizetype from = 0;
    for (const QString &part : said) {
        const qsizetype at = run.out.indexOf(filled(part), from);
        QVERIFY2(at >= 0,
                 qPrintable(u"not found after offset %1: %2\n%3"_s.arg(from).arg(filled(part), run.out)));
        from = at + filled(part).size();
    }
    QVERIFY(!run.out.contains(u'\x1b'));
    // In this row the user's file must be untouched; in the others it is the system's file that
    // must not appear.
    if (file == "SYSTEM") {
        QCOMPARE(ToolFixture::read(tool.user()), kept);
        QVERIFY(ToolFixture::read(tool.system()).endsWith(("\nCOM2 = " + dev + u"ttyS1\n"_s).toUtf8()));
    } else {
        QCOMPARE(ToolFixture::read(tool.user()),
                 file == "kept" ? kept : filled(QString::fromLatin1(file)).toUtf8());
        QCOMPARE(fingerprint(tool.system()), u"missing"_s);
    }
}

// A file that cannot be written is said once and ends the questions.
void PortsToolTest::askStopsWhenTheFileCannotBeWritten()
{
    ToolFixture tool;
    ToolFixture::write(tool.scratch.filePath(u"blocked"_s), "a file where a directory should be\n");
    tool.context.files.user = tool.scratch.filePath(u"blocked/tamix/ports"_s).toStdString();
    Pty pty;
    // As in asks(), ttyS1 becomes a real terminal, so that the answer passes the device check and
    // the failure comes from the writing.
    QVERIFY(QFile::remove(tool.machine.dev(u"ttyS1"_s)));
    QVERIFY(QFile::link(pty.slave, tool.machine.dev(u"ttyS1"_s)));
    tool.pretend(pty, u"ttyS1"_s);
    ToolRun run = tool.run({u"--ask"_s}, "ttyS1\nttyS1\nttyS1\n");
    QCOMPARE(run.status, 1);
    QVERIFY2(run.out.contains(u"tamix-ports: %1: "_s.arg(QString::fromStdString(tool.context.files.user))),
             qPrintable(run.out));
    // Three answers are waiting and all of them would be accepted. One question shows that the
    // dialogue stopped at the first failed write and did not try COM2.
    QCOMPARE(run.out.count(u"Welche Schnittstelle ist"_s), 1);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));

    // No file of the user's at all: said before anything is asked.
    tool.context.files.user.clear();
    run = tool.run({u"--ask"_s}, "ttyS1\n");
    QCOMPARE(run.status, 1);
    QVERIFY2(run.out.contains(u"keine Datei des Benutzers"_s), qPrintable(run.out));
    QCOMPARE(run.out.count(u"Welche Schnittstelle ist"_s), 0);
}

// No port's name is long: an answer is read up to 4096 bytes, so that a
// line without end (a file of one line, /dev/zero) is said at once and
// ends the questions instead of filling the memory; a read that fails is
// said too, and is no end of input.
void PortsToolTest::askReadsBoundedAnswers_data()
{
    QTest::addColumn<QString>("source"); // "text", or a path to read
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    // The text includes the question and the line break after it, so the message begins on a line
    // of its own even though no answer was completed.
    const QString tooLong = u"Welche Schnittstelle ist COM1? \ntamix-ports: die Antwort ist länger als 4096 "
                            u"Bytes, so lang ist kein Name einer Schnittstelle; COM1 bleibt, wie es ist\n"_s;
    // The line end does not count towards the 4096 bytes. The answer is read whole and is simply
    // no listed port; the two empty lines then answer COM1 again and COM2.
    QTest::newRow("a line as long as allowed") << u"text"_s << QByteArray(4096, 'a') + "\n\n\n"
                                               << 0 << u": keine der Schnittstellen oben\n"_s;
    QTest::newRow("one byte more") << u"text"_s << QByteArray(4097, 'a') + "\n" << 1 << tooLong;
    // 1048576 bytes without a line end, more than any internal buffer may be allowed to grow to
    // for one answer.
    QTest::newRow("a long line without its end") << u"text"_s << QByteArray(1 << 20, 'a') << 1 << tooLong;
    QTest::newRow("endless input without a line end") << u"/dev/zero"_s << QByteArray() << 1 << tooLong;
    // Opening a directory for reading works, and the first read fails with EISDIR. That gives a
    // read error without special hardware.
    QTest::newRow("a read that fails")
        << u"/"_s << QByteArray() << 1
        << u"Welche Schnittstelle ist COM1? \ntamix-ports: die Eingabe lässt sich nicht lesen: Is a "
           u"directory; COM1 bleibt, wie es ist\n"_s;
}

void PortsToolTest::askReadsBoundedAnswers()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, text);
    QFETCH(int, status);
    QFETCH(QString, said);
    ToolFixture tool;
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
    // Stays null for the rows with text of their own, which go through the overload that makes its
    // stream from memory.
    std::FILE *in = source == u"text" ? nullptr : std::fopen(QFile::encodeName(source).constData(), "r");
    QVERIFY(source == u"text" || in);
    // Either overload ends in the same call; they differ in who opens and closes the stream.
    const ToolRun run = source == u"text" ? tool.run({u"--ask"_s}, text) : tool.run({u"--ask"_s}, in);
    if (in)
        std::fclose(in);
    QCOMPARE(run.status, status);
    // On failure just the last 400 characters are shown, as the output may quote an answer of
    // thousands of bytes.
    QVERIFY2(run.out.contains(said), qPrintable(run.out.right(400)));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
}

// The command reads its standard input so: a directory as input is a read
// that fails, a long line is too long.
void PortsToolTest::askCommandReadsBoundedAnswers_data()
{
    QTest::addColumn<QString>("input"); // "directory", "long line"
    QTest::addColumn<QString>("said");

    QTest::newRow("a directory") << u"directory"_s << u"die Eingabe lässt sich nicht lesen: Is a directory"_s;
    QTest::newRow("a long line") << u"long line"_s << u"die Antwort ist länger als 4096 Bytes"_s;
}

// Runs the built program in a process of its own, so that its handling of the real standard input
// is covered and not just the function the other tests call.
void PortsToolTest::askCommandReadsBoundedAnswers()
{
    QFETCH(QString, input);
    QFETCH(QString, said);
    QTemporaryDir home;
    // In the "directory" row the temporary directory itself serves as the input.
    QString source = home.path();
    if (input == u"long line") {
        source = home.filePath(u"answer"_s);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(1 << 20, 'a')) == 1 << 20);
    }
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Leads the program to a user's file inside the temporary directory, so the settings of
    // whoever runs the test are neither read nor written.
    env.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
    env.remove(u"TAMIX_COM1"_s);
    env.remove(u"TAMIX_COM2"_s);
    tool.setProcessEnvironment(env);
    // After the script, sh takes its arguments as $0 and $1: the input's path and the program.
    // Passed this way, paths with spaces need no quoting in the script text. exec replaces the
    // shell, so the exit code read below is the program's own.
    tool.start(u"sh"_s, {u"-c"_s, u"exec \"$1\" --ask < \"$0\""_s, source, QStringLiteral(TAMIX_PORTS)});
    QVERIFY(tool.waitForFinished(30000));
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY2(out.contains(u"tamix-ports: "_s + said), qPrintable(out.right(400)));
    // An answer that could not be read must not lead to a file.
    QVERIFY(!QFile::exists(home.filePath(u"config/tamix/ports"_s)));
}

// In a console 40 columns wide the dialogue breaks its lines between words,
// counting from the line the answer's Enter begins:
// no line is wider than 39 columns but one of a single long word, and the
// words are those of the same dialogue unbroken.
void PortsToolTest::askBreaksLinesBetweenWords()
{
    ToolFixture tool;
    Pty uart;
    QVERIFY(QFile::remove(tool.machine.dev(u"ttyS1"_s)));
    QVERIFY(QFile::link(uart.slave, tool.machine.dev(u"ttyS1"_s)));
    tool.pretend(uart, u"ttyS1"_s);
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
    // A wrong answer, a right one and an empty one, so that a complaint, a saved assignment and a
    // question all have to be broken.
    const QByteArray input = "COM9\nttyS1\n\n";
    ToolFixture::write(tool.user(), kept);
    const ToolRun whole = tool.run({u"--ask"_s}, input);
    // The first run changed COM1's line. Starting again from the same text makes the two dialogues
    // differ in their line breaks alone.
    ToolFixture::write(tool.user(), kept);
    tool.context.columns = 40;
    const ToolRun broken = tool.run({u"--ask"_s}, input);
    QCOMPARE(broken.status, whole.status);
    // The narrow run must have at least five lines more, so that the test cannot pass when nothing
    // was broken at all.
    QVERIFY2(whole.out.split(u'\n').size() + 4 < broken.out.split(u'\n').size(), qPrintable(broken.out));
    // In a console the answer's Enter ends the question's line.
    QString shown = broken.out;
    // The answer comes from memory and is not echoed, so the output runs on after the question. A
    // line break is put in where a console would show the one from Enter, before the widths are
    // measured.
    shown.replace(QRegularExpression(u"(ist COM[12]\\? )"_s), u"\\1\n"_s);
    // 39 is one less than the width of 40. A longer line is accepted if it holds a single word,
    // such as a long path, which cannot be broken between words.
    for (const QString &line : shown.split(u'\n'))
        QVERIFY2(line.size() <= 39 || !line.trimmed().contains(u' '), qPrintable(u"too wide: "_s + line));
    // simplified() turns each run of spaces and line ends into one space, so breaks and indents
    // vanish and just the words and their order are compared.
    QCOMPARE(broken.out.simplified(), whole.out.simplified());
}

// The environment as a source reads like the files: no parentheses inside
// the parentheses of the list.
void PortsToolTest::listNamesTheEnvironment()
{
    ToolFixture tool;
    qputenv("TAMIX_COM1", "virtual");
    const ToolRun run = tool.run({});
    // Removed right after the run and ahead of the checks: a failing check leaves the function at
    // once, and the variable would then reach the tests that follow.
    qunsetenv("TAMIX_COM1");
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.startsWith(u"COM1 = virtual (Umgebungsvariable TAMIX_COM1): ohne Hardware\n"_s),
             qPrintable(run.out));
}

void PortsToolTest::listsTheMachine()
{
    if (geteuid() != 0) // another user may not open the plain files that stand for nodes here
        QSKIP("the verdicts below assume that every fake node may be opened");
    ToolFixture tool;
    const QString byId = tool.machine.dev(u"serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"_s);
    // The second line is no assignment. The listing has to report it by its number and still use
    // the first.
    ToolFixture::write(tool.user(), "COM1 = " + byId.toLocal8Bit() + "\nnonsense\n");
    ToolFixture::write(tool.system(), "COM2 = " + tool.machine.dev(u"ttyS1"_s).toLocal8Bit() + "\n");
    const ToolRun run = tool.run({});
    QCOMPARE(run.status, 0);
    const QString dev = tool.machine.dev(QString());
    const QString userOrigin = u"Benutzerdatei %1, Zeile 1"_s.arg(tool.user());
    const QString systemOrigin = u"Systemdatei %1, Zeile 1"_s.arg(tool.system());
    // The fake nodes are plain files, so the assigned ports are reported as no serial port, while
    // the lines under each device come from the fake sysfs and from whether the node opens. The
    // order is by name, from ttyACM0 to ttyUSB0, and the escape sequence in the board's product
    // name is shown spelled out.
    const QStringList expected = {
        u"Achtung: %1: Zeile 2 übergangen (Zeile 2: erwartet wird \"COM1 = Gerät\": \"nonsense\")"_s.arg(
            tool.user()),
        u"COM1 = %1 (%2): keine serielle Schnittstelle"_s.arg(byId, userOrigin),
        u"COM2 = %1ttyS1 (%2): keine serielle Schnittstelle"_s.arg(dev, systemOrigin),
        QString(),
        dev + u"ttyACM0"_s,
        u"    Treiber cdc_acm, USB 2341:0043 Arduino \"Uno\\x1b[31m\", Seriennummer 8573"_s,
        u"    TXD hält hier nicht: das Gerät meldet keinen Break (bmCapabilities 0x02); DTR und RTS wirken"_s,
        u"    kann geöffnet werden"_s,
        dev + u"ttyS0"_s,
        u"    Treiber serial8250, UART vorhanden"_s,
        u"    Konsole des Systems; wird ohne ausdrückliche Zuordnung nicht geöffnet"_s,
        dev + u"ttyS1  COM2 ("_s + systemOrigin + u")"_s,
        u"    Treiber serial8250, UART vorhanden"_s,
        u"    kann geöffnet werden"_s,
        dev + u"ttyS2"_s,
        u"    Treiber serial8250, kein UART"_s,
        u"    keine Schnittstelle eingebaut (kein UART hinter diesem Namen)"_s,
        dev + u"ttyS3"_s,
        u"    Treiber serial8250, kein UART"_s,
        u"    keine Schnittstelle eingebaut (kein UART hinter diesem Namen)"_s,
        dev + u"ttyUSB0  COM1 ("_s + userOrigin + u")"_s,
        u"    fester Name: "_s + byId,
        u"    Treiber ftdi_sio, USB 0403:6001 FTDI \"FT232R USB UART\", Seriennummer A50285BI"_s,
        u"    kann geöffnet werden"_s,
    };
    const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    // The empty entry marks where the list of devices begins, for the reader. Empty lines are
    // skipped in the output, so it is taken out here too.
    QStringList wanted = expected;
    wanted.removeAll(QString());
    QCOMPARE(lines, wanted);
}

// A port on the network is listed as such, with the warning, and nothing is
// looked up or connected to without --check (this name resolves nowhere, and
// nothing listens on port 1 of this machine).
void PortsToolTest::listsANetworkPort()
{
    ToolFixture tool;
    ToolFixture::write(tool.user(), "COM1 = rfc2217://rig7.lab.invalid:2000\nCOM2 = rfc2217://127.0.0.1:1\n");
    const QString origin = u"Benutzerdatei %1, Zeile %2"_s;
    const ToolRun run = tool.run({});
    QCOMPARE(run.status, 0);
    QStringList lines = run.out.split(u'\n');
    // The warning about the network comes once, after both ports, not under each of them.
    QCOMPARE(
        lines.mid(0, 3),
        QStringList({u"COM1 = rfc2217://rig7.lab.invalid:2000 (%1): Schnittstelle im Netz (RFC 2217), ohne "
                     "Anmeldung und Verschlüsselung"_s.arg(origin.arg(tool.user()).arg(1)),
                     u"COM2 = rfc2217://127.0.0.1:1 (%1): Schnittstelle im Netz (RFC 2217), ohne Anmeldung "
                     "und Verschlüsselung"_s.arg(origin.arg(tool.user()).arg(2)),
                     u"Achtung: "_s + QString::fromUtf8(tamix::networkWarning)}));
    QVERIFY2(!run.out.contains(u"Prüfung"_s), qPrintable(run.out));

    const ToolRun checked = tool.run({u"--check"_s});
    // With --check the status tells whether the ports can be reached: here one name does not
    // resolve and the other connection is refused.
    QCOMPARE(checked.status, 1);
    lines = checked.out.split(u'\n');
    // Each check stands under its port, so the lines alternate: COM1, its check, COM2, its check.
    // The resolver's own reason differs between systems, so just the beginning is compared.
    QVERIFY2(lines.value(1).startsWith(u"    Prüfung: Name nicht auflösbar ("_s), qPrintable(checked.out));
    QCOMPARE(lines.value(3), u"    Prüfung: keine Verbindung (Connection refused)"_s);
}

// A device another program has open: the list names it, as OPENCOM's
// refusal would.
// What a board announced about breaks is said under it, and nothing where
// nothing tells.
void PortsToolTest::tellsWhetherTxdHolds_data()
{
    QTest::addColumn<QByteArray>("written"); // empty: no file
    QTest::addColumn<QString>("said");       // empty: no line about TXD
    // The values are hexadecimal, as sysfs writes them. 0x02 and 0x06 differ in the bit 0x04, and
    // that bit decides between the two texts.
    QTest::newRow("no break") << QByteArray("2")
                              << u"    TXD hält hier nicht: das Gerät meldet keinen Break (bmCapabilities "
                                 u"0x02); DTR und RTS wirken"_s;
    QTest::newRow("break") << QByteArray("6")
                           << u"    TXD hält: das Gerät meldet, dass es einen Break senden kann "
                              u"(bmCapabilities 0x06)"_s;
    QTest::newRow("nothing tells") << QByteArray() << QString();
}

void PortsToolTest::tellsWhetherTxdHolds()
{
    QFETCH(QByteArray, written);
    QFETCH(QString, said);
    ToolFixture tool;
    const QString file = tool.machine.sys(u"devices/pci0000:00/usb1/1-2/1-2:1.0/bmCapabilities"_s);
    // The fake machine's board comes with this file. It is removed first, so that the last row has
    // none and the others write their own value.
    QVERIFY(QFile::remove(file));
    if (!written.isEmpty())
        ToolFixture::write(file, written);
    const ToolRun run = tool.run({});
    QCOMPARE(run.status, 0);
    const QStringList lines = run.out.split(u'\n');
    // A port that is assigned has its origin after the name. ttyACM0 is not assigned here, so its
    // line is the bare path and can be searched for whole.
    const qsizetype board = lines.indexOf(tool.machine.dev(u"ttyACM0"_s));
    QVERIFY2(board >= 0, qPrintable(run.out));
    QStringList under;
    // What is said about a port is indented below it; the first line without a leading space
    // belongs to the next one.
    for (qsizetype i = board + 1; i < lines.size() && lines[i].startsWith(u' '); ++i)
        under << lines[i];
    QStringList txd = under.filter(u"TXD"_s);
    QCOMPARE(txd, said.isEmpty() ? QStringList() : QStringList{said});
    // Nothing of the kind under an adapter whose driver does not say.
    QVERIFY2(!run.out.section(tool.machine.dev(u"ttyS0"_s), 1).contains(u"TXD"_s), qPrintable(run.out));
}

void PortsToolTest::namesTheHolder()
{
    ToolFixture tool;
    Pty pty;
    QDir().mkpath(tool.machine.sys(u"class/tty/ttyUSB1"_s));
    // The new name borrows the USB device of ttyUSB0 in the fake sysfs, while its node in /dev
    // leads to a pty that this test can open and hold.
    QVERIFY(QFile::link(tool.machine.sys(u"devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"_s),
                        tool.machine.sys(u"class/tty/ttyUSB1/device"_s)));
    QVERIFY(QFile::link(pty.slave, tool.machine.dev(u"ttyUSB1"_s)));
    // The state before anybody holds the port, so the later "belegt" is shown to come from the
    // open below.
    const QString free =
        u"%1ttyUSB1\n    Treiber unbekannt\n    kann geöffnet werden\n"_s.arg(tool.machine.dev(QString()));
    QVERIFY2(tool.run({}).out.contains(free), qPrintable(tool.run({}).out));

    // The test process holds the port itself, which is why its own name and PID are expected.
    // O_NOCTTY keeps the pty from becoming its controlling terminal.
    const int holding = ::open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(holding >= 0);
    const ToolRun run = tool.run({});
    // An assignment concerns later use, so a port in use at the moment is stored all the same,
    // with a note and status 0.
    const ToolRun assigned = tool.run({u"COM2"_s, pty.slave});
    ::close(holding);
    // The port has been closed by now, so a check that fails and leaves the function does not
    // leave it open.
    QVERIFY2(run.out.contains(u"%1ttyUSB1\n    Treiber unbekannt\n    belegt von tst_portstool (PID %2)\n"_s
                                  .arg(tool.machine.dev(QString()))
                                  .arg(QCoreApplication::applicationPid())),
             qPrintable(run.out));
    QCOMPARE(assigned.status, 0);
    QVERIFY2(assigned.err.contains(u"Hinweis: belegt von tst_portstool"_s), qPrintable(assigned.err));
}

// --watch on the fake machine: an adapter plugged in while it watches is
// said with its driver and USB ids, one pulled out by its name; the listing
// before is tamix-ports' own.
void PortsToolTest::watchesPortsComingAndGoing()
{
    ToolFixture tool;
    const QString dev = tool.machine.dev(QString());
    // Written by the watching thread and read here after join(), which orders the two; before that
    // it must not be touched.
    ToolRun run;
    // The watch lasts 3.5 seconds. The adapter comes after about 1.2 and the board goes after
    // about 2.4, which leaves the tool time to take its first listing and a good second to notice
    // each change.
    std::thread watcher([&] { run = tool.run({u"--watch"_s, u"--for"_s, u"3.5"_s}); });
    QThread::msleep(1200);
    // The sysfs entry is made before the node in /dev, so that the driver and the USB ids can
    // already be looked up when the node appears.
    QDir().mkpath(tool.machine.sys(u"class/tty/ttyUSB1"_s));
    QVERIFY(QFile::link(tool.machine.sys(u"devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"_s),
                        tool.machine.sys(u"class/tty/ttyUSB1/device"_s)));
    QFile(tool.machine.dev(u"ttyUSB1"_s)).open(QIODevice::WriteOnly);
    QThread::msleep(1200);
    QVERIFY(QDir(tool.machine.sys(u"class/tty/ttyACM0"_s)).removeRecursively());
    QVERIFY(QFile::remove(tool.machine.dev(u"ttyACM0"_s)));
    watcher.join();
    QCOMPARE(run.status, 0);
    // This listing is taken after the changes, when ttyACM0 is gone and ttyS0 is the first device.
    // The part before ttyS0 is therefore what is said about COM1 and COM2, which the changes did
    // not affect and which the watch must have printed first.
    const QString listing = tool.run({}).out;
    QVERIFY2(run.out.startsWith(listing.left(listing.indexOf(dev + u"ttyS0"_s))), qPrintable(run.out));
    // The changes are what follows the last blank line of the output, after the listing.
    const QStringList changes =
        run.out.mid(run.out.lastIndexOf(u"\n\n"_s) + 2).split(u'\n', Qt::SkipEmptyParts);
    const QStringList expected = {
        u"angesteckt: %1ttyUSB1: Treiber ftdi_sio, USB 0403:6001 FTDI \"FT232R USB UART\", Seriennummer A50285BI"_s
            .arg(dev),
        u"entfernt: %1ttyACM0"_s.arg(dev),
    };
    QCOMPARE(changes, expected);
    QVERIFY2(run.err.contains(u"wartet auf Schnittstellen, die kommen oder gehen; Strg+C beendet"_s),
             qPrintable(run.err));
}

void PortsToolTest::watchWithoutChangesEndsWithOne()
{
    ToolFixture tool;
    QElapsedTimer clock;
    clock.start();
    const ToolRun run = tool.run({u"--watch"_s, u"--for=1.2"_s});
    // With a time limit the status says whether something happened: 0 in the test above, 1 when
    // the time runs out without a change.
    QCOMPARE(run.status, 1);
    // The lower bound is a little under the 1.2 seconds asked for, to allow for rounding. It shows
    // that the fraction is honoured and that the tool did wait.
    QVERIFY2(clock.elapsed() >= 1100, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(!run.out.contains(u"angesteckt"_s) && !run.out.contains(u"entfernt"_s), qPrintable(run.out));
}

// What the tool wrote is what the library then maps COM1 to.
void PortsToolTest::libraryFollowsTheAssignment()
{
    ToolFixture tool;
    Pty pty;
    qunsetenv("TAMIX_COM1");
    QCOMPARE(tool.run({u"COM1"_s, pty.slave}).status, 0);
    std::string whyNot;
    // The port is given with its colon, the spelling Windows programs use, and with the same pair
    // of files the tool has just written to.
    const auto target = tamix::mapPort("COM1:", whyNot, tool.context.files);
    QVERIFY(target);
    // The pty has no by-id link in this fixture, so the path given is the path stored and the
    // library maps to exactly that.
    QCOMPARE(QString::fromStdString(target->device), pty.slave);
    // The library has to treat the tool's line as an explicit choice, and find nothing in the new
    // file, its heading included, to complain about.
    QVERIFY(target->assigned.explicitlyAssigned());
    QVERIFY(target->assigned.problems.empty());
}

void PortsToolTest::help()
{
    ToolFixture tool;
    // Help and version are answers the user asked for, so they go to the standard output with
    // status 0, unlike the refusals, which go to the error output.
    ToolRun run = tool.run({u"--help"_s});
    QCOMPARE(run.status, 0);
    QVERIFY(run.out.startsWith(u"Aufruf: tamix-ports"_s));
    QVERIFY(run.out.contains(u"--clear"_s) && run.out.contains(u"--system"_s));
    run = tool.run({u"--version"_s});
    QCOMPARE(run.status, 0);
    QVERIFY(run.out.startsWith(u"tamix-ports "_s));
}

// Makes a QCoreApplication without a graphical part, so the tests run without a display.
QTEST_GUILESS_MAIN(PortsToolTest)
#include "tst_portstool.moc"
