// SPDX-License-Identifier: MIT
#include "portscall.h"

#include "platform.h"
#include "printable.h"
#include "rfc2217.h"

#include <cmath>
#include <cstdlib>

namespace tamix {

// Turns the words of a tamix-ports call into one action: usage, version, listing, watching,
// asking, or assigning and clearing. All words are first read into flags and a list of names; only
// then are the modes tried in a fixed order, --watch before --ask before the plain listing, and
// what is left must be an assignment. A wrong combination returns 2 before the platform's list,
// watch, ask or assign is called. The wording for a changed assignment is kept here as well, apart
// from the reading of the arguments.
std::string fileLabel(Source source)
{
    return source == Source::SystemFile ? "Systemdatei" : "Benutzerdatei";
}

void reportStored(int number, Source source, const std::string &file, const std::optional<std::string> &given,
                  const std::optional<std::string> &stored, std::ostream &out, std::ostream &err)
{
    const std::string label = "COM" + std::to_string(number);
    if (stored) {
        out << label << " = " << printable(*stored);
        // On a clear given is nullopt, so the name in brackets needs both values and a difference
        // between them.
        if (given && *stored != *given)
            out << " (für " << printable(*given) << ")";
        out << " in " << fileLabel(source) << " " << printable(file) << " gespeichert\n";
        if (isNetworkDevice(*stored))
            out << "Achtung: " << networkWarning << "\n";
    } else {
        out << label << ": Zuordnung aus " << fileLabel(source) << " " << printable(file) << " entfernt\n";
    }
    // Each number but 1 selects TAMIX_COM2, so callers have to pass 1 or 2.
    const char *variable = number == 1 ? "TAMIX_COM1" : "TAMIX_COM2";
    if (!platform::environment(variable).empty())
        err << "tamix-ports: Hinweis: " << variable << " in der Umgebung hat Vorrang vor der Datei\n";
}

int runPortsCall(const std::vector<std::string> &arguments, const PortFiles &files,
                 const PortsPlatform &platform, std::ostream &out, std::ostream &err)
{
    bool system = false;
    bool clear = false;
    bool check = false;
    bool asking = false;
    bool watching = false;
    std::optional<std::string> forText;
    std::vector<std::string> rest;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string &argument = arguments[at];
        // --help and --version answer while the words are still being read: "--help --foo" returns
        // 0, but "--foo --help" has already returned 2.
        if (argument == "--help") {
            out << platform.usage;
            return 0;
        }
        if (argument == "--version") {
            out << "tamix-ports " << TAMIX_VERSION << "\n";
            return 0;
        }
        if (argument == "--system")
            system = true;
        else if (argument == "--clear")
            clear = true;
        else if (argument == "--check")
            check = true;
        else if (argument == "--ask")
            asking = true;
        else if (argument == "--watch")
            watching = true;
        else if (argument == "--for" && at + 1 < arguments.size())
            forText = arguments[++at];
        else if (argument.compare(0, 6, "--for=") == 0)
            forText = argument.substr(6);
        else if (argument.size() > 1 && argument[0] == '-' && argument != "--") {
            // "--for" as the last word ends up here too, because the branch that takes its value
            // needs a word after it. A lone "-" does not: it is one character long and counts as a
            // name.
            err << "tamix-ports: unbekannte Option " << printable(argument) << "; --help zeigt die Aufrufe\n";
            return 2;
        } else if (argument != "--")
            rest.push_back(argument);
    }
    if (watching || forText) {
        // The first condition catches --for without --watch; the others catch whatever cannot be
        // combined with watching.
        if (!watching || !rest.empty() || clear || check || asking || system) {
            err << "tamix-ports: --watch steht allein oder mit --for; --help zeigt die Aufrufe\n";
            return 2;
        }
        std::optional<std::chrono::milliseconds> limit;
        if (forText) {
            char *end = nullptr;
            const double seconds = std::strtod(forText->c_str(), &end);
            // strtod stops at the first character it cannot use, so "5s" fails on *end. An empty
            // text (from "--for=") also ends at its terminator and needs its own test, and "inf"
            // and "nan" are numbers to strtod, hence isfinite.
            if (forText->empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > 1e9) {
                err << "tamix-ports: --for " << printable(*forText)
                    << ": erwartet wird eine Zahl von Sekunden größer 0; --help zeigt die Aufrufe\n";
                return 2;
            }
            // "2.5" becomes 2500 ms. The limit of 1e9 seconds keeps the product at 1e12, well
            // within what llround can return.
            limit = std::chrono::milliseconds(std::llround(seconds * 1000));
        }
        platform.list(out, false);
        out << "\n";
        // The wait may last long, so the listing is pushed out before it begins.
        out.flush();
        err << "tamix-ports: wartet auf Schnittstellen, die kommen oder gehen; Strg+C beendet\n";
        return platform.watch(limit, out);
    }
    if (asking) {
        if (!rest.empty() || clear || check) {
            err << "tamix-ports: --ask steht allein oder mit --system; --help zeigt die Aufrufe\n";
            return 2;
        }
        return system ? platform.ask(files.system, Source::SystemFile, out)
                      : platform.ask(files.user, Source::UserFile, out);
    }
    // --system alone does not list: it goes on to the count of names below and is turned down
    // there.
    if (rest.empty() && !clear && !system)
        return platform.list(out, check);
    if (check) {
        err << "tamix-ports: --check steht allein; --help zeigt die Aufrufe\n";
        return 2;
    }

    const std::size_t wanted = clear ? 1 : 2;
    if (rest.size() != wanted) {
        err << "tamix-ports: ";
        if (clear)
            err << "--clear braucht genau einen Namen, COM1 oder COM2";
        else
            err << "erwartet werden ein Name, COM1 oder COM2, und " << platform.deviceWord;
        err << "; --help zeigt die Aufrufe\n";
        return 2;
    }
    const std::optional<int> number = platform.portNumber(rest[0]);
    if (!number) {
        err << "tamix-ports: " << printable(rest[0]) << ": unbekannter Name; erlaubt sind COM1 und COM2\n";
        return 2;
    }
    const std::string &file = system ? files.system : files.user;
    // rest[1] is read only without --clear, where the count above has made sure of two names.
    return platform.assign(file, system ? Source::SystemFile : Source::UserFile, *number,
                           clear ? std::nullopt : std::optional<std::string>(rest[1]), out, err);
}

} // namespace tamix
