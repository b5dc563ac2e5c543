// SPDX-License-Identifier: MIT
// The tools' arguments on Windows, from the UTF-16 command line. In a file
// of their own, so that only the tools that take them need shell32.
#include "console.h"

#include <windows.h>

#include <shellapi.h> // after windows.h, which it needs

namespace console {
namespace {

std::string utf8(const wchar_t *text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string narrow(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.pop_back(); // the terminating NUL
    return narrow;
}

} // namespace

std::vector<std::string> arguments()
{
    int count = 0;
    wchar_t **given = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> taken;
    for (int i = 1; given && i < count; ++i)
        taken.push_back(utf8(given[i]));
    LocalFree(given);
    return taken;
}

} // namespace console
