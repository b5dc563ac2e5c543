// SPDX-License-Identifier: MIT
// Sockets for the network port on POSIX systems. windows/netsys.h gives the
// same names over Winsock.
#pragma once

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tamix::net {

using Socket = int;

// Makes sockets usable; POSIX systems need nothing for it.
inline bool start(std::string &)
{
    return true;
}

inline constexpr Socket noSocket = -1;

inline constexpr int inProgress = EINPROGRESS;
inline constexpr int timedOut = ETIMEDOUT;
inline constexpr int refused = ECONNREFUSED;

// The last socket call's error.
inline int lastError()
{
    return errno;
}
inline bool interrupted(int error)
{
    return error == EINTR;
}
inline bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}
inline std::string errorText(int error)
{
    return std::strerror(error);
}
// Why getaddrinfo failed with the error it returned.
inline std::string lookupErrorText(int error)
{
    return error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
}

// A non-blocking socket, not inherited by programs started later.
inline Socket openSocket(int family, int type, int protocol)
{
    return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
// 0, or the error (inProgress while the connection is being made).
inline int connectSocket(Socket fd, const sockaddr *address, socklen_t length)
{
    return connect(fd, address, length) == 0 ? 0 : errno;
}
// The outcome of a connection that was in progress: 0 or its error.
inline int connectError(Socket fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}
inline void sendAtOnce(Socket fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
// Waits until the socket can be read (or written), at most timeoutMs:
// above 0 ready, 0 on time out, below 0 on an error (lastError()).
inline int waitSocket(Socket fd, bool forWriting, int timeoutMs)
{
    pollfd waiting{fd, short(forWriting ? POLLOUT : POLLIN), 0};
    return poll(&waiting, 1, timeoutMs);
}
// As send() and recv() without waiting: the bytes moved, or -1 (lastError()).
inline long sendSome(Socket fd, const void *data, std::size_t size)
{
    return long(::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}
inline long receiveSome(Socket fd, void *data, std::size_t size)
{
    return long(recv(fd, data, size, MSG_DONTWAIT));
}
inline void closeSocket(Socket fd)
{
    close(fd);
}

} // namespace tamix::net
