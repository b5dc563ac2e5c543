// SPDX-License-Identifier: MIT
// Module1: the program's declarations of the line library's routines.
//
// The library is not linked in. It is loaded at the first call, and each
// routine is looked up on its first use. On Linux it is loaded by name, so
// the program's own library directory and LD_LIBRARY_PATH apply as the
// dynamic loader applies them; on Windows tamix.dll is loaded from the
// program's own folder only, never from the working directory or PATH. If
// the library or a routine cannot be loaded, the fatal-error handler reports
// it and the program ends.
#pragma once

#include <cstdint>
#include <string>

namespace Module1 {

int16_t OPENCOM(const char *port);
void CLOSECOM();
void DTR(int16_t level);
void RTS(int16_t level);
void TXD(int16_t level);

// The library's other routines; this program never calls them.
void TIMEOUTS(int32_t milliseconds);
void SENDBYTE(int16_t byte);
int16_t READBYTE();
int16_t GETCOM();
int16_t CTS();
int16_t DSR();
int16_t RI();
int16_t DCD();
int16_t INPUTS();
void TIMEINIT();
int32_t TIMEREAD();
void DELAY(int32_t milliseconds);
void REALTIME();
void NORMALTIME();

// Beside those routines: the library's reason for the last failed OPENCOM,
// or "" when it has none or is too old to give one. Looked up softly: a
// library without it is no fatal error.
std::string LastFailure();

// Called with a German description when loading fails; it must not return.
// Without one the description goes to stderr and the program exits with 1.
using FatalHandler = void (*)(const std::string &message);
void setFatalHandler(FatalHandler handler);

} // namespace Module1
