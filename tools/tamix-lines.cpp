// SPDX-License-Identifier: MIT
// tamix-lines: sets, pulses, alternates and watches the lines of a port from
// a script, through the line library's C routines alone (and the library's own
// reading of device names).

#include "linesplatform.h"
#include "portmap.h"
#include "rfc2217.h"
#include "tamix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The limits and exit statuses promised here are kept elsewhere: parseDuration() holds the range
// of 1 ms to 24 h, parse() the combinations, main() and Run::interrupted() the statuses. A change
// to one of them has to be made in this text too.
const char *const usage = R"(Aufruf: tamix-lines SCHNITTSTELLE LEITUNG=PEGEL... [--for DAUER]
       tamix-lines SCHNITTSTELLE [LEITUNG=PEGEL...] --pulse LEITUNG=DAUER [--pulse ...]
       tamix-lines SCHNITTSTELLE [LEITUNG=PEGEL...] --alternate DAUER [--for DAUER | --count N]
       tamix-lines SCHNITTSTELLE [LEITUNG=PEGEL...] --watch [--for DAUER] [--vcd DATEI]

%s

  SCHNITTSTELLE      COM1, COM2 (wie die Bibliothek tamix sie zuordnet), ein
                     Gerätepfad wie /dev/ttyUSB0, rfc2217://HOST:PORT oder
                     virtual
  LEITUNG=PEGEL      dtr, rts oder txd auf 0 oder 1, gleich nach dem Öffnen
  --for DAUER        endet nach DAUER
  --pulse LEITUNG=DAUER
                     kehrt die Leitung für DAUER um und stellt sie zurück;
                     mehrere nacheinander, in der angegebenen Reihenfolge
  --alternate DAUER  schaltet DTR und RTS im Wechsel wie das Fenster von
                     DRAVN, alle DAUER, und sagt am Ende, wie genau
  --count N          endet nach N Wechseln
  --watch            zeigt jede Änderung von CTS, DSR, DCD und RI
  --vcd DATEI        schreibt die Änderungen dazu als Wellenform (VCD)
  --help             zeigt diese Hilfe
  --version          zeigt die Version

Eine DAUER hat eine Einheit: 100ms, 5s, 1.5s, 2min, 1h; von 1 ms bis 24 h.
Exit-Status: 0 fertig, 1 Schnittstelle nicht geöffnet oder verloren,
%s
)";

constexpr const char *program = "tamix-lines: ";
constexpr std::int64_t millisecond = 1000000; // nanoseconds
constexpr std::int64_t longestDuration = 24LL * 3600 * 1000 * millisecond;
// How often the input lines are read while watching, and how often a held
// port is checked for being lost; the library offers no wait for a change.
constexpr std::int64_t watchEvery = 5 * millisecond;
// In hold() this is the length of a step; in watch() it is the longest time without a check while
// the lines stay the same, since a change there is checked at once.
constexpr std::int64_t checkEvery = 200 * millisecond;
// A signal that comes just before a sleep is seen after this at the latest.
constexpr std::int64_t longestSleep = 100 * millisecond;

// The values are used as indexes into lineNames, routineNames, Call::levels and the arrays in
// pulses(), so the order here and there must stay the same, and a new line needs an entry in each.
enum Line
{
    Dtr,
    Rts,
    Txd
};
constexpr std::array<const char *, 3> lineNames = {"dtr", "rts", "txd"};
constexpr std::array<const char *, 3> routineNames = {"DTR", "RTS", "TXD"};

// Anything that is neither Dtr nor Rts goes to TXD, so the caller must pass a value of Line. The
// level is 0 or 1.
void setLine(int line, int level)
{
    const int16_t value = int16_t(level);
    if (line == Dtr)
        DTR(value);
    else if (line == Rts)
        RTS(value);
    else
        TXD(value);
}

struct Pulse
{
    int line = Dtr;
    std::int64_t width = 0; // nanoseconds
};

enum class Mode
{
    Hold,
    Pulse,
    Alternate,
    Watch
};

struct Call
{
    std::string port;
    // Indexed by Line. An empty entry means that the user gave no level: main() then leaves the
    // line alone, and pulses() takes its own default as the resting level.
    std::array<std::optional<int>, 3> levels{};
    Mode mode = Mode::Hold;
    std::vector<Pulse> pulses;
    std::int64_t interval = 0;           // --alternate, nanoseconds
    std::optional<std::int64_t> forTime; // --for, nanoseconds
    std::optional<long> count;           // --count
    std::string vcd;                     // --vcd
};

// User text in a message, with control characters shown as \xNN.
std::string shown(std::string_view text)
{
    std::string out;
    // The loop variable is unsigned so that the bytes of UTF-8 text, 0x80 and above, do not turn
    // negative and get escaped as control characters. A tab comes out as \x09. The input is cut to
    // 200 bytes before escaping, so the result can be longer.
    for (unsigned char c : text.substr(0, 200)) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A figure in German style: "0,183".
std::string decimal(double value, int places)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    std::string out = text;
    std::replace(out.begin(), out.end(), '.', ',');
    return out;
}

std::string seconds(std::int64_t nanoseconds)
{
    return decimal(double(nanoseconds) / 1e9, 3) + " s";
}

// Parses "100ms", "5s", "1.5s", "2min", "1h" into nanoseconds.
std::optional<std::int64_t> parseDuration(const std::string &text, std::string &whyNot)
{
    // Splits the text at the first character that is neither a digit nor a dot: "1.5s" gives "1.5"
    // and "s". A sign stops the scan at once, so "-5s" has an empty number and is refused below.
    std::size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
        ++end;
    const std::string number = text.substr(0, end), unit = text.substr(end);
    // Leaves strtod a plain decimal that it reads to its end: ".5s", "5.s" and "1.2.3s" are all
    // refused here. The tests for an empty number come first because front() and back() need at
    // least one character.
    const bool wellFormed = !number.empty() && number.front() != '.' && number.back() != '.' &&
                            std::count(number.begin(), number.end(), '.') <= 1 && number.size() <= 12;
    if (!wellFormed) {
        whyNot = "erwartet wird eine Dauer mit Einheit (ms, s, min oder h), zum Beispiel 100ms";
        return std::nullopt;
    }
    double scale = 0;
    if (unit == "ms")
        scale = 1e6;
    else if (unit == "s")
        scale = 1e9;
    else if (unit == "min")
        scale = 60e9;
    else if (unit == "h")
        scale = 3600e9;
    // Zero stands for a unit that matched nothing. Units are compared as typed, so "5S" is
    // refused, and a bare "100" gets the message that suggests "100ms".
    if (scale == 0) {
        whyNot = unit.empty()
                     ? "die Dauer braucht eine Einheit (ms, s, min oder h), zum Beispiel " + number + "ms"
                     : "unbekannte Einheit \"" + shown(unit) + "\"; erlaubt sind ms, s, min und h";
        return std::nullopt;
    }
    const double value = std::strtod(number.c_str(), nullptr) * scale;
    // Both ends belong to the range: "24h" is 24 * 3600e9 = 8.64e13 ns, exactly longestDuration,
    // while "0.5ms" is 500000 ns and too short. The lower bound also keeps --alternate's interval
    // above zero, and alternate() divides by it.
    if (!(value >= double(millisecond) && value <= double(longestDuration))) {
        whyNot = "die Dauer liegt zwischen 1 ms und 24 h";
        return std::nullopt;
    }
    return std::int64_t(std::llround(value));
}

// Finds the line by name without regard to case and returns its index in lineNames, which is also
// its Line value. The input lines are recognised just to give a clearer message than "unknown".
std::optional<int> outputLine(const std::string &name, std::string &whyNot)
{
    const std::string key = lower(name);
    for (int line = 0; line < 3; ++line)
        if (key == lineNames[std::size_t(line)])
            return line;
    if (key == "cts" || key == "dsr" || key == "dcd" || key == "ri")
        whyNot = key + " ist eine Eingangsleitung; setzen lassen sich dtr, rts und txd";
    else
        whyNot = "unbekannte Leitung \"" + shown(name) + "\"; setzen lassen sich dtr, rts und txd";
    return std::nullopt;
}

// The wrong call's message, or the call.
struct Parsed
{
    // Set only when the whole command line was accepted. main() therefore looks at help and
    // version first and takes a missing call after that as a wrong one, with the reason in error.
    std::optional<Call> call;
    std::string error;
    bool help = false;
    bool version = false;
};

Parsed parse(const std::vector<std::string> &arguments)
{
    Parsed parsed;
    // A pass of its own, so that --help and --version work anywhere, even beside a wrong argument
    // or in the place of an option's value. If both are given, the first one counts.
    for (const std::string &argument : arguments) {
        if (argument == "--help") {
            parsed.help = true;
            return parsed;
        }
        if (argument == "--version") {
            parsed.version = true;
            return parsed;
        }
    }
    auto wrong = [&parsed](std::string message) {
        parsed.error = std::move(message);
        parsed.call.reset();
        return parsed;
    };
    Call call;
    bool havePort = false, pulse = false, alternate = false, watch = false;
    std::vector<std::string> seen; // options that may come once
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        std::optional<std::string> value;
        // Accepts "--for=5s" as well as "--for 5s". The cut is at the first '=', so
        // "--pulse=dtr=100ms" becomes "--pulse" with the value "dtr=100ms", which is split again
        // further down.
        if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
            value = argument.substr(argument.find('=') + 1);
            argument.resize(argument.find('='));
        }
        const bool takesValue = argument == "--for" || argument == "--pulse" || argument == "--alternate" ||
                                argument == "--count" || argument == "--vcd";
        if (takesValue && !value) {
            if (i + 1 >= arguments.size())
                return wrong(argument + " braucht einen Wert; --help zeigt die Aufrufe");
            // The next argument is taken as the value whatever it looks like, and the increment
            // keeps the loop from reading it again. "--for --watch" thus fails as a bad duration.
            value = arguments[++i];
        }
        if (takesValue || argument == "--watch") {
            // --pulse alone may be repeated, since its values are collected in order; for the
            // others a second value would silently replace the first.
            if (argument != "--pulse" && std::find(seen.begin(), seen.end(), argument) != seen.end())
                return wrong(argument + " steht zweimal");
            seen.push_back(argument);
        }
        std::string whyNot;
        if (argument == "--for" || argument == "--alternate") {
            const auto duration = parseDuration(*value, whyNot);
            if (!duration)
                return wrong(argument + " " + shown(*value) + ": " + whyNot);
            if (argument == "--for") {
                call.forTime = *duration;
            } else {
                call.interval = *duration;
                alternate = true;
            }
        } else if (argument == "--pulse") {
            const std::size_t equals = value->find('=');
            if (equals == std::string::npos)
                return wrong("--pulse " + shown(*value) +
                             ": erwartet wird LEITUNG=DAUER, zum Beispiel dtr=100ms");
            const auto line = outputLine(value->substr(0, equals), whyNot);
            if (!line)
                return wrong("--pulse " + shown(*value) + ": " + whyNot);
            const auto width = parseDuration(value->substr(equals + 1), whyNot);
            if (!width)
                return wrong("--pulse " + shown(*value) + ": " + whyNot);
            call.pulses.push_back({*line, *width});
            pulse = true;
        } else if (argument == "--count") {
            const std::string &text = *value;
            // At most ten digits keep atoll within long long. Text that fails this test becomes 0
            // and is refused by the lower bound, while "9999999999" passes here and is refused by
            // the upper one.
            const bool digits = !text.empty() && text.size() <= 10 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            const long long number = digits ? std::atoll(text.c_str()) : 0;
            if (number < 1 || number > 2147483647)
                return wrong("--count " + shown(text) +
                             ": erwartet wird eine ganze Zahl von 1 bis 2147483647");
            call.count = long(number);
        } else if (argument == "--vcd") {
            if (value->empty())
                return wrong("--vcd braucht einen Dateinamen");
            call.vcd = *value;
        } else if (argument == "--watch") {
            // --watch is not among the options that take the next argument, so a value can only
            // have come from the form "--watch=...".
            if (value)
                return wrong("--watch nimmt keinen Wert");
            watch = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return wrong("unbekannte Option \"" + shown(argument) + "\"; --help zeigt die Aufrufe");
        } else if (!havePort && argument.find('=') != std::string::npos &&
                   argument.find('/') == std::string::npos) {
            // Before the port is known, "dtr=1" means that the port was forgotten. With a slash in
            // it the argument is still taken as a device path, so a path may contain '='.
            return wrong("keine Schnittstelle angegeben; --help zeigt die Aufrufe");
        } else if (!havePort) {
            if (argument.empty())
                return wrong("leerer Name der Schnittstelle");
            call.port = argument;
            havePort = true;
        } else {
            const std::size_t equals = argument.find('=');
            if (equals == std::string::npos)
                return wrong("\"" + shown(argument) + "\": erwartet wird LEITUNG=PEGEL, zum Beispiel dtr=1");
            const auto line = outputLine(argument.substr(0, equals), whyNot);
            if (!line)
                return wrong(whyNot);
            const std::string level = argument.substr(equals + 1);
            if (level != "0" && level != "1")
                return wrong(shown(argument) + ": der Pegel ist 0 oder 1");
            if (call.levels[std::size_t(*line)])
                return wrong(std::string(lineNames[std::size_t(*line)]) + " steht zweimal");
            call.levels[std::size_t(*line)] = level == "1";
        }
    }
    if (!havePort)
        return wrong("keine Schnittstelle angegeben; --help zeigt die Aufrufe");
    // These checks wait until all arguments are read, because options may come in any order. With
    // all three modes given, the message names --pulse and --alternate.
    if (int(pulse) + int(alternate) + int(watch) > 1)
        return wrong(std::string(pulse && alternate ? "--pulse und --alternate"
                                 : pulse            ? "--pulse und --watch"
                                                    : "--alternate und --watch") +
                     " schließen einander aus");
    if (call.count && !alternate)
        return wrong("--count gehört zu --alternate");
    if (call.count && call.forTime)
        return wrong("--for und --count schließen einander aus");
    if (!call.vcd.empty() && !watch)
        return wrong("--vcd gehört zu --watch");
    if (pulse && call.forTime)
        return wrong("--for gehört nicht zu --pulse; die Pulse enden von selbst");
    // Holding is the mode left when no other was asked for, and it needs at least one level: "COM1
    // --for 5s" alone is refused as having nothing to do.
    const bool anyLevel =
        std::any_of(call.levels.begin(), call.levels.end(), [](auto &l) { return l.has_value(); });
    if (!pulse && !alternate && !watch && !anyLevel)
        return wrong("nichts zu tun: LEITUNG=PEGEL, --pulse, --alternate oder --watch fehlt");
    call.mode = pulse ? Mode::Pulse : alternate ? Mode::Alternate : watch ? Mode::Watch : Mode::Hold;
    parsed.call = std::move(call);
    return parsed;
}

// --- Time and signals -------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl+C, Ctrl+Break and a closed
// console) end a run; the platform's code catches them.
using lines::catchSignals;
using lines::caughtSignal;
using lines::now;

// Sleeps until the absolute time on the monotonic clock; false when a signal
// came first.
bool sleepUntil(std::int64_t target)
{
    for (;;) {
        if (caughtSignal)
            return false;
        const std::int64_t current = now();
        if (current >= target)
            return true;
        const std::int64_t until = std::min(target, current + longestSleep);
        lines::sleepTo(until);
    }
}

// --- Running ----------------------------------------------------------------

struct Run
{
    // A reference to the call held in main()'s parsed result, which has to outlive the Run.
    const Call &call;
    std::string label; // the port as the user named it
    // Taken in main() before the port is opened. hold() counts --for from here, opening included,
    // while alternate() and watch() count from a start of their own.
    std::int64_t start = 0;

    // True while the port is open; says when it was lost otherwise.
    bool stillOpen(const std::string &after = {})
    {
        if (GETCOM() != 0)
            return true;
        std::fprintf(stderr, "%s%s nach %s verloren%s\n", program, label.c_str(),
                     seconds(now() - start).c_str(), after.c_str());
        return false;
    }

    // The exit status when a signal ended a mode that had an end of its own.
    int interrupted(const std::string &where)
    {
        const int number = caughtSignal;
        std::fprintf(stderr, "%sdurch %s abgebrochen nach %s%s\n", program, lines::signalName(number).c_str(),
                     seconds(now() - start).c_str(), where.c_str());
        return 128 + number;
    }
};

// Holds the lines until a signal, or until --for is over; checks now and
// then that the port is still there.
int hold(Run &run)
{
    // Without --for the end lies so far ahead that finished never becomes true, and only a signal
    // or a lost port ends the loop.
    const std::int64_t end = run.call.forTime ? run.start + *run.call.forTime : INT64_MAX;
    for (;;) {
        const std::int64_t next = now() + checkEvery;
        const bool finished = next >= end;
        // The last step sleeps to the end itself, not to the next check: --for 500ms wakes after
        // about 200, 400 and 500 ms. Without --for a signal is the normal way to stop, hence
        // status 0.
        if (!sleepUntil(finished ? end : next))
            return run.call.forTime ? run.interrupted(" (--for)") : 0;
        INPUTS(); // a lost device answers no line call; the library closes it then
        if (!run.stillOpen())
            return 1;
        if (finished)
            return 0;
    }
}

int pulses(Run &run)
{
    // Each line starts at its resting level: what LEITUNG=PEGEL gave, else
    // what Linux sets at open (DTR and RTS on, no break). It is set again
    // here so that the pulse is an edge on every kind of port.
    std::array<int, 3> level = {1, 1, 0};
    for (int line = 0; line < 3; ++line)
        if (run.call.levels[std::size_t(line)])
            level[std::size_t(line)] = *run.call.levels[std::size_t(line)];
    std::array<bool, 3> rested{};
    // Puts each line that will be pulsed at its resting level once, before the first pulse. Lines
    // with a level from the user are skipped, as main() has already set them.
    for (const Pulse &pulse : run.call.pulses) {
        const std::size_t line = std::size_t(pulse.line);
        if (!rested[line] && !run.call.levels[line]) {
            setLine(pulse.line, level[line]);
            rested[line] = true;
        }
    }
    for (std::size_t i = 0; i < run.call.pulses.size(); ++i) {
        const Pulse &pulse = run.call.pulses[i];
        const std::size_t line = std::size_t(pulse.line);
        // Taken before the line changes, so the pulse's end is an absolute time and the duration
        // of the call is part of the width. The pulses follow one another without a pause; two on
        // the same line are parted only by the time the calls take.
        const std::int64_t begin = now();
        setLine(pulse.line, !level[line]);
        if (!run.stillOpen())
            return 1;
        // After a signal the line is not turned back, and the message says where it stays: a DTR
        // pulse from resting level 1 reports "DTR bleibt 0".
        if (!sleepUntil(begin + pulse.width))
            return run.interrupted(" (Puls " + std::to_string(i + 1) + ", " + routineNames[line] +
                                   " bleibt " + std::to_string(!level[line]) + ")");
        setLine(pulse.line, level[line]);
        if (!run.stillOpen())
            return 1;
    }
    return 0;
}

// Interval errors in microsecond bins, so that a day of ticks at 1 ms needs
// no list of them for the median.
class ErrorHistogram
{
public:
    void add(std::int64_t nanoseconds)
    {
        // Bin n holds errors from n up to just below n + 1 microseconds, early and late alike:
        // 1999 ns early goes into bin 1. Larger errors than the bins cover still count in the
        // total, so they push the median up as they should.
        const std::int64_t micros = std::abs(nanoseconds) / 1000;
        if (micros < std::int64_t(bins.size()))
            ++bins[std::size_t(micros)];
        else
            ++beyond;
        ++total;
    }

    // The median in microseconds, or nullopt with no intervals or when it
    // lies beyond the bins.
    std::optional<double> median() const
    {
        if (total == 0)
            return std::nullopt;
        // Looks for the bin in which the running count first exceeds half. Of 5 values that is the
        // third, of 4 also the third, the upper of the two middle ones. The 0.5 added below gives
        // the middle of the bin.
        const std::uint64_t half = total / 2;
        std::uint64_t below = 0;
        for (std::size_t micros = 0; micros < bins.size(); ++micros) {
            below += bins[micros];
            if (below > half)
                return double(micros) + 0.5;
        }
        return std::nullopt;
    }

    std::uint64_t count() const { return total; }

private:
    std::vector<std::uint32_t> bins = std::vector<std::uint32_t>(100000); // up to 100 ms
    std::uint64_t beyond = 0, total = 0;
};

// DTR and RTS in turn, as DRAVN's window does it: the first change one
// interval after the start, DTR off and RTS on, DTR before RTS in each tick,
// on an absolute schedule of the monotonic clock. A tick that comes late is
// made once and the schedule goes on in its phase, as the window's timer does.
int alternate(Run &run)
{
    const Call &call = run.call;
    int dtrLevel = 1, rtsLevel = 0;
    long ticks = 0;
    std::int64_t latest = 0, previous = 0;
    ErrorHistogram errors;
    const std::int64_t start = run.start;
    std::int64_t period = 1;
    int status = 0;
    for (;;) {
        if (call.count && ticks >= *call.count)
            break;
        const std::int64_t target = start + period * call.interval;
        if (call.forTime && target > start + *call.forTime) {
            // The last change's levels are held to the end of --for.
            if (!sleepUntil(start + *call.forTime))
                status = run.interrupted(" (--for)");
            break;
        }
        if (!sleepUntil(target)) {
            if (call.forTime || call.count)
                status = run.interrupted(call.count ? " (--count)" : " (--for)");
            break;
        }
        dtrLevel = (dtrLevel + 1) & 1;
        rtsLevel = (rtsLevel + 1) & 1;
        const std::int64_t at = now();
        DTR(int16_t(dtrLevel));
        RTS(int16_t(rtsLevel));
        ++ticks;
        latest = std::max(latest, at - target);
        if (ticks > 1)
            errors.add(at - previous - call.interval);
        previous = at;
        if (!run.stillOpen(" (nach " + std::to_string(ticks) + " Wechseln)")) {
            status = 1;
            break;
        }
        // The next point of the schedule that is still ahead.
        period = std::max(period + 1, (now() - start) / call.interval + 1);
    }
    const std::optional<double> median = errors.median();
    std::printf("%ld Wechsel, größte Verspätung %s ms, Median der Intervallabweichung %s\n", ticks,
                decimal(double(latest) / 1e6, 3).c_str(),
                median           ? (decimal(*median / 1e3, 3) + " ms").c_str()
                : errors.count() ? "über 100 ms"
                                 : "- (weniger als zwei Wechsel)");
    std::fflush(stdout);
    return status;
}

using lines::WaveformTarget;

// The input lines as a waveform. A file is written to a temporary file
// beside it and renamed over it at the end, so that it is there whole or
// not; a stream gets each change as it comes.
class Waveform
{
public:
    bool open(const WaveformTarget &where, std::string &whyNot)
    {
        if (where.kind == WaveformTarget::Unreachable) {
            whyNot = where.whyNot;
            return false;
        }
        target = where.path;
        streaming = where.kind == WaveformTarget::Stream;
        file = lines::openWaveform(where, temporary, whyNot);
        return file != nullptr;
    }

    ~Waveform()
    {
        if (file) {
            std::fclose(file);
            if (!streaming)
                lines::removeFile(temporary);
        }
    }

    explicit operator bool() const { return file != nullptr; }

    void header(std::int64_t start, int lines)
    {
        char date[64] = "";
        const std::time_t wall = std::time(nullptr);
        std::tm local{};
        if (lines::localTime(wall, local))
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
        std::fprintf(file,
                     "$date %s $end\n$version tamix-lines %s $end\n"
                     "$comment time 0 is %lld us on the monotonic clock $end\n"
                     "$timescale 1 us $end\n$scope module tamix $end\n",
                     date, TAMIX_VERSION, (long long)(start / 1000));
        for (std::size_t i = 0; i < inputs.size(); ++i)
            std::fprintf(file, "$var wire 1 %c %s $end\n", ids[i], inputs[i].name);
        std::fprintf(file, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
        for (std::size_t i = 0; i < inputs.size(); ++i)
            std::fprintf(file, "%d%c\n", (lines & inputs[i].bit) ? 1 : 0, ids[i]);
        std::fprintf(file, "$end\n");
        flushStream();
    }

    void change(std::int64_t micros, int was, int lines)
    {
        std::fprintf(file, "#%lld\n", (long long)micros);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if ((was ^ lines) & inputs[i].bit)
                std::fprintf(file, "%d%c\n", (lines & inputs[i].bit) ? 1 : 0, ids[i]);
        flushStream();
    }

    // The last timestamp gives the final levels their duration.
    bool finish(std::int64_t micros, std::string &whyNot)
    {
        std::fprintf(file, "#%lld\n", (long long)micros);
        // A FIFO or a device has nothing to sync.
        int error = streamError;
        if ((std::fflush(file) != 0 || (!streaming && !lines::syncFile(fileno(file)))) && error == 0)
            error = errno;
        if (std::fclose(file) != 0 && error == 0)
            error = errno;
        file = nullptr;
        if (streaming || error != 0) {
            if (error != 0)
                whyNot = std::strerror(error);
            if (!streaming)
                lines::removeFile(temporary);
            return error == 0;
        }
        // The recording may have taken hours: what stands at the target now
        // is checked again, and kept if it is no longer a file.
        switch (lines::replaceWith(temporary, target, whyNot)) {
        case lines::Replaced::Yes:
            return true;
        case lines::Replaced::NotAFile:
            whyNot = "keine gewöhnliche Datei mehr; die Aufzeichnung bleibt in " + temporary;
            return false;
        case lines::Replaced::Failed:
            break;
        }
        lines::removeFile(temporary);
        return false;
    }

    struct Input
    {
        const char *name;
        int bit;
    };
    // INPUTS() bits: CTS 1, DSR 2, RI 4, DCD 8.
    static constexpr std::array<Input, 4> inputs = {{{"CTS", 1}, {"DSR", 2}, {"DCD", 8}, {"RI", 4}}};

private:
    // A reader of a stream sees each change at once; the first error is kept.
    void flushStream()
    {
        if (streaming && std::fflush(file) != 0 && streamError == 0)
            streamError = errno;
    }

    static constexpr char ids[] = {'!', '"', '#', '$'};
    std::string target, temporary;
    std::FILE *file = nullptr;
    bool streaming = false;
    int streamError = 0;
};

// Names the lines in the order of Waveform::inputs, not of their bits: 9 gives "CTS 1, DSR 0, DCD
// 1, RI 0".
std::string levels(int lines)
{
    std::string text;
    for (const Waveform::Input &input : Waveform::inputs)
        text += std::string(text.empty() ? "" : ", ") + input.name + " " + ((lines & input.bit) ? "1" : "0");
    return text;
}

int watch(Run &run, Waveform &waveform)
{
    const Call &call = run.call;
    const std::int64_t start = run.start;
    int lines = INPUTS();
    if (!run.stillOpen())
        return 1;
    std::printf("%s: Abfrage alle %lld ms; zu Beginn %s\n", run.label.c_str(),
                (long long)(watchEvery / millisecond), levels(lines).c_str());
    std::fflush(stdout);
    if (waveform)
        waveform.header(start, lines);
    int status = 0;
    std::int64_t lastCheck = start, tick = start;
    for (;;) {
        tick += watchEvery;
        if (call.forTime && tick > start + *call.forTime) {
            sleepUntil(start + *call.forTime);
            break;
        }
        if (!sleepUntil(tick)) {
            if (call.forTime)
                status = run.interrupted(" (--for)");
            break;
        }
        const std::int64_t at = now();
        // Several periods missed are one look, not a burst of them.
        tick = std::max(tick, at - watchEvery / 2);
        const int read = INPUTS();
        // A lost port reads as all lines off: asked first, so that this is
        // never shown as a change.
        if (read != lines || at - lastCheck >= checkEvery) {
            lastCheck = at;
            if (!run.stillOpen()) {
                status = 1;
                break;
            }
        }
        if (read == lines)
            continue;
        const std::int64_t micros = (at - start) / 1000;
        for (const Waveform::Input &input : Waveform::inputs)
            if ((read ^ lines) & input.bit)
                std::printf("%lld.%06lld %s %d\n", (long long)(micros / 1000000),
                            (long long)(micros % 1000000), input.name, (read & input.bit) ? 1 : 0);
        if (waveform)
            waveform.change(micros, lines, read);
        lines = read;
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%sAusgabe: %s\n", program, std::strerror(errno));
            status = 1;
            break;
        }
    }
    if (waveform) {
        std::string whyNot;
        if (!waveform.finish((now() - start) / 1000, whyNot)) {
            std::fprintf(stderr, "%s%s: kann nicht geschrieben werden: %s\n", program,
                         shown(call.vcd).c_str(), whyNot.c_str());
            status = status ? status : 1;
        }
    }
    return status;
}

// What OPENCOM is given for the port the user named: a COM name as it is
// (with its colon), a device path, a network port or "virtual" as COM1's
// assignment in this process's own environment, which comes before every
// other source. Only a relative path is made the working directory's.
std::string portName(const std::string &port)
{
    const std::optional<std::string> device =
        tamix::isNetworkDevice(port) ? std::optional<std::string>(port) : lines::namedDevice(port);
    if (device) {
        lines::setEnvironment("TAMIX_COM1", *device);
        return "COM1:";
    }
    std::string name = port.find(':') == std::string::npos ? port + ":" : port;
    // The library knows its names in capitals: com1 is COM1.
    if (lower(name).rfind("com", 0) == 0)
        name.replace(0, 3, "COM");
    return name;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything is written: the help and a wrong call's message too.
    lines::prepareOutput();
    const Parsed parsed = parse(lines::arguments(argc, argv));
    if (parsed.help) {
        // What ends a run is the platform's: signals, or the console's events.
        std::printf(usage, lines::endedBy, lines::endedStatus);
        return 0;
    }
    if (parsed.version) {
        std::printf("tamix-lines %s\n", TAMIX_VERSION);
        return 0;
    }
    if (!parsed.call) {
        std::fprintf(stderr, "%s%s\n", program, parsed.error.c_str());
        return 2;
    }
    const Call &call = *parsed.call;
    catchSignals();

    // The waveform's target is checked before the port is opened: a wrong
    // one is a wrong call, and nothing is touched.
    Waveform waveform;
    if (!call.vcd.empty()) {
        const WaveformTarget target = lines::waveformTarget(call.vcd);
        if (target.kind == WaveformTarget::Refused) {
            std::fprintf(stderr,
                         "%s--vcd %s: ist %s; erwartet wird eine Datei, eine Pipe oder ein Zeichengerät\n",
                         program, shown(call.vcd).c_str(), target.whyNot.c_str());
            return 2;
        }
        std::string whyNot;
        if (!waveform.open(target, whyNot)) {
            std::fprintf(stderr, "%s%s: kann nicht geschrieben werden: %s\n", program,
                         shown(call.vcd).c_str(), whyNot.c_str());
            return 1;
        }
    }

    if (OPENCOM(portName(call.port).c_str()) == 0)
        return 1; // the library said why, on stderr
    // --for, and the times in messages, count from here: the lines are held
    // for --for however long the port took to open.
    Run run{call, shown(call.port), now()};
    for (int line = 0; line < 3; ++line)
        if (call.levels[std::size_t(line)])
            setLine(line, *call.levels[std::size_t(line)]);

    int status = 0;
    if (!run.stillOpen())
        status = 1;
    else if (call.mode == Mode::Hold)
        status = hold(run);
    else if (call.mode == Mode::Pulse)
        status = pulses(run);
    else if (call.mode == Mode::Alternate)
        status = alternate(run);
    else
        status = watch(run, waveform);
    // The lines stay where they are; the library restores the device's
    // settings and releases it.
    CLOSECOM();
    return status;
}
