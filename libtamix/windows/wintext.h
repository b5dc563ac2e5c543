// SPDX-License-Identifier: MIT
// Text between the library (UTF-8) and Windows' wide calls (UTF-16), the
// system's own words for an error, and the COM ports the system has.
#pragma once

#include <string>
#include <vector>

namespace tamix::windows {

std::wstring wide(const std::string &text);
std::string narrow(const std::wstring &text);

// An environment variable as the system keeps it (UTF-16), in UTF-8; empty
// when it is not set.
std::string environment(const wchar_t *name);

// FormatMessageW's text for a system error code, in UTF-8, with its code:
// "Zugriff verweigert (Fehler 5)".
std::string systemText(unsigned long error);

// "COM5" for "COM5", "com5:", "\\.\COM5" (COM1 to COM255); empty for any
// other name.
std::string comName(const std::string &device);

// The COM ports the system lists (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), in
// their numbers' order: "COM1", "COM3", "COM10".
std::vector<std::string> presentPorts();

// "COM3, COM4" or "keine".
std::string listed(const std::vector<std::string> &ports);

} // namespace tamix::windows
