// SPDX-License-Identifier: MIT
// Calls each routine of a 32-bit tamix.dll as Visual Basic's Declare does:
// the DLL loaded with LoadLibrary, each routine looked up by its plain name
// with GetProcAddress and called as stdcall, and the stack pointer compared
// before and after the call. A routine in another convention leaves its
// arguments on the stack, which VB reports as "Bad DLL calling convention".
//
//     stdcall_caller.exe DLL
//
// Prints one line a routine ("OPENCOM ok", "DTR stack 4") and exits with 0
// when every routine was found and kept the stack, 1 otherwise, 2 when the
// DLL cannot be loaded. COM1 should be a port that opens (TAMIX_COM1).

#include <stdint.h>
#include <stdio.h>
#include <windows.h>

// Calls ROUTINE with ARGUMENTS (0 or 1) arguments, ARGUMENT the one, and
// returns by how many bytes the stack pointer moved; the routine's result
// is stored in *RESULT. The routine is free to use any convention: ESI,
// which every convention keeps, holds the stack pointer to return to.
int32_t stackChange(FARPROC routine, uint32_t argument, int32_t arguments, uint32_t *result);
__asm__(".text\n"
        ".globl _stackChange\n"
        "_stackChange:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    pushl %ebx\n"
        "    movl %esp, %esi\n"
        "    cmpl $0, 16(%ebp)\n"
        "    je 1f\n"
        "    pushl 12(%ebp)\n"
        "1:  call *8(%ebp)\n"
        "    movl 20(%ebp), %edx\n"
        "    movl %eax, (%edx)\n"
        "    movl %esp, %eax\n"
        "    subl %esi, %eax\n"
        "    movl %esi, %esp\n"
        "    popl %ebx\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebp\n"
        "    ret\n");

struct Call
{
    const char *name;
    int32_t arguments;
    uint32_t argument;
};

// In an order that leaves the port usable to the end.
static const struct Call calls[] = {
    {"OPENCOM", 1, 0}, // the argument is set to "COM1:" below
    {"LASTERROR", 0, 0}, {"DTR", 1, 1},      {"RTS", 1, 0},        {"TXD", 1, 0},      {"TIMEOUTS", 1, 10},
    {"SENDBYTE", 1, 65}, {"READBYTE", 0, 0}, {"GETCOM", 0, 0},     {"CTS", 0, 0},      {"DSR", 0, 0},
    {"RI", 0, 0},        {"DCD", 0, 0},      {"INPUTS", 0, 0},     {"TIMEINIT", 0, 0}, {"TIMEREAD", 0, 0},
    {"DELAY", 1, 1},     {"REALTIME", 0, 0}, {"NORMALTIME", 0, 0}, {"CLOSECOM", 0, 0},
};

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: stdcall_caller DLL\n", stderr);
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        fprintf(stderr, "%s cannot be loaded (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    static const char port[] = "COM1:";
    int faults = 0;
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        const FARPROC routine = GetProcAddress(library, calls[i].name);
        if (!routine) {
            printf("%s missing\n", calls[i].name);
            faults++;
            continue;
        }
        const uint32_t argument = i == 0 ? (uint32_t)(uintptr_t)port : calls[i].argument;
        uint32_t result = 0;
        const int32_t moved = stackChange(routine, argument, calls[i].arguments, &result);
        if (moved != 0) {
            printf("%s stack %ld\n", calls[i].name, (long)moved);
            faults++;
        } else if (i == 0 && (int16_t)result == 0) {
            printf("OPENCOM = 0\n");
            faults++;
        } else {
            printf("%s ok\n", calls[i].name);
        }
    }
    fflush(stdout);
    return faults ? 1 : 0;
}
