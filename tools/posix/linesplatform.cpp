// SPDX-License-Identifier: MIT
// tamix-lines on POSIX systems: CLOCK_MONOTONIC, clock_nanosleep, sigaction;
// the waveform's target through stat, a FIFO or device opened as it is.

#include "linesplatform.h"

#include "portmap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace lines {

volatile std::sig_atomic_t caughtSignal = 0;

namespace {

extern "C" void onSignal(int number)
{
    caughtSignal = number;
}

} // namespace

std::int64_t now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void sleepTo(std::int64_t until)
{
    const timespec wake{time_t(until / 1000000000), long(until % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
}

void catchSignals()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal wakes the sleep at once.
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

const char *const endedBy = "Setzt die Leitungen einer seriellen Schnittstelle und hält sie, bis Strg-C,\n"
                            "SIGTERM oder --for das Programm beendet.";
const char *const endedStatus = "2 falscher Aufruf, 128+N durch Signal N vor dem Ende von --for, --count\n"
                                "oder --pulse abgebrochen.";

std::string signalName(int number)
{
    const char *name = sigabbrev_np(number);
    return name ? std::string("SIG") + name : "ein Signal";
}

std::vector<std::string> arguments(int argc, char *argv[])
{
    return {argv + 1, argv + argc};
}

void prepareOutput() {}

std::optional<std::string> namedDevice(const std::string &port)
{
    if (port != tamix::virtualDevice && port.find('/') == std::string::npos)
        return std::nullopt;
    std::string device = port;
    if (port != tamix::virtualDevice && device[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            device = std::string(cwd) + "/" + device;
    }
    return device;
}

void setEnvironment(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
}

bool localTime(std::time_t wall, std::tm &local)
{
    return localtime_r(&wall, &local) != nullptr;
}

namespace {

// Where a symbolic link leads, a relative target taken from the link's
// folder; nullopt for a path that is no link (or one too long to read).
std::optional<std::string> linkTarget(const std::string &path)
{
    struct stat info = {};
    char text[PATH_MAX];
    const ssize_t length =
        lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? readlink(path.c_str(), text, sizeof text) : -1;
    if (length <= 0 || std::size_t(length) == sizeof text)
        return std::nullopt;
    std::string next(text, std::size_t(length));
    const std::size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos)
        next = path.substr(0, slash + 1) + next;
    return next;
}

// Where a symbolic link that leads to nothing ends: the file that opening
// it for writing would make.
std::string endOfLinks(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        const std::optional<std::string> next = linkTarget(path);
        if (!next)
            return path;
        path = *next;
    }
    return path;
}

// The descriptor of this process that a path names, directly or through
// its links: /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and the
// like. Opening one anew would start a redirected file at its first byte;
// renaming over it would replace that file.
std::optional<int> ownDescriptor(std::string path)
{
    const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (int hops = 0; hops < 40; ++hops) {
        if (path == "/dev/stdin" || path == "/dev/stdout" || path == "/dev/stderr")
            return path == "/dev/stdin" ? 0 : path == "/dev/stdout" ? 1 : 2;
        for (const std::string &folder : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                          std::string("/proc/thread-self/fd/"), self}) {
            const std::string number = path.rfind(folder, 0) == 0 ? path.substr(folder.size()) : "";
            if (!number.empty() && number.size() < 10 &&
                number.find_first_not_of("0123456789") == std::string::npos)
                return std::atoi(number.c_str());
        }
        const std::optional<std::string> next = linkTarget(path);
        if (!next)
            return std::nullopt;
        path = *next;
    }
    return std::nullopt;
}

} // namespace

WaveformTarget waveformTarget(const std::string &path)
{
    struct stat info = {};
    if (const std::optional<int> fd = ownDescriptor(path)) {
        // Written where the descriptor stands, as the shell's other output is.
        if (fstat(*fd, &info) != 0)
            return {WaveformTarget::Unreachable, path, std::strerror(errno)};
        if (S_ISDIR(info.st_mode))
            return {WaveformTarget::Refused, path, "ein Verzeichnis"};
        return {WaveformTarget::Stream, path, {}};
    }
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) // a missing file is made, at the end of its links
            return {WaveformTarget::File, endOfLinks(path), {}};
        return {WaveformTarget::Unreachable, path, std::strerror(errno)};
    }
    if (S_ISREG(info.st_mode)) {
        char real[PATH_MAX];
        return {WaveformTarget::File, realpath(path.c_str(), real) ? std::string(real) : path, {}};
    }
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))
        return {WaveformTarget::Stream, path, {}};
    return {WaveformTarget::Refused, path,
            S_ISDIR(info.st_mode)    ? "ein Verzeichnis"
            : S_ISBLK(info.st_mode)  ? "ein Blockgerät"
            : S_ISSOCK(info.st_mode) ? "ein Socket"
                                     : "keine gewöhnliche Datei"};
}

std::FILE *openWaveform(const WaveformTarget &target, std::string &temporary, std::string &whyNot)
{
    const bool streaming = target.kind == WaveformTarget::Stream;
    int fd = -1;
    if (const std::optional<int> own = streaming ? ownDescriptor(target.path) : std::nullopt) {
        fd = fcntl(*own, F_DUPFD_CLOEXEC, 0);
    } else if (streaming) {
        fd = ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else {
        temporary = target.path + ".XXXXXX";
        fd = mkstemp(temporary.data());
    }
    std::FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!file) {
        whyNot = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
            if (!streaming)
                unlink(temporary.c_str());
        }
        return nullptr;
    }
    if (!streaming) {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0644 & ~mask);
    }
    return file;
}

bool syncFile(int fd)
{
    return fsync(fd) == 0;
}

Replaced replaceWith(const std::string &temporary, const std::string &target, std::string &whyNot)
{
    struct stat info = {};
    if (lstat(target.c_str(), &info) == 0 ? !S_ISREG(info.st_mode) : errno != ENOENT)
        return Replaced::NotAFile;
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        whyNot = std::strerror(errno);
        return Replaced::Failed;
    }
    return Replaced::Yes;
}

void removeFile(const std::string &path)
{
    unlink(path.c_str());
}

} // namespace lines
