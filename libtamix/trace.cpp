// SPDX-License-Identifier: MIT
#include "trace.h"

#include "platform.h"
#include "printable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tamix::trace {
namespace {

using namespace std::chrono_literals;

// Calls kept in memory while the target cannot take them, those being
// written included: about 10 MiB, more than five minutes of ticks at 10 ms.
constexpr std::size_t maxPending = std::size_t(1) << 16;
// Room beyond that for CLOSECOM alone, so that the trace ends where the calls did.
constexpr std::size_t closeReserve = 64;
constexpr std::size_t capacity = maxPending + closeReserve;
// What one run writes at most, unless TAMIX_TRACE_MAX says otherwise.
constexpr long long defaultLimit = 100LL << 20;
// Lines that come within this time go out in one write: a terminal or a pipe
// is current within a fraction of a second.
constexpr auto gatherTime = 50ms;
constexpr auto flushWait = 1s;
// At exit the target gets this long to take the next bytes, and this long in all.
constexpr auto exitStall = 2s;
constexpr auto exitWait = 10s;
// How often a pipe without a reader is tried again, and how long the writer
// waits on a full target before it looks whether it is still wanted.
constexpr auto reopenEvery = 100ms;
constexpr int fullWaitMs = 100;
// Of a text argument the start is kept: a line shows at most 100 bytes of
// it, and those come from no more than its first 104.
constexpr std::size_t textKept = 104;
constexpr std::size_t textShown = 100;

using platform::monotonicMicros;
using platform::say;

// "1 Aufruf fehlt", "3 Aufrufe fehlen".
std::string missingCalls(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " Aufruf fehlt" : " Aufrufe fehlen");
}

// One call as memory keeps it: plain bytes in a slot that was set aside at
// the start, so that noting a call never allocates.
struct Event
{
    long long micros;
    const char *routine;
    long argument;
    long result;
    // The calls left out for want of memory just before this one, and when
    // the first of them was made.
    std::uint64_t missingBefore;
    long long missingSince;
    bool hasArgument;
    bool hasText;
    bool nullText;
    bool hasResult;
    bool kept;
    std::int8_t port;
    std::uint8_t textLength;
    char text[textKept];
};
static_assert(std::is_trivially_copyable_v<Event>);
constexpr std::size_t slotBytes = capacity * sizeof(Event);

// The waveform of the lines as a Value Change Dump: one-bit wires for DTR,
// RTS and TXD, and one each for COM1 and COM2 that is 1 while that port is
// open. A line the library has not set since the port opened, or with no
// port open, is x (unknown); after calls left out, every wire is x until
// the calls set it again.
class Waveform
{
public:
    // Notes one call; returns whether the calls before it are now written
    // out (they are when time moved on).
    bool add(const Event &event, std::string &out)
    {
        const bool moved = moveTo(event.micros, out);
        const bool open = event.port != 0;
        if ((std::strcmp(event.routine, "OPENCOM") == 0 && !event.kept) || !open)
            now = State{};
        const int line = lineOf(event.routine);
        if (line >= 0 && open)
            now.levels[line] = event.argument != 0 ? '1' : '0';
        now.port = event.port;
        return moved;
    }

    // Calls left out since the given time: a comment there, and the wires
    // unknown from then on.
    void gap(long long micros, std::uint64_t count, std::string &out)
    {
        moveTo(micros, out);
        if (groupTime > written) {
            written = groupTime;
            out += '#' + std::to_string(groupTime) + '\n';
        }
        out += "$comment " + missingCalls(count) + " hier $end\n";
        now = State{};
        now.port = unknownPort;
        changes(out);
    }

    // Writes what the calls so far changed.
    void finish(std::string &out) { changes(out); }

    // Calls from the given time on never reached the file, though their
    // changes were made here: those are let go, a comment stands where the
    // file ends, and every wire is given again, unknown.
    void resume(long long micros, std::uint64_t count, std::string &out)
    {
        shown = now;
        if (micros - start > written) {
            written = micros - start;
            out += '#' + std::to_string(written) + '\n';
        }
        out += "$comment " + missingCalls(count) + " hier $end\n";
        now = State{};
        now.port = unknownPort;
        forgotten = true;
        changes(out);
    }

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
    static constexpr int unknownPort = -1;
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

    static char portLevel(const State &state, int number)
    {
        return state.port == unknownPort ? 'x' : state.port == number ? '1' : '0';
    }

    // Starts the file at the first call; writes out the calls at an earlier
    // time, and returns whether there were such.
    bool moveTo(long long micros, std::string &out)
    {
        if (!started) {
            start = micros;
            header(out);
            started = true;
        }
        const long long time = micros - start;
        if (time == groupTime)
            return false;
        changes(out);
        groupTime = time;
        return true;
    }

    void header(std::string &out)
    {
        char date[64] = "";
        const std::time_t wall = std::time(nullptr);
        std::tm local{};
        if (platform::localTime(wall, local))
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
            if (forgotten || now.levels[i] != shown.levels[i])
                values += {now.levels[i], ids[i], '\n'};
        for (int number = 1; number <= 2; ++number)
            if (forgotten || portLevel(now, number) != portLevel(shown, number))
                values += {portLevel(now, number), portIds[number - 1], '\n'};
        shown = now;
        forgotten = false;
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
    bool forgotten = false; // the file may show other levels than shown
};

void textLine(const Event &event, std::string &out)
{
    out += std::to_string(event.micros);
    out += ' ';
    out += event.routine;
    if (event.hasText) {
        out += ' ';
        out += event.nullText ? std::string("(null)")
                              : printable(std::string_view(event.text, event.textLength), textShown);
    }
    if (event.hasArgument)
        out += ' ' + std::to_string(event.argument);
    if (event.hasResult)
        out += " = " + std::to_string(event.result);
    out += '\n';
}

// Memory holds the calls in a ring of slots set aside at the start: the
// caller fills the slot after the last one, the writer takes the calls in
// order and frees each slot once its line is written whole. A call that
// finds every slot taken is left out and counted, and the next call that
// finds room carries that count, so that the trace says where the gap is.
class Trace
{
public:
    Trace(std::string target, long long limit, Event *slots)
        : target(std::move(target)), toStderr(this->target == "-"), limit(limit), slots(slots)
    {
        waveform = !toStderr && this->target.size() > 4 &&
                   this->target.compare(this->target.size() - 4, 4, ".vcd") == 0;
        // The writer takes no signals: they stay with the program's own
        // threads, and a reader that goes away is an error, not SIGPIPE.
        const platform::SignalsBlocked quiet;
        try {
            writer = std::thread([this] { run(); });
        } catch (const std::system_error &error) {
            // No thread to be had (RLIMIT_NPROC, a pids limit): no trace.
            startError = error.code().value();
        }
    }

    // Why the writer could not be started; 0 when it runs.
    int notStarted() const { return startError; }

    void record(const Call &call)
    {
        if (!accepting.load(std::memory_order_relaxed)) {
            if (ended.load(std::memory_order_relaxed))
                recordAfterEnd(eventOf(call));
            return;
        }
        Event event = eventOf(call);
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex);
            const std::size_t room = std::strcmp(call.routine, "CLOSECOM") == 0 ? capacity : maxPending;
            if (head - tail >= room) {
                if (gapCount++ == 0)
                    gapSince = event.micros;
                ++dropped;
                return;
            }
            event.missingBefore = std::exchange(gapCount, 0);
            event.missingSince = gapSince;
            wasEmpty = head == tail;
            slots[head % capacity] = event;
            ++head;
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
        const std::uint64_t upTo = head;
        flushNow = true;
        wake.notify_one();
        drained.wait_for(lock, flushWait, [&] { return tail >= upTo || noReader || finished; });
    }

    // At exit: writes what is left while the target takes it, and counts
    // what does not reach it.
    void finish()
    {
        std::lock_guard late(afterEndMutex); // calls made meanwhile wait for the end
        ended.store(true, std::memory_order_relaxed);
        accepting.store(false, std::memory_order_relaxed);
        std::unique_lock lock(mutex);
        stopping = true;
        wake.notify_one();
        const auto begun = std::chrono::steady_clock::now();
        auto stepped = begun;
        long long bytesSeen = bytesOut;
        while (!finished) {
            const auto deadline = std::min(stepped + exitStall, begun + exitWait);
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            drained.wait_until(lock, deadline);
            if (bytesOut != bytesSeen) {
                bytesSeen = bytesOut;
                stepped = std::chrono::steady_clock::now();
            }
        }
        if (!finished) {
            // The writer waits on a full target, and looks in now and then.
            abandoned = true;
            wake.notify_one();
            drained.wait_for(lock, 1s, [&] { return finished; });
        }
        const bool whole = finished;
        // Written whole or left out, and counted on stderr when the trace
        // went on to the end: gaps it marks, and the calls it never got.
        const std::uint64_t missing = gaveUp ? 0 : dropped + (head - written);
        afterEnd = gaveUp ? AfterEnd::Stopped : whole && ready ? AfterEnd::Written : AfterEnd::Counted;
        if (afterEnd == AfterEnd::Written) {
            // A writer let go in mid-trace: the first call after the end
            // ends its line and marks what never reached the target.
            unmarked = missing - markedInFile;
            unmarkedSince = head > written ? slots[written % capacity].micros : gapSince;
        }
        lock.unlock();
        if (whole)
            writer.join();
        else
            writer.detach(); // stuck outside the trace's control, in a message on stderr
        if (missing > 0 && !toStderr)
            say("das Protokoll " + shownTarget() +
                " konnte nicht ganz geschrieben werden: " + missingCalls(missing) + " darin");
    }

private:
    enum class Opened
    {
        Yes,
        NotYet,
        Never
    };

    // What becomes of a call made after the end.
    enum class AfterEnd
    {
        Written,
        Counted, // the target did not take everything, or was never opened
        Stopped  // the trace stopped before, as stderr said
    };

    // A call made after the end, from an exit handler that the program
    // registered before its first call: it runs after the library's own exit
    // handling. The writer has ended, so the caller writes the call itself,
    // waiting for a full target no longer than the end did; a call that
    // cannot be written is counted on stderr.
    void recordAfterEnd(const Event &event)
    {
        std::lock_guard late(afterEndMutex);
        if (afterEnd == AfterEnd::Stopped) // as stderr said: nothing more is written
            return;
        if (afterEnd == AfterEnd::Written) {
            out.clear();
            leftOff(out);
            if (waveform) {
                wave.add(event, out);
                wave.stamp(monotonicMicros(), out);
            } else {
                textLine(event, out);
            }
            if (writtenBytes + (long long)out.size() > limit) {
                say("das Protokoll " + shownTarget() + " hat seine Grenze von " + std::to_string(limit) +
                    " Bytes erreicht (TAMIX_TRACE_MAX); es wird nicht weiter geschrieben");
                afterEnd = AfterEnd::Stopped;
                return;
            }
            if (writeAfterEnd(out)) {
                cutRest.clear();
                unmarked = 0;
                return;
            }
            afterEnd = AfterEnd::Counted;
        }
        say("das Protokoll " + shownTarget() +
            " konnte nicht ganz geschrieben werden: 1 Aufruf nach seinem Ende fehlt darin (" + event.routine +
            ")");
    }

    // Where the writer was let go at the end: the rest of a line it cut
    // short (a waveform's, which a reader takes token by token; a text line
    // is only ended, its call counts as missing), and a mark for the calls
    // that never reached the target.
    void leftOff(std::string &out)
    {
        out += cutRest;
        if (unmarked == 0)
            return;
        if (waveform)
            wave.resume(unmarkedSince, unmarked, out);
        else
            out += "... " + missingCalls(unmarked) + " hier\n";
    }

    // Writes text whole from the caller's thread, which may take SIGPIPE:
    // it is held back while writing, and one the write raised is taken.
    bool writeAfterEnd(const std::string &text)
    {
        const platform::BrokenPipeQuiet quiet;
        const auto deadline = std::chrono::steady_clock::now() + exitStall;
        std::size_t sent = 0;
        while (sent < text.size()) {
            std::size_t n = 0;
            std::string whyNot;
            const platform::TraceTarget::Wrote wrote =
                targetFile.write(text.data() + sent, text.size() - sent, n, whyNot);
            if (wrote == platform::TraceTarget::Wrote::Some) {
                sent += n;
                writtenBytes += (long long)n;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (wrote == platform::TraceTarget::Wrote::Full && left.count() > 0) {
                targetFile.waitWritable(int(left.count()));
                continue;
            }
            break;
        }
        return sent == text.size();
    }

    std::string shownTarget() const { return toStderr ? std::string("(stderr)") : printable(target); }

    static Event eventOf(const Call &call)
    {
        Event event;
        event.micros = monotonicMicros();
        event.routine = call.routine;
        event.hasArgument = call.argument.has_value();
        event.argument = call.argument.value_or(0);
        event.hasResult = call.result.has_value();
        event.result = call.result.value_or(0);
        event.port = std::int8_t(call.port);
        event.kept = call.kept;
        event.hasText = call.text.has_value();
        event.nullText = event.hasText && *call.text == nullptr;
        event.textLength = 0;
        if (event.hasText && !event.nullText) {
            event.textLength = std::uint8_t(strnlen(*call.text, textKept));
            std::memcpy(event.text, *call.text, event.textLength);
        }
        return event;
    }

    void run()
    {
        ends = std::make_unique_for_overwrite<std::size_t[]>(capacity);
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
                    stopLocked();
                    break;
                } else {
                    if (stopping)
                        break;
                    wake.wait_for(lock, reopenEvery, [&] { return stopping; });
                    continue;
                }
            }
            wake.wait(lock, [&] { return head != tail || stopping; });
            if (head == tail && stopping)
                break;
            if (!stopping && !flushNow)
                wake.wait_for(lock, gatherTime, [&] { return stopping || flushNow; });
            flushNow = false;
            const std::uint64_t from = tail, to = head;
            lock.unlock();
            write(from, to);
            lock.lock();
            if (abandoned || gaveUp)
                break;
        }
        if (ready && !gaveUp && !abandoned) {
            // Calls left out after the last one kept, and the waveform's end.
            const std::uint64_t left = std::exchange(gapCount, 0);
            const long long since = gapSince;
            lock.unlock();
            out.clear();
            markEnds.clear();
            if (left > 0)
                mark(left, since, out);
            if (waveform)
                wave.stamp(monotonicMicros(), out);
            put(out, 0, 0, nullptr);
            lock.lock();
        }
        finished = true;
        drained.notify_all();
    }

    // Opens the target without waiting for anyone: a pipe without a reader
    // is tried again until one comes.
    Opened open()
    {
        // A waveform, which is one recording, is not shared at all.
        std::string whyNot;
        switch (targetFile.open(target, toStderr, !waveform, whyNot)) {
        case platform::TraceTarget::Opened::Yes:
            return Opened::Yes;
        case platform::TraceTarget::Opened::NoReader:
            if (!waitingSaid)
                say("das Protokoll " + shownTarget() +
                    " ist eine Pipe ohne Leser; es wird gesammelt und geschrieben, sobald jemand liest");
            waitingSaid = true;
            return Opened::NotYet;
        case platform::TraceTarget::Opened::Shared:
            say("das Protokoll " + shownTarget() + " wird schon von einem anderen Programm geschrieben");
            return Opened::Never;
        case platform::TraceTarget::Opened::Failed:
            break;
        }
        say("das Protokoll kann nicht nach " + shownTarget() + " geschrieben werden: " + whyNot);
        return Opened::Never;
    }

    // The trace ends here, as said on stderr: calls from now on cost nothing,
    // and those in memory are let go.
    void stop()
    {
        std::lock_guard lock(mutex);
        stopLocked();
    }
    void stopLocked()
    {
        failed = gaveUp = true;
        accepting.store(false, std::memory_order_relaxed);
        tail = head;
        drained.notify_all();
    }

    // A line where calls are missing.
    void mark(std::uint64_t count, long long since, std::string &out)
    {
        if (!lossSaid && !toStderr)
            say("das Protokoll " + shownTarget() +
                " kommt nicht nach: Aufrufe fehlen darin, jede Lücke ist an ihrer Stelle vermerkt");
        lossSaid = true;
        if (waveform)
            wave.gap(since, count, out);
        else
            out += "... " + missingCalls(count) + " hier\n";
        markEnds.push_back({out.size(), count});
    }

    // Writes the calls from one up to another, each gap marked before the
    // call that follows it.
    void write(std::uint64_t from, std::uint64_t to)
    {
        out.clear();
        markEnds.clear();
        std::size_t *const end = ends.get();
        std::uint64_t unsettled = from; // calls whose changes the waveform has not written yet
        for (std::uint64_t number = from; number < to; ++number) {
            const Event &event = slots[number % capacity];
            if (event.missingBefore > 0) {
                if (waveform) {
                    wave.finish(out);
                    std::fill(end + (unsettled - from), end + (number - from), out.size());
                    unsettled = number;
                }
                mark(event.missingBefore, event.missingSince, out);
            }
            if (!waveform) {
                textLine(event, out);
                end[number - from] = out.size();
            } else if (wave.add(event, out)) {
                std::fill(end + (unsettled - from), end + (number - from), out.size());
                unsettled = number;
            }
        }
        if (waveform) {
            wave.finish(out);
            std::fill(end + (unsettled - from), end + (to - from), out.size());
        }
        put(out, from, to - from, end);
    }

    // Writes whole lines up to the limit; gives up on an error. Each call
    // counts as written once its line is out whole.
    void put(const std::string &out, std::uint64_t from, std::size_t calls, const std::size_t *lineEnds)
    {
        if (failed)
            return;
        std::size_t size = out.size();
        if (writtenBytes + (long long)size > limit) {
            const std::size_t room = std::size_t(std::max(0LL, limit - writtenBytes));
            const std::size_t lastLine = out.rfind('\n', room == 0 ? 0 : room - 1);
            size = room == 0 || lastLine == std::string::npos ? 0 : lastLine + 1;
            writeAll(out.data(), size, from, calls, lineEnds);
            if (!failed)
                say("das Protokoll " + shownTarget() + " hat seine Grenze von " + std::to_string(limit) +
                    " Bytes erreicht (TAMIX_TRACE_MAX); es wird nicht weiter geschrieben");
            stop();
            return;
        }
        writeAll(out.data(), size, from, calls, lineEnds);
    }

    void writeAll(const char *data, std::size_t size, std::uint64_t from, std::size_t calls,
                  const std::size_t *lineEnds)
    {
        std::size_t sent = 0;
        std::size_t marksOut = 0; // of markEnds, those written whole
        while (sent < size && !failed) {
            std::size_t n = 0;
            std::string whyNot;
            const platform::TraceTarget::Wrote wrote = targetFile.write(data + sent, size - sent, n, whyNot);
            if (wrote == platform::TraceTarget::Wrote::Some) {
                sent += n;
                writtenBytes += (long long)n;
                lineOpen = data[sent - 1] != '\n';
                const std::size_t whole =
                    std::size_t(std::upper_bound(lineEnds, lineEnds + calls, sent) - lineEnds);
                std::lock_guard lock(mutex);
                if (calls > 0)
                    written = tail = from + whole;
                for (; marksOut < markEnds.size() && markEnds[marksOut].end <= sent; ++marksOut)
                    markedInFile += markEnds[marksOut].count;
                bytesOut = writtenBytes;
                drained.notify_all();
                if (abandoned)
                    return letGo(data, sent, size);
            } else if (wrote == platform::TraceTarget::Wrote::Full) {
                // A paused terminal or a full pipe: wait here, never in the caller.
                targetFile.waitWritable(fullWaitMs);
                std::lock_guard lock(mutex);
                if (abandoned)
                    return letGo(data, sent, size);
            } else {
                say("das Protokoll kann nicht nach " + shownTarget() + " geschrieben werden: " + whyNot +
                    "; es wird nicht weiter geschrieben");
                stop();
            }
        }
        if (calls > 0 && !failed) {
            // Nothing left to write, as with calls that the waveform shows no change for.
            std::lock_guard lock(mutex);
            written = tail = from + calls;
            drained.notify_all();
        }
    }

    // Let go at the end with a line cut short: keeps what ends it.
    void letGo(const char *data, std::size_t sent, std::size_t size)
    {
        if (!lineOpen)
            return;
        if (!waveform) {
            cutRest = "\n";
            return;
        }
        const char *const end = std::find(data + sent, data + size, '\n');
        cutRest.assign(data + sent, end == data + size ? end : end + 1);
        if (end == data + size)
            cutRest += '\n';
    }

    const std::string target;
    const bool toStderr;
    bool waveform = false;
    const long long limit;

    std::atomic<bool> accepting{true};
    std::atomic<bool> ended{false}; // finished at exit
    std::mutex afterEndMutex;
    AfterEnd afterEnd = AfterEnd::Counted;
    int startError = 0;
    std::mutex mutex;
    std::condition_variable wake, drained;
    Event *const slots;         // capacity of them
    std::uint64_t head = 0;     // calls kept so far
    std::uint64_t tail = 0;     // of them, the ones whose slots are free again
    std::uint64_t written = 0;  // of them, the ones written whole
    std::uint64_t dropped = 0;  // calls left out for want of memory
    std::uint64_t gapCount = 0; // of them, those since the last call kept
    long long gapSince = 0;
    long long bytesOut = 0;
    std::uint64_t markedInFile = 0; // calls left out whose marks were written whole
    bool ready = false;
    bool noReader = false;
    bool flushNow = false;
    bool stopping = false;
    bool abandoned = false;
    bool finished = false;
    bool gaveUp = false;

    // The writer's own.
    platform::TraceTarget targetFile;
    bool failed = false;
    bool waitingSaid = false;
    bool lossSaid = false;
    long long writtenBytes = 0;
    bool lineOpen = false; // the last byte written ends no line
    struct MarkEnd
    {
        std::size_t end;
        std::uint64_t count;
    };
    std::vector<MarkEnd> markEnds; // where each mark in out ends
    // Where a writer let go at the end left the target, for the first call
    // after the end (taken over by its caller once the writer has ended).
    std::string cutRest;
    std::uint64_t unmarked = 0;
    long long unmarkedSince = 0;
    Waveform wave;
    std::string out;                     // what one round writes
    std::unique_ptr<std::size_t[]> ends; // where each call's line ends in it
    std::thread writer;
};

// Set in a child forked from a traced process: the trace and its writer
// are the parent's, so the child neither adds to it nor waits for it.
std::atomic<bool> forkedChild{false};

Trace *create()
{
    // As the system keeps them: on Windows also when set after the start.
    const std::string named = platform::environment("TAMIX_TRACE");
    if (named.empty())
        return nullptr;
    const char *target = named.c_str();
    long long limit = defaultLimit;
    if (const std::string max = platform::environment("TAMIX_TRACE_MAX"); !max.empty()) {
        char *end = nullptr;
        const long long asked = std::strtoll(max.c_str(), &end, 10);
        if (end != max.c_str() && *end == '\0' && asked > 0)
            limit = asked;
    }
    // Zeroed pages, which the system gives as the calls first reach them: a
    // few microseconds once for each 25 slots. Having the writer make them
    // ready at the start instead takes the processor from the calls then.
    auto *slots = static_cast<Event *>(platform::zeroedMemory(slotBytes));
    if (!slots) {
        say("das Protokoll " + printable(target) + " wird nicht geschrieben: " + std::strerror(ENOMEM));
        return nullptr;
    }
    auto *made = new Trace(target, limit, slots);
    if (const int error = made->notStarted()) {
        delete made;
        platform::freeMemory(slots, slotBytes);
        say("das Protokoll " + (std::strcmp(target, "-") == 0 ? std::string("(stderr)") : printable(target)) +
            " wird nicht geschrieben: es lässt sich kein Thread dafür starten (" + std::strerror(error) +
            "); die Aufrufe gehen ohne Protokoll weiter");
        return nullptr;
    }
    // Never freed: the writer may outlive the exit handlers, stuck in a
    // message on a stderr nobody reads.
    static Trace *trace = made;
    // Writes what is left at exit.
    platform::atProgramEnd([] {
        if (!forkedChild.load(std::memory_order_relaxed))
            trace->finish();
    });
    platform::inForkedChild([] { forkedChild.store(true, std::memory_order_relaxed); });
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
