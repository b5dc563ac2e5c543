// SPDX-License-Identifier: MIT
// A program built from the Windows SDK zip alone, as a user builds one: its
// tamix.h and an import library (libtamix.dll.a with MinGW, tamix.lib with
// clang as MSVC). It opens COM1, sets the lines, reads the port back and
// says what it got. Built as MSVC client code it has no C runtime (the test
// machine has no MSVC one), so it writes through kernel32 alone; NO_CRT
// then gives it its own entry point.
#include <tamix.h>

#define KERNEL32 __declspec(dllimport) __stdcall
KERNEL32 void *GetStdHandle(unsigned long which);
KERNEL32 int WriteFile(void *file, const void *data, unsigned long size, unsigned long *written,
                       void *overlapped);
KERNEL32 void ExitProcess(unsigned status);

static void say(const char *text)
{
    unsigned long size = 0;
    while (text[size])
        size++;
    unsigned long written;
    WriteFile(GetStdHandle((unsigned long)-11), text, size, &written, 0);
}

int main(void)
{
    if (!OPENCOM("COM1:")) {
        say("OPENCOM failed\n");
        return 1;
    }
    DTR(1);
    RTS(0);
    TXD(1);
    DELAY(1);
    const int port = GETCOM();
    CLOSECOM();
    say(port == 1 ? "GETCOM 1\n" : "GETCOM wrong\n");
    return port == 1 ? 0 : 1;
}

#ifdef NO_CRT
void start(void)
{
    ExitProcess((unsigned)main());
}
#endif
