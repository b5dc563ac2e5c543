// SPDX-License-Identifier: MIT
#include "portmap.h"

#include "platform.h"
#include "printable.h"
#include "rfc2217.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tamix {
namespace {

// Turns a port name such as "COM1:9600,N,8,1" into a device, its byte settings and a record of
// where the device was found. mapPort checks the name and the settings first; assignment then asks
// the environment, the user file and the system file in turn and falls back to the default. The
// text of a file is cut into lines by scan and judged line by line by parsePortLine, and bad lines
// become problem texts that travel with the answer instead of ending the search. The one shared
// state is this variable, which replaces both file paths while it holds a value.
std::optional<PortFiles> overriddenFiles;

// The carriage return counts as space, so a line ended by CRLF parses like one ended by LF.
std::string trimmed(const std::string &text)
{
    const char *space = " \t\r";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    // Some other character exists here, so find_last_not_of cannot give npos: in " COM1 " first is
    // 1, the last is 4 and the length 4.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool allDigits(const std::string &text)
{
    // Nine digits at most keep the value within a 32-bit int, so the atoi calls in parseSettings
    // cannot overflow.
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// One text for all the bad lines of one file, so that a file full of them
// still costs a single line of output.
std::string describeBadLines(const std::string &path, const std::vector<std::pair<int, std::string>> &bad)
{
    // Needs at least one entry in bad: bad[0] is read whichever branch is taken.
    std::string text = printable(path) + ": ";
    if (bad.size() == 1) {
        text += "Zeile " + std::to_string(bad[0].first) + " übergangen";
    } else {
        text += "Zeilen " + std::to_string(bad[0].first) + ", " + std::to_string(bad[1].first);
        if (bad.size() > 2)
            text += " und " + std::to_string(bad.size() - 2) + " weitere";
        text += " übergangen";
    }
    return text + " (Zeile " + std::to_string(bad[0].first) + ": " + bad[0].second + ")";
}

// Both members can be set at once: a file may name the device and still have bad lines.
struct FileAnswer
{
    std::optional<Assignment> found;
    std::string problem;
};

// The assignments of one file's text: the first good line for each port
// counts, every bad line is kept for the one text that names them.
struct ScannedText
{
    // Indexed by the COM number, so slot 0 stays unused. The value 0 means no line yet, which
    // works because lines count from 1.
    int lineOf[3] = {0, 0, 0};
    std::string deviceOf[3];
    std::vector<std::pair<int, std::string>> bad;
};

ScannedText scan(const std::string &text)
{
    ScannedText scanned;
    std::size_t start = 0;
    // A final newline opens no further line: after "a\n" start is 2, the size of the text, and the
    // loop ends.
    for (int lineNumber = 1; start < text.size(); ++lineNumber) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string raw = text.substr(start, end - start);
        start = end + 1;
        PortLine line = parsePortLine(raw);
        // A repeated port becomes a bad line, so the earlier one stays in force and the repeat is
        // reported. Only accepted lines enter lineOf, so a bad COM1 line does not block a good one
        // after it.
        if (line.kind == PortLine::Assigns && scanned.lineOf[line.number] != 0) {
            line.kind = PortLine::Bad;
            line.why = "COM" + std::to_string(line.number) + " steht schon in Zeile " +
                       std::to_string(scanned.lineOf[line.number]);
        }
        if (line.kind == PortLine::Bad) {
            scanned.bad.emplace_back(lineNumber, line.why + ": \"" + printable(raw, 60) + "\"");
            continue;
        }
        // Blank lines and comments are dropped but still counted, so the reported numbers match
        // the file.
        if (line.kind != PortLine::Assigns)
            continue;
        scanned.lineOf[line.number] = lineNumber;
        scanned.deviceOf[line.number] = line.device;
    }
    return scanned;
}

FileAnswer lookInFile(const std::string &path, int number, Source source)
{
    FileAnswer answer;
    if (path.empty())
        return answer;
    std::string whyNot;
    // A missing file is no problem and gives an empty text.
    const std::optional<std::string> text = platform::readPortFileAt(path, whyNot);
    if (!text) {
        answer.problem = printable(path) + ": " + whyNot;
        return answer;
    }
    const ScannedText scanned = scan(*text);
    if (scanned.lineOf[number] != 0)
        answer.found = Assignment{scanned.deviceOf[number], source, path, scanned.lineOf[number], {}};
    if (!scanned.bad.empty())
        answer.problem = describeBadLines(path, scanned.bad);
    return answer;
}

// The lead byte carries the length and the top bits, each later byte six more bits: U+20AC becomes
// E2 82 AC. Nothing is checked here; portFileText has already refused lone surrogates.
void appendUtf8(std::string &text, char32_t c)
{
    if (c < 0x80) {
        text += char(c);
    } else if (c < 0x800) {
        text += char(0xC0 | (c >> 6));
        text += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += char(0xE0 | (c >> 12));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    } else {
        text += char(0xF0 | (c >> 18));
        text += char(0x80 | ((c >> 12) & 0x3F));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    }
}

} // namespace

std::optional<std::string> portFileText(const std::string &bytes, std::string &whyNot)
{
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return bytes.substr(3);
    const bool little = bytes.compare(0, 2, "\xFF\xFE") == 0;
    if (!little && bytes.compare(0, 2, "\xFE\xFF") != 0)
        return bytes;
    // Reads two bytes, so at + 1 must lie inside bytes; the test for an odd size comes before the
    // first call for that reason.
    const auto unitAt = [&](std::size_t at) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return little ? char32_t(first | second << 8) : char32_t(first << 8 | second);
    };
    const std::string unread = "; nicht gelesen, keine Zeile daraus gilt";
    if (bytes.size() % 2 != 0) {
        whyNot = "UTF-16 mit einem einzelnen Byte am Ende" + unread;
        return std::nullopt;
    }
    std::string text;
    text.reserve(bytes.size());
    int line = 1;
    for (std::size_t at = 2; at < bytes.size(); at += 2) {
        char32_t c = unitAt(at);
        if (c >= 0xD800 && c < 0xE000) {
            // A pair of surrogates makes one character beyond U+FFFF; one
            // alone is no character at all.
            const char32_t low = at + 2 < bytes.size() ? unitAt(at + 2) : 0;
            // Refuses a low half that comes first and a high half without a low one behind it. At
            // the end of the text low is 0 and fails the same test.
            if (c >= 0xDC00 || low < 0xDC00 || low >= 0xE000) {
                whyNot = "ungültiges UTF-16 in Zeile " + std::to_string(line) + unread;
                return std::nullopt;
            }
            // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        line += c == '\n' ? 1 : 0;
        appendUtf8(text, c);
    }
    return text;
}

std::optional<std::string> assignedIn(const std::string &text, int number)
{
    // The number indexes arrays of three slots, so it has to be 1 or 2.
    const ScannedText scanned = scan(text);
    if (scanned.lineOf[number] == 0)
        return std::nullopt;
    return scanned.deviceOf[number];
}

PortFiles portFiles()
{
    if (overriddenFiles)
        return *overriddenFiles;
    return {userPortFile(), systemPortFile()};
}

void overridePortFiles(std::optional<PortFiles> files)
{
    overriddenFiles = std::move(files);
}

std::string defaultDevice(int number)
{
    return platform::defaultDevice(number);
}

std::string Assignment::origin(int number) const
{
    switch (source) {
    case Source::Environment:
        return "Umgebungsvariable TAMIX_COM" + std::to_string(number);
    case Source::UserFile:
        return "Benutzerdatei " + printable(file) + ", Zeile " + std::to_string(line);
    case Source::SystemFile:
        return "Systemdatei " + printable(file) + ", Zeile " + std::to_string(line);
    case Source::Default:
        break;
    }
    return "Voreinstellung";
}

PortLine parsePortLine(const std::string &raw)
{
    PortLine line;
    const std::string text = trimmed(raw);
    if (text.empty() || text[0] == '#')
        return line;
    // Bad from here on, so each early return below reports a bad line; only the end turns it into
    // Assigns.
    line.kind = PortLine::Bad;
    // The first "=" divides the line, so a device name may contain more of them.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        line.why = "erwartet wird \"COM1 = Gerät\"";
        return line;
    }
    const std::string key = trimmed(text.substr(0, equals));
    const std::string value = trimmed(text.substr(equals + 1));
    // Case is ignored, so "com2" works. Allowing just the digits 1 and 2 also keeps number inside
    // the arrays of scan.
    if (key.size() != 4 || strncasecmp(key.c_str(), "COM", 3) != 0 || (key[3] != '1' && key[3] != '2')) {
        line.why = "unbekannte Schnittstelle; erlaubt sind COM1 und COM2";
        return line;
    }
    if (value.empty()) {
        line.why = "kein Gerät nach \"=\"";
        return line;
    }
    // Unsigned, because the bytes of UTF-8 letters could be negative as plain char and would then
    // count as control characters.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            line.why = "Steuerzeichen im Gerätenamen";
            return line;
        }
    }
    if (isNetworkDevice(value)) {
        std::string whyNot;
        if (!parseNetworkAddress(value, whyNot)) {
            line.why = whyNot;
            return line;
        }
    } else if (value != virtualDevice && !platform::isDeviceName(value, line.why)) {
        return line;
    }
    line.kind = PortLine::Assigns;
    line.number = key[3] - '0';
    line.device = value;
    return line;
}

Assignment assignment(int number, const PortFiles &files)
{
    const std::string variable = "TAMIX_COM" + std::to_string(number);
    // A value found here is taken as it stands, without the checks of parsePortLine, and neither
    // file is read. An empty one moves the search on to the files.
    const std::string mapped = platform::environment(variable.c_str());
    if (!mapped.empty())
        return Assignment{mapped, Source::Environment, {}, 0, {}};

    std::vector<std::string> problems;
    for (const auto &[path, source] :
         {std::pair{files.user, Source::UserFile}, {files.system, Source::SystemFile}}) {
        FileAnswer answer = lookInFile(path, number, source);
        // Collected before found is looked at, so the bad lines of the answering file are reported
        // too, as are those of a user file that does not name this port.
        if (!answer.problem.empty())
            problems.push_back(answer.problem);
        if (answer.found) {
            answer.found->problems = std::move(problems);
            return *answer.found;
        }
    }
    return Assignment{defaultDevice(number), Source::Default, {}, 0, std::move(problems)};
}

std::optional<ByteSettings> parseSettings(const std::string &text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept, so "9600,N,8,1," has five and is refused. Five are enough to know
    // that, and the splitting stops there.
    for (;;) {
        const std::size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos || fields.size() > 4)
            break;
        start = comma + 1;
    }
    if (fields.size() != 4 || !allDigits(fields[0]) || fields[1].size() != 1 || !allDigits(fields[2]) ||
        !allDigits(fields[3]))
        return std::nullopt;
    ByteSettings settings;
    settings.baud = std::atoi(fields[0].c_str());
    // Lower case is accepted. The cast is needed because toupper is undefined for negative values
    // other than EOF.
    settings.parity = char(std::toupper(static_cast<unsigned char>(fields[1][0])));
    settings.dataBits = std::atoi(fields[2].c_str());
    settings.stopBits = std::atoi(fields[3].c_str());
    if (settings.baud < 50 || settings.baud > 4000000 || !std::strchr("NEOMS", settings.parity) ||
        settings.dataBits < 5 || settings.dataBits > 8 || (settings.stopBits != 1 && settings.stopBits != 2))
        return std::nullopt;
    return settings;
}

std::optional<PortTarget> mapPort(const char *name, std::string &whyNot)
{
    return mapPort(name, whyNot, portFiles());
}

std::optional<PortTarget> mapPort(const char *name, std::string &whyNot, const PortFiles &files)
{
    // Set in advance for a null or unmatched name. It stays there on success too, so only the
    // return value tells whether mapping failed.
    whyNot = "unbekannter Schnittstellenname; erlaubt sind \"COM1:\" und \"COM2:\"";
    if (!name)
        return std::nullopt;
    for (int number : {1, 2}) {
        const std::string prefix = "COM" + std::to_string(number) + ":";
        // Case and colon count here: "com1:" and "COM1" match neither prefix.
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        PortTarget target{number, prefix.substr(0, 4), {}, std::nullopt, {}};
        const char *settings = name + prefix.size();
        // A bare "COM1:" leaves settings without a value. Bad settings return before any
        // assignment is looked up.
        if (*settings != '\0') {
            target.settings = parseSettings(settings);
            if (!target.settings) {
                whyNot = "ungültige Einstellungen \"" + printable(settings, 40) + "\"; zum Beispiel \"" +
                         prefix + "9600,N,8,1\"";
                return std::nullopt;
            }
        }
        target.assigned = assignment(number, files);
        target.device = target.assigned.device;
        return target;
    }
    return std::nullopt;
}

} // namespace tamix
