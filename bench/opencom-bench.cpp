// SPDX-License-Identifier: MIT
// What a fresh OPENCOM costs as the machine fills with processes.
//
// Times OPENCOM and CLOSECOM of a free pty, mapped as COM1, on the machine
// as it is, then again with extra processes of many descriptors each that
// this program starts for the purpose, and shows the ratio of the two: the
// first OPENCOM in a process, and one after it in the same process, which
// is what choosing a port again costs (a click in DRAVN). Each searches
// every process's descriptors. The machine's load is printed with them.
// Then one of those processes opens the pty, and OPENCOM must refuse it and
// name that process. Only the library's C interface is used, as any client
// program would use it.
//
// Usage: tamix-opencom-bench [--rounds N] [--processes N] [--descriptors N]
// Defaults: 30 rounds, 2000 processes of 30 descriptors each.

#include "tamix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Figures
{
    double best = 0;
    double median = 0;
};

// The load average over the last minute, as uptime shows it.
std::string loadAverage()
{
    char text[64] = {};
    std::FILE *load = std::fopen("/proc/loadavg", "re");
    if (load) {
        if (!std::fgets(text, sizeof text, load))
            text[0] = '\0';
        std::fclose(load);
    }
    const std::string all = text;
    return all.empty() ? "?" : all.substr(0, all.find(' '));
}

int processCount()
{
    int count = 0;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc))
            count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
        closedir(proc);
    }
    return count;
}

double milliseconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Figures of(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

// The library's remarks (a pty has no modem lines) go nowhere while timing.
class Muted
{
public:
    Muted() : saved(dup(2))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~Muted()
    {
        dup2(saved, 2);
        close(saved);
    }
    Muted(const Muted &) = delete;
    Muted &operator=(const Muted &) = delete;

private:
    int saved;
};

[[noreturn]] void openFailed()
{
    std::fprintf(stdout, "tamix-opencom-bench: OPENCOM failed: %s\n", LASTERROR());
    std::exit(1);
}

// OPENCOM and CLOSECOM of COM1, rounds times in this process; in milliseconds.
Figures timeAgain(int rounds)
{
    const Muted muted;
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const int16_t opened = OPENCOM("COM1:");
        CLOSECOM();
        times.push_back(milliseconds(start));
        if (!opened)
            openFailed();
    }
    return of(times);
}

// The first OPENCOM and CLOSECOM in a process, rounds times: each round in a
// child of this process, which has the library loaded already but has
// never opened a port itself.
Figures timeFirst(int rounds)
{
    const Muted muted;
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        int result[2];
        if (pipe(result) != 0)
            std::exit(1);
        const pid_t child = fork();
        if (child == 0) {
            const auto start = std::chrono::steady_clock::now();
            const int16_t opened = OPENCOM("COM1:");
            CLOSECOM();
            const double took = opened ? milliseconds(start) : -1;
            (void)!write(result[1], &took, sizeof took);
            _exit(0);
        }
        close(result[1]);
        double took = -1;
        const bool got = read(result[0], &took, sizeof took) == ssize_t(sizeof took);
        close(result[0]);
        waitpid(child, nullptr, 0);
        if (!got || took < 0)
            openFailed();
        times.push_back(took);
    }
    return of(times);
}

// Processes that sleep with descriptors open until this program ends or
// kills them: their standard descriptors, then /dev/null up to the count.
class Crowd
{
public:
    Crowd(int processes, int descriptors)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        const pid_t parent = getpid();
        for (int i = 0; i < processes; ++i) {
            const pid_t child = fork();
            if (child < 0) {
                std::fprintf(stderr, "tamix-opencom-bench: fork: %s\n", std::strerror(errno));
                break;
            }
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent)
                    _exit(0);
                close(ready[0]);
                for (int fd = 3; fd < 1024; ++fd)
                    if (fd != ready[1])
                        close(fd);
                for (int open = 4; open < descriptors; ++open)
                    if (::open("/dev/null", O_RDONLY) < 0)
                        break;
                // The pipe's end is the last of them; it stays open while the process sleeps.
                (void)!write(ready[1], "x", 1);
                for (;;)
                    pause();
            }
            children.push_back(child);
        }
        close(ready[1]);
        char byte;
        std::size_t started = 0;
        while (started < children.size() && read(ready[0], &byte, 1) == 1)
            ++started;
        close(ready[0]);
    }
    ~Crowd()
    {
        for (const pid_t child : children)
            kill(child, SIGKILL);
        for (const pid_t child : children)
            waitpid(child, nullptr, 0);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    std::vector<pid_t> children;
};

// A process that holds the device open, without a lock file, as a program
// such as cat would.
pid_t startHolder(const std::string &device)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char answer = 'n';
    (void)!read(ready[0], &answer, 1);
    close(ready[0]);
    if (child > 0 && answer != 'y') {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

int number(const char *text, const char *option)
{
    char *end = nullptr;
    const long value = text ? std::strtol(text, &end, 10) : 0;
    if (!text || *end || value < 1 || value > 100000) {
        std::fprintf(stderr, "tamix-opencom-bench: %s needs a number from 1 to 100000\n", option);
        std::exit(2);
    }
    return int(value);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 30;
    int processes = 2000;
    int descriptors = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--rounds")
            rounds = number(value, "--rounds");
        else if (option == "--processes")
            processes = number(value, "--processes");
        else if (option == "--descriptors")
            descriptors = number(value, "--descriptors");
        else {
            const bool help = option == "--help";
            std::fprintf(help ? stdout : stderr,
                         "Usage: tamix-opencom-bench [--rounds N] [--processes N] [--descriptors N]\n"
                         "Times OPENCOM and CLOSECOM of a free pty as COM1, on the machine as it is and\n"
                         "with N extra processes (default 2000) of N descriptors each (default 30),\n"
                         "best and median of N rounds (default 30).\n");
            return help ? 0 : 2;
        }
        ++i;
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("tamix-opencom-bench: no pty");
        return 1;
    }
    const std::string slave = ptsname(master);
    setenv("TAMIX_COM1", slave.c_str(), 1);
    unsetenv("TAMIX_TRACE");

    std::printf("OPENCOM + CLOSECOM of a free pty (%s), best and median of %d rounds, %ld cores, load %s\n",
                slave.c_str(), rounds, sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    std::printf("first: the first in a process; again: each one after it in the same process (a click)\n");
    std::printf("%10s %20s %20s %18s\n", "processes", "first best/median", "again best/median",
                "medians / idle's");
    const auto row = [](int processes, Figures first, Figures again, Figures idleFirst, Figures idleAgain,
                        const char *note) {
        std::printf("%10d %9.2f /%6.2f ms %9.2f /%6.2f ms %8.1fx /%6.1fx%s\n", processes, first.best,
                    first.median, again.best, again.median, first.median / idleFirst.median,
                    again.median / idleAgain.median, note);
        std::fflush(stdout);
    };
    timeAgain(3); // the library loaded, its first calls behind it
    const int idleProcesses = processCount();
    const Figures idleFirst = timeFirst(rounds);
    const Figures idleAgain = timeAgain(rounds);
    row(idleProcesses, idleFirst, idleAgain, idleFirst, idleAgain, "  (the machine as it is)");

    int status = 0;
    {
        Crowd crowd(processes, descriptors);
        if (int(crowd.children.size()) != processes) {
            std::fprintf(stderr, "tamix-opencom-bench: only %zu of %d processes started\n",
                         crowd.children.size(), processes);
            status = 1;
        }
        const int loadedProcesses = processCount();
        const Figures first = timeFirst(rounds);
        const Figures again = timeAgain(rounds);
        const std::string note = "  (+" + std::to_string(crowd.children.size()) + " processes of " +
                                 std::to_string(descriptors) + " descriptors)";
        row(loadedProcesses, first, again, idleFirst, idleAgain, note.c_str());
        std::printf("first OPENCOM beside them: %.1fx the idle one (at most 10x wanted); load %s\n",
                    first.median / idleFirst.median, loadAverage().c_str());

        // The pty held open by one process among them: refused, and that process named.
        const pid_t holder = startHolder(slave);
        const Muted muted;
        const int16_t opened = holder > 0 ? OPENCOM("COM1:") : 1;
        const std::string said = opened ? "" : LASTERROR();
        CLOSECOM();
        const bool named = said.find("(PID " + std::to_string(holder) + ")") != std::string::npos;
        std::printf("holder among %d processes: %s\n", loadedProcesses + 1,
                    holder <= 0 ? "could not be started"
                    : named     ? "refused and named"
                                : ("NOT refused and named: " + said).c_str());
        if (holder <= 0 || !named)
            status = 1;
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
    close(master);
    return status;
}
