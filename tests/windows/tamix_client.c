// SPDX-License-Identifier: MIT
// A client of the line library that makes the calls it reads on stdin, one
// a line, and prints each result on stdout, so that a test on Linux can
// drive the library of either platform (the Windows one under Wine) through
// the same script:
//
//     OPENCOM COM1:9600,N,8,1   ->  = 1
//     LASTERROR                 ->  = <text>
//     DTR 1                     ->  = ok
//     READBYTE                  ->  = 65
//     ENV TAMIX_COM1=virtual    ->  = ok     (set before the calls that read it)
//     SYSENV TAMIX_COM1=COM5    ->  = ok     (on Windows in the system's copy of the
//                                            environment alone, as .NET or Python set
//                                            it, not in the C runtime's)
//     ATEXIT CLOSECOM           ->  = ok     (an exit handler that calls CLOSECOM;
//                                            given before the first call, it runs
//                                            after the library's own exit handling)
//     PLATFORM                  ->  = windows | posix
//
// After each result it writes a line "#" on stderr, so that a driver that
// reads both pipes knows where the call's messages end. An unknown line
// answers "? line". It uses nothing but tamix.h and the C library.

#include "tamix.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define PLATFORM_NAME "windows"
#else
#define PLATFORM_NAME "posix"
#endif

static void answer(const char *text)
{
    printf("= %s\n", text);
    fflush(stdout);
    fputs("#\n", stderr);
    fflush(stderr);
}

static void answerNumber(long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    answer(text);
}

// Sets NAME=VALUE in this process's environment, where the library reads it.
static int setEnvironment(char *assignment)
{
    char *equals = strchr(assignment, '=');
    if (!equals)
        return 0;
    *equals = '\0';
    const char *value = equals + 1;
#ifdef _WIN32
    // Both the C runtime's copy and the system's, whichever the library reads.
    wchar_t name[256], wide[4096];
    if (!MultiByteToWideChar(CP_UTF8, 0, assignment, -1, name, 256) ||
        !MultiByteToWideChar(CP_UTF8, 0, value, -1, wide, 4096))
        return 0;
    SetEnvironmentVariableW(name, *value ? wide : NULL);
    wchar_t both[4400];
    _snwprintf(both, 4400, L"%ls=%ls", name, wide);
    both[4399] = L'\0';
    _wputenv(both);
#else
    if (*value)
        setenv(assignment, value, 1);
    else
        unsetenv(assignment);
#endif
    return 1;
}

// Sets NAME=VALUE as SetEnvironmentVariableW does, and nothing else: the
// C runtime's copy, made at the start, keeps what it had.
static int setSystemEnvironment(char *assignment)
{
#ifdef _WIN32
    char *equals = strchr(assignment, '=');
    if (!equals)
        return 0;
    *equals = '\0';
    wchar_t name[256], value[4096];
    if (!MultiByteToWideChar(CP_UTF8, 0, assignment, -1, name, 256) ||
        !MultiByteToWideChar(CP_UTF8, 0, equals + 1, -1, value, 4096))
        return 0;
    return SetEnvironmentVariableW(name, *value ? value : NULL) || !*value;
#else
    return setEnvironment(assignment); // one copy only
#endif
}

static void closeAtExit(void)
{
    CLOSECOM();
}

// Makes one call; returns 0 for a line that is none.
static int call(char *line)
{
    char *argument = strchr(line, ' ');
    if (argument)
        *argument++ = '\0';
    const long number = argument ? strtol(argument, NULL, 0) : 0;

    if (!strcmp(line, "OPENCOM") && argument)
        answerNumber(OPENCOM(argument));
    else if (!strcmp(line, "LASTERROR"))
        answer(LASTERROR());
    else if (!strcmp(line, "CLOSECOM"))
        CLOSECOM(), answer("ok");
    else if (!strcmp(line, "DTR") && argument)
        DTR((int16_t)number), answer("ok");
    else if (!strcmp(line, "RTS") && argument)
        RTS((int16_t)number), answer("ok");
    else if (!strcmp(line, "TXD") && argument)
        TXD((int16_t)number), answer("ok");
    else if (!strcmp(line, "TIMEOUTS") && argument)
        TIMEOUTS((int32_t)number), answer("ok");
    else if (!strcmp(line, "SENDBYTE") && argument)
        SENDBYTE((int16_t)number), answer("ok");
    else if (!strcmp(line, "READBYTE"))
        answerNumber(READBYTE());
    else if (!strcmp(line, "GETCOM"))
        answerNumber(GETCOM());
    else if (!strcmp(line, "CTS"))
        answerNumber(CTS());
    else if (!strcmp(line, "DSR"))
        answerNumber(DSR());
    else if (!strcmp(line, "RI"))
        answerNumber(RI());
    else if (!strcmp(line, "DCD"))
        answerNumber(DCD());
    else if (!strcmp(line, "INPUTS"))
        answerNumber(INPUTS());
    else if (!strcmp(line, "TIMEINIT"))
        TIMEINIT(), answer("ok");
    else if (!strcmp(line, "TIMEREAD"))
        answerNumber(TIMEREAD());
    else if (!strcmp(line, "DELAY") && argument)
        DELAY((int32_t)number), answer("ok");
    else if (!strcmp(line, "REALTIME"))
        REALTIME(), answer("ok");
    else if (!strcmp(line, "NORMALTIME"))
        NORMALTIME(), answer("ok");
    else if (!strcmp(line, "ENV") && argument && setEnvironment(argument))
        answer("ok");
    else if (!strcmp(line, "SYSENV") && argument && setSystemEnvironment(argument))
        answer("ok");
    else if (!strcmp(line, "ATEXIT") && argument && !strcmp(argument, "CLOSECOM"))
        atexit(closeAtExit), answer("ok");
    else if (!strcmp(line, "PLATFORM"))
        answer(PLATFORM_NAME);
    else
        return 0;
    return 1;
}

int main(void)
{
#ifdef _WIN32
    // Bytes as they are: no \r added, the library's UTF-8 untouched.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (!*line)
            continue;
        char copy[sizeof line];
        strcpy(copy, line);
        if (!call(line)) {
            char unknown[sizeof line + 2];
            snprintf(unknown, sizeof unknown, "? %s", copy);
            answer(unknown);
        }
    }
    return 0;
}
