// SPDX-License-Identifier: MIT
#include "portstool.h"

#include "holders.h"
#include "port.h"
#include "printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tamix {
namespace {

// Shows the serial ports of the machine with what COM1 and COM2 point to, and changes those
// assignments in the user's or the system's file. The arguments lead either to the listing or to
// an assignment, which checks the device and chooses the name to store before the file is touched.
// Both describe what stands in the way of opening a device through the same function, so their
// wording agrees. The file is rewritten as a whole: lines that do not assign the port in question
// are carried over, and a finished temporary file is renamed over the old one.
const char *const usage = R"(Aufruf: tamix-ports [--system] [COM1|COM2 GERÄT]
       tamix-ports [--system] --clear COM1|COM2

Ohne Argumente: zeigt die seriellen Schnittstellen dieses Rechners (Gerät,
fester Name unter /dev/serial/by-id, Treiber, USB-Kennung, ob ein UART
dahinter steckt, ob es die Konsole des Systems ist, ob dieser Benutzer sie
öffnen darf) und worauf COM1 und COM2 liegen und woher das kommt.

  COM1 GERÄT     legt COM1 auf GERÄT (eine serielle Schnittstelle, ein
                 USB-Adapter oder "virtual"); hat das Gerät einen festen
                 Namen unter /dev/serial/by-id, wird dieser gespeichert, so
                 dass der Adapter auch an einer anderen Buchse COM1 bleibt
  --clear COM1   nimmt die Zuordnung von COM1 wieder heraus
  --system       schreibt die Datei des Systems (/etc/tamix/ports) statt der
                 des Benutzers ($XDG_CONFIG_HOME/tamix/ports, sonst
                 ~/.config/tamix/ports)
  --help         zeigt diese Hilfe
  --version      zeigt die Version

Die Zuordnung gilt für jedes Programm mit der Bibliothek tamix, auch für
DRAVN aus dem Menü. Vorrang hat TAMIX_COM1 bzw. TAMIX_COM2 in der Umgebung,
dann die Datei des Benutzers, dann die des Systems, dann /dev/ttyS0 und
/dev/ttyS1.
)";

std::optional<int> portNumber(const std::string &text)
{
    // Upper and lower case both count: "com2" gives '2' - '0' = 2. The length test keeps out
    // "COM10" and a bare "COM".
    if (text.size() == 4 && strncasecmp(text.c_str(), "COM", 3) == 0 && (text[3] == '1' || text[3] == '2'))
        return text[3] - '0';
    return std::nullopt;
}

// Follows all links to the device itself. A path that cannot be resolved gives an empty one, so
// callers must test for empty before comparing: two missing devices would otherwise look the same.
fs::path realPath(const std::string &path)
{
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? fs::path() : real;
}

std::string fileLabel(Source source)
{
    return source == Source::SystemFile ? "Systemdatei" : "Benutzerdatei";
}

// What OPENCOM decides about the device before opening it, as the list says it.
std::string verdict(const DeviceFacts &facts, bool explicitlyAssigned, const std::optional<Holder> &holder)
{
    // Without a UART nothing else about the device matters, so this answer stands alone; the
    // findings below are joined with "; ".
    if (facts.uart == Uart::Missing)
        return "keine Schnittstelle eingebaut (kein UART hinter diesem Namen)";
    std::string text;
    if (facts.console)
        text = explicitlyAssigned
                   ? "Konsole des Systems; öffnet nur, weil ausdrücklich zugeordnet, mit Warnung"
                   : "Konsole des Systems; wird ohne ausdrückliche Zuordnung nicht geöffnet";
    if (!facts.mayOpen) {
        if (!text.empty())
            text += "; ";
        // Where only root has access there is no group worth joining, so no adduser command is
        // offered.
        if (facts.group.empty() || facts.group == "root")
            text += "keine Berechtigung (das Gerät gehört allein root)";
        else if (facts.groupNeedsLogin)
            text +=
                "keine Berechtigung: schon in der Gruppe " + printable(facts.group) + ", aber neu anmelden";
        else
            text += "keine Berechtigung: in die Gruppe " + printable(facts.group) +
                    " aufnehmen (sudo adduser $USER " + printable(facts.group) + ") und neu anmelden";
    }
    if (holder) {
        if (!text.empty())
            text += "; ";
        text += "belegt von " +
                (holder->program.empty() ? std::string("einem anderen Programm") : holder->program) +
                " (PID " + std::to_string(holder->pid) + ")";
    }
    return text.empty() ? "kann geöffnet werden" : text;
}

// The maker, product and serial number appear only along with a USB id. A UART state that is
// neither Present nor Missing adds nothing to the text.
std::string describeHardware(const DeviceFacts &facts)
{
    std::string text = facts.driver.empty() ? "Treiber unbekannt" : "Treiber " + printable(facts.driver);
    if (!facts.usbId.empty()) {
        text += ", USB " + printable(facts.usbId);
        if (!facts.manufacturer.empty())
            text += " " + printable(facts.manufacturer);
        if (!facts.product.empty())
            text += " \"" + printable(facts.product) + "\"";
        if (!facts.serial.empty())
            text += ", Seriennummer " + printable(facts.serial);
    }
    if (facts.uart == Uart::Present)
        text += ", UART vorhanden";
    else if (facts.uart == Uart::Missing)
        text += ", kein UART";
    return text;
}

// What the board announced about breaks, which TXD is made of.
std::string breakNote(int capabilities)
{
    // Room for "0x", up to five hex digits and the terminator; a value of 6 is shown as "0x06".
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", capabilities);
    if (capabilities & acmSendsBreak)
        return std::string("TXD hält: das Gerät meldet, dass es einen Break senden kann (bmCapabilities ") +
               shown + ")";
    return std::string("TXD hält hier nicht: das Gerät meldet keinen Break (bmCapabilities ") + shown +
           "); DTR und RTS wirken";
}

int list(const PortsToolContext &context, std::ostream &out)
{
    // Indexed by the COM number itself; element 0 stays unused.
    Assignment assigned[3];
    std::vector<std::string> problems;
    for (int number : {1, 2}) {
        assigned[number] = assignment(number, context.files);
        // Both ports are looked up in the same files, so one problem can turn up twice. It is said
        // once, in the order found.
        for (const std::string &problem : assigned[number].problems)
            if (std::find(problems.begin(), problems.end(), problem) == problems.end())
                problems.push_back(problem);
    }
    for (const std::string &problem : problems)
        out << "Achtung: " << problem << "\n";
    const std::vector<std::string> nodes = serialDevices(context.roots);
    for (int number : {1, 2}) {
        const Assignment &a = assigned[number];
        out << "COM" << number << " = " << printable(a.device) << " (" << a.origin(number) << ")";
        const fs::path real = realPath(a.device);
        // The virtual device has to be tested first: it is no path, and the next test would call
        // it missing.
        if (a.device == virtualDevice)
            out << ": ohne Hardware";
        else if (real.empty())
            out << ": nicht vorhanden";
        else if (!isTerminalPath(a.device))
            out << ": keine serielle Schnittstelle";
        out << "\n";
    }
    out << "\n";
    if (nodes.empty())
        out << "Keine seriellen Schnittstellen gefunden.\n";
    for (const std::string &node : nodes) {
        const DeviceFacts facts = deviceFacts(node, context.roots);
        const fs::path real = realPath(node);
        std::string ports;
        bool explicitlyAssigned = false;
        for (int number : {1, 2}) {
            // Compared by resolved path, so an assignment through a /dev/serial/by-id link is
            // found at its /dev/ttyUSB0. An empty path matches nothing, not even another empty
            // one.
            if (real.empty() || realPath(assigned[number].device) != real)
                continue;
            // COM1 and COM2 may both lie on this node; they are then listed one after the other,
            // separated by a comma.
            ports += (ports.empty() ? "" : ", ") + std::string("COM") + std::to_string(number) + " (" +
                     assigned[number].origin(number) + ")";
            // One explicit assignment is enough for the console's wording in verdict, even if the
            // other port is here only by default.
            explicitlyAssigned = explicitlyAssigned || assigned[number].explicitlyAssigned();
        }
        out << printable(node) << (ports.empty() ? "" : "  " + ports) << "\n";
        if (!facts.byId.empty())
            out << "    fester Name: " << printable(facts.byId) << "\n";
        out << "    " << describeHardware(facts) << "\n";
        if (facts.acmCapabilities >= 0)
            out << "    " << breakNote(facts.acmCapabilities) << "\n";
        out << "    " << verdict(facts, explicitlyAssigned, findHolder(node)) << "\n";
    }
    return 0;
}

// Returns 0 when the file is written or there was nothing to clear, 1 otherwise. Every check that
// can refuse comes before writeAssignment, so a refused device leaves the file as it was. A
// console, a missing permission or a holder is only mentioned on err and does not stop the
// assignment.
int assign(const std::string &file, Source source, int number, const std::optional<std::string> &given,
           const PortsToolContext &context, std::ostream &out, std::ostream &err)
{
    const std::string label = "COM" + std::to_string(number);
    if (file.empty()) {
        err << "tamix-ports: weder XDG_CONFIG_HOME noch HOME ist gesetzt; keine Datei des Benutzers\n";
        return 1;
    }
    // A clear (nullopt) and the virtual device skip the device checks and are passed on as given.
    std::optional<std::string> stored = given;
    if (given && *given != virtualDevice) {
        std::error_code error;
        // The stored name must not depend on the current folder: "./ttyS0" given in /dev becomes
        // "/dev/ttyS0". The normalising works on the text alone and follows no links, so a by-id
        // name survives it.
        const std::string device = fs::absolute(*given, error).lexically_normal().string();
        if (error || !fs::exists(device, error)) {
            err << "tamix-ports: " << printable(*given) << ": kein solches Gerät\n";
            return 1;
        }
        if (!isTerminalPath(device)) {
            err << "tamix-ports: " << printable(*given) << ": keine serielle Schnittstelle\n";
            return 1;
        }
        const DeviceFacts facts = deviceFacts(device, context.roots);
        if (facts.uart == Uart::Missing) {
            err << "tamix-ports: " << printable(*given)
                << ": keine Schnittstelle eingebaut (kein UART hinter " << printable(facts.name)
                << "); tamix-ports ohne Argumente zeigt, welche es gibt\n";
            return 1;
        }
        const std::string byIdDirectory = context.roots.dev + "/serial/by-id/";
        // A name under by-id was chosen by the user and is kept, even if deviceFacts would report
        // a different one for the same device.
        const bool givenById = device.compare(0, byIdDirectory.size(), byIdDirectory) == 0;
        // /dev/ttyUSB0 is thus replaced by its by-id name where it has one, since the number can
        // change when adapters are plugged in again. Without one the absolute path is stored.
        stored = !givenById && !facts.byId.empty() ? facts.byId : device;
        if (facts.console)
            err << "tamix-ports: Warnung: " << printable(device) << " ist die Konsole des Systems; " << label
                << " treibt dann ihre Leitungen\n";
        const std::optional<Holder> holder = findHolder(device);
        // Passes true because the assignment being made is itself the explicit one.
        if (!facts.mayOpen || holder)
            err << "tamix-ports: Hinweis: " << verdict(facts, true, holder) << "\n";
    }
    // Runs the line to be written through the parser first, so that a name the parser would not
    // take as an assignment never reaches the file.
    if (stored && parsePortLine(label + " = " + *stored).kind != PortLine::Assigns) {
        err << "tamix-ports: " << printable(*stored) << ": dieser Name lässt sich nicht speichern\n";
        return 1;
    }
    std::string whyNot;
    if (!writeAssignment(file, number, stored, whyNot)) {
        err << "tamix-ports: " << printable(file) << ": " << whyNot << "\n";
        return 1;
    }
    if (stored) {
        out << label << " = " << printable(*stored);
        // Shows the name as typed when another was stored for it, such as a by-id name for
        // /dev/ttyUSB0.
        if (given && *stored != *given)
            out << " (für " << printable(*given) << ")";
        out << " in " << fileLabel(source) << " " << printable(file) << " gespeichert\n";
    } else {
        out << label << ": Zuordnung aus " << fileLabel(source) << " " << printable(file) << " entfernt\n";
    }
    const char *variable = number == 1 ? "TAMIX_COM1" : "TAMIX_COM2";
    const char *overriding = std::getenv(variable);
    // An empty variable counts as not set.
    if (overriding && *overriding)
        err << "tamix-ports: Hinweis: " << variable << " in der Umgebung hat Vorrang vor der Datei\n";
    return 0;
}

} // namespace

// Sets COMn to device, or removes its assignment when device is nullopt. Returns false with the
// reason in whyNot. The old content stays in place until the rename at the end, so a failure on
// the way does not leave a half-written file under the path.
bool writeAssignment(const std::string &path, int number, const std::optional<std::string> &device,
                     std::string &whyNot)
{
    // A link to the file (dotfiles kept elsewhere) stays a link.
    std::error_code error;
    fs::path target = path;
    if (fs::is_symlink(target, error)) {
        // The rename below would replace the link itself, so the work is done on the file it leads
        // to, and the temporary file is made next to that one.
        target = fs::canonical(target, error);
        if (error) {
            whyNot = "der Link zeigt ins Leere";
            return false;
        }
    }
    std::vector<std::string> lines;
    // Permissions for a new file; an existing file passes its own on to the replacement.
    mode_t mode = 0644;
    struct stat info = {};
    if (stat(target.c_str(), &info) == 0) {
        // Renaming over a FIFO or a device would put an ordinary file in its place.
        if (!S_ISREG(info.st_mode)) {
            whyNot = "keine gewöhnliche Datei";
            return false;
        }
        mode = info.st_mode & 07777;
        std::ifstream in(target, std::ios::binary);
        if (!in) {
            whyNot = std::string("nicht lesbar: ") + std::strerror(errno);
            return false;
        }
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    } else if (errno != ENOENT) {
        // Any error but a missing file ends the call: the file may well exist, and writing without
        // having read it would lose its other lines.
        whyNot = std::strerror(errno);
        return false;
    } else if (!device) {
        return true; // nothing to clear, and no file to make for it
    } else {
        // Only a newly made file gets this heading; in an existing one nothing is added but the
        // assignment.
        lines.push_back("# COM1 und COM2 für die Bibliothek tamix; tamix-ports schreibt diese Datei.");
    }

    const std::string label = "COM" + std::to_string(number);
    std::vector<std::string> kept;
    bool placed = false;
    // The first line assigning this port is replaced where it stands, and later ones for the same
    // port are dropped. Setting COM1 to virtual in "COM1 = /dev/ttyS0", "COM2 = /dev/ttyS1", "COM1
    // = /dev/ttyS4" leaves "COM1 = virtual", "COM2 = /dev/ttyS1". On a clear, every line for the
    // port goes. Comments, blank lines and the other port's lines are kept in order.
    for (const std::string &line : lines) {
        const PortLine parsed = parsePortLine(line);
        if (parsed.kind != PortLine::Assigns || parsed.number != number) {
            kept.push_back(line);
        } else if (device && !placed) {
            kept.push_back(label + " = " + *device);
            placed = true;
        }
    }
    // No line assigned this port yet, so the assignment goes to the end.
    if (device && !placed)
        kept.push_back(label + " = " + *device);

    // The result is not looked at: if the folder could not be made, mkstemp fails right after and
    // gives the reason.
    fs::create_directories(target.parent_path(), error);
    // Beside the target, because rename works only within one file system. mkstemp overwrites the
    // six X in this string, which is then the name to rename or remove.
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        whyNot = std::string("kann nicht geschrieben werden: ") + std::strerror(errno) +
                 (errno == EACCES ? " (die Datei des Systems braucht sudo)" : "");
        return false;
    }
    std::string text;
    for (const std::string &line : kept)
        text += line + "\n";
    // mkstemp makes the file readable for its owner alone; without this step other users could no
    // longer read the system's file. Unlike open, fchmod is not subject to the umask.
    bool written = fchmod(fd, mode) == 0;
    // write may take fewer bytes than offered: if 60 of 100 go through, the next round offers the
    // 40 from offset 60 on.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        written = n > 0;
        done += written ? std::size_t(n) : 0;
    }
    // The data has to be on the disk before the rename, or a crash could leave the final name on
    // an empty or partial file.
    written = written && fsync(fd) == 0;
    // close and unlink may change errno, so the reason is saved first.
    const int writeError = errno;
    // close stands on the left so that the descriptor is released even when writing has failed.
    written = close(fd) == 0 && written;
    // The rename is tried only after a complete write. It swaps the file in one step, so a program
    // reading it meanwhile sees the old or the new content, not a mixture.
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        whyNot = std::string("kann nicht geschrieben werden: ") + std::strerror(written ? errno : writeError);
        // After any failure the temporary file is removed, so none is left lying beside the
        // target.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Reads all words before acting, except that --help and --version answer at once. Returns 2 for a
// wrong call, before any file is written; otherwise the status of list or assign.
int runPortsTool(const std::vector<std::string> &arguments, const PortsToolContext &context,
                 std::ostream &out, std::ostream &err)
{
    bool system = false;
    bool clear = false;
    std::vector<std::string> rest;
    for (const std::string &argument : arguments) {
        if (argument == "--help") {
            out << usage;
            return 0;
        }
        if (argument == "--version") {
            out << "tamix-ports " << TAMIX_VERSION << "\n";
            return 0;
        }
        if (argument == "--system")
            system = true;
        else if (argument == "--clear")
            clear = true;
        else if (argument.size() > 1 && argument[0] == '-' && argument != "--") {
            // A lone "-" is not taken for an option but goes on as a name.
            err << "tamix-ports: unbekannte Option " << printable(argument) << "; --help zeigt die Aufrufe\n";
            return 2;
        } else if (argument != "--")
            rest.push_back(argument);
    }
    // --system without names is no listing; it fails the count below.
    if (rest.empty() && !clear && !system)
        return list(context, out);

    // --clear takes the port's name alone, an assignment the name and the device.
    const std::size_t wanted = clear ? 1 : 2;
    if (rest.size() != wanted) {
        err << "tamix-ports: "
            << (clear ? "--clear braucht genau einen Namen, COM1 oder COM2"
                      : "erwartet werden ein Name, COM1 oder COM2, und ein Gerät")
            << "; --help zeigt die Aufrufe\n";
        return 2;
    }
    const std::optional<int> number = portNumber(rest[0]);
    if (!number) {
        err << "tamix-ports: " << printable(rest[0]) << ": unbekannter Name; erlaubt sind COM1 und COM2\n";
        return 2;
    }
    const std::string &file = system ? context.files.system : context.files.user;
    // nullopt tells assign to remove the entry. rest[1] is read only without --clear, when two
    // names are certain.
    return assign(file, system ? Source::SystemFile : Source::UserFile, *number,
                  clear ? std::nullopt : std::optional<std::string>(rest[1]), context, out, err);
}

} // namespace tamix
