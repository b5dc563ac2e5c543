// SPDX-License-Identifier: MIT
// The trace's target on Windows: stderr or a file, shared between writers
// through byte-range locks; the console gets UTF-16. Also the library's
// messages.

#include "platform.h"
#include "wintext.h"

#include <cstdio>
#include <string>
#include <utility>
#include <windows.h>

namespace tamix::platform {
namespace {

using windows::systemText;
using windows::wide;

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Writes UTF-8 text to a console as UTF-16, so that umlauts show whatever
// the console's code page.
bool writeConsole(HANDLE console, const char *data, std::size_t size)
{
    const std::wstring text = wide(std::string(data, size));
    DWORD written = 0;
    return WriteConsoleW(console, text.data(), DWORD(text.size()), &written, nullptr) != 0;
}

// The lock every writer of a trace file holds: one byte far beyond any
// trace, so that it never keeps anyone from reading the file.
bool lockTrace(HANDLE file, DWORD flags)
{
    OVERLAPPED where{};
    where.OffsetHigh = 0x7fffffff;
    return LockFileEx(file, flags, 0, 1, 0, &where) != 0;
}

void unlockTrace(HANDLE file)
{
    OVERLAPPED where{};
    where.OffsetHigh = 0x7fffffff;
    UnlockFileEx(file, 0, 1, 0, &where);
}

// How long a writer waits for another that starts the file afresh, which
// takes that one a truncation.
constexpr ULONGLONG startWaitMs = 5000;

// Takes the shared lock, waiting while another writer holds the exclusive
// one; without it this writer's lines could be cut away by the next one
// that starts the file afresh. A file system without locks gives none and
// is written all the same.
bool lockShared(HANDLE file, std::string &whyNot)
{
    const ULONGLONG until = GetTickCount64() + startWaitMs;
    while (!lockTrace(file, LOCKFILE_FAIL_IMMEDIATELY)) {
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return true;
        if (GetTickCount64() >= until) {
            whyNot = "ein anderes Programm beginnt die Datei neu und gibt sie seit " +
                     std::to_string(startWaitMs / 1000) + " s nicht frei";
            return false;
        }
        Sleep(10);
    }
    return true;
}

} // namespace

void say(const std::string &line)
{
    const std::string text = "tamix: " + line + "\n";
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (isConsole(error) && writeConsole(error, text.data(), text.size()))
        return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

TraceTarget::Opened TraceTarget::open(const std::string &target, bool toStderr, bool shared,
                                      std::string &whyNot)
{
    if (toStderr) {
        HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        handle = reinterpret_cast<std::intptr_t>(error);
        console = isConsole(error);
        return Opened::Yes;
    }
    // The name as the system keeps it, so that a path with umlauts is found
    // whatever the program's code page.
    std::string name = windows::environment(L"TAMIX_TRACE");
    if (name.empty())
        name = target;
    const std::wstring path = wide(name);
    // Appending only: every write lands at the file's end, also beside
    // another writer.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        whyNot = systemText(GetLastError());
        return Opened::Failed;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    if (GetFileType(file) != FILE_TYPE_DISK)
        return Opened::Yes;
    // Every writer holds a shared lock. One that finds none starts the file
    // afresh under the exclusive lock; one that finds another adds to it, if
    // it may, once that other has started it.
    if (lockTrace(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
        HANDLE whole =
            CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool emptied = whole != INVALID_HANDLE_VALUE && SetEndOfFile(whole);
        const DWORD error = GetLastError();
        if (whole != INVALID_HANDLE_VALUE)
            CloseHandle(whole);
        unlockTrace(file);
        if (!emptied) {
            whyNot = systemText(error);
            return Opened::Failed;
        }
    } else if (!shared) {
        return Opened::Shared;
    }
    if (!lockShared(file, whyNot))
        return Opened::Failed;
    return Opened::Yes;
}

TraceTarget::Wrote TraceTarget::write(const char *data, std::size_t size, std::size_t &written,
                                      std::string &whyNot)
{
    HANDLE target = reinterpret_cast<HANDLE>(handle);
    if (console) {
        // Whole lines at a time, as the console takes them.
        if (!writeConsole(target, data, size)) {
            whyNot = systemText(GetLastError());
            return Wrote::Failed;
        }
        written = size;
        return Wrote::Some;
    }
    DWORD done = 0;
    if (!WriteFile(target, data, DWORD(size), &done, nullptr) || done == 0) {
        whyNot = systemText(GetLastError());
        return Wrote::Failed;
    }
    written = done;
    return Wrote::Some;
}

void TraceTarget::waitWritable(int milliseconds)
{
    Sleep(DWORD(milliseconds));
}

void *zeroedMemory(std::size_t bytes)
{
    // Committed pages are zeroed as the calls first reach them.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void freeMemory(void *memory, std::size_t)
{
    VirtualFree(memory, 0, MEM_RELEASE);
}

namespace {

void (*endRoutine)() = nullptr;

void __cdecl runEndRoutine()
{
    if (void (*routine)() = std::exchange(endRoutine, nullptr))
        routine();
}

} // namespace

// A DLL's own exit handlers run when ExitProcess has already ended every
// other thread, the trace's writer too. So the routine goes into the
// program's C runtime's list, which exit() works through before that: the
// UCRT's (MSVC's programs) and msvcrt's (MinGW's), whichever is loaded.
// The DLL stays loaded from then on, as FreeLibrary would take the routine
// away under that list.
void atProgramEnd(void (*routine)())
{
    endRoutine = routine;
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&atProgramEnd), &self);
    using AtExit = int(__cdecl *)(void(__cdecl *)());
    for (const auto &[crt, name] : {std::pair{L"ucrtbase.dll", "_crt_atexit"}, {L"msvcrt.dll", "atexit"}}) {
        if (HMODULE module = GetModuleHandleW(crt))
            if (auto atExit =
                    reinterpret_cast<AtExit>(reinterpret_cast<void *>(GetProcAddress(module, name))))
                atExit(runEndRoutine);
    }
}

// Windows does not fork: a child process never shares the trace.
void inForkedChild(void (*)()) {}

// Windows sends no signals to threads: the console's Ctrl+C comes on a
// thread of its own.
SignalsBlocked::SignalsBlocked()
{
    (void)saved;
}

SignalsBlocked::~SignalsBlocked() = default;

// A write to a pipe nobody reads fails with ERROR_NO_DATA; no signal comes.
BrokenPipeQuiet::BrokenPipeQuiet()
{
    (void)saved;
    (void)taken;
}

BrokenPipeQuiet::~BrokenPipeQuiet() = default;

} // namespace tamix::platform
