// SPDX-License-Identifier: MIT
#include "portsask.h"

#include <algorithm>
#include <streambuf>

namespace tamix {
namespace {

const int tries = 3;

std::string trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool hasControlCharacters(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Passes text on to another stream, breaking each line longer than the
// width at its last space before it, so that the console's own wrapping
// does not cut a word. A word longer than the width stays whole. Columns
// are counted in characters of the UTF-8 text; the last column stays free,
// where a console would wrap by itself.
class WrappingBuffer : public std::streambuf
{
public:
    WrappingBuffer(std::ostream &to, int width) : to(to), width(width - 1) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        if (ch == '\n') {
            to << pending << '\n';
            pending.clear();
            column = 0;
            return c;
        }
        pending += ch;
        if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80)
            ++column;
        if (width > 0 && column > width)
            breakLine();
        return c;
    }

public:
    // The answer typed after a question ends with Enter, which the console
    // shows as a new line.
    void answered()
    {
        to << pending;
        pending.clear();
        written = 0;
        column = 0;
    }

protected:
    int sync() override
    {
        // A question waits for its answer on the same line: what is there
        // is shown, and counts on.
        to << pending << std::flush;
        written += columns(pending);
        pending.clear();
        return 0;
    }

private:
    static int columns(const std::string &text)
    {
        return int(std::count_if(text.begin(), text.end(),
                                 [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
    }

    void breakLine()
    {
        const std::size_t space = pending.rfind(' ');
        if (space != std::string::npos) {
            to << pending.substr(0, space) << '\n';
            pending.erase(0, space + 1);
        } else if (written > 0) {
            to << '\n';
        } else {
            return; // one word longer than the line
        }
        written = 0;
        column = columns(pending);
    }

    std::ostream &to;
    const int width;
    std::string pending; // of the current line, not written yet
    int written = 0;     // columns of the current line already written
    int column = 0;      // columns of the current line in all
};

// The dialogue itself, on the wrapped stream.
int dialogueOn(const PortsDialogue &dialogue, std::ostream &out, WrappingBuffer &wrapping)
{
    dialogue.list(out);
    out << "\nProgramme mit der Bibliothek tamix, auch DRAVN, bieten COM1 und COM2 an.\n"
           "Wählen Sie, welche der Schnittstellen oben als COM1 gelten soll und welche als\n"
           "COM2, etwa "
        << dialogue.example << " (ohne Eingabe bleibt es, wie es ist).\n\n";
    bool changed = false;
    bool ended = false;
    bool unanswered = false;
    std::optional<std::string> givenToCom1;
    for (int number : {1, 2}) {
        const std::string label = "COM" + std::to_string(number);
        for (int attempt = 0;; ++attempt) {
            if (attempt == tries) {
                out << "tamix-ports: drei Antworten ohne brauchbare Schnittstelle; " << label
                    << " bleibt, wie es ist\n";
                unanswered = true;
                break;
            }
            out << "Welche Schnittstelle ist " << label << "? " << std::flush;
            std::optional<std::string> line;
            try {
                line = dialogue.readLine ? dialogue.readLine() : std::nullopt;
            } catch (const AnswerUnreadable &error) {
                out << "\ntamix-ports: " << error.what() << "; " << label << " bleibt, wie es ist\n";
                return 1;
            }
            if (dialogue.width > 0)
                wrapping.answered();
            if (!line) {
                out << "\n";
                ended = true;
                break;
            }
            const std::string answer = trimmed(*line);
            if (answer.empty())
                break;
            const std::optional<std::string> port =
                hasControlCharacters(answer) ? std::nullopt : dialogue.listedPort(answer);
            if (!port) {
                out << "tamix-ports: " << dialogue.shown(answer) << ": keine der Schnittstellen oben\n";
                continue;
            }
            if (number == 2 && port == givenToCom1) {
                out << "tamix-ports: " << dialogue.shown(*port)
                    << " ist schon COM1; COM2 braucht eine andere Schnittstelle\n";
                continue;
            }
            const Assigned assigned = dialogue.assign(number, *port, out);
            if (assigned == Assigned::Failed)
                return 1;
            if (assigned == Assigned::Stored) {
                changed = true;
                if (number == 1)
                    givenToCom1 = port;
                break;
            }
        }
        if (ended)
            break;
    }
    if (changed) {
        out << "\n";
        dialogue.list(out);
    } else {
        out << "Die Zuordnung bleibt, wie sie war.\n";
    }
    return unanswered ? 1 : 0;
}

} // namespace

int askForPorts(const PortsDialogue &dialogue, std::ostream &console)
{
    WrappingBuffer wrapping(console, dialogue.width);
    std::ostream out(&wrapping);
    const int status = dialogueOn(dialogue, out, wrapping);
    out.flush();
    return status;
}

} // namespace tamix
