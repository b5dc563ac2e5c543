// SPDX-License-Identifier: MIT
#include "trace.h"

#include "printable.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tamix::trace {
namespace {

using namespace std::chrono_literals;

// Calls kept in memory while the target cannot take them: about 5 MiB, more
// than five minutes of ticks at 10 ms.
constexpr std::size_t maxPending = std::size_t(1) << 16;
// What one run writes at most, unless TAMIX_TRACE_MAX says otherwise.
constexpr long long defaultLimit = 100LL << 20;
// Lines that come within this time go out in one write: a terminal or a pipe
// is current within a fraction of a second.
constexpr auto gatherTime = 50ms;
constexpr auto flushWait = 1s;
constexpr auto exitWait = 2s;
// How often a pipe without a reader is tried again.
constexpr auto reopenEvery = 100ms;

long long monotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

void say(const std::string &message)
{
    std::fprintf(stderr, "tamix: %s\n", message.c_str());
}

struct Event
{
    long long micros = 0;
    const char *routine = "";
    long argument = 0;
    long result = 0;
    bool hasArgument = false;
    bool hasText = false;
    bool nullText = false;
    bool hasResult = false;
    int port = 0;
    bool kept = false;
    std::string text;
};

// The waveform of the lines as a Value Change Dump: one-bit wires for DTR,
// RTS and TXD, and one each for COM1 and COM2 that is 1 while that port is
// open. A line the library has not set since the port opened, or with no
// port open, is x (unknown).
class Waveform
{
public:
    void add(const Event &event, std::string &out)
    {
        if (!started) {
            start = event.micros;
            header(out);
            started = true;
        }
        const long long time = event.micros - start;
        if (time != groupTime) {
            changes(out);
            groupTime = time;
        }
        const bool open = event.port != 0;
        if ((std::strcmp(event.routine, "OPENCOM") == 0 && !event.kept) || !open)
            now = State{};
        const int line = lineOf(event.routine);
        if (line >= 0 && open)
            now.levels[line] = event.argument != 0 ? '1' : '0';
        now.port = event.port;
    }

    // Writes what the calls so far changed.
    void finish(std::string &out) { changes(out); }

    // A last timestamp, so that the final levels have a duration.
    void stamp(long long micros, std::string &out)
    {
        changes(out);
        if (started && micros - start > written) {
            written = micros - start;
            out += '#' + std::to_string(written) + '\n';
        }
    }

private:
    struct State
    {
        char levels[3] = {'x', 'x', 'x'};
        int port = 0;
    };
    static constexpr char ids[] = {'!', '"', '#'};
    static constexpr char portIds[] = {'$', '%'};

    static int lineOf(const char *routine)
    {
        static const char *const names[] = {"DTR", "RTS", "TXD"};
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(routine, names[i]) == 0)
                return i;
        return -1;
    }

    void header(std::string &out)
    {
        char date[64] = "";
        const std::time_t wall = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&wall, &local))
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
        out += "$date ";
        out += date;
        out += " $end\n$version tamix line library $end\n";
        out += "$comment time 0 is " + std::to_string(start) + " us on the monotonic clock $end\n";
        out += "$timescale 1 us $end\n$scope module tamix $end\n";
        out += "$var wire 1 ! DTR $end\n$var wire 1 \" RTS $end\n$var wire 1 # TXD $end\n";
        out += "$var wire 1 $ COM1 $end\n$var wire 1 % COM2 $end\n";
        out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\nx!\nx\"\nx#\n0$\n0%\n$end\n";
        written = 0;
    }

    void changes(std::string &out)
    {
        std::string values;
        for (int i = 0; i < 3; ++i)
            if (now.levels[i] != shown.levels[i])
                values += {now.levels[i], ids[i], '\n'};
        for (int number = 1; number <= 2; ++number)
            if ((now.port == number) != (shown.port == number))
                values += {now.port == number ? '1' : '0', portIds[number - 1], '\n'};
        shown = now;
        if (values.empty())
            return;
        if (groupTime > written) {
            written = groupTime;
            out += '#' + std::to_string(groupTime) + '\n';
        }
        out += values;
    }

    bool started = false;
    long long start = 0;
    long long groupTime = 0;
    long long written = 0; // the last timestamp in the file
    State now, shown;
};

void textLine(const Event &event, std::string &out)
{
    out += std::to_string(event.micros);
    out += ' ';
    out += event.routine;
    if (event.hasText) {
        out += ' ';
        out += event.nullText ? std::string("(null)") : printable(event.text, 100);
    }
    if (event.hasArgument)
        out += ' ' + std::to_string(event.argument);
    if (event.hasResult)
        out += " = " + std::to_string(event.result);
    out += '\n';
}

class Trace
{
public:
    Trace(std::string target, long long limit)
        : target(std::move(target)), toStderr(this->target == "-"), limit(limit)
    {
        waveform = !toStderr && this->target.size() > 4 &&
                   this->target.compare(this->target.size() - 4, 4, ".vcd") == 0;
        pending.reserve(4096);
        // The writer takes no signals: they stay with the program's own
        // threads, and a reader that goes away is an error, not SIGPIPE.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        writer = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void record(const Call &call)
    {
        if (!accepting.load(std::memory_order_relaxed))
            return;
        Event event;
        event.micros = monotonicMicros();
        event.routine = call.routine;
        event.hasArgument = call.argument.has_value();
        event.argument = call.argument.value_or(0);
        event.hasResult = call.result.has_value();
        event.result = call.result.value_or(0);
        event.port = call.port;
        event.kept = call.kept;
        if (call.text) {
            event.hasText = true;
            event.nullText = *call.text == nullptr;
            if (*call.text)
                event.text = *call.text;
        }
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex);
            // CLOSECOM is kept even then, so that the trace ends where the calls did.
            if (pending.size() >= maxPending + (std::strcmp(call.routine, "CLOSECOM") == 0 ? 64 : 0)) {
                ++dropped;
                return;
            }
            wasEmpty = pending.empty();
            pending.push_back(std::move(event));
            ++recorded;
        }
        if (wasEmpty)
            wake.notify_one();
    }

    void flush()
    {
        std::unique_lock lock(mutex);
        // Nothing can be written now while a pipe waits for its reader.
        if (noReader || finished)
            return;
        const std::uint64_t upTo = recorded;
        flushNow = true;
        wake.notify_one();
        drained.wait_for(lock, flushWait, [&] { return done >= upTo || noReader || finished; });
    }

    // At exit: writes what is left, waiting a little for a slow target.
    void finish()
    {
        accepting.store(false, std::memory_order_relaxed);
        std::unique_lock lock(mutex);
        stopping = true;
        wake.notify_one();
        const bool whole = drained.wait_for(lock, exitWait, [&] { return finished; });
        // Noted but not written, and left out with nobody told yet.
        const std::uint64_t missing = recorded - done + dropped;
        abandoned = true;
        lock.unlock();
        if (whole)
            writer.join();
        else
            writer.detach(); // stuck in a write to a target nobody reads; the process ends around it
        if (missing > 0 && !toStderr)
            say("das Protokoll " + shownTarget() + " konnte nicht ganz geschrieben werden: " +
                std::to_string(missing) + " Aufrufe fehlen darin");
    }

private:
    enum class Opened
    {
        Yes,
        NotYet,
        Never
    };

    std::string shownTarget() const { return toStderr ? std::string("(stderr)") : printable(target); }

    void run()
    {
        std::vector<Event> batch;
        batch.reserve(4096);
        std::string out;
        std::unique_lock lock(mutex);
        for (;;) {
            if (!ready) {
                lock.unlock();
                const Opened opened = open();
                lock.lock();
                noReader = opened == Opened::NotYet;
                if (noReader)
                    drained.notify_all();
                if (opened == Opened::Yes) {
                    ready = true;
                } else if (opened == Opened::Never) {
                    stop();
                    pending.clear();
                    done = recorded;
                    break;
                } else {
                    if (stopping)
                        break;
                    wake.wait_for(lock, reopenEvery, [&] { return stopping; });
                    continue;
                }
            }
            wake.wait(lock, [&] { return !pending.empty() || stopping; });
            if (pending.empty() && stopping)
                break;
            if (!stopping && !flushNow)
                wake.wait_for(lock, gatherTime, [&] { return stopping || flushNow; });
            flushNow = false;
            batch.swap(pending);
            const std::uint64_t upTo = recorded;
            const std::size_t lost = std::exchange(dropped, 0);
            lock.unlock();
            write(batch, lost, out);
            batch.clear();
            lock.lock();
            done = upTo;
            drained.notify_all();
            if (abandoned)
                break;
        }
        if (ready && waveform && !failed) {
            lock.unlock();
            out.clear();
            wave.stamp(monotonicMicros(), out);
            put(out);
            lock.lock();
        }
        finished = true;
        drained.notify_all();
    }

    // Opens the target without waiting for anyone: a pipe without a reader
    // is tried again until one comes.
    Opened open()
    {
        if (toStderr) {
            fd = STDERR_FILENO;
            // A terminal or a pipe gets a description of its own, so that
            // waiting on it never changes how the program's stderr behaves.
            struct stat info = {};
            if (fstat(STDERR_FILENO, &info) == 0 && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
                const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
                if (own >= 0)
                    fd = own;
            }
            return Opened::Yes;
        }
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const int error = errno;
            struct stat info = {};
            if (error == ENXIO && stat(target.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
                if (!waitingSaid)
                    say("das Protokoll " + shownTarget() +
                        " ist eine Pipe ohne Leser; es wird gesammelt und geschrieben, sobald jemand liest");
                waitingSaid = true;
                return Opened::NotYet;
            }
            say("das Protokoll kann nicht nach " + shownTarget() +
                " geschrieben werden: " + std::strerror(error));
            return Opened::Never;
        }
        struct stat info = {};
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            // Every writer holds a shared lock. One that finds none starts
            // the file afresh; one that finds another adds to it, and a
            // waveform, which is one recording, is not shared at all.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (ftruncate(fd, 0) != 0) {
                    say("das Protokoll kann nicht nach " + shownTarget() +
                        " geschrieben werden: " + std::strerror(errno));
                    return Opened::Never;
                }
            } else if (waveform) {
                say("das Protokoll " + shownTarget() + " wird schon von einem anderen Programm geschrieben");
                return Opened::Never;
            }
            flock(fd, LOCK_SH);
        }
        return Opened::Yes;
    }

    // Calls from now on cost nothing.
    void stop()
    {
        failed = true;
        accepting.store(false, std::memory_order_relaxed);
    }

    void write(const std::vector<Event> &batch, std::size_t lost, std::string &out)
    {
        if (failed)
            return;
        if (lost > 0 && !lossSaid) {
            say("das Protokoll " + shownTarget() + " kommt nicht nach: " + std::to_string(lost) +
                " Aufrufe fehlen darin");
            lossSaid = true;
        }
        out.clear();
        for (const Event &event : batch) {
            if (waveform)
                wave.add(event, out);
            else
                textLine(event, out);
        }
        if (waveform)
            wave.finish(out);
        put(out);
    }

    // Writes whole lines up to the limit; gives up on an error.
    void put(const std::string &out)
    {
        std::size_t size = out.size();
        if (writtenBytes + (long long)size > limit) {
            const std::size_t room = std::size_t(std::max(0LL, limit - writtenBytes));
            const std::size_t lastLine = out.rfind('\n', room == 0 ? 0 : room - 1);
            size = room == 0 || lastLine == std::string::npos ? 0 : lastLine + 1;
            writeAll(out.data(), size);
            if (!failed)
                say("das Protokoll " + shownTarget() + " hat seine Grenze von " + std::to_string(limit) +
                    " Bytes erreicht (TAMIX_TRACE_MAX); es wird nicht weiter geschrieben");
            stop();
            return;
        }
        writeAll(out.data(), size);
    }

    void writeAll(const char *data, std::size_t size)
    {
        while (size > 0 && !failed) {
            const ssize_t n = ::write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= std::size_t(n);
                writtenBytes += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                // A paused terminal or a full pipe: wait here, never in the caller.
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, 100);
                std::lock_guard lock(mutex);
                if (abandoned)
                    return;
            } else {
                say("das Protokoll kann nicht nach " + shownTarget() + " geschrieben werden: " +
                    std::strerror(n < 0 ? errno : EIO) + "; es wird nicht weiter geschrieben");
                stop();
            }
        }
    }

    const std::string target;
    const bool toStderr;
    bool waveform = false;
    const long long limit;

    std::atomic<bool> accepting{true};
    std::mutex mutex;
    std::condition_variable wake, drained;
    std::vector<Event> pending;
    std::uint64_t recorded = 0;
    std::uint64_t done = 0;
    std::size_t dropped = 0;
    bool ready = false;
    bool noReader = false;
    bool flushNow = false;
    bool stopping = false;
    bool abandoned = false;
    bool finished = false;

    // The writer's own.
    int fd = -1;
    bool failed = false;
    bool waitingSaid = false;
    bool lossSaid = false;
    long long writtenBytes = 0;
    Waveform wave;
    std::thread writer;
};

// Set in a child forked from a traced process: the trace and its writer
// are the parent's, so the child neither adds to it nor waits for it.
std::atomic<bool> forkedChild{false};

// Writes what is left at exit.
struct Finisher
{
    Trace *trace;
    ~Finisher()
    {
        if (!forkedChild.load(std::memory_order_relaxed))
            trace->finish();
    }
};

Trace *create()
{
    const char *target = std::getenv("TAMIX_TRACE");
    if (!target || !*target)
        return nullptr;
    long long limit = defaultLimit;
    if (const char *max = std::getenv("TAMIX_TRACE_MAX")) {
        char *end = nullptr;
        const long long asked = std::strtoll(max, &end, 10);
        if (end != max && *end == '\0' && asked > 0)
            limit = asked;
    }
    // Never freed: the writer may outlive the exit handlers, stuck in a
    // write to a target nobody reads.
    static Trace *trace = new Trace(target, limit);
    static Finisher finisher{trace};
    pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_relaxed); });
    return trace;
}

Trace *theTrace()
{
    static Trace *const instance = create();
    return instance;
}

} // namespace

void record(const Call &call)
{
    Trace *trace = theTrace();
    if (trace && !forkedChild.load(std::memory_order_relaxed))
        trace->record(call);
}

void flush()
{
    Trace *trace = theTrace();
    if (trace && !forkedChild.load(std::memory_order_relaxed))
        trace->flush();
}

} // namespace tamix::trace
