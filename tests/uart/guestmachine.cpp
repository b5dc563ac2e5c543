// SPDX-License-Identifier: MIT
#include "guestmachine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace guest {

// Sets up a bare machine for a test program running as init and carries its conversation with the
// host over stdin and stdout. Each step prints a line and then blocks until the host answers, so
// the two sides stay in lockstep. Programs run in forked children whose output comes back through
// a pipe and is printed with a prefix; a background run puts a relay process around that same
// path. Losing the console or failing to load a module ends in powerOff(), which does not return.
void prepareMachine()
{
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sys", "/sys", "sysfs", 0, nullptr);
    mount("dev", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/tmp", 01777);
    mkdir("/run", 0755);
    mkdir("/run/lock", 01777);
    mkdir("/run/user", 0700);
    setenv("XDG_RUNTIME_DIR", "/run/user", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", "/tmp", 1);
}

std::string waitForHost()
{
    char answer[256];
    // A line over 255 characters is split, and its rest becomes the answer to the next call.
    if (!std::fgets(answer, sizeof answer, stdin))
        powerOff(1);
    std::string line = answer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

void step(const std::string &name, const std::string &detail)
{
    std::printf("STEP %s%s%s\n", name.c_str(), detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
    waitForHost();
}

int runAndReport(const std::string &prefix, const std::vector<std::string> &argv)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // startReporting() ignores SIGINT in the relay, and an ignored signal stays ignored across
        // execv, so without this reset the program would not react to the stop.
        std::signal(SIGINT, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While this process held the write end, the read loop below would never see end of file.
    close(out[1]);
    std::FILE *output = fdopen(out[0], "r");
    char line[1024];
    while (output && std::fgets(line, sizeof line, output)) {
        std::string text = line;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::printf("%s %s\n", prefix.c_str(), text.c_str());
    }
    if (output)
        std::fclose(output);
    int status = 0;
    // Waiting comes only after the pipe is drained, since a child blocked on a full pipe would
    // never exit.
    waitpid(child, &status, 0);
    // An exit with 3 gives 3; death by SIGINT, signal 2, gives 130.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%s exit %d\n", prefix.c_str(), code);
    return code;
}

int startReporting(const std::string &prefix, const std::vector<std::string> &argv)
{
    // The relay flushes its own copy of the buffer later, so text still pending here would be
    // printed twice.
    std::fflush(stdout);
    const pid_t relay = fork();
    if (relay != 0)
        return relay;
    // The relay and the program in a group of their own, which the stop
    // signals as the terminal would; the relay itself stays to print the end.
    setpgid(0, 0);
    std::signal(SIGINT, SIG_IGN);
    const int code = runAndReport(prefix, argv);
    std::fflush(stdout);
    _exit(code);
}

void stopReporting(int id)
{
    // The negative id addresses the whole process group, so the signal reaches the program as well
    // as the relay.
    kill(-id, SIGINT);
    int status = 0;
    waitpid(id, &status, 0);
}

// Code 0 thus makes QEMU leave with 1, and code 1 with 3.
void powerOff(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    sync();
    // The debug-exit port makes QEMU leave with (code << 1) | 1.
    if (ioperm(0xf4, 4, 1) == 0)
        outb(code, 0xf4);
    reboot(RB_POWER_OFF);
    _exit(code);
}

void loadModules(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const std::string path = std::string("/lib/modules/") + name + ".ko";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0) {
            std::printf("FAIL cannot load %s: %s\n", path.c_str(), std::strerror(errno));
            powerOff(1);
        }
        close(fd);
    }
}

namespace {
const char *const stderrFile = "/tmp/stderr.txt";
} // namespace

bool captureStderr()
{
    const int err = open(stderrFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const bool captured = err >= 0 && dup2(err, STDERR_FILENO) >= 0;
    if (err >= 0)
        close(err);
    return captured;
}

void printStderr()
{
    // Kept between calls: where the last reading ended, so each message is printed once.
    static long offset = 0;
    std::FILE *file = std::fopen(stderrFile, "r");
    if (!file)
        return;
    std::fseek(file, offset, SEEK_SET);
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        std::string text = line;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::printf("ERR %s\n", text.c_str());
    }
    offset = std::ftell(file);
    std::fclose(file);
}

} // namespace guest
