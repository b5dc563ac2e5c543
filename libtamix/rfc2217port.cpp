// SPDX-License-Identifier: MIT
// A port behind an RFC 2217 server, driven over one TCP connection with
// the system's own calls. Requests are sent without waiting for their
// answers, in the order of the calls; what the server sends is read at
// every call. A server that closes, dies or stays silent for silenceMs
// after a request, its question for the baud rate among them, makes the
// port lost, as an unplugged adapter; for a program that only reads, the
// silence since the server last spoke counts alike.

#include "rfc2217.h"

#include "printable.h"
#include "telnet.h"

#include "netsys.h"
#include "platform.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <strings.h>
#include <system_error>
#include <thread>

namespace tamix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace telnet;
using net::Socket;

// Rounded up, so that a wait for it ends at the deadline, not before.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

std::string seconds(int milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", milliseconds / 1000.0);
    return text;
}

// getaddrinfo cannot be stopped, so it runs on a thread of its own; a
// look-up that takes too long is left to finish there and free its result.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int error = 0;
    addrinfo *result = nullptr;
};

struct AddressList
{
    addrinfo *list = nullptr;
    ~AddressList()
    {
        if (list)
            freeaddrinfo(list);
    }
};

bool resolve(const NetworkAddress &address, Clock::time_point deadline, int timeoutMs, AddressList &found,
             std::string &whyNot)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(address.host.c_str(), address.service.c_str(), &hints, &found.list) == 0)
        return true;

    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    try {
        std::thread([lookup, host = address.host, service = address.service, hints] {
            addrinfo *result = nullptr;
            const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            std::lock_guard<std::mutex> hold(lookup->mutex);
            if (lookup->abandoned) {
                if (result)
                    freeaddrinfo(result);
                return;
            }
            lookup->error = error;
            lookup->result = result;
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error &error) {
        // Not the name's fault: the lookup never ran.
        whyNot = std::string("Name nicht nachgeschlagen: es lässt sich kein Thread für die Namensauflösung "
                             "starten (") +
                 error.what() + "); eine IP-Adresse statt des Namens braucht keinen";
        return false;
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    if (!lookup->finished.wait_until(hold, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        whyNot = "Name nicht auflösbar (keine Antwort der Namensauflösung in " + seconds(timeoutMs) + ")";
        return false;
    }
    if (lookup->error != 0) {
        whyNot = std::string("Name nicht auflösbar (") + net::lookupErrorText(lookup->error) + ")";
        return false;
    }
    found.list = lookup->result;
    return true;
}

// The first address that takes the connection before the deadline, as a
// non-blocking socket; noSocket and the reason otherwise.
Socket connectTo(const addrinfo *list, Clock::time_point deadline, int timeoutMs, std::string &whyNot)
{
    int lastError = 0;
    for (const addrinfo *address = list; address; address = address->ai_next) {
        const Socket fd = net::openSocket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (fd == net::noSocket) {
            lastError = net::lastError();
            continue;
        }
        int error = net::connectSocket(fd, address->ai_addr, socklen_t(address->ai_addrlen));
        if (error == net::inProgress) {
            int ready = 0;
            while ((ready = net::waitSocket(fd, true, remainingMs(deadline))) < 0 &&
                   net::interrupted(net::lastError())) {
            }
            if (ready <= 0)
                error = net::timedOut;
            else
                error = net::connectError(fd);
        }
        if (error == 0) {
            net::sendAtOnce(fd); // each request goes out at once
            return fd;
        }
        net::closeSocket(fd);
        lastError = error;
        if (remainingMs(deadline) == 0)
            break;
    }
    whyNot = "keine Verbindung (" +
             (lastError == net::timedOut ? "keine Antwort in " + seconds(timeoutMs)
                                         : net::errorText(lastError ? lastError : net::refused)) +
             ")";
    return net::noSocket;
}

class Rfc2217Port final : public Port, private Handler
{
public:
    Rfc2217Port(std::string label, std::string shown, Socket fd, const NetworkTimeouts &timeouts)
        : label(std::move(label)), shown(std::move(shown)), fd(fd), timeouts(timeouts)
    {
    }

    // What is still queued goes out first, so that the last calls reach
    // the server; a server that takes nothing does not hold this up long.
    ~Rfc2217Port() override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(closeFlushMs);
        while (!out.empty() && flush() && Clock::now() < deadline) {
            if (net::waitSocket(fd, true, remainingMs(deadline)) <= 0)
                break;
        }
        net::closeSocket(fd);
    }

    // Offers the Com Port option and waits for the server to agree.
    bool negotiate(std::string &whyNot)
    {
        wantUs(ComPortOption);
        wantUs(Binary);
        wantThem(Binary);
        offer = out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.negotiateMs);
        flush();
        // The deadline is checked on its own: a server that talks without
        // end would keep poll() from ever timing out.
        while (!failure && !agreed() && !comPortRefused && Clock::now() < deadline) {
            const int ready = net::waitSocket(fd, false, remainingMs(deadline));
            if (ready < 0 && net::interrupted(net::lastError()))
                continue;
            if (ready <= 0)
                break;
            receive();
            flush();
        }
        // Bytes that are all the client's own come from an echo or from a
        // server whose offers and agreement happen to read the same: only
        // the answer to a question tells them apart.
        if (!failure && agreed() && copiedBack())
            askWhetherEcho(deadline);
        const std::string text = serverText();
        if (!failure && echoed) {
            whyNot = "die Gegenstelle sendet nur zurück, was sie empfängt (ein Echo, kein RFC-2217-Server); "
                     "bei ser2net gehört telnet(rfc2217) an den Anfang des accepter";
        } else if (failure) {
            whyNot = brokenConnection() + (text.empty() ? "" : ": \"" + text + "\"");
        } else if (comPortRefused) {
            whyNot = "der Server lehnt die Com-Port-Option (RFC 2217) ab; bei ser2net gehört "
                     "telnet(rfc2217) an den Anfang des accepter";
        } else if (!agreed()) {
            whyNot = "der Server antwortet nicht auf die Com-Port-Option (RFC 2217) in " +
                     seconds(timeouts.negotiateMs) + (text.empty() ? "" : ": \"" + text + "\"");
        } else {
            return true;
        }
        return false;
    }

    // Settings and flow control, as the first requests after agreement; a
    // port opened without settings keeps those the server has and, as a
    // serial device opened so, receives no bytes. What the server said
    // before (ser2net's banner comes right after its agreement) is not the
    // device's: bytes count from the answer to the settings' baud rate on.
    bool setUp(const std::optional<ByteSettings> &settings, std::string &whyNot)
    {
        negotiated = true;
        received.clear();
        heard.clear();
        if (settings) {
            awaitingSettings = true;
            request(SetBaudRate, baudRateValue(std::uint32_t(settings->baud)));
            request(SetDataSize, std::string(1, char(settings->dataBits)));
            request(SetParity, std::string(1, char(parityValue(settings->parity))));
            request(SetStopSize, std::string(1, char(settings->stopBits)));
        }
        request(SetControl, std::string(1, char(NoFlowControl)));
        request(SetModemStateMask, std::string(1, char(0xff)));
        if (flush() && receive())
            return true;
        whyNot = brokenConnection();
        return false;
    }

    bool setDtr(bool on) override { return control(on ? DtrOn : DtrOff, "DTR setzen"); }
    bool setRts(bool on) override { return control(on ? RtsOn : RtsOff, "RTS setzen"); }
    bool setBreak(bool on) override { return control(on ? BreakOn : BreakOff, "TXD setzen"); }

    bool sendByte(std::uint8_t byte) override
    {
        appendData(out, std::string_view(reinterpret_cast<const char *>(&byte), 1));
        return send("ein Byte senden");
    }

    // The lines as the server last reported them. A request still without
    // any answer is given a moment, so that a line set just before shows.
    std::optional<int> inputs() override
    {
        if (!send("die Eingangsleitungen lesen"))
            return std::nullopt;
        const auto deadline = Clock::now() + std::chrono::milliseconds(inputWaitMs);
        while (awaitingSince && waitReadable(deadline))
            if (!receive())
                break;
        if (!check()) {
            report("die Eingangsleitungen lesen");
            return std::nullopt;
        }
        return (modemState & ModemCts ? ClearToSend : 0) | (modemState & ModemDsr ? DataSetReady : 0) |
               (modemState & ModemRi ? RingIndicator : 0) | (modemState & ModemCd ? CarrierDetect : 0);
    }

    // A long timeout is cut into the server's checks: a silent server is
    // asked and lost within the limit, not only at the next call.
    std::optional<int> readByte(int timeoutMs) override
    {
        if (!send("ein Byte lesen"))
            return std::nullopt;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (received.empty()) {
            if (Clock::now() >= deadline)
                return -1;
            if (waitReadable(std::min(deadline, nextCheck())) && !receive()) {
                report("ein Byte lesen");
                return std::nullopt;
            }
            if (!check()) {
                report("ein Byte lesen");
                return std::nullopt;
            }
        }
        const int byte = received.front();
        received.pop_front();
        return byte;
    }

    bool isHealthy() override { return flush() && receive() && check(); }

    // The most bytes queued for a server that takes nothing before the port
    // counts as lost, and the most received bytes kept unread.
    static constexpr std::size_t sendLimit = 64 * 1024;
    static constexpr std::size_t receiveLimit = 4096;

private:
    enum class Q : std::uint8_t
    {
        No,
        WantYes,
        Yes
    };

    bool control(ControlValue value, const char *action)
    {
        request(SetControl, std::string(1, char(value)));
        return send(action);
    }

    void request(ComPortCommand command, std::string_view value)
    {
        appendComPort(out, command, value);
        if (!awaitingSince)
            awaitingSince = Clock::now();
    }

    // Sends what is queued, reads what came, and judges the server's silence.
    bool send(const char *action) { return (flush() && receive() && check()) || report(action); }

    bool flush()
    {
        while (!failure && !out.empty()) {
            const long sent = net::sendSome(fd, out.data(), out.size());
            const int error = sent < 0 ? net::lastError() : 0;
            if (sent > 0) {
                if (!negotiated && said.size() < receiveLimit)
                    said.append(out, 0, std::min(std::size_t(sent), receiveLimit - said.size()));
                out.erase(0, std::size_t(sent));
            } else if (sent == 0) {
                break;
            } else if (net::interrupted(error)) {
                continue;
            } else if (net::wouldBlock(error)) {
                break;
            } else {
                failure = net::errorText(error);
            }
        }
        if (!failure && out.size() > sendLimit)
            failure = "der Server nimmt keine Daten mehr an";
        return !failure;
    }

    // Reads what is there, at most a bounded amount per call, so that a
    // flood from the server cannot hold up the caller.
    bool receive()
    {
        std::array<std::uint8_t, 4096> chunk;
        for (int round = 0; !failure && round < 16; ++round) {
            const long got = net::receiveSome(fd, chunk.data(), chunk.size());
            const int error = got < 0 ? net::lastError() : 0;
            if (got > 0) {
                lastHeard = Clock::now();
                awaitingSince.reset();
                probedAt.reset();
                if (!negotiated && heard.size() < receiveLimit)
                    heard.append(reinterpret_cast<const char *>(chunk.data()),
                                 std::min(std::size_t(got), receiveLimit - heard.size()));
                parser.feed(chunk.data(), std::size_t(got), *this);
            } else if (got == 0) {
                failure = "vom Server beendet";
                closedByServer = true;
            } else if (net::interrupted(error)) {
                continue;
            } else if (net::wouldBlock(error)) {
                break;
            } else {
                failure = net::errorText(error);
            }
        }
        flush(); // the answers to the server's option requests
        return !failure;
    }

    // A server need not answer every request (ser2net leaves line changes on
    // a device without lines unanswered), so after a while without a word
    // it is asked for the baud rate, which every server answers. The
    // question goes out from a call, and the calls may pause for any time:
    // the server is lost only once the question too has gone unanswered for
    // most of the limit, judged at a call that has just read all that came.
    // A pause alone thus never loses a live server, and no thread of the
    // library's own has to keep the connection alive between calls.
    // A program that only reads (INPUTS, READBYTE) sends no requests: for
    // it the server's silence since it last spoke counts as one, so that
    // it too is asked after a quarter of the limit and lost at the limit.
    bool check()
    {
        if (failure)
            return false;
        const auto now = Clock::now();
        const auto limit = std::chrono::milliseconds(timeouts.silenceMs);
        if (!awaitingSince && negotiated && now - lastHeard > limit / 4)
            awaitingSince = lastHeard;
        if (!awaitingSince)
            return true;
        if (!probedAt) {
            if (now - *awaitingSince > limit / 4) {
                appendComPort(out, SetBaudRate, baudRateValue(0));
                probedAt = now;
                flush();
            }
        } else if (now - *awaitingSince > limit && now - *probedAt > limit - limit / 4) {
            failure = "keine Antwort des Servers seit " + seconds(timeouts.silenceMs);
        }
        return !failure;
    }

    // When check() next has something to do: ask the server, or find it lost.
    Clock::time_point nextCheck() const
    {
        const auto limit = std::chrono::milliseconds(timeouts.silenceMs);
        const auto margin = std::chrono::milliseconds(1); // check() wants the time passed, not reached
        if (!awaitingSince)
            return lastHeard + limit / 4 + margin;
        if (!probedAt)
            return *awaitingSince + limit / 4 + margin;
        return std::max(*awaitingSince + limit, *probedAt + limit - limit / 4) + margin;
    }

    bool waitReadable(Clock::time_point deadline)
    {
        for (;;) {
            const int ready = net::waitSocket(fd, false, remainingMs(deadline));
            if (ready < 0 && net::interrupted(net::lastError()))
                continue;
            return ready > 0;
        }
    }

    // The one line for a lost port; the caller closes it then.
    bool report(const char *action)
    {
        if (!reported)
            platform::say(label + ": rfc2217://" + shown + ": Verbindung verloren, " + action +
                          " fehlgeschlagen: " + failure.value_or("?"));
        reported = true;
        return false;
    }

    // Why OPENCOM failed after the connection was made.
    std::string brokenConnection() const
    {
        return closedByServer ? std::string("Verbindung vom Server beendet")
                              : "Verbindung abgebrochen (" + failure.value_or("?") + ")";
    }

    // What the server said as text, for a message: its first line.
    std::string serverText() const
    {
        std::string text(received.begin(), received.end());
        const std::size_t end = text.find_first_of("\r\n", text.find_first_not_of("\r\n"));
        text = text.substr(0, end);
        const std::size_t start = text.find_first_not_of("\r\n");
        return start == std::string::npos ? std::string() : printable(text.substr(start), 80);
    }

    // The server agrees to the client's WILL with DO; its own WILL is no
    // agreement.
    bool agreed() const { return us[ComPortOption] == Q::Yes; }

    // A peer that sends back what it gets (an echo service, a port without
    // telnet in front of a loopback plug) returns the client's bytes as they
    // went out, perhaps after text of its own: the offer, and then the
    // client's answers to it, the DO that looks like agreement among them.
    // A server may offer the same options in the same order (WILL COM-PORT,
    // WILL BINARY, DO BINARY) and agree with the same DO, so this is only
    // the sign that asks for the question below.
    bool copiedBack() const
    {
        const std::size_t from = heard.find(offer);
        if (from == std::string::npos)
            return false;
        const std::string_view back = std::string_view(heard).substr(from);
        return std::string_view(said).substr(0, back.size()) == back;
    }

    // Asks for the baud rate: a server answers, an echo sends the question
    // back as it is. A peer that does neither in time is taken at its word.
    void askWhetherEcho(Clock::time_point deadline)
    {
        appendComPort(out, SetBaudRate, baudRateValue(0));
        flush();
        deadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(timeouts.negotiateMs));
        while (!failure && !echoed && !baudRateAnswered && Clock::now() < deadline) {
            if (!waitReadable(deadline))
                break;
            receive();
        }
    }

    static bool accepted(std::uint8_t option)
    {
        return option == Binary || option == SuppressGoAhead || option == ComPortOption;
    }

    void wantUs(std::uint8_t option)
    {
        us[option] = Q::WantYes;
        appendCommand(out, WILL, option);
    }

    void wantThem(std::uint8_t option)
    {
        them[option] = Q::WantYes;
        appendCommand(out, DO, option);
    }

    // Option negotiation after RFC 1143, cut down to what a client needs: a
    // request for a state already in place is not answered, and a refused
    // option is refused once, so that no stream of requests makes an
    // endless stream of answers.
    void command(std::uint8_t verb, std::uint8_t option) override
    {
        const bool forUs = verb == DO || verb == DONT;
        const bool enable = verb == DO || verb == WILL;
        Q &state = forUs ? us[option] : them[option];
        bool &refused = forUs ? refusedUs[option] : refusedThem[option];
        const std::uint8_t yes = forUs ? WILL : DO;
        const std::uint8_t no = forUs ? WONT : DONT;
        if (enable) {
            if (state == Q::WantYes) {
                state = Q::Yes;
            } else if (state == Q::No && accepted(option)) {
                state = Q::Yes;
                appendCommand(out, yes, option);
            } else if (state == Q::No && !refused) {
                refused = true;
                appendCommand(out, no, option);
            }
        } else if (state != Q::No) {
            if (state == Q::Yes)
                appendCommand(out, no, option);
            if (forUs && option == ComPortOption)
                comPortRefused = true;
            state = Q::No;
        }
        if (comPortRefused && negotiated)
            failure = "der Server hat die Com-Port-Option zurückgenommen";
    }

    // Before agreement the bytes are kept for a refusal's message only.
    void data(std::uint8_t byte) override
    {
        if ((!negotiated || takesBytes) && received.size() < receiveLimit)
            received.push_back(byte);
    }

    void subnegotiation(std::uint8_t option, std::string_view payload) override
    {
        if (option != ComPortOption || payload.empty())
            return;
        const std::uint8_t command = std::uint8_t(payload[0]);
        if (!negotiated) {
            // The client's own question come back, or a server's answer to it.
            echoed = echoed || command == SetBaudRate;
            baudRateAnswered = baudRateAnswered || command == ServerOffset + SetBaudRate;
        }
        if (command == ServerOffset + NotifyModemState && payload.size() >= 2)
            modemState = std::uint8_t(payload[1]);
        if (command == ServerOffset + SetBaudRate && awaitingSettings) {
            awaitingSettings = false;
            takesBytes = true;
        }
    }

    static std::uint8_t parityValue(char parity)
    {
        switch (parity) {
        case 'O':
            return 2;
        case 'E':
            return 3;
        case 'M':
            return 4;
        case 'S':
            return 5;
        }
        return 1; // none
    }

    static constexpr int closeFlushMs = 200;
    static constexpr int inputWaitMs = 50;
    std::string label;
    std::string shown;
    Socket fd;
    NetworkTimeouts timeouts;
    Parser parser;
    std::string out;
    std::string offer; // the client's first bytes
    std::string heard; // the peer's first bytes, up to agreement
    std::string said;  // the client's, as they went out
    std::deque<std::uint8_t> received;
    std::optional<std::string> failure;
    std::optional<Clock::time_point> awaitingSince; // the first request since the server last spoke
    std::optional<Clock::time_point> probedAt;      // the question for the baud rate since then
    Clock::time_point lastHeard = Clock::now();     // when the server last spoke
    bool awaitingSettings = false; // the settings' answer, from which on bytes are the device's
    bool takesBytes = false;
    bool reported = false;
    bool negotiated = false;
    bool comPortRefused = false;
    bool closedByServer = false;
    bool echoed = false;           // the client's question for the baud rate came back as it is
    bool baudRateAnswered = false; // a server answered it
    std::uint8_t modemState = 0;
    std::array<Q, 256> us{};
    std::array<Q, 256> them{};
    std::array<bool, 256> refusedUs{};
    std::array<bool, 256> refusedThem{};
};

bool validHostName(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
            return false;
    return host.front() != '-' && host.front() != '.';
}

// The zone of a link-local IPv6 address after its "%": an interface's name.
bool validZone(std::string_view address)
{
    const std::size_t percent = address.find('%');
    if (percent == std::string_view::npos)
        return true;
    const std::string_view zone = address.substr(percent + 1);
    return !zone.empty() && validHostName(zone) && zone.find('.') == std::string_view::npos;
}

} // namespace

bool isNetworkDevice(std::string_view device)
{
    return device.size() >= rfc2217Scheme.size() &&
           strncasecmp(device.data(), rfc2217Scheme.data(), rfc2217Scheme.size()) == 0;
}

std::optional<NetworkAddress> parseNetworkAddress(std::string_view device, std::string &whyNot)
{
    const std::string example = "; zum Beispiel rfc2217://rig7.lab:2000 oder rfc2217://[::1]:2000";
    if (!isNetworkDevice(device)) {
        whyNot = "keine Adresse der Form rfc2217://HOST:PORT" + example;
        return std::nullopt;
    }
    const std::string_view rest = device.substr(rfc2217Scheme.size());
    NetworkAddress address;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        const std::string_view inside = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close == std::string_view::npos || inside.empty() || inside.size() > 64 ||
            inside.substr(0, inside.find('%')).find_first_not_of("0123456789abcdefABCDEF:.") !=
                std::string_view::npos ||
            !validZone(inside) || inside.find(':') == std::string_view::npos ||
            rest.substr(close + 1, 1) != ":") {
            whyNot = "ungültige IPv6-Adresse in eckigen Klammern" + example;
            return std::nullopt;
        }
        address.host = std::string(inside);
        portText = rest.substr(close + 2);
        address.shown = "[" + address.host + "]";
    } else {
        const std::size_t colon = rest.rfind(':');
        const std::string_view host = rest.substr(0, colon == std::string_view::npos ? rest.size() : colon);
        if (colon == std::string_view::npos) {
            whyNot = "der Port fehlt" + example;
            return std::nullopt;
        }
        if (!validHostName(host)) {
            whyNot = "ungültiger Rechnername \"" + printable(host, 60) +
                     "\" (IPv6-Adressen in eckigen Klammern)" + example;
            return std::nullopt;
        }
        address.host = std::string(host);
        portText = rest.substr(colon + 1);
        address.shown = address.host;
    }
    unsigned long port = 0;
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        portText.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits)
        port = std::stoul(std::string(portText));
    if (!digits || port < 1 || port > 65535) {
        whyNot = "ungültiger Port \"" + printable(portText, 20) + "\"; erlaubt sind 1 bis 65535" + example;
        return std::nullopt;
    }
    address.service = std::to_string(port);
    address.shown += ":" + address.service;
    return address;
}

std::unique_ptr<Port> openRfc2217Port(const std::string &label, const std::string &device,
                                      const std::optional<ByteSettings> &settings, std::string &whyNot,
                                      const NetworkTimeouts &timeouts)
{
    const std::optional<NetworkAddress> address = parseNetworkAddress(device, whyNot);
    if (!address)
        return nullptr;
    if (!net::start(whyNot))
        return nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.connectMs);
    AddressList found;
    if (!resolve(*address, deadline, timeouts.connectMs, found, whyNot))
        return nullptr;
    const Socket fd = connectTo(found.list, deadline, timeouts.connectMs, whyNot);
    if (fd == net::noSocket)
        return nullptr;
    auto port = std::make_unique<Rfc2217Port>(label, address->shown, fd, timeouts);
    if (!port->negotiate(whyNot))
        return nullptr;
    if (!port->setUp(settings, whyNot))
        return nullptr;
    return port;
}

} // namespace tamix
