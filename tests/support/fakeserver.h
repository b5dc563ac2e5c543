// SPDX-License-Identifier: MIT
// Scripted RFC 2217 servers on the loopback for the network port's tests,
// and a reader of the requests a client sent them.
#pragma once

#include "telnet.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fakeserver {

using namespace tamix::telnet;

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out += char(value);
    return out;
}

// The usual agreement of an RFC 2217 server.
inline const QByteArray agree = bytes({IAC, DO, ComPortOption, IAC, WILL, ComPortOption, IAC, DO, Binary});

// SET-BAUDRATE's answer: 9600.
inline const QByteArray baudRateAnswer = bytes({IAC, SB, ComPortOption, 101, 0, 0, 0x25, 0x80, IAC, SE});

// A server for one connection that runs a script and keeps what it receives.
class FakeServer
{
public:
    using Script = std::function<void(FakeServer &)>;

    // On 127.0.0.1, or on ::1 with ipv6; listening tells whether that worked.
    explicit FakeServer(Script script, bool ipv6 = false) : ipv6(ipv6)
    {
        listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        sockaddr_in6 address6{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_loopback;
        sockaddr *chosen =
            ipv6 ? reinterpret_cast<sockaddr *>(&address6) : reinterpret_cast<sockaddr *>(&address);
        socklen_t length = ipv6 ? sizeof address6 : sizeof address;
        listening = listener >= 0 && bind(listener, chosen, length) == 0 && listen(listener, 1) == 0 &&
                    getsockname(listener, chosen, &length) == 0;
        port = ntohs(ipv6 ? address6.sin6_port : address.sin_port);
        thread = std::thread([this, script] {
            fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                script(*this);
            finished = true;
        });
    }
    ~FakeServer()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        thread.join();
        if (fd >= 0)
            close(fd);
        close(listener);
    }

    std::string device() const
    {
        return std::string(ipv6 ? "rfc2217://[::1]:" : "rfc2217://127.0.0.1:") + std::to_string(port);
    }

    void send(const QByteArray &data) { ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL); }
    // Reads for a while, or until the client closes (then false).
    bool read(int milliseconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!stop && std::chrono::steady_clock::now() < end) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 10) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            std::lock_guard<std::mutex> hold(mutex);
            received.append(chunk, got);
        }
        return !stop;
    }
    void readUntilClosed()
    {
        while (read(100)) {
        }
    }
    // Ends the connection: the client reads its end. What the client still
    // sends is read until it closes too, as closing over unread bytes would
    // turn the end into a reset ("Connection reset by peer").
    void hangUp()
    {
        shutdown(fd, SHUT_WR);
        readUntilClosed();
        close(fd);
        fd = -1;
    }
    QByteArray got()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return received;
    }
    // Reads until the client closes and answers each SET-BAUDRATE, as
    // ser2net does on a pty, where it leaves every line change unanswered.
    void answerBaudRateOnly();
    // Sends back whatever it gets, as a TCP echo service does.
    void echoAll();
    // A server that offers the options it uses in the client's own order
    // (WILL COM-PORT, WILL BINARY, DO BINARY), before or after its agreement,
    // and then answers the baud rate: its bytes read as the client's own.
    void serveInTheClientsOrder(bool agreeFirst);

    int port = 0;
    bool ipv6 = false;
    bool listening = false;
    std::atomic<bool> stop = false;
    std::atomic<bool> finished = false; // the script has run to its end

private:
    int listener = -1;
    int fd = -1;
    std::thread thread;
    std::mutex mutex;
    QByteArray received;
};

// A port on 127.0.0.1 where the connection fails before any server speaks:
// nobody listens there, or, with queueFull, a listener whose queue is full
// never completes the handshake, as a host that drops SYNs. ready is false
// where this system completes every connection all the same.
class NoServer
{
public:
    explicit NoServer(bool queueFull)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        if (!queueFull) {
            close(listener); // bound once and closed: nobody listens there
            listener = -1;
            ready = true;
            return;
        }
        // Backlog 0: Linux queues one connection, then drops the SYNs of the
        // next ones. Filled until a connect really hangs.
        if (listen(listener, 0) != 0)
            return;
        while (!ready && fillers.size() < 8) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers.push_back(filler);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd waiting{filler, POLLOUT, 0};
            ready = poll(&waiting, 1, 300) == 0;
        }
    }
    ~NoServer()
    {
        for (int filler : fillers)
            close(filler);
        if (listener >= 0)
            close(listener);
    }
    NoServer(const NoServer &) = delete;
    NoServer &operator=(const NoServer &) = delete;

    std::string device() const { return "rfc2217://127.0.0.1:" + std::to_string(port); }

    bool ready = false;

private:
    int listener = -1;
    int port = 0;
    std::vector<int> fillers;
};

// The Com Port subnegotiations in what a client sent, each as hex.
class Requests : public Handler
{
public:
    QStringList list;
    QByteArray sent;
    void data(std::uint8_t byte) override { sent += char(byte); }
    void command(std::uint8_t, std::uint8_t) override {}
    void subnegotiation(std::uint8_t option, std::string_view payload) override
    {
        if (option == ComPortOption)
            list << QByteArray(payload.data(), qsizetype(payload.size())).toHex(' ');
    }
};

inline Requests requestsIn(const QByteArray &wire)
{
    Parser parser;
    Requests requests;
    parser.feed(wire.toStdString(), requests);
    return requests;
}

inline void FakeServer::answerBaudRateOnly()
{
    qsizetype answered = 0;
    while (read(10)) {
        const qsizetype asked = requestsIn(got()).list.filter(QRegularExpression("^01 ")).size();
        for (; answered < asked; ++answered)
            send(baudRateAnswer);
    }
}

inline void FakeServer::echoAll()
{
    qsizetype echoed = 0;
    while (read(5)) {
        const QByteArray all = got();
        send(all.mid(echoed));
        echoed = all.size();
    }
}

inline void FakeServer::serveInTheClientsOrder(bool agreeFirst)
{
    const QByteArray offers = bytes({IAC, WILL, ComPortOption, IAC, WILL, Binary, IAC, DO, Binary});
    const QByteArray agreement = bytes({IAC, DO, ComPortOption});
    if (!agreeFirst)
        send(offers);
    while (!got().contains(bytes({IAC, WILL, ComPortOption})) && read(10)) {
    }
    send(agreeFirst ? agreement + offers : agreement);
    answerBaudRateOnly();
}

} // namespace fakeserver
