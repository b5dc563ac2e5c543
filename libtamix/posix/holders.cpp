// SPDX-License-Identifier: MIT
#include "holders.h"

#include "printable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Network file systems whose files can keep even statx(AT_STATX_DONT_SYNC)
// waiting on a server: NFS and 9p ask it again about a file whenever a path
// leads to it, /proc/PID/fd/N too, and these others may. FUSE, CIFS, Ceph
// and AFS answer that statx from what they have at hand.
std::atomic<const char *> waitingTypeInstead{nullptr};

bool walkMayWait(std::string_view type)
{
    if (const char *instead = waitingTypeInstead.load(); instead && type == instead)
        return true;
    for (std::string_view waiting :
         {"nfs", "nfs4", "9p", "smbfs", "lustre", "coda", "orangefs", "gfs2", "ocfs2"})
        if (type == waiting)
            return true;
    return false;
}

// A mount of such a file system that this process can see.
struct WaitingMount
{
    int id;
    std::string path; // where it is mounted, with a slash at the end
};

// Undoes mountinfo's octal escapes ("\040" for a blank).
std::string unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            text += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The mounts whose file systems may keep a question waiting, from lines of
// /proc/self/mountinfo such as "36 25 0:41 / /mnt rw,relatime - nfs4
// server:/ rw,vers=4.2".
std::vector<WaitingMount> waitingMounts()
{
    std::vector<WaitingMount> found;
    std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return found;
    char *line = nullptr;
    std::size_t size = 0;
    while (getline(&line, &size, mounts) > 0) {
        const std::string_view text(line);
        const std::size_t dash = text.find(" - ");
        int id = 0;
        if (dash == std::string_view::npos || std::sscanf(line, "%d", &id) != 1)
            continue;
        const std::string_view type = text.substr(dash + 3, text.find(' ', dash + 3) - dash - 3);
        // The fifth field is where it is mounted.
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string_view::npos; ++field)
            at = text.find(' ', at + 1);
        if (!walkMayWait(type) || at == std::string_view::npos)
            continue;
        std::string path = unescaped(text.substr(at + 1, text.find(' ', at + 1) - at - 1));
        if (path.empty() || path.back() != '/')
            path += '/';
        found.push_back({id, path});
    }
    std::free(line);
    std::fclose(mounts);
    return found;
}

// What /proc/PID/fdinfo/N says of a descriptor: its open flags and the
// mount its file is on. Reading it asks no file system.
struct DescriptorInfo
{
    long flags = 0;
    int mountId = -1; // -1 if unknown
};

DescriptorInfo descriptorInfo(int fdinfoDir, const char *name)
{
    DescriptorInfo info;
    const int fd = fdinfoDir >= 0 ? openat(fdinfoDir, name, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return info;
    // "pos:\t0\nflags:\t0100002\nmnt_id:\t25\n...": the fields wanted come first.
    char text[256];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    if (const char *field = std::strstr(text, "flags:"))
        info.flags = std::strtol(field + 6, nullptr, 8);
    if (const char *field = std::strstr(text, "mnt_id:"))
        info.mountId = std::atoi(field + 7);
    return info;
}

// The type of the mount id as /proc/PID/mountinfo, the process's own view
// of the mounts, names it; empty if unknown.
std::string mountType(long pid, int mountId)
{
    std::string type;
    const std::string path = "/proc/" + std::to_string(pid) + "/mountinfo";
    std::FILE *mounts = mountId >= 0 ? std::fopen(path.c_str(), "re") : nullptr;
    if (!mounts)
        return type;
    char *line = nullptr;
    std::size_t size = 0;
    while (type.empty() && getline(&line, &size, mounts) > 0) {
        const std::string_view text(line);
        const std::size_t dash = text.find(" - ");
        int id = 0;
        if (dash != std::string_view::npos && std::sscanf(line, "%d", &id) == 1 && id == mountId)
            type = text.substr(dash + 3, text.find(' ', dash + 3) - dash - 3);
    }
    std::free(line);
    std::fclose(mounts);
    return type;
}

// A file system whose files may keep a question waiting on a server or a
// daemon: a network one, or FUSE.
bool networkOrFuse(std::string_view type)
{
    if (walkMayWait(type) || type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.")
        return true;
    for (std::string_view network : {"cifs", "smb3", "ceph", "afs", "davfs"})
        if (type == network)
            return true;
    return false;
}

using Clock = std::chrono::steady_clock;

// How long a search may take before the open goes on without its answer:
// a few thousand processes take well under a tenth of a second.
constexpr auto searchDeadline = std::chrono::seconds(2);
// A test's stand-ins, read by threads that may outlive the test's case.
std::atomic<long> deadlineInsteadMs{-1};
std::atomic<void (*)(long)> beforeProcessInstead{nullptr};
std::atomic<void (*)(long, int)> beforeDescriptorInstead{nullptr};

// Each descriptor costs a system call or two, and a busy machine has tens of
// thousands of them: the search is shared out among a few threads once
// there are enough processes to pay for starting them.
constexpr std::size_t processesPerThread = 256;
constexpr unsigned maxSearchThreads = 8;

// The processors this process may run on.
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(std::max(1, CPU_COUNT(&set))) : 1;
}

// Where a search's thread is: the process it is looking into, and the
// descriptor it is asking about, in the table of /proc/PID or
// /proc/PID/task/TID (table is that PID or TID); fd -1 while it asks about
// none.
struct Pending
{
    long pid = 0;
    long table = 0;
    int fd = -1;
};

// The same, as a search's thread keeps it up to date.
struct Slot
{
    std::atomic<long> pid{0};
    std::atomic<long> table{0};
    std::atomic<int> fd{-1};
};

// One search for the processes that have a device open, shared with the
// threads that make it: they may outlive the caller's wait for them, stuck
// on a file system that does not answer.
class Search
{
public:
    Search(std::vector<long> pids, dev_t device, std::vector<long> passedOver)
        : pids(std::move(pids)), device(device), passedOver(std::move(passedOver)), waiting(waitingMounts()),
          first(this->pids.size()),
          threads(std::min<std::size_t>({(this->pids.size() + processesPerThread - 1) / processesPerThread,
                                         usableCores(), maxSearchThreads})),
          slots(std::make_unique<Slot[]>(std::max<std::size_t>(threads, 1)))
    {
    }

    // Makes the search in this thread and the helpers it can get.
    void run()
    {
        std::vector<std::thread> helpers;
        try {
            while (helpers.size() + 1 < threads)
                helpers.emplace_back([this, slot = helpers.size() + 1] { look(slot); });
        } catch (const std::system_error &) {
            // No more threads to be had: those there are do the search.
        }
        look(0);
        for (std::thread &helper : helpers)
            helper.join();
        const std::lock_guard<std::mutex> guard(mutex);
        finished = true;
        done.notify_all();
    }

    bool waitUntil(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return done.wait_until(hold, deadline, [this] { return finished; });
    }

    bool isFinished()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return finished;
    }

    // The first holder, in the processes' order; 0 when none was found.
    long holder() const { return first.load() < pids.size() ? pids[first.load()] : 0; }

    // The processes the threads are looking into right now, and what they
    // are asking about there.
    std::vector<Pending> lookedInto() const
    {
        std::vector<Pending> now;
        for (std::size_t slot = 0; slot < std::max<std::size_t>(threads, 1); ++slot)
            if (const long pid = slots[slot].pid.load())
                now.push_back({pid, slots[slot].table.load(), slots[slot].fd.load()});
        return now;
    }

    // Processes that no thread has come to yet.
    std::size_t notReached() const { return pids.size() - std::min(pids.size(), next.load()); }

    // Some process could not be looked into: another user's.
    bool othersUnseen() const { return unreadable.load(); }

private:
    // The threads take the processes one by one, and none goes on past a
    // process found to hold the device, so the search ends soon after the
    // first holder and names the same one whatever the threads' timing.
    void look(std::size_t slot)
    {
        for (std::size_t i; (i = next.fetch_add(1)) < first.load();) {
            if (std::binary_search(passedOver.begin(), passedOver.end(), pids[i]))
                continue;
            slots[slot].pid = pids[i];
            const bool found = hasOpen(pids[i], slots[slot]);
            slots[slot].pid = 0;
            if (!found)
                continue;
            std::size_t before = first.load();
            while (i < before && !first.compare_exchange_weak(before, i)) {
            }
            return;
        }
    }

    enum class Look
    {
        Found,
        NotFound,
        Empty,     // no descriptors listed
        Unreadable // another user's
    };

    bool underWaitingMount(std::string_view link) const
    {
        for (const WaitingMount &mount : waiting)
            if (link.substr(0, mount.path.size()) == mount.path ||
                link == std::string_view(mount.path).substr(0, mount.path.size() - 1))
                return true;
        return false;
    }

    bool onWaitingMount(int id) const
    {
        for (const WaitingMount &mount : waiting)
            if (mount.id == id)
                return true;
        return false;
    }

    // Whether the descriptors listed in base/fd (base is /proc/PID or
    // /proc/PID/task/TID) include one on the device. Nothing here may wait
    // on a file system: every descriptor is asked with AT_STATX_DONT_SYNC,
    // which takes the attributes a FUSE or network file system has at hand
    // instead of asking it, except where a mount of NFS or the like is to
    // be seen, whose server is asked all the same. There the link's text
    // passes over sockets, pipes and anonymous inodes first, which are no
    // device, and a path under such a mount is passed over when fdinfo
    // names that mount as the descriptor's. A descriptor on the device that
    // was opened with O_PATH, which needs no permission on it and can
    // neither read nor write it, holds nothing.
    Look lookThrough(const char *base, long table, Slot &slot) const
    {
        char path[64];
        std::snprintf(path, sizeof path, "%s/fd", base);
        const Dir fds(opendir(path));
        if (!fds)
            return errno == EACCES || errno == EPERM ? Look::Unreadable : Look::Empty;
        int fdinfo = -1;
        const auto info = [&](const char *name) {
            if (fdinfo < 0) {
                std::snprintf(path, sizeof path, "%s/fdinfo", base);
                fdinfo = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }
            return descriptorInfo(fdinfo, name);
        };
        slot.table = table;
        void (*const before)(long, int) = beforeDescriptorInstead.load();
        bool listed = false;
        Look result = Look::NotFound;
        while (const dirent *entry = readdir(fds.get())) {
            const long fd = numericName(entry->d_name);
            if (fd < 0)
                continue;
            listed = true;
            if (!waiting.empty()) {
                char link[PATH_MAX];
                const ssize_t length = readlinkat(dirfd(fds.get()), entry->d_name, link, sizeof link - 1);
                if (length <= 0 || link[0] != '/')
                    continue;
                link[length] = '\0';
                if (underWaitingMount(link) && onWaitingMount(info(entry->d_name).mountId))
                    continue;
            }
            slot.fd = int(fd);
            if (before)
                before(slot.pid.load(), int(fd));
            struct statx open = {};
            const bool asked =
                statx(dirfd(fds.get()), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &open) == 0;
            const int error = errno;
            slot.fd = -1;
            if (asked && S_ISCHR(open.stx_mode) &&
                makedev(open.stx_rdev_major, open.stx_rdev_minor) == device &&
                !(info(entry->d_name).flags & O_PATH)) {
                result = Look::Found;
                break;
            }
            // A process whose descriptors may be listed but not followed
            // (one that holds capabilities this one lacks): the rest of its
            // table says no more. A link that can be read is a file that
            // refused only itself (a FUSE mount without allow_other).
            char ignored;
            if (!asked && error == EACCES && readlinkat(dirfd(fds.get()), entry->d_name, &ignored, 1) < 0 &&
                errno == EACCES)
                break;
        }
        if (fdinfo >= 0)
            close(fdinfo);
        return listed ? result : Look::Empty;
    }

    // Another user's process cannot be looked into and counts as none; so
    // does a kernel thread, whose list of descriptors is empty. The threads
    // of a process share its descriptor table, but a thread that called
    // unshare(CLONE_FILES) has one of its own, and a process whose main
    // thread has ended (pthread_exit) lists none in /proc/PID while its
    // other threads still have theirs: each table that differs from the
    // ones already looked through is looked through as well.
    bool hasOpen(long pid, Slot &slot)
    {
        if (void (*const before)(long) = beforeProcessInstead.load())
            before(pid);
        char base[64];
        std::snprintf(base, sizeof base, "/proc/%ld", pid);
        const Look look = lookThrough(base, pid, slot);
        if (look == Look::Unreadable)
            unreadable = true;
        if (look == Look::Found || look == Look::Unreadable)
            return look == Look::Found;
        // The task directory's link count is 2 and one for each thread: a
        // kernel thread or a process of one thread has no other to look at.
        std::snprintf(base, sizeof base, "/proc/%ld/task", pid);
        struct stat taskDir = {};
        if (stat(base, &taskDir) != 0 || taskDir.st_nlink <= 3)
            return false;
        // kcmp says whether two threads share one table, and refuses where
        // the table could not be read either; where it is not to be had at
        // all (a kernel without it, a sandbox that forbids it), every
        // thread's table is looked through.
        static const bool kcmpWorks = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILES, 0, 0) == 0;
        std::vector<long> seen;
        if (look == Look::NotFound)
            seen.push_back(pid);
        const auto nothingNew = [&](long tid) {
            for (const long other : seen) {
                const long same = syscall(SYS_kcmp, pid_t(other), pid_t(tid), KCMP_FILES, 0, 0);
                if (same == 0 || (same < 0 && errno == EPERM && kcmpWorks))
                    return true;
            }
            return false;
        };
        const Dir tasks(opendir(base));
        while (const dirent *task = tasks ? readdir(tasks.get()) : nullptr) {
            const long tid = numericName(task->d_name);
            if (tid <= 0 || tid == pid || nothingNew(tid))
                continue;
            std::snprintf(base, sizeof base, "/proc/%ld/task/%ld", pid, tid);
            const Look thread = lookThrough(base, tid, slot);
            if (thread == Look::Found)
                return true;
            if (thread == Look::Unreadable)
                unreadable = true;
            if (thread == Look::NotFound)
                seen.push_back(tid);
        }
        return false;
    }

    const std::vector<long> pids;
    const dev_t device;
    const std::vector<long> passedOver; // sorted: stuck in an earlier search
    const std::vector<WaitingMount> waiting;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first;
    std::atomic<bool> unreadable{false};
    const std::size_t threads;
    const std::unique_ptr<Slot[]> slots; // one for each thread
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

// Searches that went on past their deadline, and may still be stuck.
std::mutex leftBehindLock;
std::vector<std::shared_ptr<Search>> leftBehind;

// A child made with fork has none of its parent's threads, so the searches
// left behind never end there: it starts without them. The list is locked
// across the fork, so that the child never finds it locked by a thread it
// does not have.
void forgetSearchesInChild()
{
    static const bool registered = [] {
        return pthread_atfork([] { leftBehindLock.lock(); }, [] { leftBehindLock.unlock(); },
                              [] {
                                  leftBehind.clear();
                                  leftBehindLock.unlock();
                              }) == 0;
    }();
    (void)registered;
}

// Where the searches left behind are still stuck: a search now passes over
// those processes rather than wait for them too.
std::vector<Pending> stuckProcesses()
{
    const std::lock_guard<std::mutex> guard(leftBehindLock);
    leftBehind.erase(
        std::remove_if(leftBehind.begin(), leftBehind.end(),
                       [](const std::shared_ptr<Search> &search) { return search->isFinished(); }),
        leftBehind.end());
    std::vector<Pending> stuck;
    for (const std::shared_ptr<Search> &search : leftBehind)
        for (const Pending &pending : search->lookedInto())
            stuck.push_back(pending);
    return stuck;
}

struct Found
{
    long pid = 0;                    // the first process that has the device open, 0 for none
    bool othersUnseen = false;       // another user's processes could not be looked into
    bool timedOut = false;           // the search was not done by its deadline
    std::vector<Pending> unchecked;  // where this search was at its deadline
    std::vector<Pending> passedOver; // where earlier searches are still stuck
    std::size_t notReached = 0;      // processes not looked into before the deadline
};

// The first of the processes, in their order, that has the device open,
// within the deadline; a search that takes longer is left to itself.
Found firstOpener(std::vector<long> pids, dev_t device)
{
    forgetSearchesInChild();
    Found found;
    found.passedOver = stuckProcesses();
    std::vector<long> stuck;
    for (const Pending &pending : found.passedOver)
        stuck.push_back(pending.pid);
    std::sort(stuck.begin(), stuck.end());
    auto search = std::make_shared<Search>(std::move(pids), device, std::move(stuck));
    const long insteadMs = deadlineInsteadMs.load();
    const auto deadline = Clock::now() + (insteadMs >= 0 ? std::chrono::milliseconds(insteadMs)
                                                         : std::chrono::milliseconds(searchDeadline));
    // The search's threads take no signals: those stay with the program's own.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
        std::thread([search] { search->run(); }).detach();
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started)
        search->run(); // no thread to be had: searched here, without a deadline
    bool inTime = search->waitUntil(deadline);
    if (!inTime) {
        found.unchecked = search->lookedInto();
        found.notReached = search->notReached();
        // Past its last process, only its end is left to wait for.
        if (found.unchecked.empty() && found.notReached == 0)
            inTime = search->waitUntil(Clock::now() + std::chrono::milliseconds(100));
    }
    if (!inTime) {
        const std::lock_guard<std::mutex> guard(leftBehindLock);
        leftBehind.push_back(search);
        found.timedOut = true;
    }
    found.pid = search->holder();
    found.othersUnseen = search->othersUnseen();
    return found;
}

// "PID 412 (sshfs), PID 415 (bash)": each process once.
std::string processList(std::vector<long> pids)
{
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::string list;
    for (const long pid : pids) {
        const std::string name = programName(pid);
        list += (list.empty() ? "PID " : ", PID ") + std::to_string(pid) +
                (name.empty() ? "" : " (" + name + ")");
    }
    return list;
}

// A deadline as the warning gives it: "2 s", "0,3 s".
std::string seconds(std::chrono::milliseconds duration)
{
    const long ms = long(duration.count());
    std::string said = std::to_string(ms / 1000);
    for (long rest = ms % 1000, digit = 100; rest; rest %= digit, digit /= 10)
        said += (said.find(',') == std::string::npos ? "," : "") + std::to_string(rest / digit);
    return said + " s";
}

// The warning's reasons, from what the search left unchecked: the processes
// where a check of a file on a network or FUSE file system is what is still
// waiting, those that an earlier search is still at for another reason, and
// how many processes this search did not look through in time.
std::string uncheckedReasons(const Found &found)
{
    std::vector<long> notAnswering, earlier, all;
    const auto waitsOnFileSystem = [](const Pending &pending) {
        if (pending.fd < 0)
            return false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/fdinfo", pending.pid, pending.table);
        const int fdinfo = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const DescriptorInfo info = descriptorInfo(fdinfo, std::to_string(pending.fd).c_str());
        if (fdinfo >= 0)
            close(fdinfo);
        return networkOrFuse(mountType(pending.table, info.mountId));
    };
    for (const Pending &pending : found.unchecked) {
        if (waitsOnFileSystem(pending))
            notAnswering.push_back(pending.pid);
        all.push_back(pending.pid);
    }
    for (const Pending &pending : found.passedOver) {
        (waitsOnFileSystem(pending) ? notAnswering : earlier).push_back(pending.pid);
        all.push_back(pending.pid);
    }
    std::vector<std::string> reasons;
    if (!notAnswering.empty())
        reasons.push_back("die offenen Dateien von " + processList(notAnswering) +
                          " antworten nicht (ein Netzwerk- oder FUSE-Dateisystem, das nicht antwortet?)");
    if (!earlier.empty())
        reasons.push_back(processList(earlier) +
                          " übergangen, weil eine frühere Suche dort noch nicht fertig ist");
    if (found.timedOut) {
        const long insteadMs = deadlineInsteadMs.load();
        const std::size_t count = std::set<long>(all.begin(), all.end()).size() + found.notReached;
        reasons.push_back(
            "die Suche hat zu lange gedauert: nach " +
            seconds(insteadMs >= 0 ? std::chrono::milliseconds(insteadMs)
                                   : std::chrono::milliseconds(searchDeadline)) +
            (count == 1 ? " war noch 1 Programm" : " waren noch " + std::to_string(count) + " Programme") +
            " nicht durchgesehen");
    }
    std::string said;
    for (const std::string &reason : reasons)
        said += (said.empty() ? "" : "; ") + reason;
    return said;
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

std::optional<Holder> findOpener(const std::string &device, long ignoredPid, const std::string &label,
                                 SearchGaps *gaps)
{
    struct stat target = {};
    if (stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
        return std::nullopt;
    const Found found = firstOpener(processIds(ignoredPid), target.st_rdev);
    std::set<long> unchecked;
    for (const std::vector<Pending> *list : {&found.unchecked, &found.passedOver})
        for (const Pending &pending : *list)
            unchecked.insert(pending.pid);
    if (found.timedOut || !unchecked.empty())
        std::fprintf(stderr,
                     "tamix: %s%s: Warnung: nicht alle Programme daraufhin geprüft, ob sie die "
                     "Schnittstelle offen haben: %s\n",
                     label.empty() ? "" : (label + ": ").c_str(), printable(device).c_str(),
                     uncheckedReasons(found).c_str());
    if (gaps) {
        gaps->othersUnseen = found.othersUnseen;
        gaps->notLookedThrough = unchecked.size() + found.notReached;
    }
    if (found.pid == 0)
        return std::nullopt;
    return Holder{found.pid, programName(found.pid)};
}

std::optional<Holder> findHolder(const std::string &device, const std::string &label)
{
    const std::string path = canonicalDevice(device);
    const std::string name = lockName(path);
    if (!name.empty())
        for (const std::string &dir : lockDirectories())
            if (auto holder = lockFileHolder(dir + "/" + name))
                return holder;
    return findOpener(path, 0, label);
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
    return lock(canonicalPath, holder);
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
        struct statx open = {};
        if (fd >= 0 && fd != exceptFd && fd != dirfd(fds.get()) &&
            statx(dirfd(fds.get()), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &open) == 0 &&
            S_ISCHR(open.stx_mode) && makedev(open.stx_rdev_major, open.stx_rdev_minor) == rdev &&
            !(fcntl(int(fd), F_GETFL) & O_PATH))
            return Holder{long(getpid()), programName(long(getpid()))};
    }
    return std::nullopt;
}

void overrideLockDirectories(std::optional<std::vector<std::string>> dirs)
{
    lockDirectoriesInstead = std::move(dirs);
}

void overrideSearch(std::optional<SearchOverride> instead)
{
    deadlineInsteadMs = instead ? long(instead->deadline.count()) : -1;
    beforeProcessInstead = instead ? instead->beforeProcess : nullptr;
    waitingTypeInstead = instead ? instead->waitingType : nullptr;
    beforeDescriptorInstead = instead ? instead->beforeDescriptor : nullptr;
}

} // namespace tamix
