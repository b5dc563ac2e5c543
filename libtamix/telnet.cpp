// SPDX-License-Identifier: MIT
#include "telnet.h"

namespace tamix::telnet {

// Splits a telnet byte stream into plain data, option commands and subnegotiations for a Handler,
// and builds such sequences for sending. feed runs one state machine over the bytes and hands the
// byte after an IAC to afterIac, which picks the next state. State, verb and payload stay in the
// Parser between calls, so a sequence may be cut at any byte.
void Parser::afterIac(std::uint8_t byte, Handler &handler)
{
    if (byte == IAC) {
        handler.data(IAC);
        state = State::Data;
    } else if (byte >= WILL) {
        // Only 251 to 254 get here, as IAC was taken above. The verb is kept until its option byte
        // comes.
        verb = byte;
        state = State::Verb;
    } else if (byte == SB) {
        state = State::SbOption;
    } else {
        state = State::Data; // NOP, GA, AYT, a stray SE, ...: nothing to do for a client
    }
}

void Parser::feed(const std::uint8_t *bytes, std::size_t count, Handler &handler)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        switch (state) {
        case State::Data:
            if (byte == IAC)
                state = State::Iac;
            else
                handler.data(byte);
            break;
        case State::Iac:
            afterIac(byte, handler);
            break;
        case State::Verb:
            handler.command(verb, byte);
            state = State::Data;
            break;
        case State::SbOption:
            sbOption = byte;
            payload.clear();
            overflow = false;
            state = State::SbData;
            break;
        case State::SbData:
        case State::SbIac:
            if (state == State::SbData && byte == IAC) {
                state = State::SbIac;
                break;
            }
            // IAC IAC passes both tests and is stored below as one byte: 1 255 255 2 becomes 1 255
            // 2.
            if (state == State::SbIac && byte != IAC) {
                // Emptied before the handler runs, so held() is already 0 there.
                const std::string done = std::move(payload);
                payload.clear();
                const bool whole = !overflow;
                overflow = false;
                if (byte == SE) {
                    state = State::Data;
                    if (whole)
                        handler.subnegotiation(sbOption, done);
                } else {
                    // Another command before SE: the subnegotiation is cut off.
                    afterIac(byte, handler);
                }
                break;
            }
            state = State::SbData;
            if (payload.size() < maxSubnegotiation)
                payload.push_back(char(byte));
            else
                overflow = true;
            break;
        }
    }
}

void appendCommand(std::string &out, std::uint8_t verb, std::uint8_t option)
{
    out.push_back(char(IAC));
    out.push_back(char(verb));
    out.push_back(char(option));
}

void appendComPort(std::string &out, ComPortCommand command, std::string_view value)
{
    out.push_back(char(IAC));
    out.push_back(char(SB));
    out.push_back(char(ComPortOption));
    out.push_back(char(command));
    // Only the value is doubled; the framing IACs must stay single to be read as commands.
    appendData(out, value);
    out.push_back(char(IAC));
    out.push_back(char(SE));
}

void appendData(std::string &out, std::string_view bytes)
{
    for (char byte : bytes) {
        out.push_back(byte);
        if (std::uint8_t(byte) == IAC)
            out.push_back(byte);
    }
}

std::string baudRateValue(std::uint32_t baud)
{
    // High byte first: 115200 is 0x0001C200 and gives 00 01 C2 00. The list keeps zero bytes,
    // which a C string would end at.
    return {char(baud >> 24), char(baud >> 16 & 0xff), char(baud >> 8 & 0xff), char(baud & 0xff)};
}

} // namespace tamix::telnet
