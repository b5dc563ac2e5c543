// SPDX-License-Identifier: MIT
// tamix-ports --ask: lists the ports, asks which one is COM1 and which COM2,
// and assigns them as "tamix-ports COM1 ..." does. The dialogue is the same
// on every platform; what a port is and how it is stored are the platform's.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace tamix {

enum class Assigned
{
    Stored,
    Refused,
    Failed
};

// The platform's part of the dialogue.
struct PortsDialogue
{
    // A port to name in the hint, as the listing shows one ("COM5").
    std::string example;
    // Shows the listing, as tamix-ports without arguments does.
    std::function<void(std::ostream &out)> list;
    // The listed port an answer names, in the form the assignment takes;
    // nullopt when it names none of them.
    std::function<std::optional<std::string>(const std::string &answer)> listedPort;
    // Assigns the port to COMn with the assign command's checks and
    // messages: Refused when the checks turn it down (the question comes
    // again), Failed when the file cannot be written.
    std::function<Assigned(int number, const std::string &port, std::ostream &out)> assign;
    // The next line of input without its line end, nullopt at its end;
    // throws AnswerUnreadable (as readAnswer does) when it cannot be had.
    std::function<std::optional<std::string>()> readLine;
    // A name as messages show it.
    std::function<std::string(const std::string &text)> shown;
    // The console's width in columns: lines longer than that break between
    // words. 0: no breaking (not a console).
    int width = 0;
};

// Runs the dialogue, everything on out so that it reads in order. An empty
// answer keeps the port's assignment; a wrong one is said and the question
// comes again, three times at most, then the next port's question comes.
// COM2 given the port just given to COM1 is said and asked again. The end
// of input ends the questions; an answer that cannot be read ends them with
// its reason.
// Returns the exit status: 0 done, 1 a file not written, a port left
// without a usable answer, or input that cannot be read.
int askForPorts(const PortsDialogue &dialogue, std::ostream &out);

// No port's name is long: a device path is at most a few hundred bytes.
// An answer is read up to this many bytes, so that endless input (a file
// of one line, /dev/zero) neither fills the memory nor goes unnoticed.
inline constexpr std::size_t longestAnswer = 4096;

// Why an answer could not be had, in German.
struct AnswerUnreadable : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

inline AnswerUnreadable answerTooLong()
{
    return AnswerUnreadable("die Antwort ist länger als " + std::to_string(longestAnswer) +
                            " Bytes, so lang ist kein Name einer Schnittstelle");
}

inline AnswerUnreadable inputUnreadable(const std::string &why)
{
    return AnswerUnreadable("die Eingabe lässt sich nicht lesen: " + why);
}

// The next line of in without its line end (a last line without one counts),
// nullopt at the end of input. Throws AnswerUnreadable for a line longer
// than longestAnswer and for a read that fails, which is no end of input.
// Here in the header, as Windows' console code reads a file or a pipe so.
inline std::optional<std::string> readAnswer(std::FILE *in)
{
    std::string line;
    for (;;) {
        errno = 0;
        const int c = std::getc(in);
        if (c == EOF) {
            if (std::ferror(in))
                throw inputUnreadable(std::strerror(errno != 0 ? errno : EIO));
            if (line.empty())
                return std::nullopt;
            return line;
        }
        if (c == '\n')
            return line;
        if (line.size() == longestAnswer)
            throw answerTooLong();
        line += char(c);
    }
}

} // namespace tamix
