// SPDX-License-Identifier: MIT
// The serial ports of this machine as a list of records, for tamix-ports
// --watch and for the window that assigns COM1 and COM2: the same reading of
// the system that tamix-ports lists from, without Qt. The platform's part
// reads the system; the changes between two readings are worked out here.
#pragma once

#include "portstool.h"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tamix {

// One port, every text printable.
struct PortInfo
{
    std::string device;      // as it is assigned: "/dev/ttyUSB0", "COM5"
    std::string fixedName;   // its name under /dev/serial/by-id, where udev made one
    std::string description; // maker and product, Windows' friendly name
    std::string driver;      // "ftdi_sio", "usbser"
    std::string usbId;       // "0403:6001"
    std::string serial;      // the USB serial number
    std::string facts;       // all of the above in one line, as tamix-ports lists it
    bool console = false;    // the system's console: not offered for COM1 or COM2
    bool usable = true;      // false where nothing stands behind the name (ttyS2 without a UART)
    // What opening it would meet, in one line, as tamix-ports lists it:
    // free, busy and by whom (as far as seen without opening it), no
    // permission with the remedy, the console.
    std::string state;
};

// The ports as the system lists them now, in tamix-ports' order. holders:
// also who holds each (on Linux a search through every process, so not
// for every poll).
std::vector<PortInfo> listPorts(const PortsToolContext &context, bool holders);

// The line for a port that appeared: "angesteckt: DEVICE (FIXED NAME): FACTS".
std::string arrivalLine(const PortInfo &port);
// The line for a port that went: "entfernt: DEVICE".
std::string removalLine(const PortInfo &port);

// The ports of now that were not there before, and those of before that
// are gone; a port is the same port by its device name.
struct PortChanges
{
    std::vector<PortInfo> arrived;
    std::vector<PortInfo> removed;
    bool empty() const { return arrived.empty() && removed.empty(); }
};
PortChanges comparePorts(const std::vector<PortInfo> &before, const std::vector<PortInfo> &now);

// What the system tells of devices coming and going: on Linux the kernel's
// uevents on a netlink socket, on Windows nothing (the list is polled).
class DeviceEvents
{
public:
    DeviceEvents();
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents &) = delete;
    DeviceEvents &operator=(const DeviceEvents &) = delete;

    // Readable when an event is waiting; -1 where there are none to wait on.
    int descriptor() const { return fd; }
    // Reads every waiting event; true when one of them was of a tty.
    bool drain();

private:
    int fd = -1;
};

// How --watch waits: for a device event, at most timeout; Interrupted after
// Ctrl+C.
enum class Woken
{
    Event,
    Timeout,
    Interrupted
};

// The platform's part of --watch.
struct WatchPlatform
{
    std::function<std::vector<PortInfo>()> list;
    std::function<Woken(std::chrono::milliseconds timeout)> wait;
    // How often the list is read without an event: where the system sends
    // none, and for what turns up after the event (udev's links, rights).
    std::chrono::milliseconds poll{1000};
    // After an event, how long more events may come before the list is read:
    // a plug is a burst of them.
    std::chrono::milliseconds settle{250};
};

// The platform's part for the machine the context names: its list, and
// waiting on its device events and on Ctrl+C.
WatchPlatform watchPlatform(const PortsToolContext &context);

// --watch: prints a line for each port that appears or goes until Ctrl+C or
// the end of limit. Returns 0 when a port came or went, 1 when none did,
// 130 after Ctrl+C.
int watchPorts(const WatchPlatform &platform, std::optional<std::chrono::milliseconds> limit,
               std::ostream &out);

} // namespace tamix
