// SPDX-License-Identifier: MIT
// The network port against scripted servers on 127.0.0.1: what a refusal
// says, the order of the requests on the wire, and servers that go silent,
// close, or send garbage. The real servers (ser2net, pySerial) are in
// tests/rfc2217; these are the cases no real server is made to show.

#include "fakeserver.h"
#include "rfc2217.h"
#include "stderrcapture.h"
#include "telnet.h"

#include <QRandomGenerator>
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

using namespace tamix;
using namespace tamix::telnet;

namespace {

using namespace fakeserver;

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
    void refusedConnection();
    void connectsOverIpv6();
    void keepsOrderOnTheWire();
    void reportsInputLines();
    void losesSilentServer();
    void losesClosedServer();
    void survivesHostileServer();
    void boundsTalkativeServers();
};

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
    QTest::newRow("port too big") << "rfc2217://rig:65536"
                                  << ""
                                  << ""
                                  << "ungültiger Port \"65536\"";
    QTest::newRow("port not a number") << "rfc2217://rig:telnet"
                                       << ""
                                       << ""
                                       << "ungültiger Port \"telnet\"";
    QTest::newRow("IPv6 without brackets") << "rfc2217://::1:2000"
                                           << ""
                                           << ""
                                           << "ungültiger Rechnername";
    QTest::newRow("unclosed bracket") << "rfc2217://[::1:2000"
                                      << ""
                                      << ""
                                      << "ungültige IPv6-Adresse";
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
    FakeServer server([&](FakeServer &s) {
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

void Rfc2217PortTest::refusedConnection()
{
    const int unused = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(unused, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(unused, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string device = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    close(unused); // bound once and closed: nobody listens there
    std::string why;
    QVERIFY(!openRfc2217Port("COM1", device, std::nullopt, why, quick));
    QCOMPARE(QString::fromStdString(why), QString("keine Verbindung (Connection refused)"));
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
    auto port = openRfc2217Port("COM1", server.device(), ByteSettings{19200, 'E', 7, 2}, why, quick);
    QVERIFY2(port, why.c_str());
    QVERIFY(port->setDtr(true));
    QVERIFY(port->setRts(false));
    QVERIFY(port->setDtr(false));
    QVERIFY(port->setRts(true));
    QVERIFY(port->setBreak(true));
    QVERIFY(port->setBreak(false));
    QVERIFY(port->sendByte(0xff));
    port.reset();
    QTRY_VERIFY(server.finished);
    const Requests requests = requestsIn(server.got());
    QCOMPARE(requests.list, QStringList({"01 00 00 4b 00", "02 07", "03 03", "04 02", "05 01", "0b ff",
                                         "05 08", "05 0c", "05 09", "05 0b", "05 05", "05 06"}));
    QCOMPARE(requests.sent, bytes({0xff}));
}

void Rfc2217PortTest::reportsInputLines()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree + bytes({IAC, SB, ComPortOption, 107, ModemCts | ModemCd | 0x01, IAC, SE}));
        s.readUntilClosed();
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    QTRY_COMPARE(port->inputs(), std::optional<int>(ClearToSend | CarrierDetect));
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
    StderrCapture capture;
    bool on = false;
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    while (port->setDtr(on = !on) && ++calls < 1000)
        QTest::qWait(10);
    const auto took = std::chrono::steady_clock::now() - start;
    QVERIFY(calls < 1000);
    QVERIFY(took >= std::chrono::milliseconds(quick.silenceMs));
    QCOMPARE(capture.text(), QString("tamix: COM1: rfc2217://127.0.0.1:%1: Verbindung verloren, DTR setzen "
                                     "fehlgeschlagen: keine Antwort des Servers seit 0.4 s\n")
                                 .arg(server.port));
    QVERIFY(requestsIn(server.got()).list.contains("01 00 00 00 00")); // the baud rate asked for
    server.stop = true;
}

void Rfc2217PortTest::losesClosedServer()
{
    FakeServer server([](FakeServer &s) {
        s.send(agree);
        s.read(100);
        s.hangUp();
    });
    std::string why;
    auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
    QVERIFY2(port, why.c_str());
    StderrCapture capture;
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
        s.send(bytes({0, 0, IAC, SE, IAC, SB, ComPortOption, 107, ModemDsr | ModemRi, IAC, SE}));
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
        std::atomic<bool> talking = true;
        FakeServer server([&](FakeServer &s) {
            if (agreeFirst)
                s.send(agree);
            const QByteArray nops = bytes({IAC, 241}).repeated(128 * 1024); // keeps the socket full
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!s.stop && std::chrono::steady_clock::now() < end) {
                s.send(nops);
                s.read(0);
            }
            talking = false;
            s.readUntilClosed();
        });
        std::string why;
        auto port = openRfc2217Port("COM1", server.device(), std::nullopt, why, quick);
        if (!agreeFirst) {
            QVERIFY(!port);
            QCOMPARE(QString::fromStdString(why),
                     QString("der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in 0.3 s"));
        } else {
            QVERIFY2(port, why.c_str());
            QCOMPARE(port->readByte(100), std::optional<int>(-1));
        }
        QVERIFY2(talking, "returned only when the server fell silent");
        server.stop = true;
    }
}

QTEST_GUILESS_MAIN(Rfc2217PortTest)
#include "tst_rfc2217port.moc"
