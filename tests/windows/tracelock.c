// SPDX-License-Identifier: MIT
// A writer of a trace file held up while it starts the file afresh: takes
// the exclusive lock that tamix.dll's writers take for that (one byte at
// 0x7fffffff00000000), says "held" on stdout, keeps it for the milliseconds
// given and ends.
//
//     tracelock.exe FILE MILLISECONDS

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 3)
        return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    OVERLAPPED where = {0};
    where.OffsetHigh = 0x7fffffff;
    if (file == INVALID_HANDLE_VALUE ||
        !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return 1;
    puts("held");
    fflush(stdout);
    Sleep((DWORD)wcstoul(argv[2], NULL, 10));
    return 0;
}
