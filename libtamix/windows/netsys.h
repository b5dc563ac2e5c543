// SPDX-License-Identifier: MIT
// Sockets for the network port on Windows, over Winsock, with the names
// that posix/netsys.h gives on POSIX systems.
#pragma once

#include "wintext.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace tamix::net {

using Socket = SOCKET;
inline constexpr Socket noSocket = INVALID_SOCKET;

inline constexpr int inProgress = WSAEWOULDBLOCK;
inline constexpr int timedOut = WSAETIMEDOUT;
inline constexpr int refused = WSAECONNREFUSED;

// Winsock, started once for the process and left to the end.
inline bool start(std::string &whyNot)
{
    static std::once_flag once;
    static int failed = 0;
    std::call_once(once, [] {
        WSADATA data{};
        failed = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (failed)
        whyNot = "keine Verbindung (Winsock: " + windows::systemText(unsigned(failed)) + ")";
    return failed == 0;
}

inline int lastError()
{
    return WSAGetLastError();
}
inline bool interrupted(int error)
{
    return error == WSAEINTR;
}
inline bool wouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}
inline std::string errorText(int error)
{
    return windows::systemText(unsigned(error));
}
inline std::string lookupErrorText(int error)
{
    return windows::systemText(unsigned(error));
}

// A non-blocking socket, not inherited by programs started later.
inline Socket openSocket(int family, int type, int protocol)
{
    const Socket fd =
        WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET)
        return fd;
    u_long on = 1;
    ioctlsocket(fd, FIONBIO, &on);
    return fd;
}
inline int connectSocket(Socket fd, const sockaddr *address, int length)
{
    return connect(fd, address, length) == 0 ? 0 : WSAGetLastError();
}
inline int connectError(Socket fd)
{
    int error = 0;
    int length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) == 0
               ? error
               : WSAGetLastError();
}
inline void sendAtOnce(Socket fd)
{
    const BOOL on = TRUE;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}
// Above 0 ready, 0 on time out, below 0 on an error (lastError()). With
// select(), not WSAPoll(), which on older Windows never reports a refused
// connection; that shows among the exceptions.
inline int waitSocket(Socket fd, bool forWriting, int timeoutMs)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(fd, &ready);
    FD_SET(fd, &failed);
    timeval timeout{timeoutMs / 1000, timeoutMs % 1000 * 1000};
    return select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &timeout);
}
inline long sendSome(Socket fd, const void *data, std::size_t size)
{
    return send(fd, static_cast<const char *>(data), int(size), 0);
}
inline long receiveSome(Socket fd, void *data, std::size_t size)
{
    return recv(fd, static_cast<char *>(data), int(size), 0);
}
inline void closeSocket(Socket fd)
{
    closesocket(fd);
}

} // namespace tamix::net
