// SPDX-License-Identifier: MIT
#include "port.h"

#include <chrono>
#include <thread>

namespace tamix {

bool VirtualPort::setDtr(bool on)
{
    dtr = on;
    return true;
}

bool VirtualPort::setRts(bool on)
{
    rts = on;
    return true;
}

bool VirtualPort::setBreak(bool on)
{
    brk = on;
    return true;
}

// A byte sent comes back through readByte. One sent during a break or beyond receiveLimit is
// dropped, yet the result stays true because this port cannot be lost.
bool VirtualPort::sendByte(std::uint8_t byte)
{
    // A held break keeps the transmit line from sending anything.
    if (!brk && received.size() < receiveLimit)
        received.push_back(byte);
    return true;
}

// The lines are looped back: RTS alone gives ClearToSend, DTR alone gives DataSetReady and
// CarrierDetect.
std::optional<int> VirtualPort::inputs()
{
    return (rts ? ClearToSend : 0) | (dtr ? DataSetReady | CarrierDetect : 0);
}

std::optional<int> VirtualPort::readByte(int timeoutMs)
{
    if (received.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return -1;
    }
    const int byte = received.front();
    received.pop_front();
    return byte;
}

} // namespace tamix
