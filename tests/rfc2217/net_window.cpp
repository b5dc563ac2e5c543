// SPDX-License-Identifier: MIT
// The real Form1 and the real line library, offscreen, driven one command a
// line from stdin by the network port tests; each command answers with one
// line on stdout. COM1 is what TAMIX_COM1 says, usually rfc2217://...
//
//   load                start-up; answers "loaded 1" when the window would show
//   start VALUE         the slider to VALUE, then Start
//   stop                Stop
//   click 1|2           a click on the option for COM1 or COM2
//   open NAME           OPENCOM(NAME); answers its result and the reason of a failure
//   call NAME [ARG]     a routine of the library through Module1; answers its result
//   fds                 the number of open descriptors of this process
//   quit                closes the window, which calls CLOSECOM

#include "form1.h"
#include "module1.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSocketNotifier>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace {

std::string callRoutine(const std::string &name, int argument)
{
    using Level = void (*)(int16_t);
    static const std::map<std::string, Level> setters = {
        {"DTR", Module1::DTR}, {"RTS", Module1::RTS}, {"TXD", Module1::TXD}, {"SENDBYTE", Module1::SENDBYTE}};
    using Reader = int16_t (*)();
    static const std::map<std::string, Reader> readers = {
        {"INPUTS", Module1::INPUTS}, {"READBYTE", Module1::READBYTE}, {"GETCOM", Module1::GETCOM},
        {"CTS", Module1::CTS},       {"DSR", Module1::DSR},           {"DCD", Module1::DCD}};
    if (const auto setter = setters.find(name); setter != setters.end()) {
        setter->second(int16_t(argument));
        return "done";
    }
    if (const auto reader = readers.find(name); reader != readers.end())
        return std::to_string(reader->second());
    if (name == "TIMEOUTS") {
        Module1::TIMEOUTS(argument);
        return "done";
    }
    if (name == "CLOSECOM") {
        Module1::CLOSECOM();
        return "done";
    }
    return "unknown routine";
}

} // namespace

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    Form1 form;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(chunk, std::size_t(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::size_t space = line.find(' ');
            const std::string command = line.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            std::string answer = "ok";
            if (command == "load") {
                const bool shows = form.FormLoad();
                if (shows)
                    form.show();
                answer = std::string("loaded ") + (shows ? "1" : "0");
            } else if (command == "start") {
                form.HScroll1->setValue(std::stoi(rest));
                form.Start->click();
            } else if (command == "stop") {
                form.Command2->click();
            } else if (command == "click") {
                (rest == "2" ? form.Option2 : form.Option1)->click();
            } else if (command == "open") {
                const int result = Module1::OPENCOM(rest.c_str());
                answer = std::to_string(result) + (result ? "" : " " + Module1::LastFailure());
            } else if (command == "call") {
                const std::size_t argumentAt = rest.find(' ');
                answer =
                    callRoutine(rest.substr(0, argumentAt),
                                argumentAt == std::string::npos ? 0 : std::stoi(rest.substr(argumentAt + 1)));
            } else if (command == "fds") {
                answer = std::to_string(
                    QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size());
            } else if (command == "quit") {
                form.close();
                app.quit();
            } else {
                answer = "unknown command";
            }
            std::printf("%s\n", answer.c_str());
        }
    });
    return app.exec();
}
