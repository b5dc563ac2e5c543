// SPDX-License-Identifier: MIT
// The init process of an emulated PC that runs Windows programs under Wine
// on its second UART. The host's root comes in read-only over virtio-9p
// (mount tag "host"); the guest's own /dev, /proc, /sys and a /tmp go over
// it, the build's Wine prefix gets a writable layer in memory, and then the
// guest script runs in that root, inside the Wine sandbox, with COM1 mapped
// to /dev/ttyS1 and every other serial node and the console covered.
//
//     wine_uart_init -- REPOSITORY WINDOWS_BUILD
//
// The arguments after "--" on the kernel's command line are the
// repository's and the Windows build's paths on the host.

#include "guestmachine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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

} // namespace

int main(int argc, char *argv[])
{
    guest::prepareMachine();
    if (argc < 3) {
        std::printf("FAIL usage: wine_uart_init REPOSITORY WINDOWS_BUILD\n");
        guest::powerOff(1);
    }
    const std::string repository = argv[1], windowsBuild = argv[2];
    guest::loadModules({"virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev",
                        "virtio_pci", "9pnet", "9pnet_virtio", "netfs", "fscache", "9p", "overlay"});

    const std::string root = "/host";
    mountOrFail("host", root, "9p", MS_RDONLY, "trans=virtio,version=9p2000.L,msize=262144,cache=loose");
    mountOrFail("dev", root + "/dev", "devtmpfs", 0);
    mountOrFail("devpts", root + "/dev/pts", "devpts", 0);
    mountOrFail("proc", root + "/proc", "proc", 0);
    mountOrFail("sys", root + "/sys", "sysfs", 0);
    mountOrFail("tmp", root + "/tmp", "tmpfs", 0, "mode=1777");
    mountOrFail("run", root + "/run", "tmpfs", 0, "mode=755");
    // The prefix made on the host, with what Wine writes kept in memory.
    for (const char *folder : {"/tmp/upper", "/tmp/work", "/tmp/prefix"})
        mkdir((root + folder).c_str(), 0755);
    mountOrFail("prefix", root + "/tmp/prefix", "overlay", 0,
                "lowerdir=" + root + windowsBuild + "/wineprefix,upperdir=" + root +
                    "/tmp/upper,workdir=" + root + "/tmp/work");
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
        execl("/bin/sh", "sh", "scripts/wine-sandbox.sh", "--prefix", "/tmp/prefix", "--leave", "/dev/ttyS1",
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
