// SPDX-License-Identifier: MIT
// The trace's target on POSIX systems: stderr, a file shared through flock,
// a named pipe, a terminal; written without blocking, so that the writer
// can wait on it and still be told to stop. Also the library's messages.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamix::platform {

void say(const std::string &line)
{
    std::fprintf(stderr, "tamix: %s\n", line.c_str());
}

TraceTarget::Opened TraceTarget::open(const std::string &target, bool toStderr, bool shared,
                                      std::string &whyNot)
{
    if (toStderr) {
        handle = STDERR_FILENO;
        // A terminal or a pipe gets a description of its own, so that
        // waiting on it never changes how the program's stderr behaves.
        struct stat info = {};
        if (fstat(STDERR_FILENO, &info) == 0 && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
            const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (own >= 0)
                handle = own;
        }
        return Opened::Yes;
    }
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat info = {};
        if (error == ENXIO && stat(target.c_str(), &info) == 0 && S_ISFIFO(info.st_mode))
            return Opened::NoReader;
        whyNot = std::strerror(error);
        return Opened::Failed;
    }
    handle = fd;
    struct stat info = {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // Every writer holds a shared lock. One that finds none starts the
        // file afresh; one that finds another adds to it, if it may.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (ftruncate(fd, 0) != 0) {
                whyNot = std::strerror(errno);
                return Opened::Failed;
            }
        } else if (!shared) {
            return Opened::Shared;
        }
        flock(fd, LOCK_SH);
    }
    return Opened::Yes;
}

TraceTarget::Wrote TraceTarget::write(const char *data, std::size_t size, std::size_t &written,
                                      std::string &whyNot)
{
    for (;;) {
        const ssize_t n = ::write(int(handle), data, size);
        if (n > 0) {
            written = std::size_t(n);
            return Wrote::Some;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return Wrote::Full;
        whyNot = std::strerror(n < 0 ? errno : EIO);
        return Wrote::Failed;
    }
}

void TraceTarget::waitWritable(int milliseconds)
{
    pollfd ready{int(handle), POLLOUT, 0};
    poll(&ready, 1, milliseconds);
}

void *zeroedMemory(std::size_t bytes)
{
    // Zeroed pages, which the system gives as the calls first reach them: a
    // few microseconds once for each 25 slots. Having the writer make them
    // ready at the start instead takes the processor from the calls then.
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void atProgramEnd(void (*routine)())
{
    // Destroyed with the other static objects, after main has returned.
    static const struct AtEnd
    {
        void (*routine)();
        ~AtEnd() { routine(); }
    } atEnd{routine};
}

void inForkedChild(void (*routine)())
{
    pthread_atfork(nullptr, nullptr, routine);
}

static_assert(sizeof(sigset_t) <= 128);

SignalsBlocked::SignalsBlocked()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, reinterpret_cast<sigset_t *>(saved));
}

SignalsBlocked::~SignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(saved), nullptr);
}

} // namespace tamix::platform
