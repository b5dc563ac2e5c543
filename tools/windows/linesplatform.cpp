// SPDX-License-Identifier: MIT
// tamix-lines on Windows: the arguments from the UTF-16 command line,
// QueryPerformanceCounter, sleeps on a high-resolution waitable timer,
// Ctrl+C through the console's handler; the waveform's target through
// GetFileAttributesW, a file replaced with MoveFileExW.

#include "linesplatform.h"

#include "console.h"
#include "wintext.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <windows.h>

#include <timeapi.h>

namespace lines {

volatile std::sig_atomic_t caughtSignal = 0;

namespace {

// MinGW's headers lack it; Windows 10 1803 and later know it.
constexpr DWORD highResolutionTimer = 0x2; // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        caughtSignal = SIGINT;
        return TRUE;
    }
    // A closed console, a logoff or a shutdown end the process once this
    // returns: the run is given a moment to close its port.
    caughtSignal = SIGTERM;
    Sleep(2000);
    return TRUE;
}

extern "C" void onSignal(int number)
{
    caughtSignal = number;
}

// A high-resolution timer where the system has one; else an ordinary one,
// whose waits end on the system's timer tick, which is then set to 1 ms
// while the tool runs (timeBeginPeriod), as 15.6 ms would make every
// interval that long.
HANDLE sleepTimer()
{
    static HANDLE timer = [] {
        HANDLE made = CreateWaitableTimerExW(nullptr, nullptr, highResolutionTimer, TIMER_ALL_ACCESS);
        if (made)
            return made;
        timeBeginPeriod(1);
        return CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }();
    return timer;
}

} // namespace

std::int64_t now()
{
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return std::int64_t(f.QuadPart);
    }();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    return count.QuadPart / frequency * 1000000000 + count.QuadPart % frequency * 1000000000 / frequency;
}

void sleepTo(std::int64_t until)
{
    const std::int64_t left = until - now();
    if (left <= 0)
        return;
    LARGE_INTEGER due{};
    due.QuadPart = -((left + 99) / 100); // relative, in 100 ns
    HANDLE timer = sleepTimer();
    if (!timer || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ||
        WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0)
        Sleep(DWORD((left + 999999) / 1000000));
}

void catchSignals()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    for (int number : {SIGINT, SIGTERM, SIGBREAK})
        std::signal(number, onSignal);
}

// Windows has no signals for a console program: Ctrl+C and Ctrl+Break end
// it as SIGINT would (130), the console's other events as SIGTERM (143).
const char *const endedBy = "Setzt die Leitungen einer seriellen Schnittstelle und hält sie, bis Strg-C,\n"
                            "Strg-Pause, das Schließen des Fensters, Abmelden, Herunterfahren oder --for\n"
                            "das Programm beendet.";
const char *const endedStatus = "2 falscher Aufruf, 130 durch Strg-C oder Strg-Pause, 143 durch das Schließen\n"
                                "des Fensters, Abmelden oder Herunterfahren vor dem Ende von --for, --count\n"
                                "oder --pulse abgebrochen.";

std::string signalName(int number)
{
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGBREAK:
        return "SIGBREAK";
    default:
        return "ein Signal";
    }
}

std::vector<std::string> arguments(int, char *[])
{
    return console::arguments();
}

void prepareOutput()
{
    console::routeOutput();
}

std::optional<std::string> namedDevice(const std::string &port)
{
    if (port == "virtual")
        return port;
    const std::string name = tamix::windows::comName(port);
    if (name.empty())
        return std::nullopt;
    // COM1 and COM2 are the library's names, mapped as the user set them;
    // \\.\COM1 is the system's COM1 itself.
    const bool libraryName = (name == "COM1" || name == "COM2") && port.rfind("\\\\.\\", 0) != 0;
    return libraryName ? std::nullopt : std::optional<std::string>(name);
}

void setEnvironment(const char *name, const std::string &value)
{
    _putenv_s(name, value.c_str());
    SetEnvironmentVariableA(name, value.c_str());
}

bool localTime(std::time_t wall, std::tm &local)
{
    return localtime_s(&local, &wall) == 0;
}

namespace {

using tamix::windows::narrow;
using tamix::windows::systemText;
using tamix::windows::wide;

bool missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The absolute path; a device name such as NUL or COM3 becomes \\.\NUL.
std::wstring fullPath(const std::wstring &path)
{
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
        if (length == 0)
            return path;
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// Where a symbolic link or junction leads, without its \\?\ where a drive
// letter follows; empty when it leads to nothing.
std::wstring endOfLinks(const std::wstring &path)
{
    HANDLE node = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (node == INVALID_HANDLE_VALUE)
        return {};
    std::wstring leadsTo(MAX_PATH, L'\0');
    DWORD length =
        GetFinalPathNameByHandleW(node, leadsTo.data(), DWORD(leadsTo.size()), FILE_NAME_NORMALIZED);
    if (length >= leadsTo.size()) {
        leadsTo.resize(length);
        length = GetFinalPathNameByHandleW(node, leadsTo.data(), DWORD(leadsTo.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(node);
    if (length == 0 || length >= leadsTo.size())
        return {};
    leadsTo.resize(length);
    if (leadsTo.rfind(L"\\\\?\\", 0) == 0 && leadsTo.size() > 6 && leadsTo[5] == L':')
        leadsTo.erase(0, 4);
    return leadsTo;
}

// A new file beside the target, as mkstemp makes one: its name with six
// characters added, made only where nothing is.
HANDLE newTemporary(const std::string &target, std::string &temporary, DWORD &error)
{
    static const char characters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, int(sizeof characters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = target + ".";
        for (int i = 0; i < 6; ++i)
            temporary += characters[pick(random)];
        HANDLE file = CreateFileW(wide(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (file != INVALID_HANDLE_VALUE || error != ERROR_FILE_EXISTS)
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

// A stream to the named pipe or the device: a pipe whose every instance is
// taken is waited for, as its next reader would be.
HANDLE openStream(const std::string &path, DWORD &error)
{
    const std::wstring name = wide(path);
    for (;;) {
        HANDLE stream = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        error = GetLastError();
        if (stream != INVALID_HANDLE_VALUE || error != ERROR_PIPE_BUSY ||
            !WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER))
            return stream;
    }
}

} // namespace

WaveformTarget waveformTarget(const std::string &path)
{
    std::wstring full = fullPath(wide(path));
    // The device namespace: a named pipe (\\.\pipe\NAME), NUL, a COM port.
    if (full.rfind(L"\\\\.\\", 0) == 0)
        return {WaveformTarget::Stream, narrow(full), {}};
    DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (missing(error))
            return {WaveformTarget::File, narrow(full), {}};
        return {WaveformTarget::Unreachable, path, systemText(error)};
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link: what it leads to counts. One that leads to nothing is
        // replaced itself, as Windows has no call that makes its target.
        const std::wstring end = endOfLinks(full);
        if (end.empty())
            return {WaveformTarget::File, narrow(full), {}};
        full = end;
        attributes = GetFileAttributesW(full.c_str());
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {WaveformTarget::Refused, path, "ein Verzeichnis"};
    return {WaveformTarget::File, narrow(full), {}};
}

std::FILE *openWaveform(const WaveformTarget &target, std::string &temporary, std::string &whyNot)
{
    const bool streaming = target.kind == WaveformTarget::Stream;
    DWORD error = 0;
    HANDLE handle = streaming ? openStream(target.path, error) : newTemporary(target.path, temporary, error);
    if (handle == INVALID_HANDLE_VALUE) {
        whyNot = systemText(error);
        return nullptr;
    }
    // The bytes as written: a waveform's lines end in \n on every system.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    std::FILE *file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!file) {
        whyNot = std::strerror(errno);
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(handle);
        if (!streaming)
            removeFile(temporary);
    }
    return file;
}

bool syncFile(int fd)
{
    return _commit(fd) == 0;
}

Replaced replaceWith(const std::string &temporary, const std::string &target, std::string &whyNot)
{
    const std::wstring place = wide(target);
    const DWORD attributes = GetFileAttributesW(place.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES
            ? !missing(GetLastError())
            : (attributes &
               (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
        return Replaced::NotAFile;
    if (!MoveFileExW(wide(temporary).c_str(), place.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        whyNot = systemText(GetLastError());
        return Replaced::Failed;
    }
    return Replaced::Yes;
}

void removeFile(const std::string &path)
{
    DeleteFileW(wide(path).c_str());
}

} // namespace lines
