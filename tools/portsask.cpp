// SPDX-License-Identifier: MIT
#include "portsask.h"

#include <algorithm>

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

} // namespace

int askForPorts(const PortsDialogue &dialogue, std::ostream &out)
{
    dialogue.list(out);
    out << "\nProgramme mit der Bibliothek tamix, auch DRAVN, bieten COM1 und COM2 an.\n"
           "Wählen Sie, welche der Schnittstellen oben als COM1 gelten soll und welche als\n"
           "COM2, etwa "
        << dialogue.example << " (ohne Eingabe bleibt es, wie es ist).\n\n";
    bool changed = false;
    bool ended = false;
    for (int number : {1, 2}) {
        const std::string label = "COM" + std::to_string(number);
        for (int attempt = 0;; ++attempt) {
            if (attempt == tries) {
                out << "tamix-ports: drei Antworten ohne brauchbare Schnittstelle; " << label
                    << " bleibt, wie es ist\n";
                return 1;
            }
            out << "Welche Schnittstelle ist " << label << "? " << std::flush;
            std::optional<std::string> line;
            try {
                line = dialogue.readLine ? dialogue.readLine() : std::nullopt;
            } catch (const AnswerUnreadable &error) {
                out << "\ntamix-ports: " << error.what() << "; " << label << " bleibt, wie es ist\n";
                return 1;
            }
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
            const Assigned assigned = dialogue.assign(number, *port, out);
            if (assigned == Assigned::Failed)
                return 1;
            if (assigned == Assigned::Stored) {
                changed = true;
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
    return 0;
}

} // namespace tamix
