// SPDX-License-Identifier: MIT
// A tamix.dll whose routines have the plain names but the C convention
// (cdecl): the caller must clear the stack. A caller that expects stdcall,
// as a 32-bit Declare does, must find its stack moved after each routine
// that takes an argument; the check in stdcall_caller.c is shown to work
// against it.
#include <stdint.h>

#define ROUTINE __declspec(dllexport) __cdecl

int16_t ROUTINE OPENCOM(const char *port)
{
    return port != 0;
}
const char *ROUTINE LASTERROR(void)
{
    return "";
}
void ROUTINE CLOSECOM(void) {}
void ROUTINE DTR(int16_t level)
{
    (void)level;
}
void ROUTINE RTS(int16_t level)
{
    (void)level;
}
void ROUTINE TXD(int16_t level)
{
    (void)level;
}
void ROUTINE TIMEOUTS(int32_t milliseconds)
{
    (void)milliseconds;
}
void ROUTINE SENDBYTE(int16_t byte)
{
    (void)byte;
}
int16_t ROUTINE READBYTE(void)
{
    return -1;
}
int16_t ROUTINE GETCOM(void)
{
    return 1;
}
int16_t ROUTINE CTS(void)
{
    return 0;
}
int16_t ROUTINE DSR(void)
{
    return 0;
}
int16_t ROUTINE RI(void)
{
    return 0;
}
int16_t ROUTINE DCD(void)
{
    return 0;
}
int16_t ROUTINE INPUTS(void)
{
    return 0;
}
void ROUTINE TIMEINIT(void) {}
int32_t ROUTINE TIMEREAD(void)
{
    return 0;
}
void ROUTINE DELAY(int32_t milliseconds)
{
    (void)milliseconds;
}
void ROUTINE REALTIME(void) {}
void ROUTINE NORMALTIME(void) {}
