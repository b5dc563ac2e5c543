// The C interface of the line library: one open port at a time.

#include "tamix.h"

#include "port.h"
#include "portmap.h"
#include "trace.h"

#include <cstdio>

namespace {

std::unique_ptr<tamix::Port> openPort;
int openNumber = 0;

void closePort()
{
    openPort.reset();
    openNumber = 0;
}

int16_t openTarget(const char *name)
{
    const auto target = tamix::mapPort(name);
    if (!target) {
        std::fprintf(stderr, "tamix: %s: unknown port name; use \"COM1:\" or \"COM2:\"\n",
                     name ? name : "(null)");
        return 0;
    }
    if (target->device == tamix::virtualDevice) {
        openPort = std::make_unique<tamix::VirtualPort>();
    } else {
        std::string whyNot;
        openPort = tamix::openSerialPort(target->label, target->device, whyNot);
        if (!openPort) {
            std::fprintf(stderr, "tamix: %s: %s: %s\n", target->label.c_str(), target->device.c_str(),
                         whyNot.c_str());
            return 0;
        }
    }
    openNumber = target->number;
    return 1;
}

// Runs one line change on the open port; a lost port is closed so that the
// calls after it return quietly.
template <typename Change>
void onOpenPort(Change change)
{
    if (openPort && !change(*openPort))
        closePort();
}

} // namespace

extern "C" {

int16_t OPENCOM(const char *port)
{
    // Close first: reopening the same port must not fail against our own hold.
    closePort();
    const int16_t result = openTarget(port);
    tamix::trace::call("OPENCOM", port, result);
    return result;
}

void CLOSECOM(void)
{
    closePort();
    tamix::trace::call("CLOSECOM");
    tamix::trace::flush();
}

void DTR(int16_t level)
{
    onOpenPort([level](tamix::Port &port) { return port.setDtr(level != 0); });
    tamix::trace::call("DTR", level);
}

void RTS(int16_t level)
{
    onOpenPort([level](tamix::Port &port) { return port.setRts(level != 0); });
    tamix::trace::call("RTS", level);
}

void TXD(int16_t level)
{
    onOpenPort([level](tamix::Port &port) { return port.setBreak(level != 0); });
    tamix::trace::call("TXD", level);
}

} // extern "C"
