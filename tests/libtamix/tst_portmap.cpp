// SPDX-License-Identifier: MIT
// Where COM1 and COM2 come from: the environment, the user's file, the
// system's file, the defaults, what a bad line in a file costs, and the
// encodings a file is read in.

#include "portmap.h"
#include "textencodings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// A user file and a system file in a scratch directory; an empty text
// leaves that file out.
struct PortFilesFixture
{
    // Both paths are set even when a file is left out, so the code under test then meets a path
    // with nothing at it.
    explicit PortFilesFixture(const QByteArray &user, const QByteArray &system)
    {
        files.user = write(u"user-ports"_s, user);
        files.system = write(u"system-ports"_s, system);
    }
    // Only a null text leaves the file out: QByteArray() writes nothing, while QByteArray("")
    // makes an empty file. The QFile closes on return, so the text is on disk before the path is
    // used.
    std::string write(const QString &name, const QByteArray &text)
    {
        const QString path = dir.filePath(name);
        if (!text.isNull()) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(text);
        }
        return path.toStdString();
    }
    // Deletes the directory when the fixture goes, so a test has to keep the fixture until it has
    // finished reading.
    QTemporaryDir dir;
    tamix::PortFiles files;
};

// Names a source as the data rows spell it. The switch has no default label, so a compiler can
// warn when an enumerator is added; Default leaves the switch and shares the final return.
const char *sourceName(tamix::Source source)
{
    switch (source) {
    case tamix::Source::Environment:
        return "environment";
    case tamix::Source::UserFile:
        return "user";
    case tamix::Source::SystemFile:
        return "system";
    case tamix::Source::Default:
        break;
    }
    return "default";
}

} // namespace

class PortMapTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void sources_data();
    void sources();
    void badLines_data();
    void badLines();
    void manyBadLinesMakeOneProblem();
    void encodings_data();
    void encodings();
    void brokenUtf16_data();
    void brokenUtf16();
    void largeFiles_data();
    void largeFiles();
    void unreadableFiles_data();
    void unreadableFiles();
    void userFileLocation_data();
    void userFileLocation();
    void settings_data();
    void settings();
    void echoedSettingsAreEscaped();
};

// The environment outranks both files, so a variable left over from one test would decide the
// ports of the next.
void PortMapTest::cleanup()
{
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
}

void PortMapTest::sources_data()
{
    QTest::addColumn<QByteArray>("environment"); // TAMIX_COM2; null: unset
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("line");

    // A null QByteArray, which is not the same as QByteArray(""): null leaves a file unwritten or
    // the variable unset, while the empty one sets the variable to an empty value.
    const QByteArray none;
    QTest::newRow("nothing: the default") << none << none << none << u"/dev/ttyS1"_s << u"default"_s << 0;
    QTest::newRow("system file") << none << none << QByteArray("COM2 = /dev/ttyACM0\n") << u"/dev/ttyACM0"_s
                                 << u"system"_s << 1;
    QTest::newRow("user file before system file")
        << none << QByteArray("# mine\n\nCOM2 = /dev/ttyUSB0\n") << QByteArray("COM2 = /dev/ttyACM0\n")
        << u"/dev/ttyUSB0"_s << u"user"_s << 3;
    QTest::newRow("environment before both")
        << QByteArray("virtual") << QByteArray("COM2 = /dev/ttyUSB0\n") << QByteArray("COM2 = /dev/ttyACM0\n")
        << u"virtual"_s << u"environment"_s << 0;
    // This row also covers an equals sign without spaces and a single line without a newline.
    QTest::newRow("empty environment counts as unset")
        << QByteArray("") << QByteArray("COM2=/dev/ttyUSB0") << none << u"/dev/ttyUSB0"_s << u"user"_s << 1;
    QTest::newRow("user file names only COM1: system file for COM2")
        << none << QByteArray("COM1 = /dev/ttyUSB0\n") << QByteArray("COM2 = /dev/ttyACM0\n")
        << u"/dev/ttyACM0"_s << u"system"_s << 1;
    // The user's line has no equals sign. It is passed over, and the search goes on to the next
    // file as if COM2 were not named there.
    QTest::newRow("a bad line does not hide the system file")
        << none << QByteArray("COM2 /dev/ttyUSB0\n") << QByteArray("COM2 = virtual\n") << u"virtual"_s
        << u"system"_s << 1;
    QTest::newRow("first line for the port wins")
        << none << QByteArray("COM2 = /dev/ttyUSB0\nCOM2 = /dev/ttyUSB1\n") << none << u"/dev/ttyUSB0"_s
        << u"user"_s << 1;
    // The tab before the name, the space after the path and the carriage return must all go, or
    // the device would be a path that does not exist.
    QTest::newRow("spaces, tabs, CRLF and lower case")
        << none << QByteArray("\t com2\t=\t/dev/serial/by-id/usb-FTDI_A-if00-port0 \r\n") << none
        << u"/dev/serial/by-id/usb-FTDI_A-if00-port0"_s << u"user"_s << 1;
    QTest::newRow("no newline at the end") << none << QByteArray("COM1 = virtual\nCOM2 = /dev/ttyACM1")
                                           << none << u"/dev/ttyACM1"_s << u"user"_s << 2;
    QTest::newRow("a port on the network") << none << QByteArray("COM2 = rfc2217://rig7.lab:2000\n") << none
                                           << u"rfc2217://rig7.lab:2000"_s << u"user"_s << 1;
    QTest::newRow("an IPv6 address") << none << none << QByteArray("COM2 = rfc2217://[::1]:2000\n")
                                     << u"rfc2217://[::1]:2000"_s << u"system"_s << 1;
    QTest::newRow("a bad network address does not hide the system file")
        << none << QByteArray("COM2 = rfc2217://rig7.lab\n") << QByteArray("COM2 = virtual\n") << u"virtual"_s
        << u"system"_s << 1;
}

void PortMapTest::sources()
{
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, system);
    QFETCH(QString, device);
    QFETCH(QString, source);
    QFETCH(int, line);
    // An empty value has to be set for real, so the test is for null and not for empty.
    if (!environment.isNull())
        qputenv("TAMIX_COM2", environment);
    qputenv("TAMIX_COM1", "virtual"); // must not matter for COM2
    PortFilesFixture fixture(user, system);

    std::string whyNot;
    // The port is named as a program names it, with the colon and without settings.
    const auto target = tamix::mapPort("COM2:", whyNot, fixture.files);
    QVERIFY(target);
    QCOMPARE(target->number, 2);
    QCOMPARE(QString::fromStdString(target->device), device);
    QCOMPARE(QString::fromLatin1(sourceName(target->assigned.source)), source);
    QCOMPARE(target->assigned.line, line);
    // False for the default alone, whichever file or variable gave the device otherwise.
    QCOMPARE(target->assigned.explicitlyAssigned(), source != u"default"_s);
    // The wording is compared for the user's file and the environment only; for the other two
    // sources the call just has to work.
    const QString origin = QString::fromStdString(target->assigned.origin(2));
    if (source == u"user"_s)
        QCOMPARE(origin,
                 u"Benutzerdatei %1, Zeile %2"_s.arg(QString::fromStdString(fixture.files.user)).arg(line));
    if (source == u"environment"_s)
        QCOMPARE(origin, u"Umgebungsvariable TAMIX_COM2"_s);
}

void PortMapTest::badLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("why");

    QTest::newRow("no equals sign") << QByteArray("COM1 /dev/ttyUSB0") << u"erwartet wird"_s;
    QTest::newRow("unknown port") << QByteArray("COM3 = /dev/ttyUSB0") << u"unbekannte Schnittstelle"_s;
    // The colon belongs to the name a program opens, not to the name in a file.
    QTest::newRow("port with colon") << QByteArray("COM1: = /dev/ttyUSB0") << u"unbekannte Schnittstelle"_s;
    QTest::newRow("nothing after =") << QByteArray("COM1 =   ") << u"kein Gerät"_s;
    QTest::newRow("relative path") << QByteArray("COM1 = ttyUSB0") << u"absoluter Pfad"_s;
    QTest::newRow("network port without its port number") << QByteArray("COM1 = rfc2217://rig7.lab")
                                                          << u"der Port fehlt"_s;
    QTest::newRow("network port with a bad host") << QByteArray("COM1 = rfc2217://rig 7:2000")
                                                  << u"ungültiger Rechnername"_s;
    // The escape character must be refused in a path, and badLines also checks that the message
    // does not pass it on to the terminal.
    QTest::newRow("control character") << QByteArray("COM1 = /dev/tty\x1b[2JUSB0") << u"Steuerzeichen"_s;
    QTest::newRow("second line for the port")
        << QByteArray("COM1 = virtual\nCOM1 = /dev/ttyUSB0") << u"COM1 steht schon in Zeile 2"_s;
}

// A bad line is passed over and named with its file and number; the lines
// around it still apply.
void PortMapTest::badLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, why);
    PortFilesFixture fixture("# assignments\n" + text + "\nCOM2 = /dev/ttyACM3\n", QByteArray());

    const tamix::Assignment com2 = tamix::assignment(2, fixture.files);
    QCOMPARE(QString::fromStdString(com2.device), u"/dev/ttyACM3"_s);
    // COM2 is asked for, yet the problem is about a COM1 or COM3 line: what is wrong in a file is
    // reported whichever port is looked up.
    QCOMPARE(com2.problems.size(), std::size_t(1));
    const QString problem = QString::fromStdString(com2.problems.front());
    const int badLine = text.startsWith("COM1 = virtual\n") ? 3 : 2;
    QVERIFY2(problem.startsWith(QString::fromStdString(fixture.files.user) +
                                u": Zeile %1 übergangen"_s.arg(badLine)),
             qPrintable(problem));
    QVERIFY2(problem.contains(why), qPrintable(problem));
    QVERIFY2(!problem.contains(u'\x1b'), "the line is shown escaped");

    // COM1 falls through to the default unless a good line names it.
    const tamix::Assignment com1 = tamix::assignment(1, fixture.files);
    // Where COM1 is given twice the first line still holds, so the repeated line costs only
    // itself.
    QCOMPARE(QString::fromStdString(com1.device),
             text.startsWith("COM1 = virtual") ? u"virtual"_s : u"/dev/ttyS0"_s);
}

void PortMapTest::manyBadLinesMakeOneProblem()
{
    QByteArray text;
    for (int i = 0; i < 500; ++i)
        text += "junk " + QByteArray::number(i) + "\n";
    text += "COM1 = virtual\n";
    PortFilesFixture fixture(text, "also junk\n");
    const tamix::Assignment com1 = tamix::assignment(1, fixture.files);
    QCOMPARE(QString::fromStdString(com1.device), u"virtual"_s);
    QCOMPARE(com1.problems.size(), std::size_t(1)); // the system file is not read: COM1 was found
    const QString problem = QString::fromStdString(com1.problems.front());
    // The first two lines are named and the others counted: 2 + 498 = 500.
    QVERIFY2(problem.contains(u"Zeilen 1, 2 und 498 weitere übergangen"_s), qPrintable(problem));
    // The message must not grow with the number of bad lines.
    QVERIFY2(problem.size() < 400, qPrintable(problem));

    // Neither file names COM2, so both are read to the end, each adds its own problem, and the
    // default is left.
    const tamix::Assignment com2 = tamix::assignment(2, fixture.files);
    QCOMPARE(com2.problems.size(), std::size_t(2)); // one for each file
    QCOMPARE(QString::fromStdString(com2.device), u"/dev/ttyS1"_s);
}

void PortMapTest::encodings_data()
{
    QTest::addColumn<QString>("encoding");
    // One row for each encoding the helper knows, so a new one there is tested here without a
    // change.
    for (const QString &encoding : textencodings::names())
        QTest::newRow(qPrintable(encoding)) << encoding;
}

// A file saved by Windows' tools reads as the same text in every encoding:
// the byte-order mark is no part of the first line, umlauts and a character
// beyond U+FFFF (a surrogate pair in UTF-16) come out as UTF-8, and the
// lines keep their numbers.
void PortMapTest::encodings()
{
    QFETCH(QString, encoding);
    const QString text = u"COM2 = /dev/serial/by-id/usb-Prüfstand_\U0001D11E-if00\r\n"
                         u"# für den Prüfstand \U0001D11E\r\nCOM1 = /dev/ttyÄ\r\n"_s;
    // The system file gives both ports another device, so a user file that was not decoded would
    // show up as "virtual" and not pass unnoticed.
    PortFilesFixture fixture(textencodings::encoded(text, encoding), "COM1 = virtual\nCOM2 = virtual\n");

    const tamix::Assignment com2 = tamix::assignment(2, fixture.files);
    QCOMPARE(com2.problems, std::vector<std::string>());
    QCOMPARE(QString::fromStdString(com2.device), u"/dev/serial/by-id/usb-Prüfstand_\U0001D11E-if00"_s);
    QCOMPARE(com2.source, tamix::Source::UserFile);
    // A byte-order mark left in place would become part of the name COM2, and this line would not
    // be recognised.
    QCOMPARE(com2.line, 1);
    const tamix::Assignment com1 = tamix::assignment(1, fixture.files);
    QCOMPARE(QString::fromStdString(com1.device), u"/dev/ttyÄ"_s);
    QCOMPARE(com1.line, 3);
}

void PortMapTest::brokenUtf16_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("problem");
    const QByteArray start =
        textencodings::encoded(u"# Prüfstand\r\nCOM1 = /dev/ttyUSB0\r\n"_s, u"UTF-16LE"_s);
    // UTF-16 takes its text two bytes at a time, so one more byte has no partner.
    QTest::newRow("an odd number of bytes") << start + "C" << u"UTF-16 mit einem einzelnen Byte am Ende"_s;
    // The high surrogate 0xD83D is followed by a newline where its low half belongs. The length is
    // given because the literal holds NUL bytes, at which it would otherwise end.
    QTest::newRow("a lone high surrogate")
        << start + QByteArray("#\0\x3d\xd8\n\0", 6) << u"ungültiges UTF-16 in Zeile 3"_s;
    // 0xDC00, a low half with no high one before it.
    QTest::newRow("a lone low surrogate")
        << start + QByteArray("\0\xdc", 2) << u"ungültiges UTF-16 in Zeile 3"_s;
    // Here the text ends where the low half should follow, so there is no next unit to look at.
    QTest::newRow("a high surrogate last")
        << start + QByteArray("\x3d\xd8", 2) << u"ungültiges UTF-16 in Zeile 3"_s;
    QTest::newRow("big endian, two high surrogates")
        << textencodings::encoded(u"COM1 = virtual\n"_s, u"UTF-16BE"_s) + QByteArray("\xd8\x3d\xd8\x3d", 4)
        << u"ungültiges UTF-16 in Zeile 2"_s;
}

// UTF-16 that does not decode is passed over whole, as a file too large is,
// and said so: never a part of it, and the system file applies.
void PortMapTest::brokenUtf16()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, problem);
    PortFilesFixture fixture(bytes, "COM1 = /dev/ttyACM0\n");
    // The user file's COM1 line, where there is one, must not count although it comes before the
    // fault.
    const tamix::Assignment com1 = tamix::assignment(1, fixture.files);
    QCOMPARE(QString::fromStdString(com1.device), u"/dev/ttyACM0"_s);
    QCOMPARE(com1.source, tamix::Source::SystemFile);
    QCOMPARE(com1.problems.size(), std::size_t(1));
    // Compared whole, so the message names the file, the fault and the consequence, and nothing
    // more.
    QCOMPARE(QString::fromStdString(com1.problems.front()),
             QString::fromStdString(fixture.files.user) + u": "_s + problem +
                 u"; nicht gelesen, keine Zeile daraus gilt"_s);
}

void PortMapTest::largeFiles_data()
{
    QTest::addColumn<int>("before");     // bytes of comment lines before the assignment
    QTest::addColumn<int>("after");      // and after it
    QTest::addColumn<QString>("device"); // what COM1 maps to
    QTest::addColumn<bool>("refused");   // the file is named as too large

    const int mib = 1024 * 1024;
    // sizeof counts the NUL at the end, hence the 1 taken off: 54 bytes. The literal has to stay
    // the same as the one in largeFiles, or the sizes below miss the limit.
    const int line = int(sizeof "COM1 = /dev/serial/by-id/usb-Bench_Adapter-if00-port0\n") - 1; // as below
    const QString adapter = u"/dev/serial/by-id/usb-Bench_Adapter-if00-port0"_s;
    QTest::newRow("assignment past 64 KiB") << 100 * 1024 << 0 << adapter << false;
    // The assignment starts at byte 65526, so its first ten bytes lie before 65536 and the other
    // 44 after it; a reader that worked in blocks of that size would have to join them.
    QTest::newRow("line across 64 KiB") << 64 * 1024 - 10 << 0 << adapter << false;
    // 1048522 bytes of comments and the 54 of the assignment make 1048576, the largest size still
    // read.
    QTest::newRow("exactly 1 MiB, assignment last") << mib - line << 0 << adapter << false;
    // 54 + 1048523 = 1048577 bytes. The assignment comes first, so a reader that merely stopped at
    // the limit would still find it, and the row would fail.
    QTest::newRow("one byte over 1 MiB, assignment first")
        << 0 << mib - line + 1 << u"/dev/ttyACM0"_s << true;
    QTest::newRow("5 MiB") << 0 << 5 * mib << u"/dev/ttyACM0"_s << true;
}

// A large user file is read whole up to 1 MiB; above that it is refused and
// said so, and the system file applies: never a part of it.
void PortMapTest::largeFiles()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(QString, device);
    QFETCH(bool, refused);
    // Makes exactly the number of bytes asked for, in comment lines of up to 80 bytes: "#", up to
    // 78 times "x" and a newline. For 65526 that is 819 full lines, or 65520 bytes, and a last one
    // of 6. A single byte left over becomes an empty line, as a comment needs two.
    const auto filler = [](int size) {
        QByteArray text;
        while (text.size() < size) {
            const int room = size - int(text.size());
            text += room >= 2 ? "#" + QByteArray(std::min(79, room - 1) - 1, 'x') + "\n" : "\n";
        }
        return text;
    };
    const QByteArray assignment = "COM1 = /dev/serial/by-id/usb-Bench_Adapter-if00-port0\n";
    const QByteArray text = filler(before) + assignment + filler(after);
    // The rows depend on single bytes, so the size is checked before anything is concluded from
    // it.
    QCOMPARE(text.size(), before + after + assignment.size());
    PortFilesFixture fixture(text, "COM1 = /dev/ttyACM0\n");

    const tamix::Assignment com1 = tamix::assignment(1, fixture.files);
    QCOMPARE(QString::fromStdString(com1.device), device);
    // The source tells the files apart even if both were to name the same device.
    QCOMPARE(com1.source, refused ? tamix::Source::SystemFile : tamix::Source::UserFile);
    if (refused) {
        QCOMPARE(com1.problems.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(com1.problems.front()),
                 QString::fromStdString(fixture.files.user) +
                     u": größer als 1 MiB; nicht gelesen, keine Zeile daraus gilt"_s);
    } else {
        QCOMPARE(com1.problems, std::vector<std::string>());
    }
}

void PortMapTest::unreadableFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::newRow("directory") << u"directory"_s << u"keine gewöhnliche Datei"_s;
    QTest::newRow("fifo without a writer") << u"fifo"_s << u"keine gewöhnliche Datei"_s;
    // No file at all is the ordinary case and no problem to report.
    QTest::newRow("missing") << u"missing"_s << QString();
}

// A FIFO in the file's place must not block, a directory must not count.
void PortMapTest::unreadableFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"ports"_s);
    if (kind == u"directory")
        QVERIFY(QDir().mkdir(path));
    // Opening a FIFO to read normally waits until someone opens it to write; nobody does here, so
    // a careless open would hang the test. For "missing" neither branch runs, and nothing is at
    // the path.
    if (kind == u"fifo")
        QCOMPARE(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    // The system file's path is left empty, so with nothing usable in the user's place only the
    // default remains.
    const tamix::Assignment com1 = tamix::assignment(1, {path.toStdString(), std::string()});
    QCOMPARE(QString::fromStdString(com1.device), u"/dev/ttyS0"_s);
    if (problem.isEmpty()) {
        QVERIFY(com1.problems.empty());
    } else {
        QCOMPARE(com1.problems.size(), std::size_t(1));
        QVERIFY2(QString::fromStdString(com1.problems.front()).contains(problem),
                 com1.problems.front().c_str());
    }
}

void PortMapTest::userFileLocation_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("file");
    QTest::newRow("XDG_CONFIG_HOME") << QByteArray("/cfg") << QByteArray("/home/a") << u"/cfg/tamix/ports"_s;
    QTest::newRow("HOME alone") << QByteArray() << QByteArray("/home/a") << u"/home/a/.config/tamix/ports"_s;
    // A relative directory would depend on where the program was started, so HOME decides as if
    // the variable were unset.
    QTest::newRow("relative XDG_CONFIG_HOME is ignored")
        << QByteArray("cfg") << QByteArray("/home/a") << u"/home/a/.config/tamix/ports"_s;
    // Without either there is no place for the file, and the path comes back empty.
    QTest::newRow("neither") << QByteArray() << QByteArray() << QString();
}

void PortMapTest::userFileLocation()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, home);
    QFETCH(QString, file);
    // These belong to the whole process, so they are saved first and put back for the tests that
    // follow.
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    // Null again means unset, which has to be done with qunsetenv, as qputenv would leave an empty
    // variable.
    config.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", config);
    home.isNull() ? qunsetenv("HOME") : qputenv("HOME", home);
    const QString found = QString::fromStdString(tamix::userPortFile());
    // Put back before the comparison, because a failed QCOMPARE returns at once and would leave
    // the changed values behind.
    qputenv("HOME", savedHome);
    savedConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", savedConfig);
    QCOMPARE(found, file);
}

void PortMapTest::settings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("9600,N,8,1") << u"9600,N,8,1"_s << true;
    QTest::newRow("lower-case parity") << u"115200,e,7,2"_s << true;
    QTest::newRow("trailing comma") << u"9600,N,8,1,"_s << false;
    QTest::newRow("two trailing commas") << u"9600,N,8,1,,"_s << false;
    QTest::newRow("empty field") << u"9600,,8,1"_s << false;
    // Not valid as settings, but a name may go without them; the test allows for this row when it
    // goes through mapPort.
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("only commas") << u",,,"_s << false;
    QTest::newRow("leading space") << u" 9600,N,8,1"_s << false;
    QTest::newRow("plus sign") << u"+9600,N,8,1"_s << false;
    QTest::newRow("minus sign") << u"9600,N,-8,1"_s << false;
    QTest::newRow("two-letter parity") << u"9600,NO,8,1"_s << false;
    // Twenty digits, more than 64 bits can hold: the number must be refused and not wrap round to
    // some other rate.
    QTest::newRow("huge baud") << u"99999999999999999999,N,8,1"_s << false;
    QTest::newRow("five fields") << u"9600,N,8,1,1"_s << false;
}

void PortMapTest::settings()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // Each text is tried twice, by the parser alone and then as part of a port name, so that both
    // give the same verdict.
    QCOMPARE(tamix::parseSettings(text.toStdString()).has_value(), valid);
    // With COM1 given by the environment, no port file is needed and only the settings can make
    // mapPort fail.
    qputenv("TAMIX_COM1", "virtual");
    std::string whyNot;
    const QByteArray name = "COM1:" + text.toLatin1();
    // An empty text gives the name "COM1:", which asks for no settings and is accepted although
    // parseSettings refuses the empty text.
    QCOMPARE(tamix::mapPort(name.constData(), whyNot, {}).has_value(), valid || text.isEmpty());
}

void PortMapTest::echoedSettingsAreEscaped()
{
    qputenv("TAMIX_COM1", "virtual");
    // An escape sequence that would set a terminal's title, and then enough text to show whether
    // the message is cut.
    const std::string name = "COM1:\x1b]0;owned\x07" + std::string(70000, 'x');
    std::string whyNot;
    QVERIFY(!tamix::mapPort(name.c_str(), whyNot, {}));
    QVERIFY2(whyNot.find('\x1b') == std::string::npos, whyNot.c_str());
    // The control characters are written out as a backslash, an x and two digits, so the reader
    // still sees what was passed.
    QVERIFY2(whyNot.find("\\x1b]0;owned\\x07") != std::string::npos, whyNot.c_str());
    // Of more than 70000 characters only the beginning may be repeated.
    QVERIFY2(whyNot.size() < 200, whyNot.c_str());
}

QTEST_GUILESS_MAIN(PortMapTest)
#include "tst_portmap.moc"
