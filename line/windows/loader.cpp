// SPDX-License-Identifier: MIT
// The library is loaded from the program's own folder only (and the
// system's folder, for what it links): a tamix.dll in the working
// directory or on PATH is never loaded in its place.
#include "loader.h"

#include <windows.h>

namespace Module1::Loader {

const char *const libraryName = "tamix.dll";

namespace {

// The system's text for the last error, in UTF-8, without its line end.
std::string systemError()
{
    const DWORD code = GetLastError();
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string result;
    if (length > 0) {
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        result.resize(bytes);
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), bytes, nullptr,
                            nullptr);
    }
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    if (result.empty())
        result = "Fehler " + std::to_string(code);
    return result;
}

} // namespace

void *load(std::string &error)
{
    HMODULE handle = LoadLibraryExW(L"tamix.dll", nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!handle)
        error = systemError();
    return reinterpret_cast<void *>(handle);
}

void *find(void *library, const char *name, std::string &error)
{
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!address)
        error = systemError();
    return reinterpret_cast<void *>(address);
}

} // namespace Module1::Loader
