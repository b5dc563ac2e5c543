// SPDX-License-Identifier: MIT
// The C interface of the line library: one open port at a time.

#include "tamix.h"

#include "platform.h"
#include "port.h"
#include "portmap.h"
#include "printable.h"
#include "rfc2217.h"
#include "trace.h"

#include <string>

namespace {

std::unique_ptr<tamix::Port> openPort;
std::optional<tamix::PortTarget> openedAs; // what the open port was asked for as
int openNumber = 0;
int readTimeoutMs = 1000;
// The reason the last OPENCOM failed, for LASTERROR; empty after a success.
std::string lastFailure;
long long stopwatch = tamix::platform::monotonicMicros();

void closePort()
{
    openPort.reset();
    openedAs.reset();
    openNumber = 0;
}

// Says why an open failed, on stderr and for LASTERROR, as one line.
int16_t refuse(std::string reason)
{
    tamix::platform::say(reason);
    lastFailure = std::move(reason);
    return 0;
}

// Closing a device drops DTR and RTS and opening it raises both: reopening
// the open port would put a pulse on the device. So a port that is asked for
// again as it was opened, and still works, is kept as it is.
bool keepsOpenPort(const std::optional<tamix::PortTarget> &target)
{
    return openPort && openedAs && target && target->number == openedAs->number &&
           target->device == openedAs->device && target->settings == openedAs->settings &&
           openPort->isHealthy();
}

// How a refusal names the port: "COM1: /dev/ttyUSB0", or "COM1" alone where
// the device has the port's name (the system's COM1 on Windows).
std::string portAndDevice(const tamix::PortTarget &target)
{
    return target.device == target.label ? target.label
                                         : target.label + ": " + tamix::printable(target.device);
}

int16_t openTarget(const char *name, const std::optional<tamix::PortTarget> &target, std::string whyNot)
{
    if (!target) {
        std::string given = name ? "\"" : "(null)";
        if (name)
            given.append(tamix::printable(name)).append("\"");
        return refuse(given + ": " + whyNot);
    }
    // Bad lines in an assignment file go with the port's one line of output.
    std::string notes;
    for (const std::string &problem : target->assigned.problems)
        notes += "; " + problem;
    if (target->device == tamix::virtualDevice) {
        openPort = std::make_unique<tamix::VirtualPort>();
    } else if (tamix::isNetworkDevice(target->device)) {
        openPort = tamix::openRfc2217Port(target->label, target->device, target->settings, whyNot);
        if (!openPort)
            return refuse(portAndDevice(*target) + ": " + whyNot + notes);
    } else {
        openPort = tamix::openSerialPort(target->label, target->device, target->settings, whyNot,
                                         target->assigned.explicitlyAssigned());
        if (!openPort)
            return refuse(portAndDevice(*target) + ": " + whyNot + notes);
    }
    if (!notes.empty())
        tamix::platform::say(target->label + ": " + (notes.c_str() + 2));
    openNumber = target->number;
    openedAs = *target;
    return 1;
}

// Runs one change on the open port; a lost port is closed so that the
// calls after it return quietly.
template <typename Change> void onOpenPort(Change change)
{
    if (openPort && !change(*openPort))
        closePort();
}

// One input line, or all of them, as 0 and 1 bits; 0 with no port open.
int16_t inputs(int mask)
{
    if (!openPort)
        return 0;
    const std::optional<int> lines = openPort->inputs();
    if (!lines) {
        closePort();
        return 0;
    }
    return int16_t(*lines & mask);
}

int16_t inputLine(const char *routine, int bit)
{
    const int16_t level = inputs(bit) ? 1 : 0;
    tamix::trace::record({.routine = routine, .result = level, .port = openNumber});
    return level;
}

} // namespace

extern "C" {

int16_t TAMIX_CALL OPENCOM(const char *port)
{
    int16_t result = 1;
    lastFailure.clear();
    std::string whyNot;
    const auto target = tamix::mapPort(port, whyNot);
    const bool kept = keepsOpenPort(target);
    if (!kept) {
        // Close first: reopening the same device must not fail against our own hold.
        closePort();
        result = openTarget(port, target, whyNot);
    }
    tamix::trace::record(
        {.routine = "OPENCOM", .text = port, .result = result, .port = openNumber, .kept = kept});
    return result;
}

const char *TAMIX_CALL LASTERROR(void)
{
    return lastFailure.c_str();
}

void TAMIX_CALL CLOSECOM(void)
{
    closePort();
    tamix::trace::record({.routine = "CLOSECOM"});
    tamix::trace::flush();
}

void TAMIX_CALL DTR(int16_t level)
{
    onOpenPort([level](tamix::Port &port) { return port.setDtr(level != 0); });
    tamix::trace::record({.routine = "DTR", .argument = level, .port = openNumber});
}

void TAMIX_CALL RTS(int16_t level)
{
    onOpenPort([level](tamix::Port &port) { return port.setRts(level != 0); });
    tamix::trace::record({.routine = "RTS", .argument = level, .port = openNumber});
}

void TAMIX_CALL TXD(int16_t level)
{
    onOpenPort([level](tamix::Port &port) { return port.setBreak(level != 0); });
    tamix::trace::record({.routine = "TXD", .argument = level, .port = openNumber});
}

void TAMIX_CALL TIMEOUTS(int32_t milliseconds)
{
    readTimeoutMs = milliseconds < 0 ? 0 : milliseconds;
    tamix::trace::record({.routine = "TIMEOUTS", .argument = milliseconds, .port = openNumber});
}

void TAMIX_CALL SENDBYTE(int16_t byte)
{
    onOpenPort([byte](tamix::Port &port) { return port.sendByte(std::uint8_t(byte & 0xff)); });
    tamix::trace::record({.routine = "SENDBYTE", .argument = byte, .port = openNumber});
}

int16_t TAMIX_CALL READBYTE(void)
{
    int16_t byte = -1;
    if (openPort) {
        const std::optional<int> received = openPort->readByte(readTimeoutMs);
        if (received)
            byte = int16_t(*received);
        else
            closePort();
    }
    tamix::trace::record({.routine = "READBYTE", .result = byte, .port = openNumber});
    return byte;
}

int16_t TAMIX_CALL GETCOM(void)
{
    tamix::trace::record({.routine = "GETCOM", .result = openNumber, .port = openNumber});
    return int16_t(openNumber);
}

int16_t TAMIX_CALL CTS(void)
{
    return inputLine("CTS", tamix::ClearToSend);
}

int16_t TAMIX_CALL DSR(void)
{
    return inputLine("DSR", tamix::DataSetReady);
}

int16_t TAMIX_CALL RI(void)
{
    return inputLine("RI", tamix::RingIndicator);
}

int16_t TAMIX_CALL DCD(void)
{
    return inputLine("DCD", tamix::CarrierDetect);
}

int16_t TAMIX_CALL INPUTS(void)
{
    const int16_t lines = inputs(0xf);
    tamix::trace::record({.routine = "INPUTS", .result = lines, .port = openNumber});
    return lines;
}

void TAMIX_CALL TIMEINIT(void)
{
    stopwatch = tamix::platform::monotonicMicros();
    tamix::trace::record({.routine = "TIMEINIT", .port = openNumber});
}

int32_t TAMIX_CALL TIMEREAD(void)
{
    const int32_t milliseconds = int32_t((tamix::platform::monotonicMicros() - stopwatch) / 1000);
    tamix::trace::record({.routine = "TIMEREAD", .result = milliseconds, .port = openNumber});
    return milliseconds;
}

void TAMIX_CALL DELAY(int32_t milliseconds)
{
    tamix::trace::record({.routine = "DELAY", .argument = milliseconds, .port = openNumber});
    if (milliseconds > 0)
        tamix::platform::sleepMs(milliseconds);
}

void TAMIX_CALL REALTIME(void)
{
    tamix::platform::raisePriority();
    tamix::trace::record({.routine = "REALTIME", .port = openNumber});
}

void TAMIX_CALL NORMALTIME(void)
{
    tamix::platform::restorePriority();
    tamix::trace::record({.routine = "NORMALTIME", .port = openNumber});
}

} // extern "C"
