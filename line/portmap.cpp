/*
 * Turns a port name into the device to open and, when given, its byte settings. mapPort compares
 * the name with a fixed table, takes the device from the entry's environment variable or else its
 * fallback, and hands the text after the colon to parseSettings. Both functions answer nullopt on
 * bad input, and mapPort adds a German reason for the user.
 */
#include "portmap.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tamix {

std::optional<ByteSettings> parseSettings(const std::string &text)
{
    std::istringstream in(text);
    std::string baud, parity, dataBits, stopBits, extra;
    // Four fields must be present, and the fifth read has to fail: "9600,N,8" and "9600,N,8,1,x"
    // are both refused.
    if (!std::getline(in, baud, ',') || !std::getline(in, parity, ',') || !std::getline(in, dataBits, ',') ||
        !std::getline(in, stopBits, ',') || std::getline(in, extra, ','))
        return std::nullopt;
    // Empty text or trailing characters, as in "8x", give -1, which the range checks below refuse.
    auto number = [](const std::string &digits) {
        char *end = nullptr;
        const long value = std::strtol(digits.c_str(), &end, 10);
        return !digits.empty() && *end == '\0' ? value : -1L;
    };
    ByteSettings settings;
    settings.baud = int(number(baud));
    settings.parity = parity.size() == 1 ? char(std::toupper(static_cast<unsigned char>(parity[0]))) : '?';
    settings.dataBits = int(number(dataBits));
    settings.stopBits = int(number(stopBits));
    if (settings.baud < 50 || settings.baud > 4000000 || !std::strchr("NEOMS", settings.parity) ||
        settings.dataBits < 5 || settings.dataBits > 8 || (settings.stopBits != 1 && settings.stopBits != 2))
        return std::nullopt;
    return settings;
}

std::optional<PortTarget> mapPort(const char *name, std::string &whyNot)
{
    static constexpr struct
    {
        const char *prefix;
        const char *variable;
        const char *fallback;
    } ports[] = {
        {"COM1:", "TAMIX_COM1", "/dev/ttyS0"},
        {"COM2:", "TAMIX_COM2", "/dev/ttyS1"},
    };

    // Set before the search, so both a null name and an unmatched one leave with this reason.
    whyNot = "unbekannter Schnittstellenname; erlaubt sind \"COM1:\" und \"COM2:\"";
    if (!name)
        return std::nullopt;
    for (int i = 0; i < int(std::size(ports)); ++i) {
        if (std::strncmp(name, ports[i].prefix, 5) != 0)
            continue;
        PortTarget target{i + 1, std::string(ports[i].prefix, 4), ports[i].fallback, std::nullopt};
        const char *mapped = std::getenv(ports[i].variable);
        if (mapped && *mapped)
            target.device = mapped;
        // The five matched characters make index 5 at worst the terminator, so "COM1:" alone
        // leaves the settings empty.
        if (name[5] != '\0') {
            target.settings = parseSettings(name + 5);
            if (!target.settings) {
                whyNot = "ungültige Einstellungen \"" + std::string(name + 5) + "\"; zum Beispiel \"" +
                         ports[i].prefix + "9600,N,8,1\"";
                return std::nullopt;
            }
        }
        return target;
    }
    return std::nullopt;
}

} // namespace tamix
