// SPDX-License-Identifier: MIT
// The network port against scripted servers on 127.0.0.1: what a refusal
// says (an echo and a connect that never completes among them), the order
// of the requests on the wire, the bytes READBYTE hands out, and servers
// that go silent, pause, close, or send garbage. The real servers (ser2net, pySerial) are in
// tests/rfc2217; these are the cases no real server is made to show.

#include "fakeserver.h"
#include "rfc2217.h"
#include "stderrcapture.h"
#include "telnet.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tamix;
using namespace tamix::telnet;

namespace {

using namespace fakeserver;

// Short limits keep the tests fast, and the expected messages depend on them: 300 ms appears as
// "0.3 s" without agreement, and the 400 ms of silenceMs as "0.4 s" when a server goes silent.
const NetworkTimeouts quick{1000, 300, 400};

} // namespace

class Rfc2217PortTest : public QObject
{
    Q_OBJECT

private slots:
    void parsesAddresses_data();
    void parsesAddresses();
    void refuses_data();
    void refuses();
    void refusesEcho_data();
    void refusesEcho();
    void refusesConnection_data();
    void refusesConnection();
    void connectsOverIpv6();
    void keepsOrderOnTheWire();
    void reportsInputLines_data();
    void reportsInputLines();
    void readsOnlyTheDevicesBytes_data();
    void readsOnlyTheDevicesBytes();
    void losesSilentServer();
    void losesSilentServerToAReader_data();
    void losesSilentServerToAReader();
    void keepsServerAcrossPauses_data();
    void keepsServerAcrossPauses();
    void losesClosedServer();
    void survivesHostileServer();
    void boundsTalkativeServers();
};

// An empty whyNot marks an address that must parse. In the other rows it holds the beginning of
// the error text, and host and shown stay unused.
void Rfc2217PortTest::parsesAddresses_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("whyNot");

    QTest::newRow("name") << "rfc2217://rig7.lab:2000"
                          << "rig7.lab"
                          << "rig7.lab:2000"
                          << "";
    QTest::newRow("IPv4") << "rfc2217://127.0.0.1:7000"
                          << "127.0.0.1"
                          << "127.0.0.1:7000"
                          << "";
    // The brackets separate the address from the port, so host loses them for the lookup and shown
    // keeps them.
    QTest::newRow("IPv6") << "rfc2217://[::1]:2000"
                          << "::1"
                          << "[::1]:2000"
                          << "";
    QTest::newRow("IPv6 with zone") << "rfc2217://[fe80::1%eth0]:2000"
                                    << "fe80::1%eth0"
                                    << "[fe80::1%eth0]:2000"
                                    << "";
    QTest::newRow("scheme in capitals") << "RFC2217://rig:1"
                                        << "rig"
                                        << "rig:1"
                                        << "";
    QTest::newRow("no port") << "rfc2217://rig7.lab"
                             << ""
                             << ""
                             << "der Port fehlt";
    QTest::newRow("port zero") << "rfc2217://rig:0"
                               << ""
                               << ""
                               << "ungültiger Port \"0\"";
    // 65536 is one more than a 16-bit port can hold; together with the row for port zero it marks
    // the outside of the range 1 to 65535.
    QTest::newRow("port too big") << "rfc2217://rig:65536"
                                  << ""
                                  << ""
                                  << "ungültiger Port \"65536\"";
    QTest::newRow("port not a number") << "rfc2217://rig:telnet"
                                       << ""
                                       << ""
                                       << "ungültiger Port \"telnet\"";
    // Without brackets it is unclear which colon starts the port, so this is refused instead of
    // being read as host ::1 and port 2000.
    QTest::newRow("IPv6 without brackets") << "rfc2217://::1:2000"
                                           << ""
                                           << ""
                                           << "ungültiger Rechnername";
    QTest::newRow("unclosed bracket") << "rfc2217://[::1:2000"
                                      << ""
                                      << ""
                                      << "ungültige IPv6-Adresse";
    // The g after \x1b is no hex digit, so the literal ends the escape there. The message must
    // show the byte as four visible characters, not send it to the terminal.
    QTest::newRow("control character") << "rfc2217://ri\x1bg:1"
                                       << ""
                                       << ""
                                       << "ungültiger Rechnername \"ri\\x1bg\"";
    QTest::newRow("path after the port") << "rfc2217://rig:2000/x"
                                         << ""
                                         << ""
                                         << "ungültiger Port";
    QTest::newRow("empty host") << "rfc2217://:2000"
                                << ""
                                << ""
                                << "ungültiger Rechnername";
    QTest::newRow("other scheme") << "telnet://rig:23"
                                  << ""
                                  << ""
                                  << "keine Adresse der Form";
}

void Rfc2217PortTest::parsesAddresses()
{
    QFETCH(QString, device);
    QFETCH(QString, host);
    QFETCH(QString, shown);
    QFETCH(QString, whyNot);
    std::string why;
    const auto address = parseNetworkAddress(device.toStdString(), why);
    if (whyNot.isEmpty()) {
        // On failure this returns from the slot, so the lines below never dereference an empty
        // address.
        QVERIFY2(address, why.c_str());
        QCOMPARE(QString::fromStdString(address->host), host);
        QCOMPARE(QString::fromStdString(address->shown), shown);
    } else {
        QVERIFY(!address);
        QVERIFY2(QString::fromStdString(why).startsWith(whyNot), why.c_str());
    }
}

void Rfc2217PortTest::refuses_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QString>("whyNot");

    QTest::newRow("option refused")
        << bytes({IAC, DONT, ComPortOption}) << false
        << "der Server lehnt die Com-Port-Option (RFC 2217) ab; bei ser2net gehört "
           "telnet(rfc2217) an den Anfang des accepter";
    // Its own WILL is no agreement: that is the DO to the client's WILL.
    QTest::newRow("offers the option, never agrees")
        << bytes({IAC, WILL, ComPortOption, IAC, DO, Binary}) << false
        << "der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in 0.3 s";
    QTest::newRow("no answer") << QByteArray() << false
                               << "der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in 0.3 s";
    QTest::newRow("plain text, no telnet") << QByteArray("login: ") << false
                                           << "der Server antwortet nicht auf die Com-Port-Option (RFC 2217) "
                                              "in 0.3 s: \"login: \"";
    QTest::newRow("closed at once") << QByteArray() << true << "Verbindung vom Server beendet";
    QTest::newRow("busy message") << QByteArray("\r\nPort already in use\r\n") << true
                                  << "Verbindung vom Server beendet: \"Port already in use\"";
    QTest::newRow("escape sequences in its text")
        << QByteArray("\x1b[2Jgone\x07\n") << true << "Verbindung vom Server beendet: \"\\x1b[2Jgone\\x07\"";
}

void Rfc2217PortTest::refuses()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, hangUp);
    QFETCH(QString, whyNot);
    // The script uses the fetched values by reference. They are declared before the server and so
    // outlive its thread, which the destructor joins.
    FakeServer server([&](FakeServer &s) {
        // Takes in the client's first bytes before a hang-up. In the rows that close the
        // connection nothing is read afterwards, and the check of got() below would find nothing.
        s.read(50);
        s.send(answer);
        if (hangUp)
            s.hangUp();
        else
            s.readUntilClosed();
    });
    std::string why;
    QVERIFY(!openRfc2217Port("COM1", server.device(), std::nullopt, why, quick));
    QCOMPARE(QString::fromStdString(why), whyNot);
    // The client offered the option before anything else.
    QVERIFY(server.got().startsWith(bytes({IAC, WILL, ComPortOption})));
}

// A peer that sends back whatever it gets, such as a TCP echo service or a
// port without telnet in front of a loopback plug, returns the client's own
// offers, and then its answers to them: none of it is agreement. A server
// that besides agreeing offers the options it uses in the client's own
// order (WILL COM-PORT, WILL BINARY, DO BINARY) sends the same bytes, and
// is a server all the same.
void Rfc2217PortTest::refusesEcho_data()
{
    QTest::addColumn<QString>("peer"); // "echoes", "offers first", "agrees first"
    QTest::addColumn<QByteArray>("banner");

    QTest::newRow("echo") << "echoes" << QByteArray();
    QTest::newRow("echo after text of its own") << "echoes" << QByteArray("port 2000, raw\r\n");
    QTest::newRow("server offering in the client's order, then agreeing") << "offers first" << QByteArray();
    QTest::newRow("server agreeing, then offering in the client's order") << "agrees first" << QByteArray();
    QTest::newRow("server with a banner, offering in the client's order")
        << "offers first" << QByteArray("port 2000\r\n");
}

void Rfc2217PortTest::refusesEcho()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, banner);
    FakeServer server([&](FakeServer &s) {
        s.send(banner);
        if (peer == "echoes")
            s.echoAll();
        else
            s.serveInTheClientsOrder(peer == "agrees first");
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    if (peer != "echoes") {
        QVERIFY2(port, why.c_str());
        QVERIFY(port->setDtr(true));
        QVERIFY(port->isHealthy());
        server.stop = true;
        return;
    }
    QVERIFY(!port);
    QCOMPARE(QString::fromStdString(why),
             QString("die Gegenstelle sendet nur zurück, was sie empfängt (ein Echo, kein RFC-2217-Server); "
                     "bei ser2net gehört telnet(rfc2217) an den Anfang des accepter"));
    QVERIFY(!requestsIn(server.got()).list.contains("05 01")); // no request went out as bytes to a device
}

// Connections that fail before any server speaks, each within the limit:
// nobody listens, or a listener whose queue is full never completes the
// handshake (as a host that drops SYNs), which the kernel alone would try
// for two minutes.
void Rfc2217PortTest::refusesConnection_data()
{
    QTest::addColumn<bool>("listens");
    QTest::addColumn<QString>("whyNot");

    QTest::newRow("nobody listens") << false << "keine Verbindung (Connection refused)";
    QTest::newRow("queue full, never accepted") << true << "keine Verbindung (keine Antwort in 1 s)";
}

void Rfc2217PortTest::refusesConnection()
{
    QFETCH(bool, listens);
    QFETCH(QString, whyNot);
    std::optional<NoServer> server(std::in_place, listens);
    if (!server->ready)
        QSKIP(listens ? "this system completes every connection to a listener with backlog 0"
                      : "no port on 127.0.0.1 to be had");
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    const bool opened = openRfc2217Port("COM1", server->device(), std::nullopt, why, quick) != nullptr;
    const auto took = std::chrono::steady_clock::now() - start;
    server.reset();
    QVERIFY(!opened);
    QCOMPARE(QString::fromStdString(why), whyNot);
    // Not a speed check: a connect left to the kernel takes 20 s and more.
    QVERIFY(took < std::chrono::milliseconds(quick.connectMs + 3000));
}

void Rfc2217PortTest::connectsOverIpv6()
{
    FakeServer server(
        [](FakeServer &s) {
            s.send(agree);
            s.readUntilClosed();
        },
        true);
    if (!server.listening)
        QSKIP("no IPv6 loopback on this machine"); // accept() on the failed listener returns at once
    std::string why;
    auto port = openRfc2217Port("COM2", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    QVERIFY(port->setRts(true));
    port.reset();
    // The script ends after the client's close has been read, so finished means that got() holds
    // what the client sent before closing.
    QTRY_VERIFY(server.finished);
    QVERIFY(requestsIn(server.got()).list.contains("05 0b"));
}

// Settings, flow control and every line change reach the server as requests
// in the order of the calls, and a data byte with its IAC doubled.
void Rfc2217PortTest::keepsOrderOnTheWire()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.readUntilClosed();
    });
    std::string why;
    // Unlike the tests that pass std::nullopt, this one hands over settings, which must be on the
    // wire before the first line change.
    auto port = openRfc2217Port("COM1", server.device(), ByteSettings{19200, 'E', 7, 2}, why, quick);
    QVERIFY2(port, why.c_str());
    QVERIFY(port->setDtr(true));
    QVERIFY(port->setRts(false));
    QVERIFY(port->setDtr(false));
    QVERIFY(port->setRts(true));
    QVERIFY(port->setBreak(true));
    QVERIFY(port->setBreak(false));
    // 0xff has the value of IAC, so undoubled it would start a telnet command and be lost as data.
    QVERIFY(port->sendByte(0xff));
    port.reset();
    QTRY_VERIFY(server.finished);
    const Requests requests = requestsIn(server.got());
    // 19200 is 0x4b00, sent as four bytes with the high one first; then come 7 data bits, parity E
    // as 03 and 2 stop bits. The last six entries match the six line calls in turn, from
    // setDtr(true) as "05 08" to setBreak(false) as "05 06".
    QCOMPARE(requests.list, QStringList({"01 00 00 4b 00", "02 07", "03 03", "04 02", "05 01", "0b ff",
                                         "05 08", "05 0c", "05 09", "05 0b", "05 05", "05 06"}));
    QCOMPARE(requests.sent, bytes({0xff}));
}

// The modem state's bits as RFC 2217 gives them on the wire (CTS 0x10,
// DSR 0x20, RI 0x40, DCD 0x80; the low four are changes), each on its own
// so that a constant swapped for another fails.
void Rfc2217PortTest::reportsInputLines_data()
{
    QTest::addColumn<int>("modemState");
    QTest::addColumn<int>("inputs");

    QTest::newRow("CTS") << 0x10 << int(ClearToSend);
    QTest::newRow("DSR") << 0x20 << int(DataSetReady);
    QTest::newRow("RI") << 0x40 << int(RingIndicator);
    QTest::newRow("DCD") << 0x80 << int(CarrierDetect);
    QTest::newRow("CTS and DCD, with a change bit") << 0x91 << (ClearToSend | CarrierDetect);
    QTest::newRow("all four") << 0xf0 << (ClearToSend | DataSetReady | RingIndicator | CarrierDetect);
    QTest::newRow("changes only") << 0x0f << 0;
}

void Rfc2217PortTest::reportsInputLines()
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
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    QTRY_COMPARE(port->inputs(), std::optional<int>(inputs));
    server.stop = true;
}

// READBYTE hands out only what the device received: not what the server
// says before the device is set up (ser2net's banner comes right after its
// agreement), and nothing at all on a port opened without settings, which
// waits its time-out as a serial device does.
void Rfc2217PortTest::readsOnlyTheDevicesBytes_data()
{
    QTest::addColumn<QByteArray>("beforeAgreement");
    QTest::addColumn<QByteArray>("afterAgreement");
    QTest::addColumn<bool>("withSettings");
    QTest::addColumn<QByteArray>("read");

    QTest::newRow("text before agreement")
        << QByteArray("welcome\r\n") << QByteArray() << true << QByteArray("ab\xff");
    QTest::newRow("banner after agreement")
        << QByteArray() << QByteArray("banner: rig7\r\n") << true << QByteArray("ab\xff");
    QTest::newRow("without settings") << QByteArray() << QByteArray("banner\r\n") << false << QByteArray();
}

void Rfc2217PortTest::readsOnlyTheDevicesBytes()
{
    QFETCH(QByteArray, beforeAgreement);
    QFETCH(QByteArray, afterAgreement);
    QFETCH(bool, withSettings);
    QFETCH(QByteArray, read);
    FakeServer server([&](FakeServer &s) {
        s.send(beforeAgreement);
        s.read(50);
        s.send(agree + afterAgreement);
        // The device's bytes come after the answers to the set-up.
        for (int i = 0; i < 100 && !requestsIn(s.got()).list.contains("0b ff"); ++i)
            s.read(10);
        if (requestsIn(s.got()).list.filter(QRegularExpression("^01 ")).size() > 0)
            s.send(baudRateAnswer);
        s.send(bytes({'a', 'b', IAC, IAC}));
        s.readUntilClosed();
    });
    std::string why;
    const auto settings = withSettings ? std::optional<ByteSettings>(ByteSettings{}) : std::nullopt;
    auto port = openRfc2217Port("COM1", server.device(), settings, why, quick);
    QVERIFY2(port, why.c_str());
    QByteArray got;
    for (std::optional<int> byte; (byte = port->readByte(300)) >= 0;)
        got += char(*byte);
    QCOMPARE(got.toHex(' '), read.toHex(' '));
    if (!withSettings) {
        const auto start = std::chrono::steady_clock::now();
        QCOMPARE(port->readByte(100), std::optional<int>(-1));
        QVERIFY(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100));
    }
    server.stop = true;
}

// A program that only reads the inputs or waits for bytes sends no
// requests: a server that falls silent is lost all the same, asked first,
// within the limit and not only at the end of a long READBYTE; a live one
// that answers the question is kept however long the reading goes on.
void Rfc2217PortTest::losesSilentServerToAReader_data()
{
    QTest::addColumn<QString>("reading"); // "inputs", "readbyte"
    QTest::addColumn<bool>("live");

    QTest::newRow("inputs, server falls silent") << "inputs" << false;
    QTest::newRow("readbyte, server falls silent") << "readbyte" << false;
    QTest::newRow("inputs, live server") << "inputs" << true;
    QTest::newRow("readbyte, live server") << "readbyte" << true;
}

void Rfc2217PortTest::losesSilentServerToAReader()
{
    QFETCH(QString, reading);
    QFETCH(bool, live);
    FakeServer server([&](FakeServer &s) {
        // Agrees, takes the set-up, and reports the lines once: from then on
        // nothing is outstanding.
        s.send(agree);
        s.read(100);
        s.send(bytes({IAC, SB, ComPortOption, 107, 0x30, IAC, SE}));
        if (live)
            s.answerBaudRateOnly();
        else
            s.readUntilClosed();
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    QTRY_COMPARE(port->inputs(), std::optional<int>(ClearToSend | DataSetReady));
    StderrCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const auto readFor = std::chrono::milliseconds(8 * quick.silenceMs);
    const int readByteMs = 4 * quick.silenceMs;
    bool lost = false;
    bool lostWithinTheCall = false;
    while (!lost && std::chrono::steady_clock::now() - start < readFor) {
        if (reading == "inputs") {
            lost = !port->inputs();
            QTest::qWait(10);
        } else {
            const auto called = std::chrono::steady_clock::now();
            lost = !port->readByte(readByteMs);
            lostWithinTheCall =
                lost && std::chrono::steady_clock::now() - called < std::chrono::milliseconds(readByteMs);
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (live) {
        QVERIFY2(!lost, qPrintable(capture.text()));
        QVERIFY(port->isHealthy());
        QCOMPARE(capture.text(), QString());
        QVERIFY(requestsIn(server.got()).list.contains("01 00 00 00 00")); // it was asked, and answered
        server.stop = true;
        return;
    }
    QVERIFY2(lost, "a silent server went unnoticed");
    QVERIFY(took >= std::chrono::milliseconds(quick.silenceMs));
    // Not a speed check: without the question the server is never lost at all.
    QVERIFY(took < std::chrono::milliseconds(10 * quick.silenceMs));
    if (reading == "readbyte")
        QVERIFY2(lostWithinTheCall, "lost only once READBYTE's own wait was over");
    QCOMPARE(capture.text(),
             QString("tamix: COM1: rfc2217://127.0.0.1:%1: Verbindung verloren, %2 "
                     "fehlgeschlagen: keine Antwort des Servers seit 0.4 s\n")
                 .arg(server.port)
                 .arg(reading == "inputs" ? "die Eingangsleitungen lesen" : "ein Byte lesen"));
    QVERIFY(requestsIn(server.got()).list.contains("01 00 00 00 00"));
    server.stop = true;
}

// A server that takes the requests but never answers: lost after the
// silence limit, with one line, asked for a sign of life on the way.
void Rfc2217PortTest::losesSilentServer()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.read(200);
        s.readUntilClosed();
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    // Begins after the open, so the text compared below covers just the loss of the connection.
    StderrCapture capture;
    bool on = false;
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    // DTR is flipped on each round so that each call asks for a real change. The loop ends at the
    // first failed call; the bound of 1000 calls, at least 10 s of waiting, keeps a port that
    // never gives up from hanging the test.
    while (port->setDtr(on = !on) && ++calls < 1000)
        QTest::qWait(10);
    const auto took = std::chrono::steady_clock::now() - start;
    QVERIFY(calls < 1000);
    // Giving up before the 400 ms are over would cut off servers that are merely slow.
    QVERIFY(took >= std::chrono::milliseconds(quick.silenceMs));
    QCOMPARE(capture.text(), QString("tamix: COM1: rfc2217://127.0.0.1:%1: Verbindung verloren, DTR setzen "
                                     "fehlgeschlagen: keine Antwort des Servers seit 0.4 s\n")
                                 .arg(server.port));
    QVERIFY(requestsIn(server.got()).list.contains("01 00 00 00 00")); // the baud rate asked for
    server.stop = true;
}

// A live server that leaves line changes unanswered (ser2net on a device
// without lines) but answers the baud rate is kept across any pause between
// calls: one longer than the silence limit, and one right after the
// question for the baud rate went out.
void Rfc2217PortTest::keepsServerAcrossPauses_data()
{
    QTest::addColumn<QList<int>>("pauses");

    QTest::newRow("one pause, 2.5 times the limit") << QList<int>{1000};
    QTest::newRow("a pause after the question") << QList<int>{150, 1000};
    QTest::newRow("pauses again and again") << QList<int>{1000, 10, 10, 1000, 600, 1000};
}

void Rfc2217PortTest::keepsServerAcrossPauses()
{
    QFETCH(QList<int>, pauses);
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.answerBaudRateOnly();
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    StderrCapture capture;
    bool on = false;
    QVERIFY(port->setDtr(on = !on));
    for (int pause : pauses) {
        QTest::qWait(pause);
        QVERIFY2(port->setDtr(on = !on), qPrintable(capture.text()));
    }
    // Ticks on for twice the limit: the questions keep getting answered.
    for (int i = 0; i < 2 * quick.silenceMs / 10; ++i) {
        QVERIFY2(port->setRts(i % 2), qPrintable(capture.text()));
        QTest::qWait(10);
    }
    QVERIFY(port->isHealthy());
    QCOMPARE(capture.text(), QString());
    server.stop = true;
}

void Rfc2217PortTest::losesClosedServer()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        // Keeps the connection up for a moment so that the open can succeed before the server
        // closes.
        s.read(100);
        s.hangUp();
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    StderrCapture capture;
    // Repeated until it fails, since calls made before the server's close is noticed may still
    // succeed.
    QTRY_VERIFY(!port->setRts(true));
    QVERIFY(!port->isHealthy());
    QCOMPARE(capture.text(), QString("tamix: COM1: rfc2217://127.0.0.1:%1: Verbindung verloren, RTS setzen "
                                     "fehlgeschlagen: vom Server beendet\n")
                                 .arg(server.port));
}

// A megabyte of telnet garbage while the lines are set: the port keeps
// working, and a modem state sent after it is read right.
void Rfc2217PortTest::survivesHostileServer()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        QRandomGenerator random(17);
        const std::uint8_t specials[] = {IAC, IAC, SB, SE, WILL, DO, ComPortOption, 107, 0};
        for (int block = 0; block < 256 && !s.stop; ++block) {
            QByteArray garbage(4096, '\0');
            for (char &byte : garbage)
                byte = char(random.bounded(2) ? specials[random.bounded(int(sizeof specials))]
                                              : random.bounded(256));
            // No refusal of the Com Port option in it: that would end the port rightly.
            garbage.replace(bytes({IAC, DONT, ComPortOption}), "xxx");
            garbage.replace(bytes({DONT}), "y");
            s.send(garbage);
            s.read(1);
        }
        s.send(bytes({0, 0, IAC, SE, IAC, SB, ComPortOption, 107, 0x20 | 0x40, IAC, SE})); // DSR, RI
        // From now on a live server: whatever the client sends gets a sign
        // of life (a telnet NOP), so that the lines set after the garbage
        // are not taken for a silent server however slowly they come.
        for (qsizetype seen = s.got().size(); s.read(10);) {
            if (s.got().size() != seen) {
                seen = s.got().size();
                s.send(bytes({IAC, 241}));
            }
        }
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    for (int i = 0; i < 300; ++i) {
        QVERIFY(port->setDtr(i % 2));
        while (port->readByte(0).value_or(-2) >= 0) {
        }
        QTest::qWait(1);
    }
    QTRY_COMPARE(port->inputs(), std::optional<int>(DataSetReady | RingIndicator));
    server.stop = true;
}

// A server that talks without end, telnet commands and no data, holds up
// neither OPENCOM (no agreement) nor READBYTE (no byte) past its time-out:
// both return while the talk still goes on.
void Rfc2217PortTest::boundsTalkativeServers()
{
    for (const bool agreeFirst : {false, true}) {
        // Declared before the server, whose thread writes to it until the destructor has joined
        // it.
        std::atomic<bool> talking = true;
        FakeServer server([&](FakeServer &s) {
            if (agreeFirst)
                s.send(agree);
            // Two bytes repeated 128 * 1024 times give 256 KiB per send.
            const QByteArray nops = bytes({IAC, 241}).repeated(128 * 1024); // keeps the socket full
            // Eight seconds is far above the 0.3 s for the agreement and the 100 ms for the byte,
            // so a prompt return is sure to fall within the talk.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!s.stop && std::chrono::steady_clock::now() < end) {
                s.send(nops);
                s.read(0);
            }
            talking = false;
            s.readUntilClosed();
        });
        std::string why;
        // Declared after the server and therefore destroyed first: this closes the connection and
        // releases a server thread blocked in send(), which the server's destructor has to join.
        auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
        if (!agreeFirst) {
            QVERIFY(!port);
            QCOMPARE(QString::fromStdString(why),
                     QString("der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in 0.3 s"));
        } else {
            QVERIFY2(port, why.c_str());
            // -1 is a plain time-out; an empty optional here would mean that the port doesn't
            // count as working any more.
            QCOMPARE(port->readByte(100), std::optional<int>(-1));
        }
        QVERIFY2(talking, "returned only when the server fell silent");
        // Ends the talk now instead of after the eight seconds.
        server.stop = true;
    }
}

QTEST_GUILESS_MAIN(Rfc2217PortTest)
#include "tst_rfc2217port.moc"
