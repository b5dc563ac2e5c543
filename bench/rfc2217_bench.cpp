// SPDX-License-Identifier: MIT
// What a port behind an RFC 2217 server on 127.0.0.1 costs beside the
// virtual port: the interval error of ticks at 10 ms (DTR, then RTS, as the
// window's timer makes them), when the requests arrive at the server, and
// the time one DTR or RTS call takes, and one DTR call alone (median, and
// as a multiple of the virtual port's), with the machine's load beside it.
//
// The ticks come from a loop that sleeps to each deadline, as a precise
// timer does, and call the real line library. The servers are pySerial's
// (over loop://, which notes when each SET-CONTROL arrives, on the same
// clock) and, when the network port tests have fetched it, ser2net on a pty.
//
// Usage: rfc2217-bench SOURCE_DIR SER2NET_OR_EMPTY [ticks, default 1000]

#include "tamix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

struct Stats
{
    double median = NAN, p99 = NAN, max = NAN;
};

Stats stats(std::vector<double> values)
{
    Stats s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    s.max = values.back();
    return s;
}

// Each interval's length less the nominal one, in absolute value.
std::vector<double> intervalErrors(const std::vector<double> &times, double nominal)
{
    std::vector<double> errors;
    for (std::size_t i = 1; i < times.size(); ++i)
        errors.push_back(std::abs(times[i] - times[i - 1] - nominal));
    return errors;
}

struct Run
{
    std::vector<double> ticks;    // when each tick began, s
    std::vector<double> callCost; // each DTR and RTS call, s
    std::vector<double> dtrCost;  // each DTR call, s
    bool ok = false;
};

Run alternate(const char *device, int count)
{
    Run run;
    setenv("TAMIX_COM1", device, 1);
    if (!OPENCOM("COM1:")) {
        std::fprintf(stderr, "rfc2217-bench: %s: %s\n", device, LASTERROR());
        return run;
    }
    DTR(0);
    RTS(0);
    const auto period = std::chrono::milliseconds(10);
    auto next = Clock::now() + period;
    int16_t level = 1;
    for (int i = 0; i < count && GETCOM() == 1; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        const auto start = Clock::now();
        DTR(level);
        const auto between = Clock::now();
        RTS(int16_t(!level));
        const auto end = Clock::now();
        level = int16_t(!level);
        run.ticks.push_back(seconds(start));
        run.callCost.push_back(std::chrono::duration<double>(between - start).count());
        run.dtrCost.push_back(run.callCost.back());
        run.callCost.push_back(std::chrono::duration<double>(end - between).count());
    }
    run.ok = GETCOM() == 1;
    CLOSECOM();
    return run;
}

// Starts a server with its output out of the table's way.
pid_t spawn(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return error == 0 ? pid : -1;
}

void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::string readWhole(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitForFile(const std::string &path)
{
    for (int i = 0; i < 250; ++i) {
        if (access(path.c_str(), R_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void row(const char *name, const Stats &s, double scale, const char *unit)
{
    std::printf("%-44s %9.3f %9.3f %9.3f  %s\n", name, s.median * scale, s.p99 * scale, s.max * scale, unit);
}

// The one-minute load average, as a figure is worth little without it.
std::string loadAverage()
{
    std::string load = readWhole("/proc/loadavg");
    return load.substr(0, load.find(' '));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: rfc2217-bench SOURCE_DIR SER2NET_OR_EMPTY [ticks]\n");
        return 2;
    }
    const std::string source = argv[1];
    const std::string ser2net = argv[2];
    const int ticks = argc > 3 ? std::atoi(argv[3]) : 1000;
    char scratchTemplate[] = "/tmp/rfc2217-bench-XXXXXX";
    const std::string scratch = mkdtemp(scratchTemplate);

    const Run direct = alternate("virtual", ticks);

    // pySerial's server, which notes each SET-CONTROL's arrival.
    const std::string portFile = scratch + "/port", times = scratch + "/times";
    const pid_t pyserial = spawn({"/usr/bin/python3", source + "/tests/rfc2217/pyserial_server.py", portFile,
                                  scratch + "/log", times});
    Run viaPyserial;
    std::vector<double> arrivals, latencies;
    if (pyserial > 0 && waitForFile(portFile)) {
        const std::string device = "rfc2217://127.0.0.1:" + readWhole(portFile);
        viaPyserial = alternate(device.c_str(), ticks);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ifstream in(times);
        double when = 0;
        int value = 0;
        std::vector<double> dtrArrivals;
        while (in >> when >> value)
            if (value == 8 || value == 9)
                dtrArrivals.push_back(when);
        // The first two are the rest before the ticks.
        if (dtrArrivals.size() >= viaPyserial.ticks.size() + 1) {
            arrivals.assign(dtrArrivals.end() - long(viaPyserial.ticks.size()), dtrArrivals.end());
            for (std::size_t i = 0; i < arrivals.size(); ++i)
                latencies.push_back(arrivals[i] - viaPyserial.ticks[i]);
        }
    }
    stop(pyserial);

    // ser2net on a pty, fetched by the network port tests into their cache.
    Run viaSer2net;
    pid_t ser2netPid = -1;
    int master = -1, slave = -1;
    char slaveName[64] = "";
    if (!ser2net.empty() && access(ser2net.c_str(), X_OK) == 0 &&
        openpty(&master, &slave, slaveName, nullptr, nullptr) == 0) {
        const int port = 20000 + int(getpid() % 20000);
        const std::string config = scratch + "/ser2net.yaml";
        std::ofstream(config) << "connection: &bench\n    accepter: telnet(rfc2217),tcp,127.0.0.1," << port
                              << "\n    enable: on\n    connector: serialdev," << slaveName
                              << ",9600n81,local\n";
        ser2netPid = spawn({ser2net, "-n", "-u", "-c", config, "-P", scratch + "/ser2net.pid"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        viaSer2net = alternate(("rfc2217://127.0.0.1:" + std::to_string(port)).c_str(), ticks);
    }
    stop(ser2netPid);
    if (master >= 0) {
        close(master);
        close(slave);
    }
    std::system(("rm -rf " + scratch).c_str());

    std::printf("RFC 2217 on 127.0.0.1 beside the virtual port: %d ticks at 10 ms, DTR then RTS, %u cores, "
                "load %s\n\n",
                ticks, std::thread::hardware_concurrency(), loadAverage().c_str());
    std::printf("%-44s %9s %9s %9s\n", "", "median", "p99", "max");
    row("interval error, virtual port", stats(intervalErrors(direct.ticks, 0.010)), 1e3, "ms");
    if (viaPyserial.ok) {
        row("interval error, RFC 2217 to pySerial", stats(intervalErrors(viaPyserial.ticks, 0.010)), 1e3,
            "ms");
        row("  DTR requests' arrival at the server", stats(intervalErrors(arrivals, 0.010)), 1e3, "ms");
        row("  tick to arrival at the server", stats(latencies), 1e3, "ms");
    } else {
        std::printf("RFC 2217 to pySerial: the run failed (python3-serial missing?)\n");
    }
    if (viaSer2net.ok)
        row("interval error, RFC 2217 to ser2net (pty)", stats(intervalErrors(viaSer2net.ticks, 0.010)), 1e3,
            "ms");
    else
        std::printf("RFC 2217 to ser2net: skipped (make test fetches ser2net into the build's cache)\n");
    std::printf("\n");
    row("one DTR or RTS call, virtual port", stats(direct.callCost), 1e6, "us");
    if (viaPyserial.ok)
        row("one DTR or RTS call, RFC 2217 to pySerial", stats(viaPyserial.callCost), 1e6, "us");
    if (viaSer2net.ok)
        row("one DTR or RTS call, RFC 2217 to ser2net", stats(viaSer2net.callCost), 1e6, "us");
    const Stats directDtr = stats(direct.dtrCost);
    row("one DTR call, virtual port", directDtr, 1e6, "us");
    for (const auto &[name, run] : {std::pair{"pySerial", &viaPyserial}, std::pair{"ser2net", &viaSer2net}}) {
        if (!run->ok)
            continue;
        const Stats dtr = stats(run->dtrCost);
        const std::string label = std::string("one DTR call, RFC 2217 to ") + name;
        row(label.c_str(), dtr, 1e6, "us");
        std::printf("  median %.0f times the virtual port's\n", dtr.median / directDtr.median);
    }
    return direct.ok && viaPyserial.ok ? 0 : 1;
}
