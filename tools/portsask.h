// SPDX-License-Identifier: MIT
// tamix-ports --ask: lists the ports, asks which one is COM1 and which COM2,
// and assigns them as "tamix-ports COM1 ..." does. The dialogue is the same
// on every platform; what a port is and how it is stored are the platform's.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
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
    // The next line of input without its line end, nullopt at its end.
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
// of input ends the questions.
// Returns the exit status: 0 done, 1 a file not written or a port left
// without a usable answer.
int askForPorts(const PortsDialogue &dialogue, std::ostream &out);

} // namespace tamix
