// SPDX-License-Identifier: MIT
#include "devices.h"

#include "printable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tamix {
namespace {

// A small sysfs attribute, without its trailing newline; empty when absent.
std::string attribute(const fs::path &path)
{
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a pipe or a terminal, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat info = {};
    char buffer[256];
    ssize_t got = 0;
    // Anything but a regular file is left unread and gives an empty text. A single read takes at
    // most 256 bytes; a longer attribute is cut there.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        got = read(fd, buffer, sizeof buffer);
    close(fd);
    // A failed read returns -1, which must become 0 before it is used as a length.
    std::string text(buffer, std::size_t(std::max<ssize_t>(got, 0)));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

fs::path ttyDirectory(const std::string &name, const SystemRoots &roots)
{
    std::string entry = name;
    std::replace(entry.begin(), entry.end(), '/', '!'); // sysfs spells "pts/3" as "pts!3"
    return fs::path(roots.sys) / "class" / "tty" / entry;
}

// Resolves all links; an empty path stands for any failure, and the callers test for that.
fs::path realPath(const fs::path &path)
{
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? fs::path() : real;
}

// Looks at the text of the link without following it. An unreadable link gives an empty text and
// so false.
bool isSerialBase(const fs::path &driverLink)
{
    std::error_code error;
    const std::string target = fs::read_symlink(driverLink, error).string();
    return target.find("/bus/serial-base/") != std::string::npos;
}

// The driver of the tty's device, passing over the serial core's own port
// and controller devices that newer kernels put between.
std::string driverOf(const fs::path &device, const fs::path &top)
{
    // Climbs from the device towards the top of sysfs and stops at the nearest driver that counts.
    // The root test ends the climb even when top is empty or not above the device.
    for (fs::path dir = device; !dir.empty() && dir != top && dir != dir.root_path();
         dir = dir.parent_path()) {
        const fs::path link = dir / "driver";
        std::error_code error;
        if (!fs::is_symlink(link, error) || isSerialBase(link))
            continue;
        // The driver's name is the last part of the link's target: ".../drivers/ftdi_sio" gives
        // "ftdi_sio".
        return fs::read_symlink(link, error).filename().string();
    }
    return {};
}

void addUsbFacts(DeviceFacts &facts, const fs::path &device, const fs::path &top)
{
    // The USB identity sits in a directory above the tty's own device, so this climbs to the first
    // one with an idVendor. Stopping there keeps a hub further up from being taken for the
    // adapter. Without any, the USB fields stay empty.
    for (fs::path dir = device; !dir.empty() && dir != top && dir != dir.root_path();
         dir = dir.parent_path()) {
        const std::string vendor = attribute(dir / "idVendor");
        if (vendor.empty())
            continue;
        facts.usbId = vendor + ":" + attribute(dir / "idProduct");
        facts.manufacturer = attribute(dir / "manufacturer");
        facts.product = attribute(dir / "product");
        facts.serial = attribute(dir / "serial");
        return;
    }
}

std::string byIdLink(const std::string &device, const SystemRoots &roots)
{
    // Both sides are resolved before they are compared, so device may itself be a link, even the
    // by-id link.
    const fs::path real = realPath(device);
    if (real.empty())
        return {};
    std::error_code error;
    std::vector<std::string> links;
    for (const auto &entry : fs::directory_iterator(fs::path(roots.dev) / "serial" / "by-id", error))
        if (realPath(entry.path()) == real)
            links.push_back(entry.path().string());
    // Directory order is not fixed; sorting makes the choice the same each time when several links
    // lead to one node.
    std::sort(links.begin(), links.end());
    return links.empty() ? std::string() : links.front();
}

void addAccess(DeviceFacts &facts)
{
    struct stat info = {};
    // A node that cannot be examined leaves mayOpen true, just as an accessible one does; only a
    // node that exists and denies reading or writing goes on.
    if (stat(facts.node.c_str(), &info) != 0 || access(facts.node.c_str(), R_OK | W_OK) == 0)
        return;
    facts.mayOpen = false;
    const struct group *owner = getgrgid(info.st_gid);
    // A group without an entry in the database is shown by its number.
    facts.group = owner ? owner->gr_name : std::to_string(info.st_gid);
    if (!owner || info.st_gid == 0)
        return;
    // In the group's list, but not in this login's groups: a new login helps.
    const struct passwd *user = getpwuid(getuid());
    const std::string me = user ? user->pw_name : "";
    for (char **member = owner->gr_mem; member && *member && !me.empty(); ++member)
        if (me == *member)
            facts.groupNeedsLogin = true;
}

// The driver shows bmCapabilities as a decimal number, without a newline.
int capabilities(const fs::path &path)
{
    const std::string text = attribute(path);
    char *end = nullptr;
    const long value = text.empty() ? -1 : std::strtol(text.c_str(), &end, 0);
    // An empty attribute leaves end null and gives -1, as do trailing characters and values that
    // do not fit one byte. "6" gives 6, which includes the bit acmSendsBreak.
    return end && *end == '\0' && value >= 0 && value <= 0xff ? int(value) : -1;
}

// Sorts ttyS2 before ttyS10.
bool naturalLess(const std::string &a, const std::string &b)
{
    const auto split = [](const std::string &s) {
        // With digits alone find_last_not_of gives npos, and adding 1 wraps it to 0, so the prefix
        // is empty. "ttyS10" splits into "ttyS" and 10. A missing number counts as -1 and sorts
        // first; more than nine digits do too, which keeps stoi from throwing.
        const std::size_t digits = s.find_last_not_of("0123456789") + 1;
        const std::string number = s.substr(digits);
        return std::pair{s.substr(0, digits), number.empty() || number.size() > 9 ? -1 : std::stoi(number)};
    };
    return split(a) < split(b);
}

// The kernel's name of the device rdev (none: not a device), or, where sysfs
// has no entry for its numbers, of the node at device.
std::string kernelNameOf(const dev_t *rdev, const std::string &device, const SystemRoots &roots)
{
    if (rdev) {
        char link[96];
        std::snprintf(link, sizeof link, "/dev/char/%u:%u", major(*rdev), minor(*rdev));
        // The entry is a link to the device's directory, whose last part is the name: 4:64 leads
        // to one called ttyS0.
        const fs::path sysfs = realPath(roots.sys + link);
        if (!sysfs.empty())
            return sysfs.filename().string();
    }
    // No entry for its numbers (a pseudo-terminal, a tree without devices):
    // the node's own place below the device directory names it.
    const fs::path real = realPath(device);
    const fs::path dev = realPath(roots.dev);
    if (real.empty() || dev.empty())
        return {};
    // "/dev/pts/3" below "/dev" gives "pts/3"; a node outside begins with ".." and gets no name.
    const fs::path relative = real.lexically_relative(dev);
    if (relative.empty() || *relative.begin() == "..")
        return {};
    std::error_code error;
    // A place below the device directory is not enough: the name counts only if sysfs lists a tty
    // under it.
    return fs::exists(ttyDirectory(relative.string(), roots), error) ? relative.string() : std::string();
}

// The checks of admitDevice, for the device the kernel calls name.
bool admitNamed(const std::string &name, const std::string &label, const std::string &device,
                bool explicitlyAssigned, std::string &whyNot, const SystemRoots &roots)
{
    const std::string assign = "einen USB-Adapter zuordnen, zum Beispiel mit tamix-ports " + label +
                               " /dev/ttyUSB0 (tamix-ports allein zeigt die Schnittstellen)";
    // Comes before the console check and does not ask about explicitlyAssigned, so an assignment
    // cannot overrule a missing UART. An empty name passes both checks.
    if (uartBehind(name, roots) == Uart::Missing) {
        whyNot = "keine Schnittstelle eingebaut: hinter " + printable(name) + " steckt kein UART; " + assign;
        return false;
    }
    if (!isActiveConsole(name, roots))
        return true;
    if (!explicitlyAssigned) {
        whyNot =
            "ist die Konsole des Systems und wird ohne ausdrückliche Zuordnung nicht geöffnet; " + assign;
        return false;
    }
    std::fprintf(stderr,
                 "tamix: %s: %s: Warnung: das ist die Konsole des Systems; sie wird geöffnet, weil %s "
                 "ausdrücklich auf sie gelegt ist\n",
                 label.c_str(), printable(device).c_str(), label.c_str());
    return true;
}

} // namespace

std::string kernelName(const std::string &device, const SystemRoots &roots)
{
    struct stat info = {};
    // stat follows links, so a link to a node yields the node's numbers. For anything but a
    // character device the null pointer sends kernelNameOf straight to the path.
    const bool isDevice = stat(device.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
    return kernelNameOf(isDevice ? &info.st_rdev : nullptr, device, roots);
}

bool isActiveConsole(const std::string &name, const SystemRoots &roots)
{
    if (name.empty())
        return false;
    if (name == "console")
        return true;
    // The attribute lists names separated by spaces, such as "tty0 ttyS0", and whole names are
    // compared, so ttyS1 does not match ttyS10.
    std::istringstream active(attribute(fs::path(roots.sys) / "class" / "tty" / "console" / "active"));
    for (std::string entry; active >> entry;)
        if (entry == name)
            return true;
    return attribute(ttyDirectory(name, roots) / "console") == "Y";
}

Uart uartBehind(const std::string &name, const SystemRoots &roots)
{
    // Requires "ttyS" and at least one digit, with nothing but digits after it: "ttySAC0" belongs
    // to another driver and is not judged here.
    if (name.size() < 5 || name.compare(0, 4, "ttyS") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos)
        return Uart::NotApplicable;
    const fs::path dir = ttyDirectory(name, roots);
    const std::string type = attribute(dir / "type");
    if (type.empty())
        return Uart::Unknown;
    if (type == "0") // PORT_UNKNOWN: the kernel probed and found nothing
        return Uart::Missing;
    const std::string port = attribute(dir / "port");
    const std::string memory = attribute(dir / "iomem_base");
    const auto zero = [](const std::string &value) { return value == "0" || value == "0x0"; };
    // Both must be zero, because a UART reached through memory can have port 0 and one reached
    // through a port can have no memory address. An absent attribute is empty, not zero, and so
    // counts as Present.
    if (zero(port) && zero(memory))
        return Uart::Missing;
    return Uart::Present;
}

DeviceFacts deviceFacts(const std::string &device, const SystemRoots &roots)
{
    DeviceFacts facts;
    facts.node = device;
    facts.name = kernelName(device, roots);
    facts.byId = byIdLink(device, roots);
    // Reads facts.node, which must be set by now. It runs before the return for an unnamed device,
    // so access is reported for that one too.
    addAccess(facts);
    if (facts.name.empty())
        return facts;
    facts.console = isActiveConsole(facts.name, roots);
    facts.uart = uartBehind(facts.name, roots);
    // Resolved so that climbing by parent_path follows the device tree and not the class
    // directory. top is resolved as well, since the two are compared as text.
    const fs::path hardware = realPath(ttyDirectory(facts.name, roots) / "device");
    if (!hardware.empty()) {
        const fs::path top = realPath(roots.sys);
        facts.driver = driverOf(hardware, top);
        addUsbFacts(facts, hardware, top);
        if (facts.driver == "cdc_acm")
            facts.acmCapabilities = capabilities(hardware / "bmCapabilities");
    }
    return facts;
}

std::vector<std::string> serialDevices(const SystemRoots &roots)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing class directory gives an empty list instead of an exception.
    for (const auto &entry : fs::directory_iterator(fs::path(roots.sys) / "class" / "tty", error)) {
        std::error_code missing;
        if (fs::exists(entry.path() / "device", missing))
            names.push_back(entry.path().filename().string());
    }
    // Sorted as bare names, before the directory is put in front and "!" is turned back into "/".
    std::sort(names.begin(), names.end(), naturalLess);
    std::vector<std::string> nodes;
    for (std::string name : names) {
        std::replace(name.begin(), name.end(), '!', '/');
        // Built from the name alone; whether the node exists is not checked.
        nodes.push_back(roots.dev + "/" + name);
    }
    return nodes;
}

bool admitDevice(const std::string &label, const std::string &device, bool explicitlyAssigned,
                 std::string &whyNot, const SystemRoots &roots)
{
    return admitNamed(kernelName(device, roots), label, device, explicitlyAssigned, whyNot, roots);
}

bool admitDevice(const std::string &label, const std::string &device, dev_t rdev, bool explicitlyAssigned,
                 std::string &whyNot, const SystemRoots &roots)
{
    // The path still serves as a fallback when sysfs has no entry for the numbers, and it appears
    // in the console warning.
    return admitNamed(kernelNameOf(&rdev, device, roots), label, device, explicitlyAssigned, whyNot, roots);
}

} // namespace tamix
