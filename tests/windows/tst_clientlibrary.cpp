// SPDX-License-Identifier: MIT
// What the line library does the same on every platform, through its C
// routines in a client process: the virtual port, calls with no port open,
// the user's port file, the trace and its waveform, and a port behind an
// RFC 2217 server (scripted, on 127.0.0.1): its requests, the input lines
// as the wire gives them, the bytes that are the device's, refusals (an
// echo and a connect that never completes among them) and pauses between
// calls. The same cases run against the Linux library and, under Wine,
// against tamix.dll.

#include "client.h"
#include "fakeserver.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace fakeserver;

namespace {

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A loopback port nobody listens on.
int closedPort()
{
    const int unused = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(unused, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(unused, reinterpret_cast<sockaddr *>(&address), &length);
    close(unused);
    return ntohs(address.sin_port);
}

} // namespace

class ClientLibraryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void virtualPort();
    void nothingOpen();
    void portFile();
    void environmentBeforeFile();
    void trace();
    void traceOfTwoPrograms();
    void waveform();
    void traceEndsAtExit();
    void callsAfterTheEnd();
    void networkRequestsInOrder();
    void networkInputLines_data();
    void networkInputLines();
    void networkBytes_data();
    void networkBytes();
    void networkRefusal_data();
    void networkRefusal();
    void networkKeptAcrossPauses_data();
    void networkKeptAcrossPauses();
    void networkLostOnce();
};

// The client is the platform's that the test is for.
void ClientLibraryTest::initTestCase()
{
    Client client;
    QCOMPARE(client.call("PLATFORM"), qEnvironmentVariable("TAMIX_CLIENT_PLATFORM"));
}

// The virtual port: its lines loop back as on a plug, its bytes too.
void ClientLibraryTest::virtualPort()
{
    Client client({"TAMIX_COM2=virtual"});
    QCOMPARE(client.call("OPENCOM COM2:9600,N,8,1"), "1");
    QCOMPARE(client.call("LASTERROR"), "");
    QCOMPARE(client.number("GETCOM"), 2);
    client.call("DTR 1");
    client.call("RTS 0");
    QCOMPARE(client.number("INPUTS"), 2 | 8);
    QCOMPARE(client.number("DSR"), 1);
    QCOMPARE(client.number("CTS"), 0);
    client.call("RTS 1");
    client.call("DTR 0");
    QCOMPARE(client.number("INPUTS"), 1);
    client.call("SENDBYTE 0x1ff"); // the low 8 bits
    QCOMPARE(client.number("READBYTE"), 255);
    client.call("TIMEOUTS 50");
    QCOMPARE(client.number("READBYTE"), -1);
    client.call("CLOSECOM");
    QCOMPARE(client.number("GETCOM"), 0);
}

// With no port open every call returns at once with its "nothing" value.
void ClientLibraryTest::nothingOpen()
{
    Client client;
    for (const char *line : {"DTR 1", "RTS 1", "TXD 1", "SENDBYTE 65", "CLOSECOM"})
        QCOMPARE(client.call(line), "ok");
    for (const char *line : {"CTS", "DSR", "RI", "DCD", "INPUTS", "GETCOM"})
        QCOMPARE(client.number(line), 0);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.number("READBYTE"), -1);
    QVERIFY(timer.elapsed() < 900); // not the default timeout of 1 s
    client.call("TIMEINIT");
    client.call("DELAY 50");
    QVERIFY(client.number("TIMEREAD") >= 50);
    QCOMPARE(client.messages, "");
}

// The user's port file: its assignment applies, a bad line is named with
// its number and passed over, the rest of the file still applies.
void ClientLibraryTest::portFile()
{
    QTemporaryDir dir;
    Client client;
    const QString folder = dir.path() + (client.windows ? "/AppData" : "/config");
    writeFile(folder + "/tamix/ports", "# the bench\nCOM1 = nowhere\n\nCOM2 = virtual\n");
    client.call(client.windows ? "ENV APPDATA=" + client.path(folder) : "ENV XDG_CONFIG_HOME=" + folder);
    client.call("ENV TAMIX_COM1=");
    client.call("ENV TAMIX_COM2=");
    QCOMPARE(client.call("OPENCOM COM2:"), "1");
    // The file as the system names it, on Windows with its backslashes.
    const QString file = client.windows ? client.path(folder) + "\\tamix\\ports" : folder + "/tamix/ports";
    QVERIFY2(client.messages.startsWith("tamix: COM2: " + file + ": Zeile 2 übergangen") &&
                 client.messages.contains("\"COM1 = nowhere\""),
             qPrintable(client.messages));
    QCOMPARE(client.messages.count('\n'), 1);
}

// The environment comes before the file.
void ClientLibraryTest::environmentBeforeFile()
{
    QTemporaryDir dir;
    Client client;
    const QString folder = dir.path() + (client.windows ? "/AppData" : "/config");
    writeFile(folder + "/tamix/ports", "COM1 = virtual\n");
    client.call(client.windows ? "ENV APPDATA=" + client.path(folder) : "ENV XDG_CONFIG_HOME=" + folder);
    client.call(QString("ENV TAMIX_COM1=rfc2217://127.0.0.1:%1").arg(closedPort()));
    QCOMPARE(client.call("OPENCOM COM1:"), "0");
    QVERIFY2(client.call("LASTERROR").contains("keine Verbindung"), qPrintable(client.call("LASTERROR")));
}

// The text trace: one line per call, in order, with the results.
void ClientLibraryTest::trace()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("calls.txt");
    {
        Client client({"TAMIX_COM1=virtual"});
        client.call("ENV TAMIX_TRACE=" + client.path(file));
        QCOMPARE(client.call("OPENCOM COM1:"), "1");
        client.call("DTR 1");
        client.call("RTS 0");
        client.call("TXD 1");
        client.call("GETCOM");
        client.call("OPENCOM COM1:\x1b");
        client.call("CLOSECOM");
    }
    const QStringList lines = readAll(file).split('\n', Qt::SkipEmptyParts);
    QStringList calls;
    for (const QString &line : lines) {
        QVERIFY2(QRegularExpression("^[0-9]+ ").match(line).hasMatch(), qPrintable(line));
        calls << line.section(' ', 1);
    }
    QCOMPARE(calls, QStringList({"OPENCOM COM1: = 1", "DTR 1", "RTS 0", "TXD 1", "GETCOM = 1",
                                 "OPENCOM COM1:\\x1b = 0", "CLOSECOM"}));
}

// Two programs tracing to one file: the second adds to what the first has
// written, and both programs' lines are kept, each in its order.
void ClientLibraryTest::traceOfTwoPrograms()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("calls.txt");
    {
        Client first({"TAMIX_COM1=virtual"});
        first.call("ENV TAMIX_TRACE=" + first.path(file));
        QCOMPARE(first.call("OPENCOM COM1:"), "1");
        first.call("DTR 1");
        QTRY_VERIFY_WITH_TIMEOUT(readAll(file).contains(" DTR 1\n"), 10000);
        Client second({"TAMIX_COM2=virtual"});
        second.call("ENV TAMIX_TRACE=" + second.path(file));
        QCOMPARE(second.call("OPENCOM COM2:"), "1");
        second.call("RTS 1");
        first.call("DTR 0");
        second.call("RTS 0");
        first.call("CLOSECOM");
        second.call("CLOSECOM");
    }
    QStringList calls;
    for (const QString &line : readAll(file).split('\n', Qt::SkipEmptyParts)) {
        QVERIFY2(QRegularExpression("^[0-9]+ ").match(line).hasMatch(), qPrintable(line));
        calls << line.section(' ', 1);
    }
    const QString all = calls.join('\n');
    QCOMPARE(calls.filter(QRegularExpression("^(OPENCOM COM1:|DTR )")),
             QStringList({"OPENCOM COM1: = 1", "DTR 1", "DTR 0"}));
    QCOMPARE(calls.filter(QRegularExpression("^(OPENCOM COM2:|RTS )")),
             QStringList({"OPENCOM COM2: = 1", "RTS 1", "RTS 0"}));
    QVERIFY2(calls.count("CLOSECOM") == 2 && calls.size() == 8, qPrintable(all));
}

// The waveform: DTR, RTS, TXD and the ports as wires, in microseconds.
void ClientLibraryTest::waveform()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("lines.vcd");
    {
        Client client({"TAMIX_COM1=virtual"});
        client.call("ENV TAMIX_TRACE=" + client.path(file));
        QCOMPARE(client.call("OPENCOM COM1:"), "1");
        client.call("DTR 1");
        client.call("RTS 0");
        client.call("CLOSECOM");
    }
    const QString vcd = readAll(file);
    QVERIFY2(vcd.contains("$timescale 1 us $end"), qPrintable(vcd));
    for (const char *wire : {"DTR", "RTS", "TXD", "COM1", "COM2"})
        QVERIFY2(QRegularExpression(QString("\\$var wire 1 \\S+ %1 \\$end").arg(wire)).match(vcd).hasMatch(),
                 qPrintable(vcd));
}

// Calls after the last CLOSECOM are written when the program ends, and a
// waveform gets its last timestamp then: on Windows, before the system
// ends the trace's writer with the process.
void ClientLibraryTest::traceEndsAtExit()
{
    QTemporaryDir dir;
    const QString text = dir.filePath("calls.txt"), wave = dir.filePath("lines.vcd");
    for (const QString &file : {text, wave}) {
        Client client({"TAMIX_COM1=virtual"});
        client.call("ENV TAMIX_TRACE=" + client.path(file));
        QCOMPARE(client.call("OPENCOM COM1:"), "1");
        client.call("CLOSECOM");
        QCOMPARE(client.call("OPENCOM COM1:"), "1");
        client.call("DTR 1");
        client.call("GETCOM");
    }
    QVERIFY2(readAll(text).endsWith(" GETCOM = 1\n"), qPrintable(readAll(text)));
    // The change of DTR, then the end's timestamp after it.
    const QStringList lines = readAll(wave).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() > 3 && lines.last().startsWith('#') && lines.mid(lines.size() - 3).contains("1!"),
             qPrintable(readAll(wave)));
}

// An exit handler that the program registered before its first call runs
// after the library's own exit handling: its calls are in the trace all the
// same, and the waveform shows the port closed ($ is COM1's wire).
void ClientLibraryTest::callsAfterTheEnd()
{
    QTemporaryDir dir;
    const QString text = dir.filePath("calls.txt"), wave = dir.filePath("lines.vcd");
    for (const QString &file : {text, wave}) {
        Client client({"TAMIX_COM1=virtual"});
        QCOMPARE(client.call("ATEXIT CLOSECOM"), "ok");
        client.call("ENV TAMIX_TRACE=" + client.path(file));
        QCOMPARE(client.call("OPENCOM COM1:"), "1");
        client.call("DTR 1");
    }
    QStringList calls;
    for (const QString &line : readAll(text).split('\n', Qt::SkipEmptyParts))
        calls << line.section(' ', 1);
    QCOMPARE(calls, QStringList({"OPENCOM COM1: = 1", "DTR 1", "CLOSECOM"}));
    const QStringList lines = readAll(wave).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.lastIndexOf("0$") > lines.lastIndexOf("1$"), qPrintable(readAll(wave)));
}

// Settings, flow control and every line change reach the server in the
// order of the calls, a data byte with its IAC doubled.
void ClientLibraryTest::networkRequestsInOrder()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.readUntilClosed();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:19200,E,7,2"), "1");
    for (const char *line : {"DTR 1", "RTS 0", "DTR 0", "RTS 1", "TXD 1", "TXD 0", "SENDBYTE 255"})
        client.call(line);
    client.call("CLOSECOM");
    QTRY_VERIFY(server.finished);
    const Requests requests = requestsIn(server.got());
    QCOMPARE(requests.list, QStringList({"01 00 00 4b 00", "02 07", "03 03", "04 02", "05 01", "0b ff",
                                         "05 08", "05 0c", "05 09", "05 0b", "05 05", "05 06"}));
    QCOMPARE(requests.sent, bytes({0xff}));
}

// The input lines come from the server's modem state, its bits as RFC 2217
// gives them on the wire (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80; the low
// four are changes), each on its own so that a constant swapped for another
// fails. INPUTS gives CTS 1, DSR 2, RI 4, DCD 8.
void ClientLibraryTest::networkInputLines_data()
{
    QTest::addColumn<int>("modemState");
    QTest::addColumn<int>("inputs");

    QTest::newRow("CTS") << 0x10 << 1;
    QTest::newRow("DSR") << 0x20 << 2;
    QTest::newRow("RI") << 0x40 << 4;
    QTest::newRow("DCD") << 0x80 << 8;
    QTest::newRow("CTS and DCD, with a change bit") << 0x91 << (1 | 8);
    QTest::newRow("all four") << 0xf0 << (1 | 2 | 4 | 8);
    QTest::newRow("changes only") << 0x0f << 0;
}

void ClientLibraryTest::networkInputLines()
{
    QFETCH(int, modemState);
    QFETCH(int, inputs);
    FakeServer server([&](FakeServer &s) {
        // A state other than the one expected first, so that the test sees
        // the second one arrive.
        s.send(agree + bytes({IAC, SB, ComPortOption, 107, modemState ^ 0xf0, IAC, SE}));
        s.read(100);
        s.send(bytes({IAC, SB, ComPortOption, 107, modemState, IAC, SE}));
        s.readUntilClosed();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:"), "1");
    QTRY_COMPARE(client.number("INPUTS"), inputs);
    QCOMPARE(client.number("CTS"), inputs & 1 ? 1 : 0);
    QCOMPARE(client.number("DSR"), inputs & 2 ? 1 : 0);
    QCOMPARE(client.number("RI"), inputs & 4 ? 1 : 0);
    QCOMPARE(client.number("DCD"), inputs & 8 ? 1 : 0);
    server.stop = true;
}

// Telnet data in, a doubled IAC as one byte 255: only what the device
// received, not what the server says before the device is set up (ser2net's
// banner comes right after its agreement), and nothing at all on a port
// opened without settings, which waits its time-out as a serial device does.
void ClientLibraryTest::networkBytes_data()
{
    QTest::addColumn<QByteArray>("beforeAgreement");
    QTest::addColumn<QByteArray>("afterAgreement");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QByteArray>("read");

    QTest::newRow("the device's bytes") << QByteArray() << QByteArray() << ":9600,N,8,1"
                                        << QByteArray("\xff"
                                                      "A");
    QTest::newRow("text before agreement") << QByteArray("welcome\r\n") << QByteArray() << ":9600,N,8,1"
                                           << QByteArray("\xff"
                                                         "A");
    QTest::newRow("banner after agreement") << QByteArray() << QByteArray("banner: rig7\r\n") << ":9600,N,8,1"
                                            << QByteArray("\xff"
                                                          "A");
    QTest::newRow("without settings") << QByteArray() << QByteArray("banner\r\n") << ":" << QByteArray();
}

void ClientLibraryTest::networkBytes()
{
    QFETCH(QByteArray, beforeAgreement);
    QFETCH(QByteArray, afterAgreement);
    QFETCH(QString, settings);
    QFETCH(QByteArray, read);
    FakeServer server([&](FakeServer &s) {
        s.send(beforeAgreement);
        s.read(50);
        s.send(agree + afterAgreement);
        // The device's bytes come after the answers to the set-up.
        for (int i = 0; i < 100 && !requestsIn(s.got()).list.contains("0b ff"); ++i)
            s.read(10);
        if (!requestsIn(s.got()).list.filter(QRegularExpression("^01 ")).isEmpty())
            s.send(baudRateAnswer);
        s.send(bytes({IAC, IAC, 'A'}));
        s.readUntilClosed();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1" + settings), "1");
    client.call("TIMEOUTS 500");
    QByteArray got;
    for (int byte; got.size() < 64 && (byte = client.number("READBYTE")) >= 0;)
        got += char(byte);
    QCOMPARE(got.toHex(' '), read.toHex(' '));
    server.stop = true;
}

// Refusals, each with its reason: a server that refuses the option or only
// offers it, a peer that sends back whatever it gets (a TCP echo service, a
// port without telnet in front of a loopback plug), and connections that
// fail before any server speaks: nobody listens, or a listener whose queue
// is full never completes the handshake (as a host that drops SYNs).
void ClientLibraryTest::networkRefusal_data()
{
    QTest::addColumn<QString>(
        "peer"); // "answers", "echoes", "offers first", "agrees first", "nobody", "queue full"
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("whyNot");

    const QString echo =
        "die Gegenstelle sendet nur zurück, was sie empfängt (ein Echo, kein RFC-2217-Server); "
        "bei ser2net gehört telnet(rfc2217) an den Anfang des accepter";
    QTest::newRow("refuses the option") << "answers" << bytes({IAC, DONT, ComPortOption})
                                        << "der Server lehnt die Com-Port-Option (RFC 2217) ab";
    QTest::newRow("offers the option, never agrees")
        << "answers" << bytes({IAC, WILL, ComPortOption, IAC, DO, Binary})
        << "der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in 2 s";
    QTest::newRow("echo") << "echoes" << QByteArray() << echo;
    QTest::newRow("echo after text of its own") << "echoes" << QByteArray("port 2000, raw\r\n") << echo;
    // Its bytes read as the client's own, and it is a server all the same: no refusal.
    QTest::newRow("server offering in the client's order, then agreeing")
        << "offers first" << QByteArray() << QString();
    QTest::newRow("server agreeing, then offering in the client's order")
        << "agrees first" << QByteArray() << QString();
    QTest::newRow("nobody listens") << "nobody" << QByteArray()
                                    << "keine Verbindung (Connection refused"; // on Windows with its number
    QTest::newRow("queue full, never accepted")
        << "queue full" << QByteArray() << "keine Verbindung (keine Antwort in 2 s)";
}

void ClientLibraryTest::networkRefusal()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, sent);
    QFETCH(QString, whyNot);
    std::optional<FakeServer> server;
    std::optional<NoServer> noServer;
    std::string device;
    if (peer == "answers" || peer == "echoes" || peer == "offers first" || peer == "agrees first") {
        server.emplace([&](FakeServer &s) {
            if (peer == "answers") {
                s.read(50);
                s.send(sent);
                s.readUntilClosed();
            } else if (peer == "echoes") {
                s.send(sent);
                s.echoAll();
            } else {
                s.serveInTheClientsOrder(peer == "agrees first");
            }
        });
        device = server->device();
    } else {
        noServer.emplace(peer == "queue full");
        if (!noServer->ready)
            QSKIP("this system completes every connection to a listener with backlog 0");
        device = noServer->device();
    }
    Client client({"TAMIX_COM1=" + QString::fromStdString(device)});
    if (whyNot.isEmpty()) {
        QCOMPARE(client.call("OPENCOM COM1:"), "1");
        client.call("DTR 1");
        QCOMPARE(client.call("GETCOM"), "1");
        QVERIFY2(client.messages.isEmpty(), qPrintable(client.messages));
        server->stop = true;
        return;
    }
    QCOMPARE(client.call("OPENCOM COM1:"), "0");
    const QString why = client.call("LASTERROR");
    QVERIFY2(why.contains(whyNot), qPrintable(why));
    QVERIFY2(client.messages.contains(why), qPrintable(client.messages));
    if (server) {
        server->stop = true;
        // No request went out as bytes to a device.
        QVERIFY(!requestsIn(server->got()).list.contains("05 01"));
    }
}

// A live server that leaves line changes unanswered (ser2net on a device
// without lines) but answers the baud rate is kept across any pause between
// calls: one longer than the silence limit of 2 s, and one right after the
// question for the baud rate went out.
void ClientLibraryTest::networkKeptAcrossPauses_data()
{
    QTest::addColumn<QList<int>>("pauses");

    QTest::newRow("one pause, 2.5 times the limit") << QList<int>{5000};
    QTest::newRow("a pause after the question") << QList<int>{300, 2000};
}

void ClientLibraryTest::networkKeptAcrossPauses()
{
    QFETCH(QList<int>, pauses);
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.answerBaudRateOnly();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:"), "1");
    bool on = true;
    client.call("DTR 1");
    for (int pause : pauses) {
        QTest::qWait(pause);
        client.call(QString("DTR %1").arg(on = !on));
    }
    // Ticks on for twice the limit: the questions keep getting answered.
    QElapsedTimer ticking;
    ticking.start();
    for (int i = 0; ticking.elapsed() < 4000; ++i) {
        client.call(QString("RTS %1").arg(i % 2));
        QTest::qWait(10);
    }
    QCOMPARE(client.number("GETCOM"), 1);
    QCOMPARE(client.messages, "");
    server.stop = true;
}

// A server that hangs up: the port is lost, said once, and the calls after
// it return quietly.
void ClientLibraryTest::networkLostOnce()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.read(100);
        s.hangUp();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:"), "1");
    for (int i = 0; i < 40 && !client.messages.contains("verloren"); ++i) {
        client.call("RTS 1");
        QTest::qWait(50);
    }
    client.call("DTR 1");
    client.call("RTS 0");
    QCOMPARE(client.messages.count("Verbindung verloren"), 1);
    QVERIFY2(client.messages.contains("vom Server beendet"), qPrintable(client.messages));
}

QTEST_GUILESS_MAIN(ClientLibraryTest)
#include "tst_clientlibrary.moc"
