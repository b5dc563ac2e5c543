// SPDX-License-Identifier: MIT
// The port files on Windows: %APPDATA%\tamix\ports (the user's) and
// %PROGRAMDATA%\tamix\ports (the machine's); devices are COM names.

#include "platform.h"
#include "portmap.h"
#include "wintext.h"

#include <windows.h>

namespace tamix {

std::string userPortFile()
{
    const std::string appData = windows::environment(L"APPDATA");
    return appData.empty() ? std::string() : appData + "\\tamix\\ports";
}

std::string systemPortFile()
{
    std::string programData = windows::environment(L"PROGRAMDATA");
    if (programData.empty())
        programData = "C:\\ProgramData";
    return programData + "\\tamix\\ports";
}

namespace platform {

std::string environment(const char *name)
{
    return windows::environment(windows::wide(name).c_str());
}

std::optional<std::string> readPortFileAt(const std::string &path, std::string &whyNot)
{
    // With backup semantics a folder opens too, and is then refused below
    // for what it is rather than as "access denied".
    HANDLE file = CreateFileW(windows::wide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::string();
        whyNot = "nicht lesbar: " + windows::systemText(error);
        return std::nullopt;
    }
    struct Closer
    {
        HANDLE file;
        ~Closer() { CloseHandle(file); }
    } closer{file};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        whyNot = "keine gewöhnliche Datei";
        return std::nullopt;
    }
    const std::string tooLarge = "größer als 1 MiB; nicht gelesen, keine Zeile daraus gilt";
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > maxPortFileBytes) {
        whyNot = tooLarge;
        return std::nullopt;
    }
    // Read to the end, whatever the size said: the file may have grown since.
    std::string text;
    char chunk[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            whyNot = "nicht lesbar: " + windows::systemText(GetLastError());
            return std::nullopt;
        }
        if (got == 0)
            return portFileText(text, whyNot);
        text.append(chunk, got);
        if (text.size() > maxPortFileBytes) {
            whyNot = tooLarge;
            return std::nullopt;
        }
    }
}

std::string defaultDevice(int number)
{
    return number == 1 ? "\\\\.\\COM1" : "\\\\.\\COM2";
}

bool isDeviceName(const std::string &value, std::string &whyNot)
{
    if (!windows::comName(value).empty())
        return true;
    whyNot = "das Gerät muss eine COM-Schnittstelle (COM5, COM5:, \\\\.\\COM5), rfc2217://HOST:PORT oder "
             "virtual sein";
    return false;
}

} // namespace platform
} // namespace tamix
