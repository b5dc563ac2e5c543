// SPDX-License-Identifier: MIT
// tamix-ports: its listing on a fake machine, and assignments written to
// files against pseudo-terminals and links standing in for adapters.

#include "fakesystem.h"
#include "portfixtures.h"
#include "portstool.h"

#include <QTest>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace Qt::StringLiterals;

namespace {

// The tool run in-process on the fake machine, with files of its own.
struct ToolRun
{
    int status = -1;
    QString out;
    QString err;
};

class ToolFixture
{
public:
    ToolFixture()
    {
        context.roots = machine.roots;
        context.files.user = scratch.filePath(u"config/tamix/ports"_s).toStdString();
        context.files.system = scratch.filePath(u"etc/tamix/ports"_s).toStdString();
    }
    ToolRun run(const QStringList &arguments)
    {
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
    QString user() const { return QString::fromStdString(context.files.user); }
    QString system() const { return QString::fromStdString(context.files.system); }
    static void write(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Makes the fake sysfs say that the pty is the given kernel tty, as the
    // real one says of /dev/ttyS0.
    void pretend(const Pty &pty, const QString &name)
    {
        struct stat info = {};
        QCOMPARE(stat(pty.slave.toLocal8Bit().constData(), &info), 0);
        QDir().mkpath(machine.sys(u"dev/char"_s));
        QVERIFY(
            QFile::link(machine.sys(u"class/tty/"_s + name),
                        machine.sys(u"dev/char/%1:%2"_s.arg(major(info.st_rdev)).arg(minor(info.st_rdev)))));
    }

    FakeSystem machine;
    QTemporaryDir scratch;
    tamix::PortsToolContext context;
};

const QByteArray kept = "# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = /dev/ttyOLD\n# end\n";

} // namespace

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
    void listsTheMachine();
    void tellsWhetherTxdHolds_data();
    void tellsWhetherTxdHolds();
    void namesTheHolder();
    void libraryFollowsTheAssignment();
    void help();
};

void PortsToolTest::assigns_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected"); // the file afterwards; "PTY" stands for the pty's path

    QTest::newRow("COM1 on a pty")
        << QStringList{u"COM1"_s, u"PTY"_s}
        << QByteArray("# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = PTY\n# end\n");
    QTest::newRow("COM2 virtual, lower case")
        << QStringList{u"com2"_s, u"virtual"_s}
        << QByteArray("# my ports\nCOM2 = virtual\n\n# the bench adapter\nCOM1 = /dev/ttyOLD\n# end\n");
    QTest::newRow("COM2 on a pty") << QStringList{u"COM2"_s, u"PTY"_s}
                                   << QByteArray("# my ports\nCOM2 = PTY\n\n# the bench adapter\nCOM1 = "
                                                 "/dev/ttyOLD\n# end\n");
    QTest::newRow("clear COM1") << QStringList{u"--clear"_s, u"COM1"_s}
                                << QByteArray("# my ports\nCOM2 = virtual\n\n# the bench adapter\n# end\n");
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
    arguments.replaceInStrings(u"PTY"_s, pty.slave);
    const ToolRun run = tool.run(arguments);
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QVERIFY2(run.out.contains(tool.user()), qPrintable(run.out));
    QCOMPARE(ToolFixture::read(tool.user()), expected.replace("PTY", pty.slave.toLocal8Bit()));
    QCOMPARE(QDir(QFileInfo(tool.user()).path()).entryList(QDir::Files), QStringList{u"ports"_s});
}

void PortsToolTest::wrongCallsWriteNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    QTest::newRow("port without device") << QStringList{u"COM1"_s} << 2 << u"erwartet werden"_s;
    QTest::newRow("unknown port") << QStringList{u"COM3"_s, u"virtual"_s} << 2 << u"COM3: unbekannter Name"_s;
    QTest::newRow("three arguments") << QStringList{u"COM1"_s, u"virtual"_s, u"x"_s} << 2 << u"erwartet"_s;
    QTest::newRow("unknown option") << QStringList{u"--force"_s} << 2 << u"unbekannte Option --force"_s;
    QTest::newRow("clear without port") << QStringList{u"--clear"_s} << 2 << u"--clear braucht"_s;
    QTest::newRow("missing device") << QStringList{u"COM1"_s, u"/no/such/tty"_s} << 1
                                    << u"kein solches Gerät"_s;
    QTest::newRow("regular file") << QStringList{u"COM1"_s, u"FILE"_s} << 1
                                  << u"keine serielle Schnittstelle"_s;
    QTest::newRow("directory") << QStringList{u"COM1"_s, u"DIR"_s} << 1 << u"keine serielle Schnittstelle"_s;
    QTest::newRow("escape sequence in the name")
        << QStringList{u"COM1"_s, u"/no/\x1b[2Jtty"_s} << 1 << u"/no/\\x1b[2Jtty: kein solches Gerät"_s;
}

void PortsToolTest::wrongCallsWriteNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    ToolFixture tool;
    ToolFixture::write(tool.user(), kept);
    ToolFixture::write(tool.scratch.filePath(u"file"_s), "keep me\n");
    arguments.replaceInStrings(u"FILE"_s, tool.scratch.filePath(u"file"_s));
    arguments.replaceInStrings(u"DIR"_s, tool.scratch.path());
    const QString before = fingerprint(tool.user());
    const ToolRun run = tool.run(arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.startsWith(u"tamix-ports: "_s) && run.err.contains(said), qPrintable(run.err));
    QCOMPARE(run.err.count(u'\n'), 1);
    QVERIFY(!run.err.contains(u'\x1b'));
    QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
    QCOMPARE(fingerprint(tool.user()), before);
    QCOMPARE(fingerprint(tool.system()), u"missing"_s);
}

// The adapter's by-id name survives a move to another USB socket, where its
// ttyUSB number may change: that name is what is stored.
void PortsToolTest::storesTheByIdLink()
{
    ToolFixture tool;
    Pty pty;
    const QString byId = tool.machine.dev(u"serial/by-id/usb-Test_Adapter_42-if00-port0"_s);
    QVERIFY(QFile::link(pty.slave, byId));
    ToolRun run = tool.run({u"COM1"_s, pty.slave});
    QCOMPARE(run.status, 0);
    QCOMPARE(ToolFixture::read(tool.user()).split('\n').value(1), "COM1 = " + byId.toLocal8Bit());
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
    tool.pretend(pty, u"ttyS2"_s);
    const ToolRun run = tool.run({u"COM1"_s, pty.slave});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(u"keine Schnittstelle eingebaut (kein UART hinter ttyS2)"_s),
             qPrintable(run.err));
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
}

// Assigning the console is the explicit way to drive it: allowed, with a
// warning.
void PortsToolTest::warnsOfTheConsole()
{
    ToolFixture tool;
    Pty pty;
    tool.pretend(pty, u"ttyS0"_s);
    const ToolRun run = tool.run({u"COM1"_s, pty.slave});
    QCOMPARE(run.status, 0);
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
    QVERIFY2(written.startsWith("# ") && written.endsWith("\nCOM2 = virtual\n"), written.constData());
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
    QCOMPARE(QFileInfo(tool.system()).permissions() & 0x7077, QFileDevice::Permissions(0x6044));

    // Clearing a port that a missing file does not name makes no file.
    QCOMPARE(tool.run({u"--clear"_s, u"COM1"_s}).status, 0);
    QCOMPARE(fingerprint(tool.user()), u"missing"_s);
}

void PortsToolTest::writesThroughALinkAndKeepsTheMode()
{
    ToolFixture tool;
    const QString real = tool.scratch.filePath(u"dotfiles/ports"_s);
    ToolFixture::write(real, kept);
    QVERIFY(QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QDir().mkpath(QFileInfo(tool.user()).path());
    QVERIFY(QFile::link(real, tool.user()));
    QCOMPARE(tool.run({u"COM2"_s, u"--"_s, u"virtual"_s}).status, 0);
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
    ToolFixture::write(tool.scratch.filePath(u"blocked"_s), "a file where a directory should be\n");
    tool.context.files.user = tool.scratch.filePath(u"blocked/tamix/ports"_s).toStdString();
    const QStringList before = QDir(tool.scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const ToolRun run = tool.run({u"COM1"_s, u"virtual"_s});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.startsWith(u"tamix-ports: %1: "_s.arg(QString::fromStdString(tool.context.files.user))),
             qPrintable(run.err));
    QCOMPARE(QDir(tool.scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void PortsToolTest::listsTheMachine()
{
    if (geteuid() != 0) // another user may not open the plain files that stand for nodes here
        QSKIP("the verdicts below assume that every fake node may be opened");
    ToolFixture tool;
    const QString byId = tool.machine.dev(u"serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"_s);
    ToolFixture::write(tool.user(), "COM1 = " + byId.toLocal8Bit() + "\nnonsense\n");
    ToolFixture::write(tool.system(), "COM2 = " + tool.machine.dev(u"ttyS1"_s).toLocal8Bit() + "\n");
    const ToolRun run = tool.run({});
    QCOMPARE(run.status, 0);
    const QString dev = tool.machine.dev(QString());
    const QString userOrigin = u"Benutzerdatei %1, Zeile 1"_s.arg(tool.user());
    const QString systemOrigin = u"Systemdatei %1, Zeile 1"_s.arg(tool.system());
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
    QStringList wanted = expected;
    wanted.removeAll(QString());
    QCOMPARE(lines, wanted);
}

// A device another program has open: the list names it, as OPENCOM's
// refusal would.
// What a board announced about breaks is said under it, and nothing where
// nothing tells.
void PortsToolTest::tellsWhetherTxdHolds_data()
{
    QTest::addColumn<QByteArray>("written"); // empty: no file
    QTest::addColumn<QString>("said");       // empty: no line about TXD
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
    const QString file =
        tool.machine.sys(u"devices/pci0000:00/usb1/1-2/1-2:1.0/bmCapabilities"_s);
    QVERIFY(QFile::remove(file));
    if (!written.isEmpty())
        ToolFixture::write(file, written);
    const ToolRun run = tool.run({});
    QCOMPARE(run.status, 0);
    const QStringList lines = run.out.split(u'\n');
    const qsizetype board = lines.indexOf(tool.machine.dev(u"ttyACM0"_s));
    QVERIFY2(board >= 0, qPrintable(run.out));
    QStringList under;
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
    QVERIFY(QFile::link(tool.machine.sys(u"devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0"_s),
                        tool.machine.sys(u"class/tty/ttyUSB1/device"_s)));
    QVERIFY(QFile::link(pty.slave, tool.machine.dev(u"ttyUSB1"_s)));
    const QString free =
        u"%1ttyUSB1\n    Treiber unbekannt\n    kann geöffnet werden\n"_s.arg(tool.machine.dev(QString()));
    QVERIFY2(tool.run({}).out.contains(free), qPrintable(tool.run({}).out));

    const int holding = ::open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(holding >= 0);
    const ToolRun run = tool.run({});
    const ToolRun assigned = tool.run({u"COM2"_s, pty.slave});
    ::close(holding);
    QVERIFY2(run.out.contains(u"%1ttyUSB1\n    Treiber unbekannt\n    belegt von tst_portstool (PID %2)\n"_s
                                  .arg(tool.machine.dev(QString()))
                                  .arg(QCoreApplication::applicationPid())),
             qPrintable(run.out));
    QCOMPARE(assigned.status, 0);
    QVERIFY2(assigned.err.contains(u"Hinweis: belegt von tst_portstool"_s), qPrintable(assigned.err));
}

// What the tool wrote is what the library then maps COM1 to.
void PortsToolTest::libraryFollowsTheAssignment()
{
    ToolFixture tool;
    Pty pty;
    qunsetenv("TAMIX_COM1");
    QCOMPARE(tool.run({u"COM1"_s, pty.slave}).status, 0);
    std::string whyNot;
    const auto target = tamix::mapPort("COM1:", whyNot, tool.context.files);
    QVERIFY(target);
    QCOMPARE(QString::fromStdString(target->device), pty.slave);
    QVERIFY(target->assigned.explicitlyAssigned());
    QVERIFY(target->assigned.problems.empty());
}

void PortsToolTest::help()
{
    ToolFixture tool;
    ToolRun run = tool.run({u"--help"_s});
    QCOMPARE(run.status, 0);
    QVERIFY(run.out.startsWith(u"Aufruf: tamix-ports"_s));
    QVERIFY(run.out.contains(u"--clear"_s) && run.out.contains(u"--system"_s));
    run = tool.run({u"--version"_s});
    QCOMPARE(run.status, 0);
    QVERIFY(run.out.startsWith(u"tamix-ports "_s));
}

QTEST_GUILESS_MAIN(PortsToolTest)
#include "tst_portstool.moc"
