// SPDX-License-Identifier: MIT
#include "portstool.h"

#include "console.h"
#include "platform.h"
#include "portlist.h"
#include "portsask.h"
#include "portscall.h"
#include "printable.h"
#include "rfc2217.h"
#include "wintext.h"

#include <algorithm>
#include <cstdlib>
#include <windows.h>

#include <setupapi.h>

namespace tamix {
namespace {

using windows::comName;
using windows::narrow;
using windows::wide;

const char *const usage = R"(Aufruf: tamix-ports [--system] [COM1|COM2 SCHNITTSTELLE]
       tamix-ports [--system] --clear COM1|COM2
       tamix-ports [--system] --ask
       tamix-ports --check
       tamix-ports --watch [--for SEKUNDEN]

Ohne Argumente: zeigt die COM-Schnittstellen dieses Rechners (Name, den
Windows ihr gibt, USB-Kennung, Treiber, ob ein Programm mit der Bibliothek
tamix sie offen hat) und worauf COM1 und COM2 liegen und woher das kommt.

  COM1 SCHNITTSTELLE  legt COM1 auf SCHNITTSTELLE: eine COM-Schnittstelle
                 (COM5, COM5:, \\.\COM5), "virtual" oder rfc2217://HOST:PORT,
                 eine Schnittstelle an einem anderen Rechner hinter einem
                 RFC-2217-Server wie ser2net (IPv6-Adressen in eckigen Klammern)
  --clear COM1   nimmt die Zuordnung von COM1 wieder heraus
  --ask          zeigt die Schnittstellen, fragt, welche COM1 und welche COM2
                 sein soll (der Name aus der Liste, etwa COM5; ohne Eingabe
                 bleibt die Zuordnung), speichert wie COM1 SCHNITTSTELLE und
                 zeigt das Ergebnis, in der Konsole; das Startmenü öffnet
                 mit "Schnittstellen zuordnen" ein Fenster dafür
  --system       schreibt die Datei des Rechners (%PROGRAMDATA%\tamix\ports,
                 als Administrator) statt der des Benutzers
                 (%APPDATA%\tamix\ports)
  --check        zeigt dasselbe wie ohne Argumente und öffnet dazu jede
                 Schnittstelle kurz, um zu sehen, ob ein anderes Programm sie
                 offen hat (der Treiber setzt dabei DTR und RTS, was manche
                 Platinen neu startet); ohne --check wird keine geöffnet
  --watch        zeigt die Schnittstellen wie ohne Argumente und danach eine
                 Zeile für jede, die angesteckt oder entfernt wird (mit
                 Treiber und USB-Kennung), bis Strg+C; Status 0, wenn eine
                 kam oder ging, 1, wenn keine, 130 nach Strg+C
  --for SEKUNDEN beendet --watch nach so vielen Sekunden
  --help         zeigt diese Hilfe
  --version      zeigt die Version

Die Zuordnung gilt für jedes Programm mit der Bibliothek tamix, auch für
DRAVN. Vorrang hat TAMIX_COM1 bzw. TAMIX_COM2 in der Umgebung, dann die
Datei des Benutzers, dann die des Rechners, dann COM1 und COM2 des Systems.
Windows gibt USB-Adaptern Nummern ab COM3; der Gerätemanager ändert sie
auch (Eigenschaften der Schnittstelle, "Anschlusseinstellungen",
"Erweitert", "COM-Anschlussnummer").
)";

// What SetupAPI says of a COM port.
struct PortFacts
{
    std::string name; // "COM5"
    std::string friendly;
    std::string usbId; // "2E8A:000A"
    std::string driver;
};

std::string property(HDEVINFO devices, SP_DEVINFO_DATA &device, DWORD which)
{
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, which, &type, reinterpret_cast<BYTE *>(text),
                                           sizeof text - sizeof(wchar_t), nullptr))
        return {};
    return narrow(text); // of a list (REG_MULTI_SZ), its first entry
}

// "USB\VID_2E8A&PID_000A&MI_00" gives "2E8A:000A".
std::string usbIdOf(const std::string &hardwareId)
{
    const std::size_t vid = hardwareId.find("VID_");
    const std::size_t pid = hardwareId.find("PID_");
    if (vid == std::string::npos || pid == std::string::npos || hardwareId.size() < pid + 8)
        return {};
    return hardwareId.substr(vid + 4, 4) + ":" + hardwareId.substr(pid + 4, 4);
}

// The ports class's devices that are present, with their names.
std::vector<PortFacts> setupPorts()
{
    // GUID_DEVCLASS_PORTS, spelled out: MinGW has it only with initguid.
    static const GUID portsClass = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    std::vector<PortFacts> found;
    HDEVINFO devices = SetupDiGetClassDevsW(&portsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        PortFacts facts;
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            wchar_t name[64] = {};
            DWORD bytes = sizeof name - sizeof(wchar_t);
            DWORD type = 0;
            if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name), &bytes) ==
                    ERROR_SUCCESS &&
                type == REG_SZ)
                facts.name = comName(narrow(name));
            RegCloseKey(key);
        }
        if (facts.name.empty())
            continue; // a printer port (LPT1) or one without a COM name
        facts.friendly = property(devices, device, SPDRP_FRIENDLYNAME);
        facts.usbId = usbIdOf(property(devices, device, SPDRP_HARDWAREID));
        facts.driver = property(devices, device, SPDRP_SERVICE);
        found.push_back(facts);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return found;
}

int portOrder(const std::string &name)
{
    return std::atoi(name.c_str() + 3);
}

// SetupAPI's ports, and those only the registry's list knows (Wine's,
// virtual port drivers').
std::vector<PortFacts> allPorts()
{
    std::vector<PortFacts> ports = setupPorts();
    for (const std::string &name : windows::presentPorts())
        if (std::none_of(ports.begin(), ports.end(), [&](const PortFacts &p) { return p.name == name; }))
            ports.push_back({name, {}, {}, {}});
    std::sort(ports.begin(), ports.end(),
              [](const PortFacts &a, const PortFacts &b) { return portOrder(a.name) < portOrder(b.name); });
    return ports;
}

bool heldByTamix(const std::string &name)
{
    for (const char *scope : {"Global\\tamix-", "Local\\tamix-"}) {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, wide(scope + name).c_str());
        if (mutex) {
            CloseHandle(mutex);
            return true;
        }
    }
    return false;
}

// Opens the port for a moment: whether another program has it.
std::string openCheck(const std::string &name)
{
    HANDLE handle = CreateFileW(wide("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return "frei";
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        return "belegt: ein anderes Programm hat sie offen (Windows sagt nicht, welches)";
    return "lässt sich nicht öffnen: " + windows::systemText(error);
}

// The COM name an assignment leads to, empty for virtual and the network.
std::string assignedName(const std::string &device)
{
    return comName(device);
}

std::optional<int> portNumber(const std::string &text)
{
    const std::string name = comName(text);
    if (name == "COM1" || name == "COM2")
        return name[3] - '0';
    return std::nullopt;
}

int list(const PortsToolContext &context, std::ostream &out, bool check)
{
    Assignment assigned[3];
    std::vector<std::string> problems;
    for (int number : {1, 2}) {
        assigned[number] = assignment(number, context.files);
        for (const std::string &problem : assigned[number].problems)
            if (std::find(problems.begin(), problems.end(), problem) == problems.end())
                problems.push_back(problem);
    }
    for (const std::string &problem : problems)
        out << "Achtung: " << problem << "\n";
    const std::vector<PortFacts> ports = allPorts();
    bool networkShown = false;
    for (int number : {1, 2}) {
        const Assignment &a = assigned[number];
        const std::string name = assignedName(a.device);
        out << "COM" << number << " = " << (name.empty() ? printable(a.device) : name) << " ("
            << a.origin(number) << ")";
        if (isNetworkDevice(a.device)) {
            std::string whyNot;
            if (!parseNetworkAddress(a.device, whyNot))
                out << ": " << whyNot;
            else
                out << ": Schnittstelle im Netz (RFC 2217), ohne Anmeldung und Verschlüsselung";
            networkShown = true;
        } else if (a.device == virtualDevice) {
            out << ": ohne Hardware";
        } else if (name.empty()) {
            out << ": keine COM-Schnittstelle";
        } else if (std::none_of(ports.begin(), ports.end(),
                                [&](const PortFacts &p) { return p.name == name; })) {
            out << ": nicht vorhanden";
        }
        out << "\n";
    }
    if (networkShown)
        out << "Achtung: " << networkWarning << "\n";
    out << "\n";
    if (ports.empty())
        out << "Keine COM-Schnittstellen gefunden.\n";
    for (const PortFacts &port : ports) {
        std::string as;
        for (int number : {1, 2})
            if (assignedName(assigned[number].device) == port.name)
                as += (as.empty() ? "" : ", ") + std::string("COM") + std::to_string(number) + " (" +
                      assigned[number].origin(number) + ")";
        out << port.name << (as.empty() ? "" : "  " + as) << "\n";
        if (!port.friendly.empty())
            out << "    " << printable(port.friendly) << "\n";
        std::string hardware;
        if (!port.driver.empty())
            hardware = "Treiber " + printable(port.driver);
        if (!port.usbId.empty())
            hardware += (hardware.empty() ? "" : ", ") + std::string("USB ") + port.usbId;
        if (hardware.empty())
            hardware = "nur in der Liste HARDWARE\\DEVICEMAP\\SERIALCOMM, ohne Angaben des Geräts";
        out << "    " << hardware << "\n";
        if (heldByTamix(port.name))
            out << "    belegt: ein Programm mit der Bibliothek tamix hat sie offen\n";
        else if (check)
            out << "    " << openCheck(port.name) << "\n";
    }
    return 0;
}

// The port as the file is to hold it: a COM name ("COM5" for "\\.\COM5"),
// "virtual" or a network port as given. nullopt, with the reason on err,
// when the library could not use it.
std::optional<std::string> checkedDevice(const std::string &given, std::ostream &err)
{
    if (isNetworkDevice(given)) {
        std::string whyNot;
        if (!parseNetworkAddress(given, whyNot)) {
            err << "tamix-ports: " << printable(given) << ": " << whyNot << "\n";
            return std::nullopt;
        }
        return given;
    }
    if (given == virtualDevice)
        return given;
    const std::string name = comName(given);
    if (name.empty()) {
        err << "tamix-ports: " << printable(given)
            << ": keine COM-Schnittstelle; erwartet wird COM5, COM5:, \\\\.\\COM5, virtual oder "
               "rfc2217://HOST:PORT\n";
        return std::nullopt;
    }
    const std::vector<std::string> present = windows::presentPorts();
    if (std::find(present.begin(), present.end(), name) == present.end())
        err << "tamix-ports: Hinweis: " << name
            << " ist jetzt nicht vorhanden; vorhandene COM-Schnittstellen: " << windows::listed(present)
            << "\n";
    return name;
}

bool checkUserFile(const std::string &file, std::ostream &err)
{
    if (!file.empty())
        return true;
    err << "tamix-ports: APPDATA ist nicht gesetzt; keine Datei des Benutzers\n";
    return false;
}

// Writes what checkedDevice() gave for the port given (nullopt: clears the
// port) and says so.
int store(const std::string &file, Source source, int number, const std::optional<std::string> &given,
          const std::optional<std::string> &stored, std::ostream &out, std::ostream &err)
{
    std::string whyNot;
    if (!writeAssignment(file, number, stored, whyNot)) {
        err << "tamix-ports: " << printable(file) << ": " << whyNot
            << (source == Source::SystemFile ? "; die Datei des Rechners schreibt nur ein Administrator" : "")
            << "\n";
        return 1;
    }
    reportStored(number, source, file, given, stored, out, err);
    return 0;
}

int assign(const std::string &file, Source source, int number, const std::optional<std::string> &given,
           std::ostream &out, std::ostream &err)
{
    if (!checkUserFile(file, err))
        return 1;
    std::optional<std::string> stored;
    if (given) {
        stored = checkedDevice(*given, err);
        if (!stored)
            return 1;
    }
    return store(file, source, number, given, stored, out, err);
}

// The listed port an answer names: "COM5", "com5", "COM5:" or "\\.\COM5".
std::optional<std::string> listedPort(const std::string &answer)
{
    const std::string name = comName(answer);
    const std::vector<PortFacts> ports = allPorts();
    if (name.empty() ||
        std::none_of(ports.begin(), ports.end(), [&](const PortFacts &p) { return p.name == name; }))
        return std::nullopt;
    return name;
}

int ask(const std::string &file, Source source, const PortsToolContext &context, std::ostream &out)
{
    PortsDialogue dialogue;
    dialogue.example = "COM5";
    dialogue.list = [&](std::ostream &to) { list(context, to, false); };
    dialogue.listedPort = listedPort;
    dialogue.assign = [&](int number, const std::string &port, std::ostream &to) {
        const std::optional<std::string> stored = checkedDevice(port, to);
        if (!stored)
            return Assigned::Refused;
        return store(file, source, number, port, stored, to, to) == 0 ? Assigned::Stored : Assigned::Failed;
    };
    dialogue.readLine = context.readLine;
    dialogue.shown = [](const std::string &text) { return printable(text); };
    dialogue.width = context.columns;
    const int status = checkUserFile(file, out) ? askForPorts(dialogue, out) : 1;
    // Started from the Start menu, the window would close with the last
    // message unread, a failure's too.
    console::keepWindowOpen(out);
    return status;
}

// Makes the folder and those above it, as far as they are missing.
void makeFolders(const std::wstring &folder)
{
    if (folder.empty() || CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return;
    const std::size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos || slash == 0)
        return;
    makeFolders(folder.substr(0, slash));
    CreateDirectoryW(folder.c_str(), nullptr);
}

// Holds the lock that runs at once take turns on, from the read of the file
// to the rename of its replacement: without it, two runs would each read the
// old file, and the second rename would drop the first one's line. The lock
// is on a file of its own beside it ("ports.lock"), as the file itself is
// replaced at every write; the system lets it go when the run ends, however
// it ends.
class FileLock
{
public:
    // A run that holds it longer than this is stuck (or another user's
    // program holds it on purpose): rather than wait for ever, this run fails.
    static constexpr DWORD patienceMs = 10000;

    bool take(const std::wstring &target, std::string &whyNot)
    {
        file = CreateFileW((target + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            whyNot = "kann nicht geschrieben werden: " + windows::systemText(GetLastError());
            return false;
        }
        // Asked again every few milliseconds rather than waited on, so that
        // the wait can end: a waiting LockFileEx has no time limit.
        const ULONGLONG until = GetTickCount64() + patienceMs;
        for (;;) {
            OVERLAPPED firstByte{};
            if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &firstByte))
                return true;
            const DWORD error = GetLastError();
            if (error != ERROR_LOCK_VIOLATION) {
                whyNot = "kann nicht gesperrt werden: " + windows::systemText(error);
                return false;
            }
            if (GetTickCount64() >= until) {
                whyNot = "ein anderes tamix-ports schreibt die Datei seit über " +
                         std::to_string(patienceMs / 1000) + " s; nichts geschrieben";
                return false;
            }
            Sleep(5);
        }
    }
    ~FileLock()
    {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file); // and with it the lock
    }

private:
    HANDLE file = INVALID_HANDLE_VALUE;
};

// Moves the temporary file over the old one. A program that has the old one
// open at that moment (the library reading it as a program starts, a virus
// scanner, the search index) makes Windows refuse the move for a while: it
// is tried again for up to 3 s.
bool replaceFile(const std::wstring &temporary, const std::wstring &target, DWORD &error)
{
    const ULONGLONG until = GetTickCount64() + 3000;
    for (;;) {
        if (MoveFileExW(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        error = GetLastError();
        const bool forAWhile =
            error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        if (!forAWhile || GetTickCount64() >= until)
            return false;
        Sleep(20);
    }
}

} // namespace

bool writeAssignment(const std::string &path, int number, const std::optional<std::string> &device,
                     std::string &whyNot)
{
    const std::wstring target = wide(path);
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash);
    if (!device && GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
        return true; // nothing to clear, and no file to make for it
    makeFolders(folder);
    FileLock lock;
    if (!lock.take(target, whyNot))
        return false;

    std::optional<std::string> text = platform::readPortFileAt(path, whyNot);
    if (!text) {
        whyNot += "; nichts geschrieben";
        return false;
    }
    // The port's lines out, the new one in the place of the first of them.
    // The text is UTF-8 whatever the file was (UTF-16 from PowerShell, say):
    // the file is written anew in UTF-8, without a byte-order mark.
    std::string result;
    bool placed = false;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        const std::size_t next = end == std::string::npos ? text->size() : end + 1;
        const std::string line = text->substr(start, next - start);
        start = next;
        const PortLine parsed = parsePortLine(line.substr(0, line.find_last_not_of("\r\n") + 1));
        if (parsed.kind == PortLine::Assigns && parsed.number == number) {
            if (device && !placed)
                result += "COM" + std::to_string(number) + " = " + *device + "\r\n";
            placed = true;
            continue;
        }
        result += line;
        if (line.back() != '\n')
            result += "\r\n";
    }
    if (device && !placed)
        result += "COM" + std::to_string(number) + " = " + *device + "\r\n";
    // What is said to be stored must be what the library reads; UTF-16
    // grows by up to half as UTF-8.
    if (result.size() > maxPortFileBytes) {
        whyNot =
            "würde größer als 1 MiB, und so große Dateien liest die Bibliothek nicht; nichts geschrieben";
        return false;
    }
    if (assignedIn(result, number) != device) {
        whyNot = "die Bibliothek läse daraus eine andere Zuordnung; nichts geschrieben";
        return false;
    }

    const std::wstring temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        whyNot = "kann nicht geschrieben werden: " + windows::systemText(GetLastError());
        return false;
    }
    DWORD written = 0;
    const bool wrote = WriteFile(file, result.data(), DWORD(result.size()), &written, nullptr) &&
                       written == result.size() && FlushFileBuffers(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!wrote || !replaceFile(temporary, target, error)) {
        whyNot = "kann nicht geschrieben werden: " + windows::systemText(error);
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<PortInfo> listPorts(const PortsToolContext &, bool)
{
    std::vector<PortInfo> ports;
    for (const PortFacts &facts : allPorts()) {
        PortInfo port;
        port.device = facts.name;
        port.description = printable(facts.friendly);
        port.driver = printable(facts.driver);
        port.usbId = facts.usbId;
        if (!port.description.empty())
            port.facts = port.description;
        if (!port.driver.empty())
            port.facts += (port.facts.empty() ? "" : ", ") + std::string("Treiber ") + port.driver;
        if (!port.usbId.empty())
            port.facts += (port.facts.empty() ? "" : ", ") + std::string("USB ") + port.usbId;
        if (port.facts.empty())
            port.facts = "nur in der Liste HARDWARE\\DEVICEMAP\\SERIALCOMM, ohne Angaben des Geräts";
        // Whether another program has it only an open can tell, and an
        // open sets DTR and RTS: the mutex of the library's ports alone.
        port.state = heldByTamix(facts.name) ? "von einem Programm mit tamix belegt"
                                             : "kein Programm mit tamix hat sie offen";
        ports.push_back(std::move(port));
    }
    return ports;
}

int runPortsTool(const std::vector<std::string> &arguments, const PortsToolContext &context,
                 std::ostream &out, std::ostream &err)
{
    PortsPlatform platform;
    platform.usage = usage;
    platform.deviceWord = "eine Schnittstelle";
    platform.portNumber = portNumber;
    platform.list = [&](std::ostream &to, bool check) { return list(context, to, check); };
    platform.ask = [&](const std::string &file, Source source, std::ostream &to) {
        return ask(file, source, context, to);
    };
    platform.assign = [&](const std::string &file, Source source, int number,
                          const std::optional<std::string> &given, std::ostream &to,
                          std::ostream &toErr) { return assign(file, source, number, given, to, toErr); };
    platform.watch = [&](std::optional<std::chrono::milliseconds> limit, std::ostream &to) {
        return watchPorts(watchPlatform(context), limit, to);
    };
    return runPortsCall(arguments, context.files, platform, out, err);
}

} // namespace tamix
