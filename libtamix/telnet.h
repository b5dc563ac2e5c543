// SPDX-License-Identifier: MIT
// The telnet side of RFC 2217 (Telnet Com Port Control): reading the
// server's byte stream into data, option commands and subnegotiations, and
// writing the client's requests. No I/O here: the port feeds bytes in and
// sends what comes out, so the parser can be given any stream in a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamix::telnet {

enum : std::uint8_t
{
    SE = 240,
    AYT = 246,
    SB = 250,
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255
};

// The options the client takes part in.
enum : std::uint8_t
{
    Binary = 0,
    SuppressGoAhead = 3,
    ComPortOption = 44
};

// RFC 2217's commands from client to server; the server answers with the
// same code plus 100.
enum ComPortCommand : std::uint8_t
{
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    ServerOffset = 100
};

// Values of SET-CONTROL.
enum ControlValue : std::uint8_t
{
    NoFlowControl = 1,
    BreakOn = 5,
    BreakOff = 6,
    DtrOn = 8,
    DtrOff = 9,
    RtsOn = 11,
    RtsOff = 12
};

// Bits of NOTIFY-MODEMSTATE.
enum ModemState : std::uint8_t
{
    ModemCts = 0x10,
    ModemDsr = 0x20,
    ModemRi = 0x40,
    ModemCd = 0x80
};

// What the parser found in the stream.
class Handler
{
public:
    virtual ~Handler() = default;
    virtual void data(std::uint8_t byte) = 0;
    // WILL, WONT, DO or DONT with its option.
    virtual void command(std::uint8_t verb, std::uint8_t option) = 0;
    // A complete subnegotiation, IAC IAC inside it already undone. One that
    // ran over maxSubnegotiation bytes is not passed on.
    virtual void subnegotiation(std::uint8_t option, std::string_view payload) = 0;
};

// Reads a telnet stream in pieces of any size. Its memory is bounded: a
// subnegotiation keeps at most maxSubnegotiation bytes, and one that never
// ends only costs the bytes that pass by. An IAC with a command inside a
// subnegotiation ends it unfinished, as telnet servers do.
class Parser
{
public:
    static constexpr std::size_t maxSubnegotiation = 64;

    void feed(const std::uint8_t *bytes, std::size_t count, Handler &handler);
    void feed(std::string_view bytes, Handler &handler)
    {
        feed(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), handler);
    }
    // Bytes held for an unfinished subnegotiation; never over maxSubnegotiation.
    std::size_t held() const { return payload.size(); }

private:
    void afterIac(std::uint8_t byte, Handler &handler);

    enum class State
    {
        Data,
        Iac,
        Verb,
        SbOption,
        SbData,
        SbIac
    } state = State::Data;
    std::uint8_t verb = 0;
    std::uint8_t sbOption = 0;
    bool overflow = false;
    std::string payload;
};

// The bytes of a command, a Com Port subnegotiation and of data with each
// IAC doubled, appended to out.
void appendCommand(std::string &out, std::uint8_t verb, std::uint8_t option);
void appendComPort(std::string &out, ComPortCommand command, std::string_view value);
void appendData(std::string &out, std::string_view bytes);

// SET-BAUDRATE's four bytes, high byte first.
std::string baudRateValue(std::uint32_t baud);

} // namespace tamix::telnet
