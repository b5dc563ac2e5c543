// SPDX-License-Identifier: MIT
#include "holders.h"

#include "printable.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamix {
namespace {

// Where serial programs put their locks; on most systems one is a link to the other.
std::vector<std::string> lockDirectories()
{
    std::vector<std::string> found;
    for (const char *dir : {"/run/lock", "/var/lock"}) {
        char real[PATH_MAX];
        if (!realpath(dir, real))
            continue;
        struct stat info = {};
        if (stat(real, &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        bool known = false;
        for (const std::string &seen : found)
            known = known || seen == real;
        if (!known)
            found.emplace_back(real);
    }
    return found;
}

// Reads at most size bytes of a small file without following a link, without
// waiting on a pipe and without taking anything but a regular file.
std::string readSmallFile(const std::string &path, std::size_t size)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string contents;
    struct stat info = {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        contents.resize(size);
        const ssize_t got = read(fd, contents.data(), size);
        contents.resize(got > 0 ? std::size_t(got) : 0);
    }
    close(fd);
    return contents;
}

// The PID a lock file names: ASCII digits (leading blanks allowed, then the
// end, a line break or a blank), or four bytes of a binary int.
long lockPid(const std::string &contents)
{
    std::size_t at = contents.find_first_not_of(' ');
    if (at == std::string::npos)
        at = contents.size();
    std::size_t end = at;
    while (end < contents.size() && end - at < 10 && contents[end] >= '0' && contents[end] <= '9')
        ++end;
    const auto ends = [&](std::size_t i) {
        return i == contents.size() || contents[i] == '\n' || contents[i] == ' ' || contents[i] == '\t';
    };
    if (end > at && ends(end))
        return std::strtol(contents.substr(at, end - at).c_str(), nullptr, 10);
    if (contents.size() == sizeof(std::int32_t)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, contents.data(), sizeof binary);
        return binary;
    }
    return 0;
}

bool isRunning(long pid)
{
    return pid > 0 && pid <= INT_MAX && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// The name the kernel gives a process, as ps and fuser show it.
std::string programName(long pid)
{
    std::string name = readSmallFile("/proc/" + std::to_string(pid) + "/comm", 64);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return printable(name);
}

// This program's file name, which Qt compares with the name in a lock file.
std::string executableName()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string exe(path, std::size_t(length));
    return exe.substr(exe.rfind('/') + 1);
}

struct DirCloser
{
    void operator()(DIR *dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

long numericName(const char *name)
{
    char *end = nullptr;
    const long number = std::strtol(name, &end, 10);
    return *name && *end == '\0' ? number : -1;
}

} // namespace

std::string canonicalDevice(const std::string &device)
{
    char real[PATH_MAX];
    return realpath(device.c_str(), real) ? std::string(real) : device;
}

std::string lockName(const std::string &canonicalPath)
{
    std::string name = canonicalPath.rfind("/dev/", 0) == 0 ? canonicalPath.substr(5) : canonicalPath;
    name.erase(0, name.find_first_not_of('/'));
    for (char &c : name)
        if (c == '/')
            c = '_';
    if (name.empty() || name.size() + 5 > NAME_MAX)
        return {};
    return "LCK.." + name;
}

std::optional<Holder> lockFileHolder(const std::string &lockPath)
{
    const long pid = lockPid(readSmallFile(lockPath, 128));
    if (!isRunning(pid))
        return std::nullopt;
    return Holder{pid, programName(pid)};
}

std::optional<Holder> findOpener(const std::string &device, long ignoredPid)
{
    struct stat target = {};
    if (stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
        return std::nullopt;
    const Dir proc(opendir("/proc"));
    if (!proc)
        return std::nullopt;
    while (const dirent *process = readdir(proc.get())) {
        const long pid = numericName(process->d_name);
        if (pid <= 0 || pid == ignoredPid)
            continue;
        const std::string fdPath = "/proc/" + std::string(process->d_name) + "/fd";
        const Dir fds(opendir(fdPath.c_str())); // another user's: not readable, not seen
        if (!fds)
            continue;
        while (const dirent *entry = readdir(fds.get())) {
            const long fd = numericName(entry->d_name);
            if (fd < 0)
                continue;
            // stat follows the descriptor to what it has open, without opening it.
            struct stat open = {};
            if (fstatat(dirfd(fds.get()), entry->d_name, &open, 0) == 0 && S_ISCHR(open.st_mode) &&
                open.st_rdev == target.st_rdev)
                return Holder{pid, programName(pid)};
        }
    }
    return std::nullopt;
}

std::optional<Holder> findHolder(const std::string &device)
{
    const std::string path = canonicalDevice(device);
    const std::string name = lockName(path);
    if (!name.empty())
        for (const std::string &dir : lockDirectories())
            if (auto holder = lockFileHolder(dir + "/" + name))
                return holder;
    return findOpener(path);
}

PortLock::~PortLock()
{
    release();
}

PortLock::PortLock(PortLock &&other) noexcept : lockPath(std::move(other.lockPath))
{
    other.lockPath.clear();
}

PortLock &PortLock::operator=(PortLock &&other) noexcept
{
    if (this != &other) {
        release();
        lockPath = std::move(other.lockPath);
        other.lockPath.clear();
    }
    return *this;
}

void PortLock::release()
{
    if (!lockPath.empty())
        unlink(lockPath.c_str());
    lockPath.clear();
}

bool PortLock::take(const std::string &canonicalPath, std::optional<Holder> &holder)
{
    release();
    holder.reset();
    const std::string name = lockName(canonicalPath);
    const std::vector<std::string> dirs = lockDirectories();
    if (name.empty() || dirs.empty())
        return true;
    for (const std::string &dir : dirs) {
        if ((holder = lockFileHolder(dir + "/" + name)))
            return false;
    }

    // Written whole under a name of its own, then linked into place: the link
    // fails if the lock exists, and nobody ever reads a half-written lock.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10ld\n", long(getpid()));
    const std::string contents = pid + executableName() + "\n" + host + "\n";
    const std::string lock = dirs.front() + "/" + name;
    const std::string temporary = dirs.front() + "/LTMP." + std::to_string(getpid());
    unlink(temporary.c_str()); // left by an earlier process of this PID, or by us
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return true;
    const bool written =
        fchmod(fd, 0644) == 0 && write(fd, contents.data(), contents.size()) == ssize_t(contents.size());
    close(fd);
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (link(temporary.c_str(), lock.c_str()) == 0) {
            lockPath = lock;
            break;
        }
        if (errno != EEXIST)
            break;
        // Taken meanwhile, or a stale lock: the first is busy, the second goes.
        if ((holder = lockFileHolder(lock))) {
            unlink(temporary.c_str());
            return false;
        }
        unlink(lock.c_str());
    }
    unlink(temporary.c_str());
    return true;
}

} // namespace tamix
