// SPDX-License-Identifier: MIT
// OPENCOM with what comes from outside: generated names and assignment
// files. Whatever comes in, the result is 0 or 1, a call says at most one
// line, that line is safe to show on a terminal, and LASTERROR gives the
// same reason. Built with the library's own code so that the assignment
// files can be moved into a scratch directory.

#include "fakesystem.h"
#include "portfixtures.h"
#include "portmap.h"
#include "portstool.h"
#include "tamix.h"

#include <QRandomGenerator>
#include <QTest>

#include <sstream>

using namespace Qt::StringLiterals;

namespace {

struct Said
{
    // Neither result OPENCOM may give, so a value that was never filled in fails the first check
    // in checkSaid.
    int16_t result = -1;
    QByteArray output;
    QByteArray lastError;
};

// Runs one OPENCOM and gathers what it left behind. The capture has to exist before the call, and
// LASTERROR is copied into a QByteArray straight after it, because the next open replaces the
// reason. A port that opens is left open: the tests ask GETCOM about it afterwards, and cleanup
// closes it.
Said open(const QByteArray &name)
{
    Said said;
    StderrCapture errors;
    said.result = OPENCOM(name.constData());
    said.lastError = LASTERROR();
    said.output = errors.bytes();
    return said;
}

// Fails the test where the call broke one of the rules above.
void checkSaid(const Said &said, const QByteArray &input)
{
    // The input can hold arbitrary bytes and run to tens of thousands of them, so a failure shows
    // the first 60, percent-encoded.
    const QByteArray shown = input.left(60).toPercentEncoding();
    QVERIFY2(said.result == 0 || said.result == 1, shown.constData());
    QVERIFY2(said.output.count('\n') <= 1, said.output.constData());
    QVERIFY2(said.output.isEmpty() || said.output.endsWith('\n'), shown.constData());
    // Generated names reach 69999 random bytes; a message that repeated such a name whole would
    // break this bound.
    QVERIFY2(said.output.size() < 1200, said.output.left(200).constData());
    // The closing newline is left out of the check, and nothing is chopped from an empty output,
    // since chopped() must not be asked for more than there is. The cast keeps bytes from 0x80 up,
    // such as those of UTF-8 umlauts, from counting as negative where char is signed.
    for (char c : said.output.chopped(said.output.isEmpty() ? 0 : 1))
        QVERIFY2(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                 said.output.toPercentEncoding().constData());
    // An open that succeeds may still have printed a line, such as one about a skipped line in a
    // file, so only the reason must be empty. After a failure the output has to be the reason
    // itself, with "tamix: " before it and a newline after.
    if (said.result == 1) {
        QVERIFY2(said.lastError.isEmpty(), said.lastError.constData());
    } else {
        QVERIFY2(!said.lastError.isEmpty(), shown.constData());
        QCOMPARE(said.output, "tamix: " + said.lastError + "\n");
    }
}

// Gives every byte value from 0 to 255, NUL included; generatedNames therefore cuts its names at
// the first NUL.
QByteArray randomBytes(QRandomGenerator &random, int length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// No generated text may name a device of this machine.
bool safe(const QByteArray &text)
{
    // Looks at the finished text, since random bytes can spell such a path as well as the fixed
    // tables can.
    return !text.contains("/dev") && !text.contains("/sys") && !text.contains("/proc");
}

} // namespace

class OpenComTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void generatedNames();
    void generatedPortFiles();
    void lastErrorFollowsEveryOpen();
    void badLineGoesWithTheOpen();
    void opensWhatTheToolAssigned();

private:
    void writeUserFile(const QByteArray &text);

    QTemporaryDir scratch;
    QString userFile;
    // A path in the scratch directory at which nothing is ever created, so a port assigned to it
    // fails to open.
    QString missing;
};

void OpenComTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    userFile = scratch.filePath(u"user-ports"_s);
    missing = scratch.filePath(u"no-such-port"_s);
    // The system file always names both ports, so that no run ever falls
    // through to the defaults, this machine's own ports.
    const QString system = scratch.filePath(u"system-ports"_s);
    QFile file(system);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // COM1 opens without any device and COM2 fails, so a port that the user file leaves out still
    // has a known outcome; badLineGoesWithTheOpen counts on COM1 opening from here.
    file.write("COM1 = virtual\nCOM2 = " + missing.toLocal8Bit() + "\n");
    file.close();
    tamix::overridePortFiles(tamix::PortFiles{userFile.toStdString(), system.toStdString()});
}

void OpenComTest::cleanup()
{
    // Tests may end, or fail, with a port still open. The variables go too, because they outrank
    // both files and would hide the next test's assignments. Removing a user file that was never
    // written does no harm.
    CLOSECOM();
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
    QFile::remove(userFile);
}

void OpenComTest::cleanupTestCase()
{
    tamix::overridePortFiles(std::nullopt);
}

// Replaces the whole file. The QFile closes on return, so the text is on disk before the caller
// opens a port. A failed check here returns from this helper only, not from the test that called
// it.
void OpenComTest::writeUserFile(const QByteArray &text)
{
    QFile file(userFile);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

void OpenComTest::generatedNames()
{
    // The environment comes before the files, so both ports are fixed here and only the generated
    // name decides the result.
    qputenv("TAMIX_COM1", "virtual");
    qputenv("TAMIX_COM2", missing.toLocal8Bit());
    // A fixed seed gives the same names in every run, so a failure can be repeated.
    QRandomGenerator random(11);
    const QByteArray prefixes[] = {"", "COM1:", "COM2:", "COM1", "COM", "com1:", "COM3:"};
    const QByteArray fields[] = {"9600", "N",  "8",       "1", "",        ",",
                                 "0",    "-1", "4000001", "e", "\x1b[2J", "999999999999"};
    int opened = 0;
    for (int i = 0; i < 3000; ++i) {
        QByteArray name = prefixes[random.bounded(int(std::size(prefixes)))];
        switch (random.bounded(3)) {
        case 0:
            // Up to 299 bytes as a rule; in every hundredth round the limit rises to 69999.
            name += randomBytes(random, random.bounded(i % 100 == 0 ? 70000 : 300));
            break;
        case 1:
            // Up to six fields, each followed by a comma three times out of four, so that fields
            // also run together: "9600" and "N" can give "9600,N" or "9600N".
            for (int n = random.bounded(7); n > 0; --n)
                name += fields[random.bounded(int(std::size(fields)))] + (random.bounded(4) ? "," : "");
            break;
        default:
            // Good settings with nought to two random bytes behind them: with none added the
            // settings stay good, and with one or two they are usually spoilt.
            name += "9600,N,8,1" + randomBytes(random, random.bounded(3));
            break;
        }
        const int end = name.indexOf('\0');
        if (end >= 0)
            name.truncate(end); // what a C caller can pass
        const Said said = open(name);
        checkSaid(said, name);
        // A failed check inside checkSaid returns from that function alone; without this the loop
        // would go on and report the same fault again and again.
        if (QTest::currentTestFailed())
            return;
        opened += said.result;
    }
    // Guards the generator: if all names failed, or all opened, one half of checkSaid would never
    // have run.
    QVERIFY2(opened > 0 && opened < 3000, "the names should both open and fail");
}

void OpenComTest::generatedPortFiles()
{
    QRandomGenerator random(13);
    // Besides a port that opens and one that is missing, these are a directory, an ordinary file,
    // a relative path, nothing at all, a terminal escape sequence and a path that is not valid
    // UTF-8.
    const QByteArray values[] = {"virtual",
                                 missing.toLocal8Bit(),
                                 scratch.path().toLocal8Bit(),
                                 scratch.filePath(u"system-ports"_s).toLocal8Bit(),
                                 "relative/path",
                                 "",
                                 "\x1b]0;title\x07",
                                 "/no/\xff\xfe/port"};
    const QByteArray keys[] = {"COM1", "COM2", "com1", "COM3", "COM1:", "", "# COM1", "COM2 COM1"};
    for (int i = 0; i < 2000; ++i) {
        QByteArray text;
        for (int n = random.bounded(8); n > 0; --n) {
            QByteArray line;
            if (random.bounded(4) == 0) {
                // Random bytes can hold newlines of their own, so one such piece may count as
                // several lines in the file.
                line = randomBytes(random, random.bounded(i % 50 == 0 ? 9000 : 80));
            } else {
                // One time in five the equals sign is left out, which makes the line a bad one.
                line = keys[random.bounded(int(std::size(keys)))] + (random.bounded(5) ? " = " : " ") +
                       values[random.bounded(int(std::size(values)))];
            }
            if (!safe(line))
                continue;
            text += line + (random.bounded(6) ? "\n" : "\r\n");
        }
        writeUserFile(text);
        // Each file is tried with both ports, once without settings and once with them.
        for (const QByteArray &name : {QByteArray("COM1:"), QByteArray("COM2:9600,N,8,1")}) {
            const Said said = open(name);
            checkSaid(said, text);
            if (QTest::currentTestFailed())
                return;
        }
    }
}

void OpenComTest::lastErrorFollowsEveryOpen()
{
    qputenv("TAMIX_COM1", "virtual");
    qputenv("TAMIX_COM2", missing.toLocal8Bit());
    Said said = open("COM2:");
    QCOMPARE(said.result, int16_t(0));
    QVERIFY2(said.lastError.startsWith("COM2: " + missing.toLocal8Bit() + ": "), said.lastError.constData());
    // Other calls leave the reason alone; the next open replaces it.
    DTR(1);
    // No port is open at this point, and DTR still must not touch the reason.
    QCOMPARE(QByteArray(LASTERROR()), said.lastError);
    said = open("COM1:");
    QCOMPARE(said.result, int16_t(1));
    QCOMPARE(QByteArray(LASTERROR()), QByteArray());
    said = open("LPT1:");
    QVERIFY2(said.lastError.startsWith("\"LPT1:\": unbekannter Schnittstellenname"),
             said.lastError.constData());
    // COM1 itself would open; the trailing comma alone makes this fail.
    said = open("COM1:9600,N,8,1,");
    QVERIFY2(said.lastError.contains("ungültige Einstellungen"), said.lastError.constData());
    // COM1 was opened further up, yet after the failed opens no port is open any more.
    QCOMPARE(GETCOM(), int16_t(0));
}

// A bad line is told once, with the open it belongs to: as the open's
// reason when it fails, alone when it opens.
void OpenComTest::badLineGoesWithTheOpen()
{
    writeUserFile("COM1 virtual\nCOM2 = " + missing.toLocal8Bit() + "\n");
    Said said = open("COM1:");
    QCOMPARE(said.result, int16_t(1)); // from the system file
    QCOMPARE(said.output,
             "tamix: COM1: " + userFile.toLocal8Bit() +
                 ": Zeile 1 übergangen (Zeile 1: erwartet wird \"COM1 = Gerät\": \"COM1 virtual\")\n");
    said = open("COM2:");
    QCOMPARE(said.result, int16_t(0));
    // The open's own failure comes first and the skipped line follows it after a semicolon, so
    // both fit in one reason.
    QVERIFY2(said.lastError.startsWith("COM2: " + missing.toLocal8Bit() + ": No such file"),
             said.lastError.constData());
    QVERIFY2(said.lastError.endsWith(
                 "; " + userFile.toLocal8Bit() +
                 ": Zeile 1 übergangen (Zeile 1: erwartet wird \"COM1 = Gerät\": \"COM1 virtual\")"),
             said.lastError.constData());
}

// The tool's assignment, by-id link and all, is what OPENCOM opens.
void OpenComTest::opensWhatTheToolAssigned()
{
    Pty pty;
    FakeSystem machine;
    const QString byId = machine.dev(u"serial/by-id/usb-Test_Adapter_7-if00-port0"_s);
    // The link in the made-up machine leads to a real pseudo-terminal, so what the tool assigns
    // can actually be opened.
    QVERIFY(QFile::link(pty.slave, byId));
    tamix::PortsToolContext context{tamix::portFiles(), machine.roots, {}};
    std::ostringstream out, err;
    // The tool is given the plain path of the terminal. The check for the by-id name at the end
    // shows that it found the link and stored that instead.
    QCOMPARE(tamix::runPortsTool({"COM2", pty.slave.toStdString()}, context, out, err), 0);
    const Said said = open("COM2:");
    QCOMPARE(said.result, int16_t(1));
    QCOMPARE(GETCOM(), int16_t(2));
    QVERIFY2(said.output.contains("hat keine Modemleitungen"), said.output.constData()); // the pty, opened
    QVERIFY2(said.output.contains(byId.toLocal8Bit()), said.output.constData());
}

QTEST_GUILESS_MAIN(OpenComTest)
#include "tst_opencom.moc"
