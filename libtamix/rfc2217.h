// SPDX-License-Identifier: MIT
// A port on another machine, reached through an RFC 2217 port server
// (ser2net, a device server) as "rfc2217://HOST:PORT".
#pragma once

#include "port.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamix {

inline constexpr std::string_view rfc2217Scheme = "rfc2217://";

struct NetworkAddress
{
    std::string host;    // a name, an IPv4 address, or an IPv6 address without its brackets
    std::string service; // the TCP port, as digits
    std::string shown;   // "rig7.lab:2000", "[::1]:2000": escaped, for messages
};

// Whether the assigned device names a network port at all.
bool isNetworkDevice(std::string_view device);
// "rfc2217://HOST:PORT" with a host name, an IPv4 address or an IPv6
// address in brackets, and a port from 1 to 65535; nullopt and the reason
// in whyNot for anything else. Looks nothing up.
std::optional<NetworkAddress> parseNetworkAddress(std::string_view device, std::string &whyNot);

// How long a network port waits, at most, for each step.
struct NetworkTimeouts
{
    int connectMs = 2000;   // name resolution and TCP connect together
    int negotiateMs = 2000; // the server's agreement to the Com Port option
    int silenceMs = 2000;   // no sign of life after a request: the port is lost
};

// Connects to the server, agrees on the Com Port option and sends the
// settings, if given, and flow control off. On failure returns nullptr and
// the reason in whyNot, starting with what went wrong ("keine Verbindung
// (Connection refused)").
std::unique_ptr<Port> openRfc2217Port(const std::string &label, const std::string &device,
                                      const std::optional<ByteSettings> &settings, std::string &whyNot,
                                      const NetworkTimeouts &timeouts = {});

// Said wherever such a port is assigned or listed.
inline constexpr const char *networkWarning =
    "RFC 2217 hat weder Anmeldung noch Verschlüsselung: über ein fremdes Netz nur durch einen SSH-Tunnel "
    "zu einem Server, der auf 127.0.0.1 lauscht (ssh -N -L 2000:127.0.0.1:2000 rig7.lab, dann "
    "rfc2217://127.0.0.1:2000)";

} // namespace tamix
