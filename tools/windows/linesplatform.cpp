// SPDX-License-Identifier: MIT
// tamix-lines on Windows: QueryPerformanceCounter, sleeps on a
// high-resolution waitable timer, Ctrl+C through the console's handler.

#include "linesplatform.h"

#include "console.h"

#include <cctype>
#include <cstdlib>
#include <windows.h>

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

HANDLE sleepTimer()
{
    static HANDLE timer = [] {
        HANDLE made = CreateWaitableTimerExW(nullptr, nullptr, highResolutionTimer, TIMER_ALL_ACCESS);
        return made ? made : CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }();
    return timer;
}

// "COM5" for "COM5", "com5:" or "\\.\COM5"; empty for anything else.
std::string comName(std::string name)
{
    if (name.rfind("\\\\.\\", 0) == 0)
        name.erase(0, 4);
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    if (name.size() < 4 || name.size() > 6)
        return {};
    for (std::size_t i = 0; i < 3; ++i)
        name[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
    if (name.compare(0, 3, "COM") != 0 || name[3] == '0')
        return {};
    for (std::size_t i = 3; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return {};
    return std::atoi(name.c_str() + 3) <= 255 ? name : std::string();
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

void prepareOutput()
{
    console::routeOutput();
}

std::optional<std::string> namedDevice(const std::string &port)
{
    if (port == "virtual")
        return port;
    const std::string name = comName(port);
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

// Windows gives a new file no mode to copy.
void giveUsualMode(int) {}

bool localTime(std::time_t wall, std::tm &local)
{
    return localtime_s(&local, &wall) == 0;
}

bool syncFile(int fd)
{
    return _commit(fd) == 0;
}

} // namespace lines
