// SPDX-License-Identifier: MIT
// The init process of an emulated PC that runs Windows programs under Wine
// on its second UART. The host's root comes in read-only over virtio-9p
// (mount tag "host"); the guest's own /dev, /proc, /sys and a /tmp and /run
// in memory go over it, the build's Wine prefix gets a writable layer in
// memory, and then the guest script runs in that root, inside the Wine
// sandbox, with COM1 mapped to /dev/ttyS1 and every other serial node and
// the console covered.
//
// The repository and the Windows build may be anywhere on the host, under
// /tmp or /run too, which the guest's own folders cover: those two are
// shown again at their places from a second view of the host's root. Their
// paths come in the file /paths of the initramfs, each ended by a NUL byte,
// so that a path with a space or any other character arrives as it is.
#include "guestmachine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void mountOrFail(const char *source, const std::string &target, const char *type, unsigned long flags,
                 const std::string &options = {})
{
    mkdir(target.c_str(), 0755);
    if (mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0) {
        std::printf("FAIL cannot mount %s on %s: %s\n", type, target.c_str(), std::strerror(errno));
        guest::powerOff(1);
    }
}

void bindOrFail(const std::string &source, const std::string &target)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("FAIL cannot show %s at %s: %s\n", source.c_str(), target.c_str(), std::strerror(errno));
        guest::powerOff(1);
    }
}

// mkdir -p, in the guest's own folders over the host's.
void makeFolders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

bool within(const std::string &path, const std::string &folder)
{
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The folders the guest mounts its own file systems on.
const char *const covered[] = {"/dev", "/proc", "/sys", "/tmp", "/run"};

// Shows the host's folder at its own place again when one of the guest's
// own file systems covers it; host is an uncovered view of the host's root.
void showHostFolder(const std::string &host, const std::string &root, const std::string &path)
{
    for (const char *folder : covered) {
        if (within(path, folder)) {
            makeFolders(root + path);
            bindOrFail(host + path, root + path);
            return;
        }
    }
}

} // namespace

int main()
{
    guest::prepareMachine();
    std::vector<std::string> paths;
    std::ifstream list("/paths", std::ios::binary);
    for (std::string path; std::getline(list, path, '\0');)
        paths.push_back(path);
    if (paths.size() != 2 || paths[0].empty() || paths[0][0] != '/' || paths[1].empty() || paths[1][0] != '/') {
        std::printf("FAIL /paths must hold the repository's and the Windows build's paths\n");
        guest::powerOff(1);
    }
    const std::string repository = paths[0], windowsBuild = paths[1];
    guest::loadModules({"virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev",
                        "virtio_pci", "9pnet", "9pnet_virtio", "netfs", "fscache", "9p", "overlay"});

    const std::string root = "/host", host = "/host-view";
    mountOrFail("host", root, "9p", MS_RDONLY, "trans=virtio,version=9p2000.L,msize=262144,cache=loose");
    // The host's root as it is, before the guest's own folders cover parts
    // of it; outside the root the guest script sees.
    mkdir(host.c_str(), 0755);
    bindOrFail(root, host);
    mountOrFail("dev", root + "/dev", "devtmpfs", 0);
    mountOrFail("devpts", root + "/dev/pts", "devpts", 0);
    mountOrFail("proc", root + "/proc", "proc", 0);
    mountOrFail("sys", root + "/sys", "sysfs", 0);
    mountOrFail("tmp", root + "/tmp", "tmpfs", 0, "mode=1777");
    mountOrFail("run", root + "/run", "tmpfs", 0, "mode=755");
    showHostFolder(host, root, repository);
    if (!within(windowsBuild, repository))
        showHostFolder(host, root, windowsBuild);
    // The prefix made on the host, with what Wine writes kept in memory. Its
    // lower layer is shown at a plain path first: the overlay's options
    // cannot carry a comma or colon of the build's path.
    const std::string lower = "/prefix-lower", layers = "/tmp/.wine-uart";
    mkdir(lower.c_str(), 0755);
    bindOrFail(host + windowsBuild + "/wineprefix", lower);
    for (const std::string folder : {"", "/upper", "/work", "/prefix"})
        mkdir((root + layers + folder).c_str(), 0755);
    mountOrFail("prefix", root + layers + "/prefix", "overlay", 0,
                "lowerdir=" + lower + ",upperdir=" + root + layers + "/upper,workdir=" + root + layers + "/work");
    std::printf("READY\n");
    std::fflush(stdout);

    const pid_t child = fork();
    if (child == 0) {
        if (chroot(root.c_str()) != 0 || chdir(repository.c_str()) != 0) {
            std::printf("FAIL cannot enter the host's root: %s\n", std::strerror(errno));
            _exit(1);
        }
        setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", 1);
        setenv("HOME", "/tmp", 1);
        setenv("WINDOWS_BUILD", windowsBuild.c_str(), 1);
        std::string winePath = "Z:" + windowsBuild + "/bin";
        for (char &c : winePath)
            if (c == '/')
                c = '\\';
        setenv("WINEPATH", winePath.c_str(), 1);
        execl("/bin/sh", "sh", "scripts/wine-sandbox.sh", "--prefix", (layers + "/prefix").c_str(), "--leave", "/dev/ttyS1",
              "--com1", "/dev/ttyS1", "--", "python3", "tests/windows/wine_uart_guest.py", nullptr);
        std::printf("FAIL cannot start the sandbox: %s\n", std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("GUEST exit %d\n", code);
    guest::powerOff(code == 0 ? 0 : 1);
}
