// SPDX-License-Identifier: MIT
// What the line library does the same on every platform, through its C
// routines in a client process: the virtual port, calls with no port open,
// the user's port file, the trace and its waveform, and a port behind an
// RFC 2217 server (scripted, on 127.0.0.1). The same cases run against the
// Linux library and, under Wine, against tamix.dll.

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
    void waveform();
    void traceEndsAtExit();
    void networkRequestsInOrder();
    void networkInputLines();
    void networkBytes();
    void networkRefusal();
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
    QVERIFY2(client.messages.contains("Zeile 2 übergangen") && client.messages.contains("\"COM1 = nowhere\""),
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

// The input lines come from the server's modem state.
void ClientLibraryTest::networkInputLines()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree + bytes({IAC, SB, ComPortOption, 107, ModemCts | ModemCd | 0x01, IAC, SE}));
        s.readUntilClosed();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:"), "1");
    QTRY_COMPARE(client.number("INPUTS"), 1 | 8);
    QCOMPARE(client.number("CTS"), 1);
    QCOMPARE(client.number("DSR"), 0);
    server.stop = true;
}

// Telnet data in: a doubled IAC is one byte 255.
void ClientLibraryTest::networkBytes()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.read(300);
        s.send(bytes({IAC, IAC, 'A'}));
        s.readUntilClosed();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:9600,N,8,1"), "1");
    client.call("TIMEOUTS 3000");
    QCOMPARE(client.number("READBYTE"), 255);
    QCOMPARE(client.number("READBYTE"), 'A');
    server.stop = true;
}

// A server that refuses the option: OPENCOM fails and says why.
void ClientLibraryTest::networkRefusal()
{
    FakeServer server([](FakeServer &s) {
        s.read(50);
        s.send(bytes({IAC, DONT, ComPortOption}));
        s.readUntilClosed();
    });
    Client client({"TAMIX_COM1=" + QString::fromStdString(server.device())});
    QCOMPARE(client.call("OPENCOM COM1:"), "0");
    const QString why = client.call("LASTERROR");
    QVERIFY2(why.contains("der Server lehnt die Com-Port-Option (RFC 2217) ab"), qPrintable(why));
    QVERIFY2(client.messages.contains(why), qPrintable(client.messages));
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
