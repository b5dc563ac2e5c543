// SPDX-License-Identifier: MIT
// Sends WM_ENDSESSION alone to the window with the given title, as Windows
// does when the session ends by force, and once the window has answered
// ends its program at once, as Windows may: what the program did not do
// before it answered is never done.
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 2;
    HWND window = FindWindowW(NULL, argv[1]);
    if (!window)
        return 1;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process)
        return 1;
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &answer))
        return 1;
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 10000);
    return 0;
}
