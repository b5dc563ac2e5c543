// SPDX-License-Identifier: MIT
#include "console.h"

#include "portsask.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <string>
#include <thread>
#include <windows.h>

namespace console {
namespace {

// Puts a pipe and a writer thread between stdout or stderr and a console, and reads typed lines
// back as UTF-8. routeOutput() swaps each console descriptor for a pipe's writing end and starts
// pass(), which reads the other end, cuts the bytes at character boundaries and hands them to
// show(). finish(), run at exit, closes the writing ends so that the threads drain their pipes and
// can be joined. The state shared between these steps is routes, indexed by descriptor minus one;
// an entry without a running thread was not routed.
struct Route
{
    HANDLE console = nullptr;
    HANDLE pipe = nullptr; // its reading end
    std::thread writer;
};
Route routes[2]; // stdout, stderr

// The length of text that ends on a whole UTF-8 character.
std::size_t wholeCharacters(const std::string &text)
{
    std::size_t end = text.size();
    // Looks back at most three bytes, as a UTF-8 character has at most four. After E2 82, the
    // start of a three-byte character, back reaches 2 at E2; 3 > 2, so both bytes are held back.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const unsigned char byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xc0) == 0x80)
            continue; // a continuation byte: look further back
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        if (length > back)
            end = text.size() - back;
        break;
    }
    return end;
}

void show(HANDLE console, const std::string &text)
{
    // pass() ends with whatever is pending, which is usually nothing.
    if (text.empty())
        return;
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), DWORD(wide.size()), &written, nullptr);
}

void pass(Route &route)
{
    std::string pending;
    char chunk[4096];
    DWORD got = 0;
    // ReadFile fails once the last writing end is closed and the pipe is empty, which ends the
    // loop.
    while (ReadFile(route.pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        pending.append(chunk, got);
        const std::size_t whole = wholeCharacters(pending);
        show(route.console, pending.substr(0, whole));
        pending.erase(0, whole);
    }
    // A character still incomplete at the end is shown as it is rather than dropped.
    show(route.console, pending);
    CloseHandle(route.pipe);
}

void finish()
{
    // Buffered text must enter the pipes before their writing ends close.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
        Route &route = routes[fd - 1];
        if (!route.writer.joinable())
            continue;
        // The last writing end closed: the thread reads the rest and ends.
        _close(fd);
        SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, route.console);
        route.writer.join();
    }
}

} // namespace

int columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return 0;
    // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void routeOutput()
{
    static bool routed = false;
    if (routed)
        return;
    routed = true;
    // _dup2() below closes the handle the descriptor had, the console's
    // (which stdout and stderr may share): each route writes through a copy
    // of its own, taken before.
    HANDLE consoles[2] = {};
    for (int fd : {1, 2}) {
        HANDLE handle = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        DWORD mode = 0;
        // GetConsoleMode fails for a file or a pipe; its entry stays null and the descriptor is
        // left alone.
        if (handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) &&
            !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &consoles[fd - 1], 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            consoles[fd - 1] = nullptr;
    }
    for (int fd : {1, 2}) {
        const DWORD which = fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
        HANDLE handle = consoles[fd - 1];
        if (!handle)
            continue;
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
            CloseHandle(handle);
            continue;
        }
        const int pipeFd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
        // Text buffered so far still goes to the old destination, ahead of anything routed.
        std::fflush(fd == 1 ? stdout : stderr);
        // _open_osfhandle hands writeEnd over to pipeFd, so on failure only one of the two is
        // closed.
        if (pipeFd < 0 || _dup2(pipeFd, fd) != 0) {
            if (pipeFd >= 0)
                _close(pipeFd);
            else
                CloseHandle(writeEnd);
            CloseHandle(readEnd);
            CloseHandle(handle);
            continue;
        }
        // Leaves fd as the pipe's only writing end; with a second one open, finish() would wait
        // for ever in join().
        _close(pipeFd);
        SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
        Route &route = routes[fd - 1];
        route.console = handle;
        route.pipe = readEnd;
        // Started last, as pass() reads console and pipe at once; the reference stays valid
        // because routes is static.
        route.writer = std::thread([&route] { pass(route); });
    }
    // stdout line by line, as on a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::atexit(finish);
}

std::optional<std::string> readLine()
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    std::string line;
    if (!input || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        std::optional<std::string> read = tamix::readAnswer(stdin);
        if (!read)
            return std::nullopt;
        line = std::move(*read);
    } else {
        // The console hands out the typed line once Enter is pressed; one
        // character at a time keeps the rest of it for the next call.
        std::wstring typed;
        wchar_t character = 0;
        DWORD got = 0;
        for (;;) {
            got = 0;
            if (!ReadConsoleW(input, &character, 1, &got, nullptr) || got == 0) {
                // Input that ends after some characters still yields them as a line.
                if (typed.empty())
                    return std::nullopt;
                break;
            }
            if (character == L'\n')
                break;
            if (typed.size() == tamix::longestAnswer)
                throw tamix::answerTooLong();
            typed += character;
        }
        // Only a leading Ctrl+Z ends the input. A bare Enter leaves "\r" here and returns an empty
        // line, not nullopt.
        if (!typed.empty() && typed[0] == 0x1a) // Ctrl+Z
            return std::nullopt;
        const int length =
            WideCharToMultiByte(CP_UTF8, 0, typed.data(), int(typed.size()), nullptr, 0, nullptr, nullptr);
        line.assign(std::size_t(length), '\0');
        WideCharToMultiByte(CP_UTF8, 0, typed.data(), int(typed.size()), line.data(), length, nullptr,
                            nullptr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void keepWindowOpen(std::ostream &out)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    DWORD processes[2] = {};
    // A count of 1 means this program is alone on the console; a shell that started it would be
    // counted too.
    if (!input || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode) ||
        GetConsoleProcessList(processes, 2) != 1)
        return;
    out << "\nWeiter mit der Eingabetaste." << std::flush;
    try {
        readLine();
    } catch (const tamix::AnswerUnreadable &) {
        // Whatever was typed, the window may close now.
    }
}

} // namespace console
