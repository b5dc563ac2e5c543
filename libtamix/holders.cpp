// SPDX-License-Identifier: MIT
#include "holders.h"

#include "printable.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamix {
namespace {

std::optional<std::vector<std::string>> lockDirectoriesInstead;

// Where serial programs put their locks; on most systems one is a link to the other.
std::vector<std::string> lockDirectories()
{
    if (lockDirectoriesInstead)
        return *lockDirectoriesInstead;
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

enum class Stale
{
    Removed, // gone now, or gone already: try to link the lock again
    Held,    // a running process holds it
    Unusable // not a lock file that can be read and locked: do without one
};

// Removes the lock file at lock if it is stale, and only that file. Whoever
// removes a lock holds flock on it and checks first that the name still
// leads to the file it locked and read: a lock that another process has
// just linked in the stale one's place is a different file and stays.
Stale removeIfStale(const std::string &lock, std::optional<Holder> &holder)
{
    const int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Stale::Removed : Stale::Unusable;
    const auto runningHolder = [&] {
        std::string contents(128, '\0');
        const ssize_t got = pread(fd, contents.data(), contents.size(), 0);
        contents.resize(got > 0 ? std::size_t(got) : 0);
        const long pid = lockPid(contents);
        if (isRunning(pid))
            holder = Holder{pid, programName(pid)};
        return holder.has_value();
    };
    struct stat locked = {};
    Stale result = Stale::Unusable;
    if (fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode)) {
        result = Stale::Unusable;
    } else if (runningHolder()) {
        result = Stale::Held;
    } else {
        // Held for a moment by another opener checking this file. Qt holds
        // flock on its own lock files from their creation on: one that stays
        // locked is being written, or held, and is not stale.
        bool isLocked = false;
        for (int wait = 0; wait < 100 && !(isLocked = flock(fd, LOCK_EX | LOCK_NB) == 0); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        struct stat named = {};
        if (!isLocked)
            result = runningHolder() ? Stale::Held : Stale::Unusable;
        else if (lstat(lock.c_str(), &named) != 0 || named.st_dev != locked.st_dev ||
                 named.st_ino != locked.st_ino)
            result = Stale::Removed; // replaced or removed meanwhile: look again
        else if (runningHolder())
            result = Stale::Held;
        else
            result = unlink(lock.c_str()) == 0 || errno == ENOENT ? Stale::Removed : Stale::Unusable;
    }
    close(fd);
    return result;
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

PortLock::PortLock(PortLock &&other) noexcept : lockPath(std::move(other.lockPath)), owner(other.owner)
{
    other.lockPath.clear();
}

PortLock &PortLock::operator=(PortLock &&other) noexcept
{
    if (this != &other) {
        release();
        lockPath = std::move(other.lockPath);
        owner = other.owner;
        other.lockPath.clear();
    }
    return *this;
}

void PortLock::release()
{
    // A forked child holds a copy of its parent's lock: the parent's to remove.
    if (!lockPath.empty() && owner == getpid())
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
    // Each round either links the lock, finds it held, or removes one stale
    // lock; others may be doing the same at once, so a few rounds.
    for (int attempt = 0; written && attempt < 16; ++attempt) {
        if (link(temporary.c_str(), lock.c_str()) == 0) {
            lockPath = lock;
            owner = getpid();
            break;
        }
        if (errno != EEXIST)
            break;
        const Stale found = removeIfStale(lock, holder);
        if (found == Stale::Held) {
            unlink(temporary.c_str());
            return false;
        }
        if (found == Stale::Unusable)
            break;
    }
    unlink(temporary.c_str());
    return true;
}

// Open files of the device, as /proc/locks lists them: "1: FLOCK  ADVISORY
// WRITE 2233 00:1b:3 0 EOF", the node as the file system's device numbers
// in hex and the inode. Waiting requests ("1: -> FLOCK ...") hold nothing.
std::optional<Holder> flockHolder(dev_t fsDevice, ino_t inode)
{
    std::FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return std::nullopt;
    std::optional<Holder> holder;
    char line[256];
    while (!holder && std::fgets(line, sizeof line, locks)) {
        char kind[16] = {};
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long node = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &devMajor, &devMinor, &node) !=
            5)
            continue;
        // A shared lock (READ) keeps an exclusive one out as well.
        if (std::strcmp(kind, "FLOCK") == 0 && node == inode && makedev(devMajor, devMinor) == fsDevice &&
            isRunning(pid))
            holder = Holder{pid, programName(pid)};
    }
    std::fclose(locks);
    return holder;
}

std::optional<Holder> ownOtherDescriptor(dev_t rdev, int exceptFd)
{
    const Dir fds(opendir("/proc/self/fd"));
    if (!fds)
        return std::nullopt;
    while (const dirent *entry = readdir(fds.get())) {
        const long fd = numericName(entry->d_name);
        struct stat open = {};
        if (fd >= 0 && fd != exceptFd && fd != dirfd(fds.get()) &&
            fstatat(dirfd(fds.get()), entry->d_name, &open, 0) == 0 && S_ISCHR(open.st_mode) &&
            open.st_rdev == rdev)
            return Holder{long(getpid()), programName(long(getpid()))};
    }
    return std::nullopt;
}

void overrideLockDirectories(std::optional<std::vector<std::string>> dirs)
{
    lockDirectoriesInstead = std::move(dirs);
}

} // namespace tamix
