// SPDX-License-Identifier: MIT
#include "desktopsession.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace DesktopSession {

namespace {

// An environment value as it may be shown: control characters as \xNN, and
// cut to a readable length.
std::string shown(std::string_view value)
{
    std::string text;
    for (unsigned char c : value.substr(0, 80)) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += char(c);
        }
    }
    return value.size() > 80 ? text + "..." : text;
}

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Why Qt's X platform (xcb) cannot open, or "".
std::string whyNoX()
{
    const std::string display = variable("DISPLAY");
    if (display.empty())
        return "DISPLAY ist nicht gesetzt";
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    return failed ? "die X-Anzeige DISPLAY=" + shown(display) + " ist nicht erreichbar" : "";
}

// Why Qt's Wayland platform cannot open, or "". The compositor's socket is
// found as the Wayland client library finds it.
std::string whyNoWayland()
{
    if (!variable("WAYLAND_SOCKET").empty())
        return ""; // a connection handed down by the compositor
    std::string name = variable("WAYLAND_DISPLAY");
    const std::string shownName = "WAYLAND_DISPLAY=" + shown(name.empty() ? "wayland-0" : name);
    if (name.empty())
        name = "wayland-0";
    std::string path = name;
    if (name[0] != '/') {
        const std::string runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return shownName + " ist nicht erreichbar (XDG_RUNTIME_DIR ist nicht gesetzt)";
        path = runtime + "/" + name;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    bool reached = false;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        reached = socket >= 0 &&
                  ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        if (socket >= 0)
            ::close(socket);
    }
    return reached ? "" : "die Wayland-Sitzung " + shownName + " ist nicht erreichbar";
}

// Qt's list of platforms to try, from QT_QPA_PLATFORM ("wayland;xcb"), each
// without its options ("xcb:option").
std::vector<std::string> chosenPlatforms()
{
    std::vector<std::string> platforms;
    const std::string list = variable("QT_QPA_PLATFORM");
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty())
            platforms.push_back(name);
        start = end + 1;
    }
    return platforms;
}

} // namespace

std::string whyMissing(int argc, char **argv)
{
    // Qt's own -platform argument chooses for itself.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return "";

    const std::vector<std::string> platforms = chosenPlatforms();
    if (platforms.empty()) {
        // Qt tries Wayland when a session names one, then X.
        const bool wayland = !variable("WAYLAND_DISPLAY").empty();
        const bool x = !variable("DISPLAY").empty();
        if (!wayland && !x)
            return "weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt";
        std::string why;
        if (wayland) {
            why = whyNoWayland();
            if (why.empty())
                return "";
        }
        if (x) {
            const std::string noX = whyNoX();
            if (noX.empty())
                return "";
            why += (why.empty() ? "" : ", ") + noX;
        }
        return why;
    }

    std::string why;
    for (const std::string &platform : platforms) {
        std::string missing;
        if (platform == "xcb")
            missing = whyNoX();
        else if (platform.rfind("wayland", 0) == 0)
            missing = whyNoWayland();
        else
            return ""; // offscreen, or a platform that Qt judges itself
        if (missing.empty())
            return "";
        why += (why.empty() ? "" : ", ") + ("QT_QPA_PLATFORM=" + shown(platform) + ": " + missing);
    }
    return why;
}

} // namespace DesktopSession
