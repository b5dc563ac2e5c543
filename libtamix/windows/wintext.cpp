// SPDX-License-Identifier: MIT
#include "wintext.h"

#include <algorithm>
#include <cwctype>
#include <windows.h>

namespace tamix::windows {

// Converts text between UTF-8 and the UTF-16 of Windows' wide calls, and builds on that to read
// environment variables, word system errors and list COM ports. Text the system returns as UTF-16
// goes through narrow before a caller sees it. Port names from the registry also pass comName, so
// the list holds one spelling per port, on which its duplicate check and its sort by number rely.
// No state is kept between calls.
std::wstring wide(const std::string &text)
{
    if (text.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length);
    return result;
}

std::string narrow(const std::wstring &text)
{
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length, nullptr, nullptr);
    return result;
}

std::string environment(const wchar_t *name)
{
    // Without a buffer the call returns the size needed, with the terminating null counted.
    const DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0)
        return {};
    std::wstring value(length, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), length);
    // On success got leaves out the null: "abc" gives length 4 and got 3. If the variable grew
    // between the two calls, got is the larger size now needed, and the result is emptied.
    value.resize(got < length ? got : 0);
    return narrow(value);
}

std::string systemText(unsigned long error)
{
    // The system allocates this buffer itself, so the address of the pointer is passed and
    // LocalFree releases it.
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer)
        LocalFree(buffer);
    // The system's sentences end in a full stop and a line break.
    while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.'))
        text.pop_back();
    const std::string code = "Fehler " + std::to_string(error);
    return text.empty() ? code : narrow(text) + " (" + code + ")";
}

std::string comName(const std::string &device)
{
    std::string name = device;
    if (name.rfind("\\\\.\\", 0) == 0)
        name.erase(0, 4);
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    if (name.size() < 4 || name.size() > 6)
        return {};
    for (std::size_t i = 0; i < 3; ++i)
        name[i] = char(std::toupper(static_cast<unsigned char>(name[i])));
    // A leading zero is refused, so "COM05" does not become a second name for COM5.
    if (name.compare(0, 3, "COM") != 0 || name[3] == '0')
        return {};
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return {};
        number = number * 10 + (name[i] - '0');
    }
    return number >= 1 && number <= 255 ? name : std::string();
}

std::vector<std::string> presentPorts()
{
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ports;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD nameLength = 256;
        wchar_t data[256] = {};
        // One character is held back from the zeroed array, so the text ends in a null even if the
        // registry stores it without one.
        DWORD dataBytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE *>(data), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const std::string name = comName(narrow(data));
        if (!name.empty() && std::find(ports.begin(), ports.end(), name) == ports.end())
            ports.push_back(name);
    }
    RegCloseKey(key);
    // Sorted as text, COM10 would come before COM3.
    std::sort(ports.begin(), ports.end(), [](const std::string &a, const std::string &b) {
        return std::stoi(a.substr(3)) < std::stoi(b.substr(3));
    });
    return ports;
}

std::string listed(const std::vector<std::string> &ports)
{
    std::string text;
    for (const std::string &port : ports)
        text += (text.empty() ? "" : ", ") + port;
    return text.empty() ? "keine" : text;
}

} // namespace tamix::windows
