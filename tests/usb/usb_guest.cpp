// SPDX-License-Identifier: MIT
// Runs as the init process of an emulated PC with a USB serial adapter.
//
// It loads the USB drivers, waits for the adapter's /dev/ttyUSB0, and starts
// the real Form1 and the real line library with COM1 on the adapter. The host
// sees every request the driver sends to the adapter; the guest reports each
// step on the console and waits for the host's answer. While the lines
// alternate it takes the host's commands, one a line:
//   click      a click on COM1, the option already chosen, after an odd tick
//   measure    open descriptors and CPU time over two seconds
//   unplugged  the host pulled the adapter: wait until its node is gone
//   replugged  the host plugged one back in: wait for it, then click COM1
//   end        stop and close the window as a user would
// The library's stderr goes to a file, which the guest prints as "ERR" lines.

#include "form1.h"
#include "guestmachine.h"
#include "module1.h"
#include "portswindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const adapter = "/dev/ttyUSB0";

[[noreturn]] void fail(const std::string &why)
{
    std::printf("FAIL %s\n", why.c_str());
    guest::powerOff(1);
}

bool exists(const char *path)
{
    struct stat info = {};
    return stat(path, &info) == 0;
}

// The serial nodes there are, for a message when the wanted one is missing.
std::string serialNodes()
{
    const QStringList nodes =
        QDir(QStringLiteral("/dev")).entryList({QStringLiteral("ttyUSB*")}, QDir::System);
    return nodes.isEmpty() ? std::string("none") : nodes.join(QLatin1Char(' ')).toStdString();
}

// The open descriptors, and those still naming a USB serial node.
std::string descriptors()
{
    int count = 0, onAdapter = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (const dirent *entry = fds ? readdir(fds) : nullptr) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(fds))
            continue;
        ++count;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "ttyUSB"))
            ++onAdapter;
    }
    if (fds)
        closedir(fds);
    return "fds=" + std::to_string(count) + " on_adapter=" + std::to_string(onAdapter);
}

long cpuMicroseconds()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Calls then() once check() holds, polling on the event loop so that ticks
// go on meanwhile; fails the run after the timeout.
void waitUntil(QObject *context, bool (*check)(), int timeoutMs, const std::string &what,
               std::function<void()> then)
{
    auto *poll = new QTimer(context);
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(poll, &QTimer::timeout, context, [=] {
        if (check()) {
            poll->deleteLater();
            delete clock;
            then();
        } else if (clock->elapsed() > timeoutMs) {
            fail(what + " (present: " + serialNodes() + ")");
        }
    });
    poll->start(20);
}

} // namespace

int main(int argc, char *argv[])
{
    if (getpid() != 1)
        fail("this program runs as the init of a test machine only");
    guest::prepareMachine();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // In the order they depend on each other.
    guest::loadModules({"usb-common", "usbcore", "uhci-hcd", "usbserial", "ftdi_sio"});
    for (int waited = 0; !exists(adapter); waited += 50) {
        if (waited > 60000)
            fail(std::string(adapter) + " did not appear (present: " + serialNodes() + ")");
        usleep(50000);
    }
    setenv("TAMIX_COM2", "virtual", 1);
    // With the ports tool in the machine, COM1 is assigned as a user would:
    // list the ports, assign the adapter, list again.
    const char *const ports = "/usr/bin/tamix-ports";
    if (exists(ports)) {
        guest::runAndReport("PORTS", {ports});
        guest::runAndReport("ASSIGN", {ports, "COM1", adapter});
        guest::runAndReport("ASSIGNED", {ports});
    } else {
        setenv("TAMIX_COM1", adapter, 1);
    }
    // And the ports watched for the whole run, as the adapter goes and comes.
    const int watch = exists(ports) ? guest::startReporting("WATCH", {ports, "--watch"}) : 0;
    guest::step("adapter", adapter);

    // The library's messages, to be counted.
    if (!guest::captureStderr())
        fail("cannot redirect stderr");

    QApplication app(argc, argv);
    Form1 form;
    if (!form.FormLoad())
        fail("start-up ended the program");
    form.show();
    // "Schnittstellen zuordnen" open beside DRAVN, as a user keeps it open
    // while plugging the adapter: each reading of its table, for the host
    // to time the plug by. It opens nothing.
    tamix::PortsToolContext portsContext;
    portsContext.files = {"/tmp/ports-window-user", "/tmp/ports-window-system"};
    PortsWindow portsWindow(portsContext);
    QObject::connect(&portsWindow, &PortsWindow::portsChanged, [&] {
        for (int row = 0; row < portsWindow.Ports->rowCount(); ++row) {
            std::string cells;
            for (int column = 0; column < portsWindow.Ports->columnCount(); ++column)
                cells += (column ? "|" : "") + portsWindow.Ports->item(row, column)->text().toStdString();
            std::printf("PORTSWINDOW ROW %s\n", cells.c_str());
        }
        std::printf("PORTSWINDOW END\n");
    });
    guest::printStderr();
    guest::step(form.Option1->isChecked() ? "startup com1" : "startup com2");
    Module1::TXD(0);
    guest::step("TXD 0");
    Module1::TXD(1);
    guest::step("TXD 1");

    // A message box would stop the run in its own event loop: report and close it.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            std::printf("BOX %s\n", box->text().toStdString().c_str());
            box->accept();
        }
    });
    boxes.start(50);

    // A click lands right after an odd tick, when the levels differ from the
    // phase Start sets, so that a click that reset the phase would show.
    long ticks = 0;
    bool clickWanted = false;
    QObject::connect(form.Timer1, &TickTimer::tick, [&] {
        if (++ticks % 2 == 1 && clickWanted) {
            clickWanted = false;
            QTimer::singleShot(0, &form, [&] {
                form.Option1->click();
                guest::printStderr();
                std::printf("CLICKED after tick %ld\n", ticks);
            });
        }
    });
    const int sliderValue = argc > 1 ? std::atoi(argv[1]) : 0;
    form.HScroll1->setValue(sliderValue);
    form.Start->click();
    std::printf("RUN %d\n", sliderValue + 10);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64] = {};
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (got <= 0)
            return;
        const std::string command = QString::fromLatin1(buffer).trimmed().toStdString();
        if (command == "click") {
            clickWanted = true;
        } else if (command == "measure") {
            const std::string before = descriptors();
            const long cpu = cpuMicroseconds();
            const long ticksBefore = ticks;
            QTimer::singleShot(2000, &form, [&, before, cpu, ticksBefore] {
                std::printf("MEASURE %s cpu_us=%ld ticks=%ld timer=%d after_%s\n", before.c_str(),
                            cpuMicroseconds() - cpu, ticks - ticksBefore, form.Timer1->isEnabled() ? 1 : 0,
                            descriptors().c_str());
            });
        } else if (command == "unplugged") {
            waitUntil(
                &form, [] { return !exists(adapter); }, 20000, "the pulled adapter's node stayed",
                [&] {
                    // A few ticks more, so that the library has met the loss.
                    QTimer::singleShot(300, &form, [] {
                        guest::printStderr();
                        std::printf("GONE\n");
                    });
                });
        } else if (command == "replugged") {
            waitUntil(
                &form, [] { return exists(adapter); }, 30000, std::string(adapter) + " did not come back",
                [&] {
                    form.Option1->click();
                    guest::printStderr();
                    std::printf("REOPENED %s\n", descriptors().c_str());
                });
        } else if (command == "end") {
            input.setEnabled(false);
            form.Command2->click();
            form.close();
            app.quit();
        } else {
            fail("unknown command " + command);
        }
    });
    app.exec();
    guest::printStderr();
    if (watch)
        guest::stopReporting(watch);
    std::printf("DONE\n");
    guest::powerOff(0);
}
