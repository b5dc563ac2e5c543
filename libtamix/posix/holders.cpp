// SPDX-License-Identifier: MIT
#include "holders.h"

#include "printable.h"

#include <algorithm>
#include <atomic>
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
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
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

// The processes to look through, in /proc's order, which is by PID.
std::vector<long> processIds(long ignoredPid)
{
    std::vector<long> pids;
    const Dir proc(opendir("/proc"));
    if (!proc)
        return pids;
    while (const dirent *process = readdir(proc.get())) {
        const long pid = numericName(process->d_name);
        if (pid > 0 && pid != ignoredPid)
            pids.push_back(pid);
    }
    return pids;
}

// How many descriptors the process has open on the device, counted up to
// limit. Another user's process cannot be looked into and counts as none;
// so does a kernel thread, whose list of descriptors is empty.
int descriptorsOn(long pid, dev_t device, int limit)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    const Dir fds(opendir(path));
    if (!fds)
        return 0;
    int count = 0;
    while (const dirent *entry = readdir(fds.get())) {
        if (numericName(entry->d_name) < 0)
            continue;
        // stat follows the descriptor to what it has open, without opening it.
        struct stat open = {};
        if (fstatat(dirfd(fds.get()), entry->d_name, &open, 0) == 0 && S_ISCHR(open.st_mode) &&
            open.st_rdev == device && ++count >= limit)
            break;
    }
    return count;
}

bool hasOpen(long pid, dev_t device)
{
    return descriptorsOn(pid, device, 1) > 0;
}

// The processors this process may run on.
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(std::max(1, CPU_COUNT(&set))) : 1;
}

// Each descriptor costs a system call or two, and a busy machine has tens of
// thousands of them: the search is shared out among a few threads once
// there are enough processes to pay for starting them.
constexpr std::size_t processesPerThread = 256;
constexpr unsigned maxSearchThreads = 8;

// The first of the processes, in their order, that has the device open; 0
// when none has. The threads take the processes one by one, and none goes
// on past a process found to hold it, so the search ends soon after the
// first holder and names the same one whatever the threads' timing.
long firstOpener(const std::vector<long> &pids, dev_t device)
{
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first{pids.size()};
    const auto search = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < first.load();) {
            if (!hasOpen(pids[i], device))
                continue;
            std::size_t found = first.load();
            while (i < found && !first.compare_exchange_weak(found, i)) {
            }
            return;
        }
    };
    const unsigned cores = usableCores();
    const std::size_t wanted = std::min<std::size_t>(
        {(pids.size() + processesPerThread - 1) / processesPerThread, cores, maxSearchThreads});
    std::vector<std::thread> helpers;
    if (wanted > 1) {
        // The helpers take no signals: those stay with the program's own threads.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        try {
            while (helpers.size() + 1 < wanted)
                helpers.emplace_back(search);
        } catch (const std::system_error &) {
            // No more threads to be had: those there are do the search.
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    search();
    for (std::thread &helper : helpers)
        helper.join();
    return first.load() < pids.size() ? pids[first.load()] : 0;
}

// Which devices nobody but this process has opened since a search found
// them free. The kernel reports every open of a device node and every last
// close of an open file on it through inotify, the opens of other
// processes included (an open refused for the exclusive hold is not one).
// It folds a report into the one before it when they are alike and that one
// is still unread, so the reports are read just before this process opens
// the device (once its lock file is in place) and just after: a device
// counts as untouched when the only report before was one last close (of
// this process's previous descriptor) and the only one after is its own
// open. A descriptor of this process that lives on in a child of it has no
// last close, and any open of another program is one report too many:
// either means a search again. Only an open squeezed in between the two
// reads, past the lock file already there, would go unseen.
class OpenWatch
{
public:
    ~OpenWatch()
    {
        if (fd >= 0 && owner == getpid())
            close(fd);
    }

    // Whether the device has been left alone since the last search found it
    // free, with this process's new descriptor on it now.
    bool unchanged(const struct stat &node)
    {
        if (!ready())
            return false;
        readReports();
        Watched *watched = find(node);
        if (!watched)
            return false;
        const std::vector<std::uint32_t> &seen = watched->seen;
        const bool untouched = watched->free && watched->openComing && seen.size() == 1 && seen[0] == IN_OPEN;
        watched->free = untouched;
        watched->openComing = false;
        watched->seen.clear();
        return untouched;
    }

    // Just before this process opens the device: still free if the only
    // report since the search is the last close of this process's
    // previous descriptor.
    void beforeOwnOpen(const std::string &path)
    {
        struct stat node = {};
        if (!ready() || stat(path.c_str(), &node) != 0)
            return;
        readReports();
        if (Watched *watched = find(node)) {
            const std::vector<std::uint32_t> &seen = watched->seen;
            watched->free = watched->free && seen.size() == 1 && (seen[0] & IN_CLOSE) && !(seen[0] & IN_OPEN);
            watched->openComing = watched->free;
            watched->seen.clear();
        }
    }

    // Watches the device from now on, before it is searched for.
    void arm(const std::string &path, const struct stat &node)
    {
        if (!ready())
            return;
        const int wd = inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE);
        struct stat now = {};
        if (wd < 0 || stat(path.c_str(), &now) != 0 || now.st_dev != node.st_dev || now.st_ino != node.st_ino)
            return; // replaced under its name meanwhile: searched each time
        readReports();
        Watched *watched = find(node);
        if (!watched) {
            if (watches.size() >= maxWatches) {
                inotify_rm_watch(fd, watches.front().wd);
                watches.erase(watches.begin());
            }
            watches.push_back({wd, node.st_dev, node.st_ino, false, false, {}});
            watched = &watches.back();
        }
        watched->free = false;
        watched->openComing = false;
        watched->seen.clear();
    }

    // After the search: free from now on if it found nobody, nothing was
    // reported while it ran, and this process's one descriptor on it is
    // the only one whose last close can be reported next.
    void settle(const struct stat &node, bool foundFree)
    {
        if (!ready())
            return;
        readReports();
        if (Watched *watched = find(node)) {
            watched->free = foundFree && watched->seen.empty() && descriptorsOn(getpid(), node.st_rdev, 2) == 1;
            watched->openComing = false;
            watched->seen.clear();
        }
    }

private:
    struct Watched
    {
        int wd;
        dev_t dev;
        ino_t ino;
        bool free;       // a search found it free, and nothing has come in since
        bool openComing; // read just before this process's own open
        std::vector<std::uint32_t> seen; // the reports since they were last read, at most three
    };
    static constexpr std::size_t maxWatches = 8;

    // One inotify descriptor for the process; a child made by fork starts
    // its own, as the queue of the parent's is shared with it.
    bool ready()
    {
        if (owner != getpid()) {
            if (fd >= 0)
                close(fd);
            watches.clear();
            fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            owner = getpid();
        }
        return fd >= 0;
    }

    Watched *find(const struct stat &node)
    {
        for (Watched &watched : watches)
            if (watched.dev == node.st_dev && watched.ino == node.st_ino)
                return &watched;
        return nullptr;
    }

    void readReports()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                at += ssize_t(sizeof event + event.len);
                if (event.mask & IN_Q_OVERFLOW) {
                    for (Watched &watched : watches)
                        watched.free = false;
                    continue;
                }
                for (auto watched = watches.begin(); watched != watches.end(); ++watched) {
                    if (watched->wd != event.wd)
                        continue;
                    if (event.mask & IN_IGNORED) // the node is gone, and its watch with it
                        watches.erase(watched);
                    else if (watched->seen.size() < 3)
                        watched->seen.push_back(event.mask);
                    break;
                }
            }
        }
    }

    int fd = -1;
    pid_t owner = 0;
    std::vector<Watched> watches;
};

std::mutex openWatchLock;

OpenWatch &openWatch()
{
    static OpenWatch watch;
    return watch;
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
    // Right after this process's own open: nobody else can have come in
    // since a search found the device free if the kernel reported no open
    // but this one, and the last close of the descriptor before it.
    const bool ownOpen = ignoredPid == long(getpid());
    const std::lock_guard<std::mutex> guard(openWatchLock);
    if (ownOpen && openWatch().unchanged(target))
        return std::nullopt;
    if (ownOpen)
        openWatch().arm(device, target);
    const long pid = firstOpener(processIds(ignoredPid), target.st_rdev);
    if (ownOpen)
        openWatch().settle(target, pid == 0);
    if (pid == 0)
        return std::nullopt;
    return Holder{pid, programName(pid)};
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
    const bool taken = lock(canonicalPath, holder);
    if (taken) {
        const std::lock_guard<std::mutex> guard(openWatchLock);
        openWatch().beforeOwnOpen(canonicalPath);
    }
    return taken;
}

bool PortLock::lock(const std::string &canonicalPath, std::optional<Holder> &holder)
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
