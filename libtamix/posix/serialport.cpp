// SPDX-License-Identifier: MIT
// A real terminal device, driven with the system's own calls: open, ioctl
// for the lines, poll, read and write for bytes. No event loop is needed, so
// the library works the same in any program.

#include "holders.h"
#include "port.h"
#include "terminal.h"

#include "devices.h"
#include "printable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tamix {
namespace {

using Clock = std::chrono::steady_clock;

// Decides from the file system alone whether a path is a terminal, so that
// nothing else is ever opened: opening an arbitrary device can have effects
// of its own.
bool isTerminalDevice(const struct stat &info)
{
    if (!S_ISCHR(info.st_mode))
        return false;
    const unsigned devMajor = major(info.st_rdev);
    if (devMajor >= 136 && devMajor <= 143) // pseudo-terminal slaves, not in sysfs
        return true;
    struct stat sysfs = {};
    if (stat("/sys/dev/char", &sysfs) != 0 || !S_ISDIR(sysfs.st_mode)) {
        // No sysfs to ask: the usual serial majors (ttyS, ttyACM, ttyUSB, ttyAMA).
        for (unsigned serial : {4u, 166u, 188u, 204u})
            if (devMajor == serial)
                return true;
        return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", devMajor, minor(info.st_rdev));
    char subsystem[PATH_MAX];
    if (!realpath(link, subsystem))
        return false;
    const std::string_view resolved(subsystem);
    return resolved.size() >= 4 && resolved.substr(resolved.size() - 4) == "/tty";
}

const char *fileKind(const struct stat &info)
{
    if (S_ISREG(info.st_mode))
        return "eine gewöhnliche Datei";
    if (S_ISDIR(info.st_mode))
        return "ein Verzeichnis";
    if (S_ISFIFO(info.st_mode))
        return "eine Pipe";
    if (S_ISSOCK(info.st_mode))
        return "ein Socket";
    if (S_ISBLK(info.st_mode))
        return "ein Blockgerät";
    return "ein Gerät, das kein Terminal ist";
}

std::string groupHint(const struct stat &info)
{
    if (info.st_gid == 0)
        return "; das Gerät gehört allein root: dem Benutzer Zugriff geben, zum Beispiel mit einer "
               "udev-Regel";
    const struct group *owner = getgrgid(info.st_gid);
    const std::string name = owner ? owner->gr_name : std::to_string(info.st_gid);
    return "; den Benutzer in die Gruppe " + name + " aufnehmen (sudo adduser $USER " + name +
           ") und neu anmelden";
}

// Who holds flock on the node. A lock this process made lives on in a child
// that inherited the descriptor, and /proc/locks names this process then:
// the child is found among the openers instead.
std::optional<Holder> flockHeldBy(const struct stat &info, const std::string &path, const std::string &label)
{
    std::optional<Holder> holder = flockHolder(info.st_dev, info.st_ino);
    if (holder && holder->pid == long(getpid()))
        if (std::optional<Holder> opener = findOpener(path, holder->pid, label))
            return opener;
    return holder;
}

std::string busy(const std::optional<Holder> &holder)
{
    std::string by;
    if (holder)
        by = " von " + (holder->program.empty() ? std::string("einem anderen Programm") : holder->program) +
             " (PID " + std::to_string(holder->pid) + ")";
    return "belegt: die Schnittstelle wird" + by +
           " benutzt; das andere Programm beenden (ein Terminal, ModemManager)";
}

bool isPseudoTerminal(const struct stat &info)
{
    return major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143;
}

// An exclusive hold behind which no process can be found. A pseudo-terminal
// keeps the hold of a program that has ended for as long as its other side
// (the master) is open; any other device loses it at its last close, so
// there someone is holding it whom this process cannot see. A search that
// did not look through every process in time may have missed the holder:
// that is said, and nothing more. Where a normal user's search could not
// look into another user's processes, a live holder may be among them;
// root sees every process, and gets no such advice.
std::string exclusiveWithoutHolder(const struct stat &info, const std::string &label,
                                   const std::string &device, const SearchGaps &gaps)
{
    const bool othersUnseen = gaps.othersUnseen && geteuid() != 0;
    if (gaps.notLookedThrough)
        return std::string("belegt: die Schnittstelle ist exklusiv ") +
               (isPseudoTerminal(info) ? "gesperrt" : "geöffnet") +
               ", aber welches Programm sie hält, war nicht festzustellen: die Suche hat zu lange "
               "gedauert, " +
               (gaps.notLookedThrough == 1 ? std::string("1 Programm ist")
                                           : std::to_string(gaps.notLookedThrough) + " Programme sind") +
               " nicht durchgesehen; " + label + " später noch einmal öffnen" +
               (othersUnseen ? " oder mit sudo fuser -v " + printable(device) + " nach dem Programm suchen"
                             : "");
    if (isPseudoTerminal(info) && othersUnseen)
        return "belegt: die Schnittstelle ist exklusiv gesperrt, vielleicht von einem Programm eines anderen "
               "Benutzers, dessen offene Dateien hier nicht zu sehen sind; mit sudo fuser -v " +
               printable(device) +
               " nach ihm suchen (findet sich keines, hat ein beendetes Programm die "
               "Sperre hinterlassen: " +
               label + " einmal als root öffnen, das übernimmt sie)";
    if (isPseudoTerminal(info))
        return "belegt: die Schnittstelle ist exklusiv gesperrt, aber kein Programm, das hier zu sehen ist, "
               "hat sie offen: die Sperre hat ein beendetes Programm hinterlassen; das Programm beenden, das "
               "die Gegenseite des Pseudo-Terminals offen hält, oder " +
               label + " einmal als root öffnen, das übernimmt die Sperre";
    return "belegt: die Schnittstelle ist exklusiv geöffnet, aber von keinem Programm, das hier zu sehen "
           "ist (eines anderen Benutzers oder in einem Container); mit sudo fuser -v " +
           printable(device) + " nach ihm suchen";
}

// What a failed request tells of the device.
enum class Failure
{
    Unsupported, // the driver has no such request: a line or break it cannot make
    Lost,        // hung up, unplugged, removed
    Unclear      // the device answered no (EIO from pl2303, EPIPE from a stall), or is going
};

Failure failureOf(int error)
{
    switch (error) {
    case ENOTTY:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS:
        return Failure::Unsupported;
    case ENXIO:
    case ENODEV:
    case EBADF:
        return Failure::Lost;
    default:
        return Failure::Unclear;
    }
}

// Whether the device's driver is one that imitates a break where the chip
// has none: ch341, whose serial ports sysfs names "ch341-uart".
bool mayImitateBreaks(const std::string &path)
{
    const std::string driver = deviceFacts(path).driver;
    return driver == "ch341-uart" || driver == "ch341";
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Asks for break on and off on a thread of its own, so that a driver that
// takes its time over it does not hold up the caller: ch341 on a chip
// without a break register only imitates a break (the lowest baud rate and
// one NUL byte) and makes the call that ends it wait until the byte is out,
// about 230 ms. The caller waits a short while for the answer and otherwise
// collects it at a later call.
class BreakRequests
{
public:
    struct Answer
    {
        int error = 0;
        Clock::duration took{};
        bool imitated = false; // the driver sent a byte of its own for the break
    };

    // written counts the bytes the port itself sends, so that they are not
    // taken for the driver's.
    // endsLate: the driver is one that may imitate breaks (ch341), so that
    // a break is never ended before its byte would be out.
    BreakRequests(int fd, const std::atomic<long> &written, bool endsLate)
        : fd(fd), written(written), endsLate(endsLate)
    {
    }

    // Waits for the request in hand: the descriptor stays open until then.
    ~BreakRequests()
    {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(mutex);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Hands over a request; its answer, if it came within waitMs.
    // The caller does not wait at all while an earlier request is still
    // being made, nor for an end of a break that must wait for its byte.
    // Where no thread can be had (RLIMIT_NPROC, a pids limit), the caller
    // makes the request itself and waits for it, its byte's time included.
    std::optional<Answer> ask(bool on, int waitMs)
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (!thread.joinable() && !inCaller) {
            try {
                thread = std::thread([this] { serve(); });
            } catch (const std::system_error &) {
                inCaller = true;
            }
        }
        if (inCaller)
            return make(on, hold);
        const bool waits = idle() && (on || Clock::now() >= offNotBefore);
        wanted = on;
        changed.notify_all();
        if (!waits || !changed.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return idle(); }))
            return std::nullopt;
        return take();
    }

    // The answer to a request that took longer than its caller waited.
    std::optional<Answer> late()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return idle() ? take() : std::nullopt;
    }

private:
    bool idle() const { return !wanted && !busy; }

    std::optional<Answer> take()
    {
        std::optional<Answer> answer = answered;
        answered.reset();
        return answer;
    }

    void serve()
    {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            changed.wait(hold, [this] { return quit || wanted; });
            if (!wanted) // a request handed over before the end is still made
                return;
            const bool on = *wanted;
            wanted.reset();
            busy = true;
            Answer next = make(on, hold);
            busy = false;
            // Answers not yet collected add up: the first error, and the
            // longest time, since an imitated break shows only in the call
            // that ends it.
            if (answered) {
                next.error = answered->error ? answered->error : next.error;
                next.took = std::max(next.took, answered->took);
                next.imitated = next.imitated || answered->imitated;
            }
            answered = next;
            changed.notify_all();
        }
    }

    // Makes one request, with the mutex held before and after, not while
    // the driver is asked.
    Answer make(bool on, std::unique_lock<std::mutex> &hold)
    {
        hold.unlock();
        Answer next = on ? breakOn() : breakOff();
        hold.lock();
        // A driver that imitates the break with a byte at its lowest baud
        // rate (ch341) makes the call that ends it wait until the byte is
        // out, and every line request with it: the end is asked for once
        // the byte is out.
        offNotBefore = on && !next.error && (imitating || endsLate)
                           ? breakBegan + std::chrono::milliseconds(imitatedBreakMs)
                           : Clock::time_point{};
        return next;
    }

    // The bytes waiting to be sent; -1 where the driver does not tell.
    long queuedBytes() const
    {
        int queued = 0;
        return ioctl(fd, TIOCOUTQ, &queued) == 0 ? long(queued) : -1;
    }

    // Whether the driver queued bytes since the break began that the port
    // did not send: a byte of its own, on its way out.
    bool sentByItself() const
    {
        const long now = queuedBytes();
        return now >= 0 && queuedAtBreak >= 0 && now - queuedAtBreak > written - writtenAtBreak;
    }

    Answer breakOn()
    {
        queuedAtBreak = queuedBytes();
        writtenAtBreak = written;
        const auto start = Clock::now();
        const int error = ioctl(fd, TIOCSBRK) == 0 ? 0 : errno;
        Answer answer{error, Clock::now() - start};
        breakBegan = Clock::now();
        imitating = !error && sentByItself();
        answer.imitated = imitating;
        return answer;
    }

    // Waits until offNotBefore, unless the port closes meanwhile: then the
    // end goes to the driver at once, so that it reaches the device before
    // the port lets it go and the device is not left at the lowest baud
    // rate. ch341 holds that request until its byte is out (234 ms after the
    // break began); any other driver answers it at once.
    Answer breakOff()
    {
        {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait_until(hold, offNotBefore, [this] { return quit; });
        }
        const auto start = Clock::now();
        const int error = ioctl(fd, TIOCCBRK) == 0 ? 0 : errno;
        Answer answer{error, Clock::now() - start, imitating};
        imitating = false;
        return answer;
    }

    // ch341 sends a NUL at 47 baud: 11 bits with its margin take 234 ms.
    static constexpr int imitatedBreakMs = 300;

    int fd;
    const std::atomic<long> &written;
    long queuedAtBreak = -1; // as queuedBytes() when the last break began
    long writtenAtBreak = 0;
    Clock::time_point breakBegan{};
    bool imitating = false; // the last break began with a byte of the driver's
    bool endsLate;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> wanted;
    std::optional<Answer> answered;
    bool busy = false;
    bool quit = false;
    bool inCaller = false;            // no thread could be made: requests are made in ask()
    Clock::time_point offNotBefore{}; // the earliest a break may end
    std::thread thread;
};

class SerialPort final : public Port
{
public:
    // A port whose missing lines were already reported says nothing more of them.
    SerialPort(std::string label, std::string device, std::string path, int fd, bool readable, bool hasLines,
               const terminal::Saved &saved, PortLock lock)
        : lock(std::move(lock)), label(std::move(label)), device(std::move(device)), path(std::move(path)),
          fd(fd), readable(readable), hasLines(hasLines), reported(!hasLines), saved(saved),
          breaks(std::make_unique<BreakRequests>(fd, written, mayImitateBreaks(this->path)))
    {
    }

    // Leaves the device as it was found: its settings back, shared again.
    // A forked child that ends destroys its copy of the port: the port is
    // still its parent's, so the child only lets go of its descriptor.
    ~SerialPort() override
    {
        if (getpid() != owner) {
            (void)breaks.release(); // its thread is the parent's, not in this process
            close(fd);
            return;
        }
        breaks.reset();
        terminal::restore(fd, saved);
        ioctl(fd, TIOCNXCL);
        close(fd);
    }

    bool setDtr(bool on) override { return setLine(TIOCM_DTR, on, "DTR setzen"); }
    bool setRts(bool on) override { return setLine(TIOCM_RTS, on, "RTS setzen"); }

    // A device that cannot make a break, or only imitates one, cannot hold
    // TXD on: that is said once, and TXD changes nothing there from then on.
    bool setBreak(bool on) override
    {
        if (!collectBreak())
            return false;
        if (noBreak)
            return true;
        breakOn = on;
        const std::optional<BreakRequests::Answer> answer = breaks->ask(on, breakWaitMs);
        return !answer || judgeBreak(*answer);
    }

    bool sendByte(std::uint8_t byte) override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs);
        for (;;) {
            const ssize_t sent = write(fd, &byte, 1);
            if (sent == 1) {
                ++written;
                break;
            }
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return check(errno, "ein Byte senden");
            if (!waitFor(POLLOUT, deadline))
                return lostWhileWaiting ? lose(EIO, "ein Byte senden")
                                        : check(0, "ein Byte senden", "nach 5 s nicht gesendet");
        }
        // Until it has left the port: the queue empty, then the last bits out.
        for (int queued = 0;;) {
            if (ioctl(fd, TIOCOUTQ, &queued) != 0)
                return check(errno, "ein Byte senden");
            if (queued == 0)
                break;
            if (remainingMs(deadline) == 0)
                return check(0, "ein Byte senden", "nach 5 s nicht gesendet");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return tcdrain(fd) == 0 ? check(0, "ein Byte senden") : check(errno, "ein Byte senden");
    }

    std::optional<int> inputs() override
    {
        if (!collectBreak())
            return std::nullopt;
        int lines = 0;
        if (ioctl(fd, TIOCMGET, &lines) != 0) {
            if (!check(errno, "die Eingangsleitungen lesen"))
                return std::nullopt;
            return 0; // a device without modem lines, or one that did not answer
        }
        return (lines & TIOCM_CTS ? ClearToSend : 0) | (lines & TIOCM_DSR ? DataSetReady : 0) |
               (lines & TIOCM_RI ? RingIndicator : 0) | (lines & TIOCM_CD ? CarrierDetect : 0);
    }

    std::optional<int> readByte(int timeoutMs) override
    {
        if (!readable) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return -1; // opened for the lines alone
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::uint8_t byte = 0;
            const ssize_t got = read(fd, &byte, 1);
            if (got == 1)
                return byte;
            if (got == 0) // end of file: the device hung up
                return lose(EIO, "ein Byte lesen") ? std::optional<int>(-1) : std::nullopt;
            if (errno != EAGAIN && errno != EINTR)
                return check(errno, "ein Byte lesen") ? std::optional<int>(-1) : std::nullopt;
            if (!waitFor(POLLIN, deadline)) {
                if (lostWhileWaiting)
                    return lose(EIO, "ein Byte lesen") ? std::optional<int>(-1) : std::nullopt;
                return -1;
            }
        }
    }

    // Still the device at its path, and still answering.
    bool isHealthy() override
    {
        int lines = 0;
        return stillThere() && (!hasLines || ioctl(fd, TIOCMGET, &lines) == 0);
    }

private:
    bool setLine(int line, bool on, const char *action)
    {
        if (!collectBreak())
            return false;
        return check(ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0 ? 0 : errno, action);
    }

    // The terminal still open (a hung-up one fails even this) and its node
    // still the same device: what a pulled plug takes away first.
    bool stillThere()
    {
        struct termios settings = {};
        struct stat now = {}, mine = {};
        return tcgetattr(fd, &settings) == 0 && stat(path.c_str(), &now) == 0 && fstat(fd, &mine) == 0 &&
               now.st_rdev == mine.st_rdev;
    }

    // The answer to a break request that came after its caller had gone on.
    bool collectBreak()
    {
        const std::optional<BreakRequests::Answer> answer = breaks->late();
        return !answer || judgeBreak(*answer);
    }

    bool judgeBreak(const BreakRequests::Answer &answer)
    {
        if (noBreak) // the last request, which ended an imitated break
            return check(answer.error, "TXD setzen");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answer.took).count();
        if (!answer.error && answer.imitated) {
            noBreak = true;
            if (breakOn)
                breaks->ask(false, 0);
            std::fprintf(
                stderr,
                "tamix: %s: %s: TXD hält hier nicht: der Treiber ahmt den Break nur nach (ein Nullbyte "
                "bei kleinster Baudrate); TXD wird nicht mehr geschaltet, DTR und RTS wirken weiter\n",
                label.c_str(), device.c_str());
            return check(0, "TXD setzen");
        }
        if (!answer.error && took > slowBreakMs) {
            noBreak = true;
            // An imitated break left on keeps the lowest baud rate: end it,
            // without waiting for it.
            if (breakOn)
                breaks->ask(false, 0);
            std::fprintf(
                stderr,
                "tamix: %s: %s: TXD hält hier nicht: der Treiber ahmt den Break nur nach (ein Aufruf "
                "dauerte %lld ms); TXD wird nicht mehr geschaltet, DTR und RTS wirken weiter\n",
                label.c_str(), device.c_str(), static_cast<long long>(took));
            return check(0, "TXD setzen");
        }
        if (answer.error && failureOf(answer.error) == Failure::Unsupported) {
            noBreak = true;
            std::fprintf(stderr,
                         "tamix: %s: %s: TXD hält hier nicht: das Gerät kann keinen Break senden (%s); "
                         "DTR und RTS wirken weiter\n",
                         label.c_str(), device.c_str(), std::strerror(answer.error));
            return true;
        }
        return check(answer.error, "TXD setzen");
    }

    // Waits until the device is ready for events or the deadline passes;
    // false on the deadline and when the device hung up (lostWhileWaiting).
    bool waitFor(short events, Clock::time_point deadline)
    {
        lostWhileWaiting = false;
        for (;;) {
            pollfd waiting{fd, events, 0};
            const int ready = poll(&waiting, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            if (waiting.revents & events)
                return true;
            lostWhileWaiting = (waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            return false;
        }
    }

    // A lost device fails every call from then on. A request the device
    // refuses while it is still there (pl2303 answers a stalled request with
    // EIO) keeps the port: a run of refusals is said once, at its end or once
    // it has lasted a second, so that a plug pulled out, whose first calls
    // can fail the same way, says only that it is lost. Anything else (a
    // line that a pseudo-terminal does not have) is reported once.
    bool check(int error, const char *action, const char *why = nullptr)
    {
        if (error == 0 && !why) {
            endRefusals();
            return true;
        }
        const Failure failure = why ? Failure::Unsupported : failureOf(error);
        if (failure == Failure::Lost || (failure == Failure::Unclear && !stillThere()))
            return lose(error, action);
        if (failure == Failure::Unclear) {
            refused(error, action);
            return true;
        }
        if (!reported) {
            std::fprintf(stderr, "tamix: %s: %s: %s fehlgeschlagen: %s\n", label.c_str(), device.c_str(),
                         action, why ? why : std::strerror(error));
            reported = true;
        }
        return true;
    }

    bool lose(int error, const char *action)
    {
        std::fprintf(stderr, "tamix: %s: %s: Gerät verloren, %s fehlgeschlagen: %s\n", label.c_str(),
                     device.c_str(), action, std::strerror(error));
        refusals = {};
        return false;
    }

    void refused(int error, const char *action)
    {
        const auto now = Clock::now();
        if (!refusals.count) {
            refusals.since = now;
            refusals.first = std::string(action) + ": " + std::strerror(error);
        }
        ++refusals.count;
        if (!refusals.said && now - refusals.since >= std::chrono::milliseconds(refusalSayMs)) {
            std::fprintf(stderr,
                         "tamix: %s: %s: das Gerät lehnt Anfragen ab, seit %d ms (%s); die Schnittstelle "
                         "bleibt geöffnet\n",
                         label.c_str(), device.c_str(), refusalSayMs, refusals.first.c_str());
            refusals.said = true;
        }
    }

    void endRefusals()
    {
        if (refusals.count && !refusals.said)
            std::fprintf(stderr,
                         "tamix: %s: %s: das Gerät hat %d Anfrage%s abgelehnt (%s) und nimmt sie wieder an; "
                         "die Schnittstelle blieb geöffnet\n",
                         label.c_str(), device.c_str(), refusals.count, refusals.count == 1 ? "" : "n",
                         refusals.first.c_str());
        refusals = {};
    }

    static constexpr int sendTimeoutMs = 5000;
    // A break request that a driver carries out takes microseconds; one it
    // imitates keeps the call waiting for a byte at the lowest baud rate.
    static constexpr int breakWaitMs = 40;
    static constexpr int slowBreakMs = 100;
    static constexpr int refusalSayMs = 1000;

    struct Refusals
    {
        int count = 0;
        bool said = false;
        Clock::time_point since{};
        std::string first;
    };

    PortLock lock; // first in, last out: held until the device is closed
    std::string label;
    std::string device;
    std::string path;
    int fd;
    bool readable;
    bool hasLines;
    bool reported;
    bool noBreak = false;
    bool breakOn = false; // the last break state asked for
    bool lostWhileWaiting = false;
    std::atomic<long> written{0}; // bytes sent, for BreakRequests
    Refusals refusals;
    terminal::Saved saved;
    pid_t owner = getpid();
    std::unique_ptr<BreakRequests> breaks; // last member: its thread ends first
};

// Openers of one device that use this library take turns: the first binds
// the device's name in the abstract socket namespace, the others wait until
// it is done. So no opener ever has the device open while another one is
// deciding whether it is free, and of any number of openers at once exactly
// one wins. The name goes with the process, even a killed one. Someone who
// keeps the name for ever only delays an open: after a few seconds it goes
// on without its turn.
class OpenTurn
{
public:
    explicit OpenTurn(dev_t rdev)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                         "tamix/open/%u:%u", major(rdev), minor(rdev));
        const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(length));
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            if (bind(fd, reinterpret_cast<const sockaddr *>(&address), size) == 0)
                return;
            const int error = errno;
            close(fd);
            fd = -1;
            if (error != EADDRINUSE)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~OpenTurn()
    {
        if (fd >= 0)
            close(fd);
    }
    OpenTurn(const OpenTurn &) = delete;
    OpenTurn &operator=(const OpenTurn &) = delete;

private:
    int fd = -1;
};

// Opens the node that handle (O_PATH) stands for: the very file that was
// checked, not whatever its path leads to by now. Without /proc, by its
// path, never through a link; the caller checks what was opened.
int openNode(int handle, const std::string &path, int flags)
{
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    const int fd = open(self.c_str(), flags);
    if (fd >= 0 || errno != ENOENT || access("/proc/self/fd", X_OK) == 0)
        return fd;
    return open(path.c_str(), flags | O_NOFOLLOW);
}

struct Descriptor
{
    int fd;
    ~Descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

} // namespace

bool isTerminalPath(const std::string &device)
{
    struct stat info = {};
    return stat(device.c_str(), &info) == 0 && isTerminalDevice(info);
}

std::unique_ptr<Port> openSerialPort(const std::string &label, const std::string &device,
                                     const std::optional<ByteSettings> &settings, std::string &whyNot,
                                     bool explicitlyAssigned)
{
    const std::string tryMapping = "; " + label + " mit tamix-ports " + label +
                                   " /dev/ttyUSB0 auf ein anderes Gerät legen, oder mit TAMIX_" + label +
                                   "=virtual ohne Hardware ausprobieren";
    // The path is followed once, to the node's real path, and that node is
    // taken as a handle that opens nothing. Every check from here on is made
    // on the handle, and the device opened is that very node: a link that
    // is changed meanwhile cannot get anything else opened.
    char real[PATH_MAX];
    if (!realpath(device.c_str(), real)) {
        whyNot = std::strerror(errno) + (errno == ENOENT ? tryMapping : std::string());
        return nullptr;
    }
    const std::string path = real;
    // Openers of this device take turns (no handle on it is held while
    // waiting: it would count as a holder to the one whose turn it is).
    struct stat named = {};
    const bool namesDevice = stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode);
    std::optional<OpenTurn> turn;
    if (namesDevice)
        turn.emplace(named.st_rdev);
    Descriptor node{open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat info = {};
    if (node.fd < 0 || fstat(node.fd, &info) != 0) {
        whyNot = std::strerror(errno) + (errno == ENOENT ? tryMapping : std::string());
        return nullptr;
    }
    if (!isTerminalDevice(info)) {
        whyNot = std::string("keine serielle Schnittstelle, sondern ") + fileKind(info) + tryMapping;
        return nullptr;
    }
    const std::string replaced =
        "keine serielle Schnittstelle mehr: das Gerät wurde beim Öffnen ausgetauscht";
    if (!namesDevice || named.st_rdev != info.st_rdev) {
        whyNot = replaced;
        return nullptr;
    }
    if (!admitDevice(label, device, info.st_rdev, explicitlyAssigned, whyNot))
        return nullptr;

    // Another program's lock first: the device is not even opened then, so
    // its lines stay as that program set them.
    std::optional<Holder> holder = flockHeldBy(info, path, label);
    PortLock lock;
    if (holder || !lock.take(path, holder)) {
        whyNot = busy(holder);
        return nullptr;
    }
    // Write-only unless bytes are to be read: a port that reads nothing
    // cannot report readable data forever after its device hangs up.
    const int fd =
        openNode(node.fd, path, (settings ? O_RDWR : O_WRONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    node.reset(); // a handle of this process's own on the device would count as a descriptor on it
    if (fd < 0) {
        if ((error == EACCES || error == EPERM) && access(path.c_str(), W_OK) != 0) {
            whyNot = "keine Berechtigung" + groupHint(info);
        } else if (error == EBUSY || error == EACCES || error == EPERM) {
            // Held exclusively by a program without a lock file.
            SearchGaps gaps;
            holder = findOpener(path, 0, label, &gaps);
            whyNot = holder ? busy(holder) : exclusiveWithoutHolder(info, label, device, gaps);
        } else {
            whyNot = std::strerror(error);
        }
        return nullptr;
    }
    // Still the node checked, and a terminal: else it is closed untouched.
    struct stat opened = {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino ||
        opened.st_rdev != info.st_rdev || !isatty(fd)) {
        close(fd);
        whyNot = replaced;
        return nullptr;
    }
    // Locked the way terminal programs lock a port (picocom, tio, pySerial):
    // of any number of openers exactly one gets it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        whyNot = busy(flockHeldBy(info, path, label));
        return nullptr;
    }
    // Held exclusively from here on. Root gets in all the same, even past
    // an exclusive hold, so a device that was held so already, or that
    // another process has open without a lock file, is refused here, and an
    // exclusive hold found is left as it was, unless nobody is behind it.
    // The caller's own descriptors are its own business: a program may
    // watch the lines through one, unless it holds the device exclusively.
    const long self = long(getpid());
    int exclusive = 0;
    const bool heldAlready = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    bool takenOver = false;
    if (heldAlready) {
        SearchGaps gaps;
        holder = findOpener(path, self, label, &gaps);
        if (!holder)
            holder = ownOtherDescriptor(info.st_rdev, fd);
        if (holder || !isPseudoTerminal(info) || gaps.any()) {
            close(fd);
            whyNot = holder ? busy(holder) : exclusiveWithoutHolder(info, label, device, gaps);
            return nullptr;
        }
        // Nobody has it open, and every process was looked into: the hold
        // of a program that has ended. Taken over, and lifted at the close.
        takenOver = true;
    } else {
        ioctl(fd, TIOCEXCL);
        if ((holder = findOpener(path, self, label))) {
            ioctl(fd, TIOCNXCL);
            close(fd);
            whyNot = busy(holder);
            return nullptr;
        }
    }

    terminal::Saved saved;
    const bool wasSaved = terminal::save(fd, saved);
    if (!wasSaved || !terminal::setRaw(fd, settings.value_or(ByteSettings{}))) {
        whyNot = std::string("Einstellungen nicht anwendbar: ") + std::strerror(errno);
        if (wasSaved)
            terminal::restore(fd, saved);
        if (!takenOver)
            ioctl(fd, TIOCNXCL);
        close(fd);
        return nullptr;
    }

    if (takenOver)
        std::fprintf(stderr,
                     "tamix: %s: %s: Warnung: exklusive Sperre übernommen, die ein beendetes Programm "
                     "hinterlassen hat (kein Programm hat die Schnittstelle offen); sie wird beim Schließen "
                     "aufgehoben\n",
                     label.c_str(), printable(device).c_str());
    int lines = 0;
    const bool hasLines = ioctl(fd, TIOCMGET, &lines) == 0;
    if (!hasLines)
        std::fprintf(stderr, "tamix: %s: %s: hat keine Modemleitungen (%s): DTR und RTS wirken hier nicht\n",
                     label.c_str(), printable(device).c_str(), std::strerror(errno));
    return std::make_unique<SerialPort>(label, printable(device), path, fd, settings.has_value(), hasLines,
                                        saved, std::move(lock));
}

} // namespace tamix
