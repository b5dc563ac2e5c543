#include "portmap.h"

#include <cstdlib>
#include <cstring>

namespace tamix {

std::optional<PortTarget> mapPort(const char *name)
{
    static constexpr struct
    {
        const char *name;
        const char *variable;
        const char *fallback;
    } ports[] = {
        {"COM1:", "TAMIX_COM1", "/dev/ttyS0"},
        {"COM2:", "TAMIX_COM2", "/dev/ttyS1"},
    };

    if (!name)
        return std::nullopt;
    for (int i = 0; i < int(std::size(ports)); ++i) {
        if (std::strcmp(name, ports[i].name) != 0)
            continue;
        const char *mapped = std::getenv(ports[i].variable);
        const bool useMapped = mapped && *mapped;
        return PortTarget{i + 1, std::string(ports[i].name, 4), useMapped ? mapped : ports[i].fallback};
    }
    return std::nullopt;
}

} // namespace tamix
