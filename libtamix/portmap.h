// SPDX-License-Identifier: MIT
// Which device stands behind a port name.
#pragma once

#include "port.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tamix {

inline constexpr const char *virtualDevice = "virtual";

// Where an assignment of COM1 or COM2 came from, in the order they are asked.
enum class Source
{
    Environment, // TAMIX_COM1, TAMIX_COM2
    UserFile,    // $XDG_CONFIG_HOME/tamix/ports, %APPDATA%\tamix\ports
    SystemFile,  // /etc/tamix/ports, %PROGRAMDATA%\tamix\ports
    Default      // /dev/ttyS0, /dev/ttyS1; \\.\COM1, \\.\COM2
};

// The two assignment files. Empty paths are not read.
struct PortFiles
{
    std::string user;
    std::string system;
};

// $XDG_CONFIG_HOME/tamix/ports (~/.config/tamix/ports without it) and
// /etc/tamix/ports, on Windows %APPDATA%\tamix\ports and
// %PROGRAMDATA%\tamix\ports, or what overridePortFiles() put in their place.
PortFiles portFiles();
// The user file as the environment names it, empty when neither
// XDG_CONFIG_HOME nor HOME is set (on Windows: APPDATA).
std::string userPortFile();
// The system's file: /etc/tamix/ports, %PROGRAMDATA%\tamix\ports.
std::string systemPortFile();
// Puts other files in place of the two (nullopt: back to the usual ones),
// so that tests never read this machine's own assignments.
void overridePortFiles(std::optional<PortFiles> files);

struct Assignment
{
    std::string device; // a path or "virtual"
    Source source = Source::Default;
    std::string file;                  // the file it was read from, if any
    int line = 0;                      // its line there
    std::vector<std::string> problems; // the bad lines passed over on the way, one text per file

    bool explicitlyAssigned() const { return source != Source::Default; }
    // "Umgebungsvariable TAMIX_COM1", "Benutzerdatei /home/a/.config/tamix/ports, Zeile 2", ...
    std::string origin(int number) const;
};

// The device of COM1 (number 1) or COM2 (2): the first of the environment,
// the user file and the system file that names one, else the default.
Assignment assignment(int number, const PortFiles &files);

// One line of an assignment file as read.
struct PortLine
{
    enum Kind
    {
        Blank,   // empty, or a # comment
        Assigns, // COMn = device
        Bad
    } kind = Blank;
    int number = 0;     // 1 or 2 for Assigns
    std::string device; // for Assigns
    std::string why;    // for Bad
};
PortLine parsePortLine(const std::string &line);

// An assignment file is a few lines. One larger than this is refused whole
// (and named as a problem), never read in part: a part would silently drop
// the assignments after the cut.
inline constexpr std::size_t maxPortFileBytes = 1024 * 1024;

// An assignment file's whole text from an open descriptor, as portFileText
// gives it, or nullopt with the reason in whyNot: not a regular file, a read
// error, larger than maxPortFileBytes, or UTF-16 that does not decode. POSIX
// systems only (posix/portfiles.cpp).
std::optional<std::string> readPortFile(int fd, std::string &whyNot);

// The text of an assignment file's bytes, in UTF-8 without a byte-order
// mark: UTF-8 as it is (its mark taken off), UTF-16 in either byte order
// after its mark decoded. Windows' own editors and shells write all three
// (Notepad's "UTF-8 mit BOM", PowerShell 5's Out-File). nullopt with the
// reason in whyNot for UTF-16 that does not decode: the file is then passed
// over whole, as one too large is.
std::optional<std::string> portFileText(const std::string &bytes, std::string &whyNot);

// The device that the first good line for COMn in an assignment file's text
// names, as the library reads it; nullopt when no line names one.
std::optional<std::string> assignedIn(const std::string &text, int number);

// The default device of COMn.
std::string defaultDevice(int number);

struct PortTarget
{
    int number = 0;                       // 1 for COM1, 2 for COM2
    std::string label;                    // "COM1"
    std::string device;                   // "/dev/ttyS0", another path, or "virtual"
    std::optional<ByteSettings> settings; // given after the colon
    Assignment assigned;                  // where device came from
};

// Maps "COM1:" and "COM2:", optionally followed by byte settings such as
// "9600,N,8,1", to their device. Any other name, or settings that do not
// parse, give nullopt and the reason in whyNot.
std::optional<PortTarget> mapPort(const char *name, std::string &whyNot);
std::optional<PortTarget> mapPort(const char *name, std::string &whyNot, const PortFiles &files);

// Parses "9600,N,8,1" (baud, parity N/E/O/M/S, data bits 5 to 8, stop bits
// 1 or 2); anything more, less or empty is refused.
std::optional<ByteSettings> parseSettings(const std::string &text);

} // namespace tamix
