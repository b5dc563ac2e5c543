// SPDX-License-Identifier: MIT
// The port files on POSIX systems: ~/.config/tamix/ports and
// /etc/tamix/ports, devices named by absolute paths.

#include "platform.h"
#include "portmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamix {

std::optional<std::string> readPortFile(int fd, std::string &whyNot)
{
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        whyNot = "keine gewöhnliche Datei";
        return std::nullopt;
    }
    const std::string tooLarge = "größer als 1 MiB; nicht gelesen, keine Zeile daraus gilt";
    if (info.st_size > off_t(maxPortFileBytes)) {
        whyNot = tooLarge;
        return std::nullopt;
    }
    // Read to the end, whatever fstat said: the file may have grown since.
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            whyNot = std::string("nicht lesbar: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0)
            return portFileText(text, whyNot);
        text.append(chunk, std::size_t(got));
        if (text.size() > maxPortFileBytes) {
            whyNot = tooLarge;
            return std::nullopt;
        }
    }
}

std::string userPortFile()
{
    const char *config = std::getenv("XDG_CONFIG_HOME");
    // XDG says a relative value is to be ignored.
    if (config && config[0] == '/')
        return std::string(config) + "/tamix/ports";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.config/tamix/ports";
    return {};
}

std::string systemPortFile()
{
    return "/etc/tamix/ports";
}

namespace platform {

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : std::string();
}

std::optional<std::string> readPortFileAt(const std::string &path, std::string &whyNot)
{
    // Not blocking: a FIFO in the file's place is refused, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::string();
        whyNot = std::string("nicht lesbar: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::optional<std::string> text = readPortFile(fd, whyNot);
    close(fd);
    return text;
}

std::string defaultDevice(int number)
{
    return number == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

bool isDeviceName(const std::string &value, std::string &whyNot)
{
    if (value[0] == '/')
        return true;
    whyNot = "das Gerät muss ein absoluter Pfad, rfc2217://HOST:PORT oder virtual sein";
    return false;
}

} // namespace platform
} // namespace tamix
