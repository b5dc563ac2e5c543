// SPDX-License-Identifier: MIT
// What the system says about a terminal device: from sysfs and the file
// system alone, without opening it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tamix {

// Where sysfs and the device nodes are; tests put fake trees in their place.
struct SystemRoots
{
    std::string sys = "/sys";
    std::string dev = "/dev";
};

// Whether a UART stands behind a node of the 8250 driver (ttyS*).
enum class Uart
{
    NotApplicable, // no ttyS node
    Present,
    Missing, // the kernel made the node, but found no port for it
    Unknown  // sysfs does not say
};

struct DeviceFacts
{
    std::string node;   // the path as given
    std::string name;   // the kernel's name ("ttyUSB0"), empty when unknown
    std::string byId;   // its /dev/serial/by-id link, if udev made one
    std::string driver; // "serial8250", "ftdi_sio", "cdc_acm", ...
    // Of the USB device behind it, where there is one.
    std::string usbId; // "0403:6001"
    std::string manufacturer;
    std::string product;
    std::string serial;
    // What a USB CDC-ACM device (a board that is its own serial device)
    // announced it can do, its bmCapabilities; -1 when nothing tells.
    int acmCapabilities = -1;
    Uart uart = Uart::NotApplicable;
    bool console = false;
    bool mayOpen = true;
    std::string group;            // the device's group, when this user may not open it
    bool groupNeedsLogin = false; // the user is in that group, but not in this login yet
};

// The kernel's name of a device node: "ttyS0" for /dev/ttyS0 or for a link
// to it; empty when it is none of the kernel's ttys.
std::string kernelName(const std::string &device, const SystemRoots &roots = {});

// True when the named tty is one of the kernel's active consoles.
bool isActiveConsole(const std::string &name, const SystemRoots &roots = {});

Uart uartBehind(const std::string &name, const SystemRoots &roots = {});

// The bit of bmCapabilities by which a CDC-ACM device says it sends a break.
constexpr int acmSendsBreak = 0x04;

DeviceFacts deviceFacts(const std::string &device, const SystemRoots &roots = {});

// The nodes of every tty that stands for hardware (a device behind it), in
// a natural order: /dev/ttyS0, /dev/ttyS1, ..., /dev/ttyUSB0.
std::vector<std::string> serialDevices(const SystemRoots &roots = {});

// The checks before a device is opened. A device that is the active console
// is refused unless it was assigned explicitly, and then opens with a
// warning on stderr; a ttyS node with no UART is always refused. False puts
// the reason and a hint into whyNot. Nothing is opened.
bool admitDevice(const std::string &label, const std::string &device, bool explicitlyAssigned,
                 std::string &whyNot, const SystemRoots &roots = {});
// The same for the device rdev, already checked to be a terminal at device:
// decided by the device's numbers, not by what the path names by now.
bool admitDevice(const std::string &label, const std::string &device, dev_t rdev, bool explicitlyAssigned,
                 std::string &whyNot, const SystemRoots &roots = {});

} // namespace tamix
