// SPDX-License-Identifier: MIT
// The kinds of port the line library can drive, behind one small interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tamix {

// How a port is set up for bytes: "9600,N,8,1" after the port name.
struct ByteSettings
{
    int baud = 9600;
    char parity = 'N'; // N, E, O, M or S
    int dataBits = 8;
    int stopBits = 1;

    bool operator==(const ByteSettings &) const = default;
};

// The input lines, as INPUTS reports them.
enum Input : int
{
    ClearToSend = 1,
    DataSetReady = 2,
    RingIndicator = 4,
    CarrierDetect = 8
};

class Port
{
public:
    virtual ~Port() = default;

    // Each returns false when the port is lost and must be closed.
    virtual bool setDtr(bool on) = 0;
    virtual bool setRts(bool on) = 0;
    virtual bool setBreak(bool on) = 0;
    virtual bool sendByte(std::uint8_t byte) = 0;

    // The input lines as Input bits, or nullopt when the port is lost.
    virtual std::optional<int> inputs() = 0;
    // The next byte; -1 when none came in time, nullopt when the port is lost.
    virtual std::optional<int> readByte(int timeoutMs) = 0;

    // Whether the port still works as opened, checked without changing
    // anything on it: an open port that is asked for again is kept then.
    virtual bool isHealthy() = 0;
};

// A port that always opens and keeps its levels in memory. It behaves like
// a port with a loopback plug: DTR shows on DSR and DCD, RTS on CTS, and
// the bytes it sends come back.
class VirtualPort final : public Port
{
public:
    bool setDtr(bool on) override;
    bool setRts(bool on) override;
    bool setBreak(bool on) override;
    bool sendByte(std::uint8_t byte) override;
    std::optional<int> inputs() override;
    std::optional<int> readByte(int timeoutMs) override;
    bool isHealthy() override { return true; }

    // The most received bytes it keeps unread; what comes on top is lost, as
    // on a real port whose receive buffer overflows.
    static constexpr std::size_t receiveLimit = 4096;

private:
    bool dtr = false;
    bool rts = false;
    bool brk = false;
    std::deque<std::uint8_t> received;
};

// Whether the path is a terminal device, decided without opening it.
bool isTerminalPath(const std::string &device);

// Opens a real terminal device: write-only for the lines alone, read-write
// with the given settings when bytes are to be read. A device that another
// program has locked or open is refused; the one opened is held exclusively
// and locked until the port is destroyed, which puts its settings back. The
// system's console opens only when explicitlyAssigned. On failure returns
// nullptr and puts the cause, with a hint for the user where there is one,
// into whyNot.
std::unique_ptr<Port> openSerialPort(const std::string &label, const std::string &device,
                                     const std::optional<ByteSettings> &settings, std::string &whyNot,
                                     bool explicitlyAssigned);

} // namespace tamix
