// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD into a test that drives the line library on a
// pseudo-terminal. For the one device it is told to watch, it gives the
// terminal modem lines kept in memory and answers the line and break
// requests as a USB serial driver does when something is wrong:
//   linefault_breaks(error, slow)  TIOCSBRK/TIOCCBRK fail with error (0:
//                                  succeed); slow: TIOCCBRK waits until
//                                  linefault_release(), as ch341 does while it
//                                  imitates a break
//   linefault_breakbyte()          TIOCSBRK queues a byte of the driver's own,
//                                  as ch341 does when it imitates the break:
//                                  TIOCOUTQ shows it once
//   linefault_refuse(error)        every line and break request fails with
//                                  error while the device stays (0: accept)
//   linefault_pull(errors, n, gone) the plug is pulled: the next requests fail
//                                  with these errors in turn, then with EIO;
//                                  from the first EIO on, the terminal is hung
//                                  up (tcgetattr fails too), as after the
//                                  kernel's hangup; with the gone-th failed
//                                  request (-1: none) the device's node goes
//   linefault_logcloses()          the device's close is logged too, as "CLOSE"
//   linefault_threads(allowed)     0: no thread can be made (pthread_create
//                                  fails with EAGAIN, as under RLIMIT_NPROC or
//                                  a pids limit); LINEFAULT_NO_THREADS=1 in the
//                                  environment starts so
// linefault_log() gives every request that reached the device, one a line:
// "DTR 1", "RTS 0", "BREAK 1".

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex mutex;
std::condition_variable released;
dev_t watched = 0;
int lines = TIOCM_CTS | TIOCM_DSR;
int breakError = 0;
bool slowBreak = false;
bool breakByte = false;
int queued = 0;       // what TIOCOUTQ shows
bool holding = false; // a slow TIOCCBRK waits while this is set
int refuseError = 0;
std::vector<int> pullErrors;
bool pulled = false;
int goneAfter = -1; // failed requests until the node goes
std::string watchedPath;
bool hungUp = false;
bool logCloses = false;
std::string log;
// Read at the first pthread_create, unless linefault_threads() came first.
std::atomic<int> threadsAllowed{-1};

bool isWatched(int fd)
{
    struct stat info = {};
    std::lock_guard<std::mutex> hold(mutex);
    return watched != 0 && fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == watched;
}

// The error the next request gets from a pulled plug; 0 while none is pulled.
int pullError()
{
    if (!pulled)
        return 0;
    int error = EIO;
    if (!pullErrors.empty()) {
        error = pullErrors.front();
        pullErrors.erase(pullErrors.begin());
    }
    if (error == EIO)
        hungUp = true;
    if (goneAfter > 0)
        --goneAfter;
    return error;
}

int fail(int error)
{
    errno = error;
    return -1;
}

int request(unsigned long what, void *argument)
{
    std::unique_lock<std::mutex> hold(mutex);
    if (what == TIOCOUTQ) {
        *static_cast<int *>(argument) = queued;
        queued = 0; // the byte is out once looked at
        return 0;
    }
    if (what == TIOCMGET) {
        if (hungUp)
            return fail(EIO);
        *static_cast<int *>(argument) = lines;
        return 0;
    }
    const bool line = what == TIOCMBIS || what == TIOCMBIC || what == TIOCMSET;
    const bool brk = what == TIOCSBRK || what == TIOCCBRK;
    if (!line && !brk)
        return 1; // not ours: to the terminal itself
    if (const int error = pullError())
        return fail(error);
    if (refuseError)
        return fail(refuseError);
    if (brk) {
        if (breakError)
            return fail(breakError);
        if (slowBreak && what == TIOCCBRK) {
            holding = true;
            released.wait(hold, [] { return !holding; });
        }
        if (breakByte && what == TIOCSBRK)
            queued = 1;
        log += what == TIOCSBRK ? "BREAK 1\n" : "BREAK 0\n";
        return 0;
    }
    const int bits = *static_cast<int *>(argument);
    lines = what == TIOCMSET ? bits : what == TIOCMBIS ? (lines | bits) : (lines & ~bits);
    for (const auto &[bit, name] : {std::pair{TIOCM_DTR, "DTR"}, std::pair{TIOCM_RTS, "RTS"}})
        if (bits & bit)
            log += std::string(name) + ((lines & bit) ? " 1\n" : " 0\n");
    return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long what, ...)
{
    va_list arguments;
    va_start(arguments, what);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (isWatched(fd)) {
        const int answer = request(what, argument);
        if (answer <= 0)
            return answer;
    }
    using Real = int (*)(int, unsigned long, ...);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, what, argument);
}

// The node of the watched device is gone once the plug is pulled far enough.
__attribute__((visibility("default"))) int stat(const char *path, struct stat *info)
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (goneAfter == 0 && path == watchedPath)
            return fail(ENOENT);
    }
    using Real = int (*)(const char *, struct stat *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "stat"));
    return real(path, info);
}

__attribute__((visibility("default"))) int tcgetattr(int fd, struct termios *settings)
{
    if (isWatched(fd)) {
        std::lock_guard<std::mutex> hold(mutex);
        if (hungUp)
            return fail(EIO);
    }
    using Real = int (*)(int, struct termios *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcgetattr"));
    return real(fd, settings);
}

__attribute__((visibility("default"))) int close(int fd)
{
    if (isWatched(fd)) {
        std::lock_guard<std::mutex> hold(mutex);
        if (logCloses)
            log += "CLOSE\n";
    }
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "close"));
    return real(fd);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                                          void *(*routine)(void *), void *argument)
{
    int allowed = threadsAllowed.load();
    if (allowed < 0) {
        const char *refused = std::getenv("LINEFAULT_NO_THREADS");
        allowed = refused && std::strcmp(refused, "1") == 0 ? 0 : 1;
        int unset = -1;
        if (!threadsAllowed.compare_exchange_strong(unset, allowed))
            allowed = unset;
    }
    if (!allowed)
        return EAGAIN;
    using Real = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, routine, argument);
}

// Starts over on the device at path: lines CTS and DSR, every request answered.
__attribute__((visibility("default"))) int linefault_watch(const char *path)
{
    struct stat info = {};
    if (stat(path, &info) != 0)
        return -1;
    std::lock_guard<std::mutex> hold(mutex);
    watched = info.st_rdev;
    watchedPath = path;
    goneAfter = -1;
    lines = TIOCM_CTS | TIOCM_DSR;
    breakError = refuseError = 0;
    slowBreak = breakByte = holding = pulled = hungUp = logCloses = false;
    queued = 0;
    pullErrors.clear();
    log.clear();
    return 0;
}

__attribute__((visibility("default"))) void linefault_breaks(int error, int slow)
{
    std::lock_guard<std::mutex> hold(mutex);
    breakError = error;
    slowBreak = slow != 0;
}

__attribute__((visibility("default"))) void linefault_breakbyte()
{
    std::lock_guard<std::mutex> hold(mutex);
    breakByte = true;
}

__attribute__((visibility("default"))) int linefault_holding()
{
    std::lock_guard<std::mutex> hold(mutex);
    return holding;
}

__attribute__((visibility("default"))) void linefault_release()
{
    {
        std::lock_guard<std::mutex> hold(mutex);
        holding = false;
        slowBreak = false;
    }
    released.notify_all();
}

__attribute__((visibility("default"))) void linefault_refuse(int error)
{
    std::lock_guard<std::mutex> hold(mutex);
    refuseError = error;
}

__attribute__((visibility("default"))) void linefault_pull(const int *errors, int count, int gone)
{
    std::lock_guard<std::mutex> hold(mutex);
    pullErrors.assign(errors, errors + count);
    goneAfter = gone;
    pulled = true;
}

__attribute__((visibility("default"))) void linefault_logcloses()
{
    std::lock_guard<std::mutex> hold(mutex);
    logCloses = true;
}

__attribute__((visibility("default"))) void linefault_threads(int allowed)
{
    threadsAllowed.store(allowed != 0 ? 1 : 0);
}

// The requests since the last call.
__attribute__((visibility("default"))) const char *linefault_log()
{
    static std::string taken;
    std::lock_guard<std::mutex> hold(mutex);
    taken.swap(log);
    log.clear();
    return taken.c_str();
}

} // extern "C"
