// SPDX-License-Identifier: MIT
// Runs as the init process of an emulated PC in which dummy_hcd joins a USB
// host controller and a gadget controller in one kernel: a device made on
// the gadget side is bound by the real host driver. It makes, one after
// the other, the devices named on its command line:
//   acm            a CDC-ACM board (configfs, usb_f_acm: bmCapabilities 0x02)
//   acm-break      a CDC-ACM board that can send a break (bmCapabilities
//                  0x06, as Arduino's own boards announce), on gadgetfs
//   ch341          a CH340/CH341 adapter, 1a86:7523, with break register
//   ch341-nobreak  the same without it, so that ch341 imitates the break
//   cp210x         a CP2102, 10c4:ea60
//   pl2303         a PL2303 (TA), 067b:2303
// The vendor chips are small devices of this program's own on FunctionFS,
// which see every control request and answer it as the chip does. On each
// device it drives the real line library through Module1 as DRAVN calls
// it: the start-up rest, ticks at 10 ms (DTR, then RTS, opposite), a click
// on the chosen port, TXD off and on, a phase in which the device refuses
// every request, the plug pulled out while the lines alternate, and a plug
// put back that a click opens. After each phase it prints
//   PHASE name getcom=N calls=N max_us=N ticks=N unbinding_us=N
//   MON <usbmon line>        each control request from the host's usbmon
//   DEV <request>            each control request the emulated device saw
//   ERR <line>               what the library wrote to stderr
// and at the end DONE.

#include "guestmachine.h"
#include "module1.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <linux/usb/gadgetfs.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *const gadgets = "/sys/kernel/config/usb_gadget";
const char *const udc = "dummy_udc.0";

[[noreturn]] void fail(const std::string &why)
{
    std::printf("FAIL %s\n", why.c_str());
    guest::powerOff(1);
}

bool exists(const std::string &path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0;
}

void put(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
        fail("cannot write " + text + " to " + path + ": " + std::strerror(errno));
    close(fd);
}

void makeDirectory(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot make " + path + ": " + std::strerror(errno));
}

// Lines that belong to the phase being run, printed at its end.
class Collected
{
public:
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(line);
    }
    void print(const char *prefix)
    {
        std::vector<std::string> taken;
        {
            std::lock_guard<std::mutex> hold(mutex);
            taken.swap(lines);
        }
        for (const std::string &line : taken)
            std::printf("%s %s\n", prefix, line.c_str());
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

Collected monitored; // usbmon's control requests
Collected seen;      // the emulated device's own log

// Reads usbmon's text interface for all buses and keeps the control
// transfers, submissions and completions alike.
void watchBus()
{
    const int fd = open("/sys/kernel/debug/usb/usbmon/0u", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot open usbmon: ") + std::strerror(errno));
    std::thread([fd] {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pending.append(chunk, std::size_t(got));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.find(" Co:") != std::string::npos || line.find(" Ci:") != std::string::npos)
                    monitored.add(line);
            }
        }
    }).detach();
}

// --- the emulated vendor chips ---------------------------------------------

struct Chip
{
    const char *name;
    unsigned vendor, product, release;
    bool breakRegister; // ch341 only
};

const Chip chips[] = {
    {"ch341", 0x1a86, 0x7523, 0x0264, true},
    {"ch341-nobreak", 0x1a86, 0x7523, 0x0264, false},
    {"cp210x", 0x10c4, 0xea60, 0x0100, false},
    {"pl2303", 0x067b, 0x2303, 0x0300, false},
};

#pragma pack(push, 1)
struct Endpoints
{
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio bulkIn, bulkOut, interruptIn;
};
struct Descriptors
{
    usb_functionfs_descs_head_v2 head;
    __le32 fsCount, hsCount;
    Endpoints fs, hs;
};
struct Strings
{
    usb_functionfs_strings_head head;
};
#pragma pack(pop)

Endpoints endpoints(unsigned bulkSize)
{
    Endpoints e = {};
    e.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, USB_CLASS_VENDOR_SPEC, 0, 0, 0};
    e.bulkIn = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT,   USB_DIR_IN | 2,
                USB_ENDPOINT_XFER_BULK, htole16(bulkSize), 0};
    e.bulkOut = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT,   USB_DIR_OUT | 2,
                 USB_ENDPOINT_XFER_BULK, htole16(bulkSize), 0};
    e.interruptIn = {USB_DT_ENDPOINT_SIZE,  USB_DT_ENDPOINT, USB_DIR_IN | 1,
                     USB_ENDPOINT_XFER_INT, htole16(8),      1};
    return e;
}

// One chip on FunctionFS: ep0 answers the driver's requests; the bulk OUT
// endpoint is drained, since a driver that waits for its bytes to leave (an
// imitated break does) would otherwise wait for ever.
class Emulator
{
public:
    Emulator(const Chip &chip, const std::string &mountPoint) : chip(chip), dir(mountPoint)
    {
        ep0 = open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
        if (ep0 < 0)
            fail("cannot open " + dir + "/ep0: " + std::strerror(errno));
        Descriptors descriptors = {};
        descriptors.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
        descriptors.head.length = htole32(sizeof descriptors);
        descriptors.head.flags =
            htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
        descriptors.fsCount = descriptors.hsCount = htole32(4);
        descriptors.fs = endpoints(64);
        descriptors.hs = endpoints(512);
        Strings strings = {};
        strings.head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
        strings.head.length = htole32(sizeof strings);
        if (write(ep0, &descriptors, sizeof descriptors) != ssize_t(sizeof descriptors) ||
            write(ep0, &strings, sizeof strings) != ssize_t(sizeof strings))
            fail(std::string("FunctionFS took no descriptors: ") + std::strerror(errno));
        std::thread([this] { answer(); }).detach();
        std::thread([this] { drain(); }).detach();
    }

    std::atomic<bool> refusing{false};

private:
    void answer()
    {
        for (;;) {
            usb_functionfs_event events[4];
            const ssize_t got = read(ep0, events, sizeof events);
            if (got < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (ssize_t i = 0; i < got / ssize_t(sizeof events[0]); ++i)
                if (events[i].type == FUNCTIONFS_SETUP)
                    request(events[i].u.setup);
        }
    }

    void request(const usb_ctrlrequest &setup)
    {
        const unsigned type = setup.bRequestType, code = setup.bRequest;
        const unsigned value = le16toh(setup.wValue), index = le16toh(setup.wIndex);
        const unsigned length = le16toh(setup.wLength);
        const bool in = type & USB_DIR_IN;
        char text[128];
        std::snprintf(text, sizeof text, "%s type=%02x req=%02x value=%04x index=%04x len=%u",
                      in ? "IN" : "OUT", type, code, value, index, length);
        std::string line = text;
        std::vector<unsigned char> data(length, 0);
        bool stall = refusing;
        if (!stall && in) {
            if (std::strncmp(chip.name, "ch341", 5) == 0) {
                if (code == 0x5f && length >= 2) // the chip's version
                    data[0] = 0x31;
                if (code == 0x95 && value == 0x0005 && !chip.breakRegister)
                    stall = true; // no break register: the driver imitates breaks
            } else if (std::strcmp(chip.name, "cp210x") == 0) {
                if (code == 0xff && value == 0x370b && length >= 1)
                    data[0] = 0x02; // part number: CP2102
            }
            if ((type & USB_TYPE_MASK) == USB_TYPE_CLASS && code == 0x21) { // GET_LINE_CODING
                const std::vector<unsigned char> &coding = lineCoding;
                for (std::size_t n = 0; n < data.size() && n < coding.size(); ++n)
                    data[n] = coding[n];
            }
        }
        if (stall) {
            line += " STALL";
            char none = 0;
            // The wrong direction stalls ep0.
            if (in)
                (void)!read(ep0, &none, 0);
            else
                (void)!write(ep0, &none, 0);
        } else if (in) {
            (void)!write(ep0, data.data(), data.size());
        } else {
            const ssize_t got = read(ep0, data.data(), data.size());
            if (got > 0 && (type & USB_TYPE_MASK) == USB_TYPE_CLASS && code == 0x20) // SET_LINE_CODING
                lineCoding.assign(data.begin(), data.begin() + got);
        }
        seen.add(line);
    }

    void drain()
    {
        const int out = open((dir + "/ep2").c_str(), O_RDONLY | O_CLOEXEC);
        if (out < 0)
            fail("cannot open " + dir + "/ep2: " + std::strerror(errno));
        char bytes[512];
        for (;;)
            if (read(out, bytes, sizeof bytes) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const Chip &chip;
    std::string dir;
    int ep0 = -1;
    std::vector<unsigned char> lineCoding;
};

// --- a CDC-ACM board with break, on gadgetfs ------------------------------------
//
// FunctionFS takes no class descriptors, and usb_f_acm announces no break;
// gadgetfs takes the whole configuration as it is written.

#pragma pack(push, 1)
struct AcmConfiguration
{
    usb_config_descriptor config;
    usb_interface_descriptor control;
    unsigned char header[5], callManagement[5], acm[4], unionFunctional[5];
    usb_endpoint_descriptor_no_audio notify;
    usb_interface_descriptor data;
    usb_endpoint_descriptor_no_audio bulkIn, bulkOut;
};
#pragma pack(pop)

AcmConfiguration acmConfiguration(bool high)
{
    AcmConfiguration c = {};
    c.config = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, htole16(sizeof c), 2, 3, 0, 0xc0, 50};
    c.control = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_COMM, 2, 1, 0};
    const unsigned char header[] = {5, 0x24, 0x00, 0x10, 0x01};
    const unsigned char callManagement[] = {5, 0x24, 0x01, 0x00, 0x01};
    const unsigned char acm[] = {4, 0x24, 0x02, 0x06}; // bmCapabilities: lines and break
    const unsigned char unionFunctional[] = {5, 0x24, 0x06, 0x00, 0x01};
    std::memcpy(c.header, header, sizeof header);
    std::memcpy(c.callManagement, callManagement, sizeof callManagement);
    std::memcpy(c.acm, acm, sizeof acm);
    std::memcpy(c.unionFunctional, unionFunctional, sizeof unionFunctional);
    c.notify = {USB_DT_ENDPOINT_SIZE,  USB_DT_ENDPOINT, USB_DIR_IN | 5,
                USB_ENDPOINT_XFER_INT, htole16(16),     std::uint8_t(high ? 8 : 10)};
    c.data = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 1, 0, 2, USB_CLASS_CDC_DATA, 0, 0, 0};
    const unsigned bulk = high ? 512 : 64;
    c.bulkIn = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, USB_DIR_IN | 1,
                USB_ENDPOINT_XFER_BULK, htole16(bulk),   0};
    c.bulkOut = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, USB_DIR_OUT | 2,
                 USB_ENDPOINT_XFER_BULK, htole16(bulk),   0};
    return c;
}

class AcmBoard
{
public:
    std::atomic<bool> refusing{false};

    // False when the board cannot be plugged back in.
    bool plugIn()
    {
        mkdir("/dev/gadget", 0755);
        static bool mounted = false;
        if (!mounted && mount("gadgetfs", "/dev/gadget", "gadgetfs", 0, nullptr) != 0)
            fail(std::string("cannot mount gadgetfs: ") + std::strerror(errno));
        mounted = true;
        // ep0 is free again once gadgetfs has let go of the last binding,
        // which on a busy host can come a little after the close.
        for (int tries = 0; tries < 100; ++tries) {
            ep0 = open("/dev/gadget/dummy_udc", O_RDWR | O_CLOEXEC);
            if (ep0 >= 0 || errno != EBUSY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ep0 < 0 && errno == EBUSY && plugged) {
            // Seen on a loaded host only: gadgetfs keeps ep0 busy after the
            // close that unplugged the board. The replug is left out then.
            std::printf("NOREPLUG gadgetfs's ep0 stayed busy after the pull\n");
            return false;
        }
        if (ep0 < 0)
            fail(std::string("cannot open gadgetfs's ep0: ") + std::strerror(errno));
        plugged = true;
#pragma pack(push, 1)
        struct
        {
            std::uint32_t tag;
            AcmConfiguration full, high;
            usb_device_descriptor device;
        } blob = {};
#pragma pack(pop)
        blob.full = acmConfiguration(false);
        blob.high = acmConfiguration(true);
        blob.device = {USB_DT_DEVICE_SIZE, USB_DT_DEVICE,   htole16(0x0200), 0, 0, 0, 64,
                       htole16(0x2341),    htole16(0x8036), htole16(0x0100), 0, 0, 0, 1};
        if (write(ep0, &blob, sizeof blob) != ssize_t(sizeof blob))
            fail(std::string("gadgetfs took no descriptors: ") + std::strerror(errno));
        stop = false;
        server = std::thread([this] { serve(); });
        return true;
    }

    // Closing ep0 unbinds the gadget: the host sees the board pulled out.
    void pullOut()
    {
        stop = true;
        if (server.joinable())
            server.join();
        for (int &fd : endpoints)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        close(ep0);
        ep0 = -1;
    }

private:
    void serve()
    {
        while (!stop) {
            pollfd waiting{ep0, POLLIN, 0};
            if (poll(&waiting, 1, 20) <= 0)
                continue;
            usb_gadgetfs_event events[5];
            const ssize_t got = read(ep0, events, sizeof events);
            if (got < 0)
                continue;
            for (ssize_t i = 0; i < got / ssize_t(sizeof events[0]); ++i)
                if (events[i].type == GADGETFS_SETUP)
                    request(events[i].u.setup);
        }
    }

    void configure()
    {
        const AcmConfiguration full = acmConfiguration(false), high = acmConfiguration(true);
        const struct
        {
            const char *name;
            const usb_endpoint_descriptor_no_audio *full, *high;
        } wanted[] = {{"ep5in-int", &full.notify, &high.notify},
                      {"ep1in-bulk", &full.bulkIn, &high.bulkIn},
                      {"ep2out-bulk", &full.bulkOut, &high.bulkOut}};
        for (int n = 0; n < 3; ++n) {
            if (endpoints[n] >= 0)
                continue;
            const std::string path = std::string("/dev/gadget/") + wanted[n].name;
            endpoints[n] = open(path.c_str(), O_RDWR | O_CLOEXEC);
            unsigned char config[4 + 2 * USB_DT_ENDPOINT_SIZE] = {1, 0, 0, 0};
            std::memcpy(config + 4, wanted[n].full, USB_DT_ENDPOINT_SIZE);
            std::memcpy(config + 4 + USB_DT_ENDPOINT_SIZE, wanted[n].high, USB_DT_ENDPOINT_SIZE);
            if (endpoints[n] < 0 || write(endpoints[n], config, sizeof config) != ssize_t(sizeof config))
                fail("cannot set up " + path + ": " + std::strerror(errno));
        }
    }

    void request(const usb_ctrlrequest &setup)
    {
        const unsigned type = setup.bRequestType, code = setup.bRequest;
        const unsigned value = le16toh(setup.wValue), index = le16toh(setup.wIndex);
        const unsigned length = le16toh(setup.wLength);
        const bool in = type & USB_DIR_IN;
        std::vector<unsigned char> data(length, 0);
        char none = 0;
        if ((type & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
            if (code == USB_REQ_SET_CONFIGURATION && value != 0)
                configure();
            // gadgetfs lets no SET_CONFIGURATION be stalled; the rest is acknowledged.
            if (in)
                (void)!write(ep0, data.data(), data.size());
            else
                (void)!read(ep0, &none, 0);
            return;
        }
        char text[128];
        std::snprintf(text, sizeof text, "%s type=%02x req=%02x value=%04x index=%04x len=%u",
                      in ? "IN" : "OUT", type, code, value, index, length);
        std::string line = text;
        if (refusing) {
            line += " STALL";
            if (in)
                (void)!read(ep0, &none, 0);
            else
                (void)!write(ep0, &none, 0);
        } else if (in) {
            for (std::size_t n = 0; code == 0x21 && n < data.size() && n < lineCoding.size(); ++n)
                data[n] = lineCoding[n]; // GET_LINE_CODING
            (void)!write(ep0, data.data(), data.size());
        } else {
            const ssize_t got = read(ep0, data.data(), data.size());
            if (got > 0 && code == 0x20) // SET_LINE_CODING
                lineCoding.assign(data.begin(), data.begin() + got);
        }
        seen.add(line);
    }

    int ep0 = -1;
    bool plugged = false; // plugged in once
    int endpoints[3] = {-1, -1, -1};
    std::atomic<bool> stop{false};
    std::thread server;
    std::vector<unsigned char> lineCoding;
};

// --- the gadgets -------------------------------------------------------------

class Gadget
{
public:
    explicit Gadget(const std::string &kind) : kind(kind), path(std::string(gadgets) + "/" + safe(kind))
    {
        if (kind == "acm-break") {
            board = new AcmBoard; // lives as long as the machine
            node = "/dev/ttyACM0";
            return;
        }
        const Chip *found = nullptr;
        for (const Chip &c : chips)
            if (kind == c.name)
                found = &c;
        if (kind != "acm" && !found)
            fail("unknown device " + kind);
        makeDirectory(path);
        char id[16];
        const auto hex = [&](unsigned v) {
            std::snprintf(id, sizeof id, "0x%04x", v);
            return std::string(id);
        };
        put(path + "/idVendor", hex(found ? found->vendor : 0x1d6b));
        put(path + "/idProduct", hex(found ? found->product : 0x0104));
        put(path + "/bcdDevice", hex(found ? found->release : 0x0100));
        makeDirectory(path + "/strings/0x409");
        put(path + "/strings/0x409/manufacturer", "DRAVN test");
        put(path + "/strings/0x409/product", kind);
        put(path + "/strings/0x409/serialnumber", "0001");
        makeDirectory(path + "/configs/c.1");
        makeDirectory(path + "/configs/c.1/strings/0x409");
        put(path + "/configs/c.1/strings/0x409/configuration", "serial");
        const std::string function =
            path + "/functions/" + (found ? "ffs." + safe(kind) : std::string("acm.0"));
        makeDirectory(function);
        if (symlink(function.c_str(),
                    (path + "/configs/c.1/" + function.substr(function.rfind('/') + 1)).c_str()) != 0)
            fail("cannot link the function: " + std::string(std::strerror(errno)));
        if (found) {
            const std::string mountPoint = "/dev/ffs-" + safe(kind);
            makeDirectory(mountPoint);
            if (mount(safe(kind).c_str(), mountPoint.c_str(), "functionfs", 0, nullptr) != 0)
                fail("cannot mount FunctionFS: " + std::string(std::strerror(errno)));
            emulator = new Emulator(*found, mountPoint); // lives as long as the machine
        }
        node = kind == "acm" ? "/dev/ttyACM0" : "/dev/ttyUSB0";
    }

    bool plugIn()
    {
        if (board)
            return board->plugIn();
        put(path + "/UDC", udc);
        return true;
    }
    void pullOut()
    {
        if (board)
            board->pullOut();
        else
            put(path + "/UDC", "\n");
    }
    std::atomic<bool> *refusing()
    {
        return board ? &board->refusing : emulator ? &emulator->refusing : nullptr;
    }

    static std::string safe(const std::string &name)
    {
        std::string s = name;
        for (char &c : s)
            if (c == '-')
                c = '_';
        return s;
    }

    std::string kind;
    std::string path;
    std::string node;
    Emulator *emulator = nullptr;
    AcmBoard *board = nullptr;
};

// --- the library, as DRAVN calls it --------------------------------------------

struct Calls
{
    int count = 0;
    long longestUs = 0;
    int ticks = 0;
    int level = 0;        // DTR of the last tick
    long unbindingUs = 0; // the longest call that overlapped the gadget's unbinding
};
Calls calls;
// While the gadget side unbinds, a request in flight waits for dummy_hcd to
// notice the disconnect; such calls are counted apart.
std::atomic<bool> unbinding{false};

std::string made; // the calls of the phase: "OPENCOM DTR0 RTS0 TXD1 ..."

// A call that takes over 20 ms is named: "SLOW routine microseconds".
template <typename Call> void timed(const char *routine, int argument, Call call)
{
    made += std::string(made.empty() ? "" : " ") + routine + (argument < 0 ? "" : std::to_string(argument));
    const bool unbindingBefore = unbinding;
    const auto start = Clock::now();
    call();
    const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    const bool overlapped = unbindingBefore || unbinding;
    if (us > 20000)
        std::printf("SLOW %s %ld%s\n", routine, us, overlapped ? " unbinding" : "");
    ++calls.count;
    if (overlapped)
        calls.unbindingUs = std::max(calls.unbindingUs, us);
    else
        calls.longestUs = std::max(calls.longestUs, us);
}

// One of Timer1's ticks: DTR, then RTS, opposite, the levels turning over.
void tick()
{
    calls.level ^= 1;
    timed("DTR", calls.level, [] { Module1::DTR(int16_t(calls.level)); });
    timed("RTS", 1 - calls.level, [] { Module1::RTS(int16_t(1 - calls.level)); });
    ++calls.ticks;
}

void ticks(int count, Clock::time_point &next)
{
    for (int n = 0; n < count; ++n) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        tick();
    }
}

// A click on the option already chosen, and the rest after it.
void choosePort()
{
    timed("OPENCOM", -1, [] { Module1::OPENCOM("COM1:"); });
    timed("DTR", 0, [] { Module1::DTR(0); });
    timed("RTS", 0, [] { Module1::RTS(0); });
    timed("TXD", 1, [] { Module1::TXD(1); });
}

void endPhase(const char *name)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // the last completions in
    std::printf("PHASE %s getcom=%d calls=%d max_us=%ld ticks=%d unbinding_us=%ld\n", name,
                int(Module1::GETCOM()), calls.count, calls.longestUs, calls.ticks, calls.unbindingUs);
    std::printf("SEQ %s\n", made.c_str());
    made.clear();
    monitored.print("MON");
    seen.print("DEV");
    guest::printStderr();
    std::fflush(stdout);
    calls = Calls{0, 0, 0, calls.level, 0};
}

bool waitForNode(const std::string &node, bool present, int timeoutMs, Clock::time_point *ticking = nullptr)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (exists(node) != present) {
        if (Clock::now() > deadline)
            return false;
        if (ticking)
            ticks(1, *ticking);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void runDevice(const std::string &kind)
{
    std::printf("DEVICE %s\n", kind.c_str());
    Gadget gadget(kind);
    const auto made = Clock::now();
    gadget.plugIn();
    if (!waitForNode(gadget.node, true, 20000))
        fail(gadget.node + " did not appear for " + kind);
    std::printf("BOUND after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - made).count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the driver's own requests after probing
    if (exists("/usr/bin/tamix-ports"))
        guest::runAndReport("PORTS", {"/usr/bin/tamix-ports"});
    setenv("TAMIX_COM1", gadget.node.c_str(), 1);
    endPhase("probe");

    // Form1's start-up: COM1 opened, the lines rested.
    timed("OPENCOM", -1, [] { Module1::OPENCOM("COM1:"); });
    timed("DTR", 0, [] { Module1::DTR(0); });
    timed("RTS", 0, [] { Module1::RTS(0); });
    timed("TXD", 1, [] { Module1::TXD(1); });
    endPhase("startup");

    calls.level = 1; // Start: the first tick sets DTR off and RTS on
    auto next = Clock::now();
    ticks(24, next);
    endPhase("ticks");
    next = Clock::now();

    choosePort();
    next = Clock::now();
    ticks(6, next);
    endPhase("click");
    next = Clock::now();

    timed("TXD", 0, [] { Module1::TXD(0); });
    ticks(3, next);
    timed("TXD", 1, [] { Module1::TXD(1); });
    ticks(3, next);
    timed("TXD", 0, [] { Module1::TXD(0); });
    ticks(3, next);
    endPhase("txd");
    next = Clock::now();

    if (std::atomic<bool> *refusing = gadget.refusing()) {
        *refusing = true;
        ticks(12, next);
        timed("TXD", 1, [] { Module1::TXD(1); });
        endPhase("refused");
        next = Clock::now();
        *refusing = false;
        ticks(12, next);
        endPhase("accepted");
        next = Clock::now();
    }

    // Pulled out while the lines alternate: the unbind runs beside the ticks.
    ticks(5, next);
    std::thread pull([&gadget] {
        unbinding = true;
        gadget.pullOut();
        unbinding = false;
    });
    const bool gone = waitForNode(gadget.node, false, 10000, &next);
    pull.join();
    ticks(30, next);
    if (!gone)
        std::printf("NODE stayed\n");
    endPhase("pulled");

    if (!gadget.plugIn()) {
        Module1::CLOSECOM();
        return;
    }
    if (!waitForNode(gadget.node, true, 20000, &next))
        fail(gadget.node + " did not come back for " + kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    choosePort();
    ticks(6, next);
    endPhase("replugged");

    Module1::CLOSECOM();
    gadget.pullOut();
    waitForNode(gadget.node, false, 10000);
    if (!gadget.board)
        unlink((gadget.path + "/configs/c.1/" +
                (gadget.emulator ? "ffs." + Gadget::safe(kind) : std::string("acm.0")))
                   .c_str());
    endPhase("closed");
}

} // namespace

int main(int argc, char *argv[])
{
    if (getpid() != 1)
        fail("this program runs as the init of a test machine only");
    guest::prepareMachine();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    put("/proc/sys/kernel/printk", "1"); // the drivers' complaints stay in the kernel's log
    // In the order they depend on each other.
    guest::loadModules({"usb-common", "usbcore", "usbmon", "udc-core", "dummy_hcd", "configfs",
                        "libcomposite", "u_serial", "usb_f_acm", "usb_f_fs", "cdc-acm", "usbserial", "ch341",
                        "cp210x", "pl2303", "gadgetfs"});
    mkdir("/sys/kernel/config", 0755);
    mount("configfs", "/sys/kernel/config", "configfs", 0, nullptr);
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
    if (!exists(gadgets))
        fail("no configfs gadgets");
    watchBus();
    setenv("TAMIX_COM2", "virtual", 1);
    // The ports watched for the whole run, as each gadget comes and goes.
    const int watch = exists("/usr/bin/tamix-ports")
                          ? guest::startReporting("WATCH", {"/usr/bin/tamix-ports", "--watch"})
                          : 0;

    if (!guest::captureStderr())
        fail("cannot redirect stderr");

    Module1::setFatalHandler([](const std::string &message) { fail(message); });
    for (int i = 1; i < argc; ++i)
        runDevice(argv[i]);
    if (watch) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the last removal said
        guest::stopReporting(watch);
    }
    std::printf("DONE\n");
    guest::powerOff(0);
}
