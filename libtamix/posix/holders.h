// SPDX-License-Identifier: MIT
// Who holds a serial device: the lock files that serial programs leave in the
// system's lock directory, and the open files of every process, as fuser
// finds them. Also the lock file this library keeps while it has a port open.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamix {

struct Holder
{
    long pid = 0;
    std::string program; // printable, may be empty
};

// Who holds the device open or locked: Qt's and classic UUCP lock files (ASCII and binary PID,
// in /var/lock, /run/lock), then /proc/*/fd as fuser would; nullopt when nobody does.
// The device itself is never opened, nor any lock file that is not a regular file.
// label (COM1) goes before the device in a warning, as in findOpener.
std::optional<Holder> findHolder(const std::string &device, const std::string &label = {});

// The device's real path: symbolic links, "." and ".." and repeated slashes
// resolved. The path as given when it cannot be resolved.
std::string canonicalDevice(const std::string &device);

// The lock file's name for a device's real path: "LCK..ttyS0" for /dev/ttyS0,
// "LCK..pts_3" for /dev/pts/3. Empty when no file of that name can exist.
std::string lockName(const std::string &canonicalPath);

// The running process that a lock file names; nullopt for a missing file, one
// that names no PID, and a stale one whose process has ended.
std::optional<Holder> lockFileHolder(const std::string &lockPath);

// What a search for openers could not look into.
struct SearchGaps
{
    bool othersUnseen = false;        // another user's processes, whose descriptors cannot be read
    std::size_t notLookedThrough = 0; // processes not looked through in time, or passed over
    bool any() const { return othersUnseen || notLookedThrough != 0; }
};

// A process that has the device open; the process ignoredPid does not count,
// nor does a descriptor opened with O_PATH, which can neither read nor write.
// Every process's descriptors are looked through, those of a thread with a
// descriptor table of its own too (unshare(CLONE_FILES), or a main thread
// that has ended), without waiting on any file system: each is asked for
// what its file system has at hand, those on NFS and similar network mounts
// are passed over, and a search that is still not done after 2 s is left to
// itself, with a warning on stderr (label: device) that says how many
// processes it did not look through, and names those whose files on a
// network or FUSE file system do not answer. A later search passes over a
// process that an earlier one is still stuck on; a child made with fork
// starts without the searches its parent left behind. gaps, where given,
// says what could not be looked into.
std::optional<Holder> findOpener(const std::string &device, long ignoredPid = 0,
                                 const std::string &label = {}, SearchGaps *gaps = nullptr);

// A process that holds flock (LOCK_EX or LOCK_SH) on the node fsDevice:inode, as /proc/locks
// names it: seen without opening the device and without reading any
// process's descriptors, so also another user's. nullopt when no running
// process holds such a lock.
std::optional<Holder> flockHolder(dev_t fsDevice, ino_t inode);

// This process, where it has the device rdev open on a descriptor other than
// exceptFd (one opened with O_PATH does not count).
std::optional<Holder> ownOtherDescriptor(dev_t rdev, int exceptFd);

// Puts the lock directories somewhere else, for tests: an empty list means
// no lock directory at all; nullopt the system's own again.
void overrideLockDirectories(std::optional<std::vector<std::string>> dirs);

// For tests: another deadline for findOpener's search, calls made before
// each process is looked into and before each of its descriptors is asked
// about, which can stand for a file system that does not answer, and a file
// system type to take for one like NFS, whose descriptors are passed over.
// nullopt: as normal again.
struct SearchOverride
{
    std::chrono::milliseconds deadline;
    void (*beforeProcess)(long pid) = nullptr;
    const char *waitingType = nullptr;
    void (*beforeDescriptor)(long pid, int fd) = nullptr;
};
void overrideSearch(std::optional<SearchOverride> instead);

// The lock file of a device this process has open, in the UUCP form that Qt
// reads as well: the PID in ASCII, the program's name and the host's name,
// one a line. It is removed when the lock is destroyed, by the process that
// took it only: a forked child that ends leaves its parent's lock alone.
class PortLock
{
public:
    PortLock() = default;
    ~PortLock();
    PortLock(PortLock &&other) noexcept;
    PortLock &operator=(PortLock &&other) noexcept;
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    // Locks the device unless a running process holds its lock; a stale lock
    // is replaced, and only the stale one: never a lock that another process
    // has just put in its place. Returns false when the device is locked, with the holder
    // where it could be named. Where no lock file can be made (no lock
    // directory, none this user may write), the device goes without one and
    // take returns true: the exclusive open and the check of open files
    // still keep a second opener out.
    bool take(const std::string &canonicalPath, std::optional<Holder> &holder);

    // The lock file held; empty when none is.
    const std::string &path() const { return lockPath; }

private:
    bool lock(const std::string &canonicalPath, std::optional<Holder> &holder);
    void release();
    std::string lockPath;
    pid_t owner = 0;
};

} // namespace tamix
