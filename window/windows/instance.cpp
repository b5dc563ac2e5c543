// SPDX-License-Identifier: MIT
// One copy at a time: a named mutex in the user's session. What counts is
// that the name exists, not who owns the mutex; the system removes it when
// the last handle closes, also when a copy dies.
#include "platform.h"

#include <cstdio>
#include <string>
#include <windows.h>

namespace Platform {

namespace {

// Held from PrevInstance until EndInstance or the end of the program.
HANDLE instanceMutex = nullptr;

} // namespace

bool PrevInstance()
{
    if (instanceMutex)
        return false;
    const std::wstring name = L"Local\\" + ExeName().toStdWString() + L".instance";
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) {
        std::fprintf(
            stderr,
            "%s: die Sperre kann nicht angelegt werden (Fehler %lu); ob %s schon läuft, wird nicht geprüft\n",
            applicationTitle, GetLastError(), applicationTitle);
        return false;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return true;
    }
    instanceMutex = mutex;
    return false;
}

void EndInstance()
{
    if (instanceMutex) {
        CloseHandle(instanceMutex);
        instanceMutex = nullptr;
    }
}

} // namespace Platform
