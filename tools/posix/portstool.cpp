// SPDX-License-Identifier: MIT
#include "portstool.h"

#include "holders.h"
#include "port.h"
#include "portlist.h"
#include "portsask.h"
#include "portscall.h"
#include "printable.h"
#include "rfc2217.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace tamix {
namespace {

// Lists the machine's serial ports with what COM1 and COM2 are assigned to, and changes an
// assignment by rewriting a port file. runPortsTool() puts the listing, asking, assigning and
// watching into callbacks and hands them to runPortsCall(). A new assignment goes through
// checkedDevice(), which picks the name to store, and then through writeAssignment(). That finds
// the directory without following foreign links, takes a lock, reads the file, builds the whole
// new text and has writeReplacement() rename it into place. The lock has to come before the
// reading, and the checks of the new text before the renaming.
const char *const usage = R"(Aufruf: tamix-ports [--system] [COM1|COM2 GERÄT]
       tamix-ports [--system] --clear COM1|COM2
       tamix-ports [--system] --ask
       tamix-ports --check
       tamix-ports --watch [--for SEKUNDEN]

Ohne Argumente: zeigt die seriellen Schnittstellen dieses Rechners (Gerät,
fester Name unter /dev/serial/by-id, Treiber, USB-Kennung, ob ein UART
dahinter steckt, ob es die Konsole des Systems ist, ob dieser Benutzer sie
öffnen darf) und worauf COM1 und COM2 liegen und woher das kommt.

  COM1 GERÄT     legt COM1 auf GERÄT (eine serielle Schnittstelle, ein
                 USB-Adapter oder "virtual"); hat das Gerät einen festen
                 Namen unter /dev/serial/by-id, wird dieser gespeichert, so
                 dass der Adapter auch an einer anderen Buchse COM1 bleibt;
                 rfc2217://HOST:PORT legt COM1 auf eine Schnittstelle an
                 einem anderen Rechner, hinter einem RFC-2217-Server wie
                 ser2net (IPv6-Adressen in eckigen Klammern)
  --clear COM1   nimmt die Zuordnung von COM1 wieder heraus
  --ask          zeigt die Schnittstellen, fragt, welche COM1 und welche COM2
                 sein soll (der Name aus der Liste, etwa ttyUSB0; ohne
                 Eingabe bleibt die Zuordnung), speichert wie COM1 GERÄT und
                 zeigt das Ergebnis
  --system       schreibt die Datei des Systems (/etc/tamix/ports) statt der
                 des Benutzers ($XDG_CONFIG_HOME/tamix/ports, sonst
                 ~/.config/tamix/ports)
  --check        zeigt dasselbe wie ohne Argumente und verbindet sich
                 dazu mit jeder Schnittstelle im Netz, wie OPENCOM es tut
                 (der Server öffnet dabei seine Schnittstelle); ohne
                 --check wird keine Verbindung aufgebaut
  --watch        zeigt die Schnittstellen wie ohne Argumente und danach eine
                 Zeile für jede, die angesteckt oder entfernt wird (mit
                 Treiber und USB-Kennung), bis Strg+C; Status 0, wenn eine
                 kam oder ging, 1, wenn keine, 130 nach Strg+C
  --for SEKUNDEN beendet --watch nach so vielen Sekunden
  --help         zeigt diese Hilfe
  --version      zeigt die Version

Die Zuordnung gilt für jedes Programm mit der Bibliothek tamix, auch für
DRAVN aus dem Menü, wo "Schnittstellen zuordnen" sie in einem Fenster
vornimmt. Vorrang hat TAMIX_COM1 bzw. TAMIX_COM2 in der Umgebung,
dann die Datei des Benutzers, dann die des Systems, dann /dev/ttyS0 und
/dev/ttyS1.

RFC 2217 hat weder Anmeldung noch Verschlüsselung: jeder, der den Server
erreicht, kann die Leitungen schalten und mitlesen. Über ein fremdes Netz
nur durch einen SSH-Tunnel, mit dem Server auf 127.0.0.1 am Prüfstand:
    ssh -N -L 2000:127.0.0.1:2000 rig7.lab
    tamix-ports COM1 rfc2217://127.0.0.1:2000
)";

// The length is compared first, so "com2" gives 2 while "COM12" and "COM" give nullopt. Upper and
// lower case count the same.
std::optional<int> portNumber(const std::string &text)
{
    if (text.size() == 4 && strncasecmp(text.c_str(), "COM", 3) == 0 && (text[3] == '1' || text[3] == '2'))
        return text[3] - '0';
    return std::nullopt;
}

// canonical() needs the path to exist and resolves each link in it. A failure comes back as an
// empty path, so callers test for empty before they compare: two missing devices would otherwise
// look like the same one.
fs::path realPath(const std::string &path)
{
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? fs::path() : real;
}

// What OPENCOM decides about the device before opening it, as the list says it.
std::string verdict(const DeviceFacts &facts, bool explicitlyAssigned, const std::optional<Holder> &holder)
{
    // Without a UART neither permission nor holder matters, so this answer stands alone. The
    // findings below can hold together and are joined with "; ".
    if (facts.uart == Uart::Missing)
        return "keine Schnittstelle eingebaut (kein UART hinter diesem Namen)";
    std::string text;
    if (facts.console)
        text = explicitlyAssigned
                   ? "Konsole des Systems; öffnet nur, weil ausdrücklich zugeordnet, mit Warnung"
                   : "Konsole des Systems; wird ohne ausdrückliche Zuordnung nicht geöffnet";
    // The order of the cases matters: a device of group root is not to be solved by joining a
    // group, and someone already in the group needs only a new login, not the adduser line.
    if (!facts.mayOpen) {
        if (!text.empty())
            text += "; ";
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
    // An empty text means that none of the obstacles above applied.
    return text.empty() ? "kann geöffnet werden" : text;
}

// Manufacturer, product and serial number appear only together with a USB id. A uart value that is
// neither Present nor Missing adds nothing, so the line claims nothing about it.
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
    // A value of 6 is shown as "0x06". The buffer holds five hex digits and the final zero;
    // snprintf cuts anything longer instead of running over.
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", capabilities);
    if (capabilities & acmSendsBreak)
        return std::string("TXD hält: das Gerät meldet, dass es einen Break senden kann (bmCapabilities ") +
               shown + ")";
    return std::string("TXD hält hier nicht: das Gerät meldet keinen Break (bmCapabilities ") + shown +
           "); DTR und RTS wirken";
}

// Connects to a network port as OPENCOM would, and says how that went.
bool checkNetworkPort(int number, const std::string &device, std::ostream &out)
{
    std::string whyNot;
    // The steady clock does not jump when the system time is set, so the milliseconds shown are
    // the real waiting time.
    const auto started = std::chrono::steady_clock::now();
    const bool works =
        openRfc2217Port("COM" + std::to_string(number), device, std::nullopt, whyNot) != nullptr;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (works)
        out << "    Prüfung: verbunden, der Server nimmt die Com-Port-Option an (" << took.count()
            << " ms)\n";
    else
        out << "    Prüfung: " << whyNot << "\n";
    return works;
}

// The status is 1 only for a network address that cannot be parsed or, with check, a connection
// that failed. A missing local device is reported in the text but leaves the status at 0.
int list(const PortsToolContext &context, std::ostream &out, bool check)
{
    // Indexed by the port number itself, so element 0 stays unused.
    Assignment assigned[3];
    std::vector<std::string> problems;
    for (int number : {1, 2}) {
        assigned[number] = assignment(number, context.files);
        // Both ports are looked up in the same files, so one bad line can be reported for each of
        // them; it is shown once.
        for (const std::string &problem : assigned[number].problems)
            if (std::find(problems.begin(), problems.end(), problem) == problems.end())
                problems.push_back(problem);
    }
    for (const std::string &problem : problems)
        out << "Achtung: " << problem << "\n";
    const std::vector<std::string> nodes = serialDevices(context.roots);
    bool networkShown = false;
    bool allWork = true;
    for (int number : {1, 2}) {
        const Assignment &a = assigned[number];
        out << "COM" << number << " = " << printable(a.device) << " (" << a.origin(number) << ")";
        if (isNetworkDevice(a.device)) {
            std::string whyNot;
            if (!parseNetworkAddress(a.device, whyNot)) {
                out << ": " << whyNot << "\n";
                allWork = false;
                continue;
            }
            out << ": Schnittstelle im Netz (RFC 2217), ohne Anmeldung und Verschlüsselung\n";
            // The call stands to the left of && so that COM2 is still tried after COM1 has failed.
            // The other way round, the short circuit would skip it.
            if (check)
                allWork = checkNetworkPort(number, a.device, out) && allWork;
            networkShown = true;
            continue;
        }
        const fs::path real = realPath(a.device);
        // "virtual" is tested before the empty path, because it is normally no path at all and
        // would be reported as not present.
        if (a.device == virtualDevice)
            out << ": ohne Hardware";
        else if (real.empty())
            out << ": nicht vorhanden";
        else if (!isTerminalPath(a.device))
            out << ": keine serielle Schnittstelle";
        out << "\n";
    }
    if (networkShown)
        out << "Achtung: " << networkWarning << "\n";
    out << "\n";
    if (nodes.empty())
        out << "Keine seriellen Schnittstellen gefunden.\n";
    for (const std::string &node : nodes) {
        const DeviceFacts facts = deviceFacts(node, context.roots);
        const fs::path real = realPath(node);
        std::string ports;
        bool explicitlyAssigned = false;
        for (int number : {1, 2}) {
            // Devices are matched by their real path, so a port assigned by its name under
            // /dev/serial/by-id is found at the node it links to. The test for empty keeps an
            // unresolvable node from matching an unresolvable assignment.
            if (real.empty() || realPath(assigned[number].device) != real)
                continue;
            ports += (ports.empty() ? "" : ", ") + std::string("COM") + std::to_string(number) + " (" +
                     assigned[number].origin(number) + ")";
            // One explicit assignment is enough: if COM1 reaches the console only by default but
            // COM2 was set to it, the verdict is the one for an explicit assignment.
            explicitlyAssigned = explicitlyAssigned || assigned[number].explicitlyAssigned();
        }
        out << printable(node) << (ports.empty() ? "" : "  " + ports) << "\n";
        if (!facts.byId.empty())
            out << "    fester Name: " << printable(facts.byId) << "\n";
        out << "    " << describeHardware(facts) << "\n";
        // Zero is a valid value here and leads to the note that no break is announced; only a
        // negative one means there is nothing to tell.
        if (facts.acmCapabilities >= 0)
            out << "    " << breakNote(facts.acmCapabilities) << "\n";
        out << "    " << verdict(facts, explicitlyAssigned, findHolder(node)) << "\n";
    }
    return allWork ? 0 : 1;
}

// The device as the file is to hold it: a network port or "virtual" as
// given, a device by its fixed name where it has one. nullopt, with the
// reason on err, when the library could not use it.
std::optional<std::string> checkedDevice(int number, const std::string &given,
                                         const PortsToolContext &context, std::ostream &err)
{
    const std::string label = "COM" + std::to_string(number);
    std::string stored = given;
    if (isNetworkDevice(given)) {
        std::string whyNot;
        if (!parseNetworkAddress(given, whyNot)) {
            err << "tamix-ports: " << printable(given) << ": " << whyNot << "\n";
            return std::nullopt;
        }
    } else if (given != virtualDevice) {
        std::error_code error;
        // The path becomes absolute because the file is read later from other working directories.
        // lexically_normal() only tidies the text: in /dev, "./ttyUSB0" becomes "/dev/ttyUSB0".
        // Links stay unresolved, so a by-id name is not turned into the node behind it.
        const std::string device = fs::absolute(given, error).lexically_normal().string();
        if (error || !fs::exists(device, error)) {
            err << "tamix-ports: " << printable(given) << ": kein solches Gerät\n";
            return std::nullopt;
        }
        if (!isTerminalPath(device)) {
            err << "tamix-ports: " << printable(given) << ": keine serielle Schnittstelle\n";
            return std::nullopt;
        }
        const DeviceFacts facts = deviceFacts(device, context.roots);
        // Refused here, whereas the console, a missing permission and a holder below only bring a
        // message: those can change or be intended, and storing the name opens nothing.
        if (facts.uart == Uart::Missing) {
            err << "tamix-ports: " << printable(given) << ": keine Schnittstelle eingebaut (kein UART hinter "
                << printable(facts.name) << "); tamix-ports ohne Argumente zeigt, welche es gibt\n";
            return std::nullopt;
        }
        const std::string byIdDirectory = context.roots.dev + "/serial/by-id/";
        const bool givenById = device.compare(0, byIdDirectory.size(), byIdDirectory) == 0;
        // A by-id name the user typed is kept as it is, even if the facts name another link to the
        // same device. Any other path gives way to the fixed name: "/dev/ttyUSB0" is stored as its
        // by-id link if it has one, otherwise as "/dev/ttyUSB0".
        stored = !givenById && !facts.byId.empty() ? facts.byId : device;
        if (facts.console)
            err << "tamix-ports: Warnung: " << printable(device) << " ist die Konsole des Systems; " << label
                << " treibt dann ihre Leitungen\n";
        const std::optional<Holder> holder = findHolder(device);
        if (!facts.mayOpen || holder)
            err << "tamix-ports: Hinweis: " << verdict(facts, true, holder) << "\n";
    }
    // The line is tried on the parser that writeAssignment() uses to recognise assignments. A name
    // that does not come back as one is refused before any file is touched.
    if (parsePortLine(label + " = " + stored).kind != PortLine::Assigns) {
        err << "tamix-ports: " << printable(stored) << ": dieser Name lässt sich nicht speichern\n";
        return std::nullopt;
    }
    return stored;
}

// An empty path stands for a user file that has no place to be. Callers ask this first, before a
// device is checked or a question put.
bool checkUserFile(const std::string &file, std::ostream &err)
{
    if (!file.empty())
        return true;
    err << "tamix-ports: weder XDG_CONFIG_HOME noch HOME ist gesetzt; keine Datei des Benutzers\n";
    return false;
}

// Writes what checkedDevice() gave for the device given (nullopt: clears
// the port) and says so.
int store(const std::string &file, Source source, int number, const std::optional<std::string> &given,
          const std::optional<std::string> &stored, std::ostream &out, std::ostream &err)
{
    std::string whyNot;
    // Only the user's file demands a directory of the caller's own; for the system's file the
    // fourth argument is false and the directory's owner is not compared.
    if (!writeAssignment(file, number, stored, source == Source::UserFile, whyNot)) {
        err << "tamix-ports: " << printable(file) << ": " << whyNot << "\n";
        return 1;
    }
    reportStored(number, source, file, given, stored, out, err);
    return 0;
}

int assign(const std::string &file, Source source, int number, const std::optional<std::string> &given,
           const PortsToolContext &context, std::ostream &out, std::ostream &err)
{
    if (!checkUserFile(file, err))
        return 1;
    std::optional<std::string> stored;
    // Clearing skips the device checks, so a port can be cleared although its adapter is long
    // unplugged.
    if (given) {
        stored = checkedDevice(number, *given, context, err);
        if (!stored)
            return 1;
    }
    return store(file, source, number, given, stored, out, err);
}

// The listed device an answer names: its path, or its name under /dev
// ("ttyUSB0"), or a link to it (the fixed name under /dev/serial/by-id).
std::optional<std::string> listedDevice(const std::string &answer, const SystemRoots &roots)
{
    // Only an answer that starts with a slash is taken as a path; "ttyUSB0" becomes "/dev/ttyUSB0"
    // when the device root is "/dev". Indexing an empty answer is defined for std::string and
    // yields the final zero, not a slash.
    const std::string path = answer[0] == '/' ? answer : roots.dev + "/" + answer;
    const fs::path real = realPath(path);
    if (real.empty())
        return std::nullopt;
    // The path as answered is returned, not the node it matched, so that checkedDevice() still
    // sees a by-id name as the user chose it.
    for (const std::string &node : serialDevices(roots))
        if (realPath(node) == real)
            return path;
    return std::nullopt;
}

int ask(const std::string &file, Source source, const PortsToolContext &context, std::ostream &out)
{
    if (!checkUserFile(file, out))
        return 1;
    // The callbacks hold this function's arguments by reference, so the dialogue must not outlive
    // the call. Messages that assign() would send to err go to the dialogue's own stream here.
    PortsDialogue dialogue;
    dialogue.example = "ttyUSB0";
    dialogue.list = [&](std::ostream &to) { list(context, to, false); };
    dialogue.listedPort = [&](const std::string &answer) { return listedDevice(answer, context.roots); };
    dialogue.assign = [&](int number, const std::string &port, std::ostream &to) {
        // Refused means that the device was turned down and nothing was tried; Failed means that
        // the device was accepted but the file could not be written.
        const std::optional<std::string> stored = checkedDevice(number, port, context, to);
        if (!stored)
            return Assigned::Refused;
        return store(file, source, number, port, stored, to, to) == 0 ? Assigned::Stored : Assigned::Failed;
    };
    dialogue.readLine = context.readLine;
    dialogue.shown = [](const std::string &text) { return printable(text); };
    dialogue.width = context.columns;
    return askForPorts(dialogue, out);
}

// A descriptor that closes itself.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    // The source is left with -1, so that just one of the two closes the descriptor.
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // The old descriptor goes to the other object and is closed when that one ends. For a
        // temporary this is the end of the statement.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int get() const { return m_fd; }
    // Gives up ownership without closing. writeReplacement() needs this to call close() itself and
    // see its result, without the destructor closing the same number again.
    int release() { return std::exchange(m_fd, -1); }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

std::string cannotWrite(int error)
{
    return std::string("kann nicht geschrieben werden: ") + std::strerror(error) +
           (error == EACCES ? " (die Datei des Systems braucht sudo)" : "");
}

std::string userName(uid_t uid)
{
    // getpwuid() returns storage that its next call may overwrite, so the name is copied into a
    // string at once; notOwnDirectory() asks for two names in one expression. A uid without an
    // entry is shown as a number.
    const passwd *entry = getpwuid(uid);
    return entry ? printable(entry->pw_name) : "uid " + std::to_string(uid);
}

// Root running with a user's environment (sudo -E, su without -l) must not
// go where that user's links point: a link is followed only when it belongs
// to whoever runs the tool, or to root.
bool trustedLink(const struct stat &link)
{
    // The stat must be of the link itself, taken with AT_SYMLINK_NOFOLLOW; otherwise the owner of
    // the target would be judged.
    return link.st_uid == geteuid() || link.st_uid == 0;
}

std::string notOwnDirectory(const std::string &directory, uid_t owner)
{
    std::string text = "das Verzeichnis " + printable(directory) + " gehört " + userName(owner) + ", nicht " +
                       userName(geteuid()) +
                       "; die Datei des Benutzers wird nur in ein eigenes Verzeichnis "
                       "geschrieben";
    if (geteuid() == 0)
        text += " (sudo -E und su ohne -l behalten die Umgebung von " + userName(owner) +
                ": tamix-ports ohne sudo aufrufen, oder --system für die Datei des Systems)";
    return text;
}

// Keeps the root from doubling its slash: "/" and "etc" give "/etc". The joined paths serve
// messages only; files are reached through directory descriptors.
std::string joined(const std::string &directory, const std::string &name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Where the file goes: its directory, open, and its name in it. An invalid
// directory means that it does not exist and was not to be made.
struct Place
{
    // Opened with O_PATH: good for the calls that take a directory and a name, but not for reading
    // or fsync. Where those are needed, the directory is opened once more as ".".
    Fd directory;
    std::string directoryPath;
    std::string name;
};

// Walks the path one name at a time with directory descriptors, so that no
// link is followed unless trustedLink() allows it, and makes the missing
// directories when asked. With ownDirectoryOnly, no directory is made in,
// nor the file put into, a directory that is not the caller's own.
std::optional<Place> findPlace(const std::string &path, bool create, bool ownDirectoryOnly,
                               std::string &whyNot)
{
    // The names still to be walked, the next one in front. push() puts a link's target before what
    // is left: if "tamix" in /etc/tamix/ports links to /srv/t, then "ports" remains and the list
    // becomes srv, t, ports.
    std::deque<std::string> names;
    const auto push = [&names](const std::string &text) {
        std::deque<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t slash = text.find('/', start);
            if (slash == std::string::npos)
                slash = text.size();
            // Empty names and "." are dropped, so "a//./b" gives a and b. A ".." is kept and
            // looked up from the directory actually reached, which is right after a link too;
            // striking it from the text would not be.
            if (slash > start && text.compare(start, slash - start, ".") != 0)
                parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        names.insert(names.begin(), parts.begin(), parts.end());
    };
    // Judges the open descriptor rather than a path, so the directory checked is the very one that
    // is then used.
    const auto owned = [ownDirectoryOnly](int fd, const std::string &at, std::string &why) {
        struct stat info = {};
        if (fstat(fd, &info) != 0) {
            why = printable(at) + ": " + std::strerror(errno);
            return false;
        }
        if (ownDirectoryOnly && info.st_uid != geteuid()) {
            why = notOwnDirectory(at, info.st_uid);
            return false;
        }
        return true;
    };
    push(path);
    // push() drops a closing slash, so it has to be looked for in the path itself. Testing for
    // empty first also allows back() here and path[0] below.
    if (path.empty() || path.back() == '/' || names.empty()) {
        whyNot = "kein Dateiname";
        return std::nullopt;
    }
    const bool absolute = path[0] == '/';
    Place place{Fd(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)), absolute ? "/" : ".", {}};
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const std::string here = joined(place.directoryPath, name);
        struct stat info = {};
        if (fstatat(place.directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                whyNot = printable(here) + ": " + std::strerror(errno);
                return std::nullopt;
            }
            // A missing last name is no error: the directory is found, and the caller decides
            // whether the file is made.
            if (names.empty()) {
                place.name = name;
                break;
            }
            // The invalid descriptor tells writeAssignment() that there is nothing to clear, as
            // opposed to nullopt, which is a failure.
            if (!create)
                return Place{Fd(), {}, {}};
            if (!owned(place.directory.get(), place.directoryPath, whyNot))
                return std::nullopt;
            // EEXIST is accepted because another process may have made the entry meanwhile. The
            // name goes back on the list, so whatever is there now passes the same tests for links
            // and type.
            if (mkdirat(place.directory.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                whyNot = printable(here) + ": " + cannotWrite(errno);
                return std::nullopt;
            }
            names.push_front(name); // and look again at what is there now
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!trustedLink(info)) {
                whyNot = "der Link " + printable(here) + " gehört " + userName(info.st_uid) +
                         (geteuid() == 0 ? std::string("; tamix-ports folgt als root nur Links von root")
                                         : "; tamix-ports folgt nur Links, die " + userName(geteuid()) +
                                               " oder root gehören");
                return std::nullopt;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t size =
                readlinkat(place.directory.get(), name.c_str(), target.data(), target.size());
            // readlinkat() does not say when it cuts a target short, so one that fills the whole
            // buffer is refused. The counter runs over the entire walk and ends circles such as a
            // to b to a: 40 links are followed, the 41st is not.
            if (size <= 0 || std::size_t(size) >= target.size() || ++links > 40) {
                whyNot = printable(here) + ": der Link lässt sich nicht verfolgen";
                return std::nullopt;
            }
            target.resize(std::size_t(size));
            // An absolute target starts again at the root. A relative one goes on from the current
            // directory, which is still the one that contains the link.
            if (target[0] == '/')
                place = Place{Fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/", {}};
            // Has to be tested before push(), which loses the slash: a target "dir/" would
            // otherwise pass for a file called "dir".
            if (names.empty() && target.back() == '/') {
                whyNot = printable(here) + ": der Link zeigt auf ein Verzeichnis";
                return std::nullopt;
            }
            push(target);
            continue;
        }
        // Links were dealt with above, the last name's included. The name returned is therefore
        // the real file's, and the later rename replaces that file and leaves a link to it in
        // place.
        if (names.empty()) {
            place.name = name;
            break;
        }
        if (!S_ISDIR(info.st_mode)) {
            whyNot = printable(here) + ": kein Verzeichnis";
            return std::nullopt;
        }
        // NOFOLLOW: a link put there since the look above is refused here.
        Fd next(openat(place.directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            whyNot = printable(here) + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // The move swaps, so the directory just left is closed when next goes out of scope at the
        // end of this round.
        place.directory = std::move(next);
        place.directoryPath = here;
    }
    if (!place.directory.valid()) {
        whyNot = std::strerror(errno);
        return std::nullopt;
    }
    // Needed besides the check before mkdirat(), which is reached only when a directory is
    // missing. This one covers the directory that receives the file, also when a port is cleared.
    if (!owned(place.directory.get(), place.directoryPath, whyNot))
        return std::nullopt;
    return place;
}

bool temporaryName(const std::string &entry, const std::string &name)
{
    // For "ports", ".ports.a1B2c3" matches, but ".ports.lock" does not, having four characters
    // after the prefix instead of six. The lock file must stay out of this pattern or the cleaning
    // would delete it.
    const std::string prefix = "." + name + ".";
    return entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(entry.begin() + prefix.size(), entry.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A run killed while writing leaves its temporary file. Under the lock no
// other run is writing, so every such file here is left over.
void removeStaleTemporaries(int directory, const std::string &name)
{
    // The caller's descriptor is an O_PATH one and cannot be read. Failing to open or list the
    // directory is passed over, since cleaning up is not needed for the write to succeed.
    const int readable = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        return;
    // On success the stream owns the descriptor and closedir() closes it; only after a failure is
    // it still ours to close.
    DIR *entries = fdopendir(readable);
    if (!entries) {
        close(readable);
        return;
    }
    while (const dirent *entry = readdir(entries)) {
        struct stat info = {};
        if (temporaryName(entry->d_name, name) &&
            fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            unlinkat(directory, entry->d_name, 0);
    }
    closedir(entries);
}

// The lines as std::getline gives them: a last line without its newline
// counts, an empty text has none.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Writes text to a new temporary file beside the file and renames it over
// it. The temporary file takes the old file's owner and mode; a new file
// gets 0666 less the umask, as any other file the user makes. temporary
// names the file made, for the caller to remove on failure.
bool writeReplacement(int directory, const std::string &name, const std::string &text, const struct stat *old,
                      std::string &temporary, std::string &whyNot)
{
    // Letters and digits only, six of them per name: temporaryName() looks for just this form, so
    // a change here must be made there too. sizeof counts the final zero, hence the -1 below.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // O_EXCL makes the name safe; the randomness only keeps tries few.
    std::minstd_rand random(unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr)) ^
                            unsigned(reinterpret_cast<std::uintptr_t>(&text)));
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temporary = "." + name + ".";
        for (int i = 0; i < 6; ++i)
            temporary += letters[random() % (sizeof letters - 1)];
        fd = Fd(
            openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Only a name already taken is worth another try; any other error would come again and
        // leaves errno for the message below.
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid()) {
        whyNot = cannotWrite(errno);
        // No file was made, so the caller gets no name to remove; the last one tried may belong to
        // somebody else.
        temporary.clear();
        return false;
    }
    if (old) {
        struct stat made = {};
        // As root the owner is kept; another user cannot give a file away,
        // and a file in their own directory becomes theirs then.
        if (fstat(fd.get(), &made) != 0 ||
            ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
             fchown(fd.get(), old->st_uid, old->st_gid) != 0 && geteuid() == 0)) {
            whyNot = std::string("Besitzer lässt sich nicht erhalten: ") + std::strerror(errno);
            return false;
        }
        // After fchown(), because a change of owner can clear the set-id bits, and before the
        // first byte is written, so that the text does not lie under a wider mode than the old
        // file's. fchmod() ignores the umask, and the mask drops the file type from st_mode.
        if (fchmod(fd.get(), old->st_mode & 07777) != 0) {
            whyNot = std::string("Rechte lassen sich nicht erhalten: ") + std::strerror(errno);
            return false;
        }
    }
    // write() may take only part: if 3000 of 5000 bytes went out, the next round starts at 3000
    // with 2000 left. A result of 0 sets no errno, so ENOSPC stands in to end the loop with a
    // reason.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whyNot = cannotWrite(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += std::size_t(n);
    }
    // The contents must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file. If fsync() fails, close() is not reached and the destructor closes the
    // descriptor.
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        whyNot = cannotWrite(errno);
        return false;
    }
    // The rename replaces the name in one step: a reader opens either the old file or the complete
    // new one.
    if (renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        whyNot = cannotWrite(errno);
        return false;
    }
    // The temporary name is gone now, and clearing it tells the caller that there is nothing to
    // remove.
    temporary.clear();
    // The rename itself lasts once the directory is on disk.
    const int written = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a failure from here on is not reported as a failed
    // write.
    if (written >= 0) {
        fsync(written);
        close(written);
    }
    return true;
}

} // namespace

// Without a device the port is cleared, and having nothing to clear counts as success. On false,
// whyNot holds the reason. The path's links are resolved by findPlace(), so everything after it
// works on one open directory and one plain name.
bool writeAssignment(const std::string &path, int number, const std::optional<std::string> &device,
                     bool ownDirectoryOnly, std::string &whyNot)
{
    // Directories are made only to store something; clearing must not create any.
    std::optional<Place> place = findPlace(path, device.has_value(), ownDirectoryOnly, whyNot);
    if (!place)
        return false;
    if (!place->directory.valid())
        return true; // nothing to clear where there is not even the directory
    const int directory = place->directory.get();
    const std::string &name = place->name;
    struct stat info = {};
    // A first look without the lock, so that clearing a port in a missing file does not leave a
    // lock file behind. Its answer is not relied on further down, since another run may change the
    // file before the lock is ours.
    const bool existed = fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT) {
        whyNot = std::string("nicht lesbar: ") + std::strerror(errno);
        return false;
    }
    if (!existed && !device)
        return true; // nothing to clear, and no file to make for it

    // Two runs at once would each read the old file and the second rename
    // would drop the first one's line. The lock is a file of its own: the
    // ports file itself is replaced by a new inode on every write.
    Fd lock(openat(directory, ("." + name + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (!lock.valid()) {
        whyNot = cannotWrite(errno);
        return false;
    }
    // Waits until the other run is done; a signal handler that interrupts the wait only starts it
    // again. The lock goes with the descriptor when this function returns, while the lock file
    // stays: removing it would let two runs lock different inodes.
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            whyNot = cannotWrite(errno);
            return false;
        }
    }
    // Must come after the lock, as the same pattern matches the temporary file of a run still at
    // work.
    removeStaleTemporaries(directory, name);

    std::vector<std::string> lines;
    bool exists = false;
    struct stat old = {};
    // findPlace() has already resolved links, so one found here is new and O_NOFOLLOW answers with
    // ELOOP. O_NONBLOCK keeps the open from hanging on a FIFO of that name.
    Fd file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.valid()) {
        exists = true;
        const std::optional<std::string> text = readPortFile(file.get(), whyNot);
        if (!text || fstat(file.get(), &old) != 0) {
            whyNot += "; nichts geschrieben";
            return false;
        }
        lines = splitLines(*text);
    } else if (errno == ELOOP) {
        whyNot = "ist inzwischen ein Link; nichts geschrieben";
        return false;
    } else if (errno != ENOENT) {
        whyNot = std::string("nicht lesbar: ") + std::strerror(errno);
        return false;
    } else if (!device) {
        // The file vanished while this run waited for the lock, and with it the line to clear.
        return true;
    } else {
        // Only a file made new gets this heading; one that exists but is empty does not.
        lines.push_back("# COM1 und COM2 für die Bibliothek tamix; tamix-ports schreibt diese Datei.");
    }

    const std::string label = "COM" + std::to_string(number);
    std::string text;
    // The first line for this port is replaced where it stands, later ones are dropped, and all
    // other lines stay in order. With "COM1 = a", "# x", "COM1 = b", storing c leaves "COM1 = c",
    // "# x"; clearing leaves just "# x".
    bool placed = false;
    for (const std::string &line : lines) {
        const PortLine parsed = parsePortLine(line);
        if (parsed.kind != PortLine::Assigns || parsed.number != number) {
            // Each line gets a newline, so a last line that had none cannot run together with one
            // appended below.
            text += line + "\n";
        } else if (device && !placed) {
            text += label + " = " + *device + "\n";
            placed = true;
        }
    }
    if (device && !placed)
        text += label + " = " + *device + "\n";
    // What is said to be stored must be what the library reads.
    if (text.size() > maxPortFileBytes) {
        whyNot =
            "würde größer als 1 MiB, und so große Dateien liest die Bibliothek nicht; nichts geschrieben";
        return false;
    }
    // Both sides are optional: after clearing, the new text must yield no assignment at all. The
    // test comes before anything is written, so a mismatch leaves the old file as it was.
    if (assignedIn(text, number) != device) {
        whyNot = "die Bibliothek läse daraus eine andere Zuordnung; nichts geschrieben";
        return false;
    }

    // From the temporary file's making to its rename or removal, INT, TERM,
    // HUP and QUIT wait, so that they leave no temporary file behind. Only a
    // KILL can; its leftover is a dot-file that nothing reads and the next
    // run removes.
    sigset_t quiet, before;
    sigemptyset(&quiet);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&quiet, signal);
    // The signals are held back, not discarded: one that arrives meanwhile takes effect once the
    // old mask is set again. That mask is saved whole, so a signal the caller had already blocked
    // stays blocked.
    pthread_sigmask(SIG_BLOCK, &quiet, &before);
    std::string temporary;
    const bool written = writeReplacement(directory, name, text, exists ? &old : nullptr, temporary, whyNot);
    // A name left over after a failure means that the file exists and was not renamed. It has to
    // go before the signals are let through again.
    if (!written && !temporary.empty())
        unlinkat(directory, temporary.c_str(), 0);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

// With holders false the search for the program using each port is left out, and state then says
// nothing about one; the watch asks for it this way on each listing.
std::vector<PortInfo> listPorts(const PortsToolContext &context, bool holders)
{
    std::vector<PortInfo> ports;
    for (const std::string &node : serialDevices(context.roots)) {
        const DeviceFacts facts = deviceFacts(node, context.roots);
        PortInfo port;
        port.device = printable(node);
        port.fixedName = printable(facts.byId);
        port.description = printable(facts.manufacturer);
        // The space is set only between two parts: a product without a manufacturer stands without
        // a leading blank.
        if (!facts.product.empty())
            port.description += (port.description.empty() ? "" : " ") + printable(facts.product);
        port.driver = printable(facts.driver);
        port.usbId = printable(facts.usbId);
        port.serial = printable(facts.serial);
        port.facts = describeHardware(facts);
        port.console = facts.console;
        // Says only that a UART is not known to be missing. Permission, console and holder do not
        // enter here; they are found in state.
        port.usable = facts.uart != Uart::Missing;
        // The assignments are not looked up here, so a console is always described as one not
        // explicitly assigned.
        port.state = verdict(facts, false, holders ? findHolder(node) : std::nullopt);
        ports.push_back(std::move(port));
    }
    return ports;
}

// The callbacks refer to context and to locals of this call, so they may run only while
// runPortsCall() does.
int runPortsTool(const std::vector<std::string> &arguments, const PortsToolContext &context,
                 std::ostream &out, std::ostream &err)
{
    PortsPlatform platform;
    platform.usage = usage;
    platform.deviceWord = "ein Gerät";
    platform.portNumber = portNumber;
    platform.list = [&](std::ostream &to, bool check) { return list(context, to, check); };
    platform.ask = [&](const std::string &file, Source source, std::ostream &to) {
        return ask(file, source, context, to);
    };
    platform.assign = [&](const std::string &file, Source source, int number,
                          const std::optional<std::string> &given, std::ostream &to, std::ostream &toErr) {
        return assign(file, source, number, given, context, to, toErr);
    };
    // watchPlatform() is called only when a watch really starts, because it installs a handler for
    // SIGINT and blocks the signal in this thread. Built up front, it would keep Ctrl+C from
    // ending the other calls.
    platform.watch = [&](std::optional<std::chrono::milliseconds> limit, std::ostream &to) {
        return watchPorts(watchPlatform(context), limit, to);
    };
    return runPortsCall(arguments, context.files, platform, out, err);
}

} // namespace tamix
