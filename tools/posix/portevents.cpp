// SPDX-License-Identifier: MIT
// Device events on Linux: the kernel's uevents, as udev itself receives
// them, on a netlink socket that any user may open. They come whether or
// not udevd runs; only its /dev/serial/by-id links need it.
#include "portlist.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/netlink.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamix {

DeviceEvents::DeviceEvents()
{
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return;
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own events, not udev's
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
}

DeviceEvents::~DeviceEvents()
{
    if (fd >= 0)
        close(fd);
}

bool DeviceEvents::drain()
{
    bool tty = false;
    char message[8192];
    for (ssize_t got; fd >= 0 && (got = recv(fd, message, sizeof message - 1, 0)) > 0;) {
        // "ACTION@DEVPATH", then KEY=VALUE fields, each ended by a zero byte.
        message[got] = '\0';
        for (ssize_t at = 0; at < got; at += ssize_t(std::strlen(message + at)) + 1)
            if (std::strcmp(message + at, "SUBSYSTEM=tty") == 0)
                tty = true;
    }
    return tty;
}

namespace {

volatile std::sig_atomic_t interrupted = 0;

void noteInterrupt(int)
{
    interrupted = 1;
}

} // namespace

WatchPlatform watchPlatform(const PortsToolContext &context)
{
    // SIGINT is blocked but while waiting, so that Ctrl+C ends the wait
    // and is never lost between two waits.
    struct sigaction action = {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    auto events = std::make_shared<DeviceEvents>();
    WatchPlatform platform;
    platform.list = [context] { return listPorts(context, false); };
    platform.wait = [events](std::chrono::milliseconds timeout) {
        sigset_t waiting;
        pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
        sigdelset(&waiting, SIGINT);
        pollfd watched = {events->descriptor(), POLLIN, 0};
        const timespec span = {time_t(timeout.count() / 1000), long(timeout.count() % 1000) * 1000000};
        const int ready = ppoll(&watched, events->descriptor() >= 0 ? 1 : 0, &span, &waiting);
        if (interrupted)
            return Woken::Interrupted;
        // Any event counts, so that a plug's whole burst settles first; the
        // tty's own is only one of many.
        if (ready > 0) {
            events->drain();
            return Woken::Event;
        }
        return Woken::Timeout;
    };
    return platform;
}

} // namespace tamix
