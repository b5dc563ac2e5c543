// SPDX-License-Identifier: MIT
// Runs as the init process of an emulated PC whose second UART is COM2.
//
// It starts the real Form1 and the real line library on /dev/ttyS1 and
// reports each step on the console. After each "STEP" line it waits for the
// host, which reads the UART's registers like a scope and records every write
// to them, to answer with a line. The UART is in loopback, so the guest reads
// DTR back as DSR and RTS as CTS and prints that too.

#include "form1.h"
#include "guestmachine.h"
#include "module1.h"

#include <QApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int loopBit = 0x8000; // TIOCM_LOOP, which glibc does not name
int witness = -1;

std::string loopback()
{
    int lines = 0;
    if (ioctl(witness, TIOCMGET, &lines) != 0)
        return "dsr=? cts=?";
    return "dsr=" + std::to_string((lines & TIOCM_DSR) ? 1 : 0) +
           " cts=" + std::to_string((lines & TIOCM_CTS) ? 1 : 0);
}

void step(const std::string &name)
{
    guest::step(name, loopback());
}

void result(const char *what, bool ok, const std::string &detail = {})
{
    std::printf("LIB %s %s%s%s\n", ok ? "ok" : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
}

// The library's routines for input lines, bytes and timing, through the
// program's own binding, on the UART in loopback (DTR shows on DSR, RTS on
// CTS, and what is sent comes back).
void checkByteRoutines()
{
    result("OPENCOM with settings", Module1::OPENCOM("COM2:9600,N,8,1") != 0);
    result("GETCOM", Module1::GETCOM() == 2, std::to_string(Module1::GETCOM()));
    Module1::TXD(0);
    for (int dtr : {0, 1})
        for (int rts : {0, 1}) {
            Module1::DTR(int16_t(dtr));
            Module1::RTS(int16_t(rts));
            const std::string name = "DTR " + std::to_string(dtr) + " RTS " + std::to_string(rts);
            const int inputs = Module1::INPUTS();
            result(("DSR, CTS at " + name).c_str(), Module1::DSR() == dtr && Module1::CTS() == rts,
                   "DSR " + std::to_string(Module1::DSR()) + " CTS " + std::to_string(Module1::CTS()));
            result(("INPUTS at " + name).c_str(), (inputs & 3) == (rts | dtr << 1), std::to_string(inputs));
        }
    Module1::TIMEOUTS(50);
    while (Module1::READBYTE() >= 0) {
    }
    Module1::TIMEOUTS(1000);
    for (int byte : {0x00, 0x55, 0xa5, 0xff}) {
        Module1::SENDBYTE(int16_t(byte));
        const int back = Module1::READBYTE();
        result(("byte " + std::to_string(byte) + " comes back").c_str(), back == byte, std::to_string(back));
    }
    Module1::TIMEOUTS(300);
    Module1::TIMEINIT();
    const int none = Module1::READBYTE();
    const int waited = Module1::TIMEREAD();
    result("READBYTE times out", none == -1 && waited >= 280 && waited < 3000,
           std::to_string(none) + " after " + std::to_string(waited) + " ms");
    Module1::CLOSECOM();
    result("GETCOM after CLOSECOM", Module1::GETCOM() == 0);

    // Without sysfs the library still knows a serial port from another device.
    result("sysfs unmounted", umount("/sys") == 0);
    result("OPENCOM without sysfs", Module1::OPENCOM("COM2:") != 0);
    setenv("TAMIX_COM1", "/dev/null", 1);
    result("/dev/null refused without sysfs", Module1::OPENCOM("COM1:") == 0);
    Module1::CLOSECOM();
    mount("sys", "/sys", "sysfs", 0, nullptr);
}

// tamix-lines, a program of its own on the same port, as a script runs it.
// The window's hold on the port goes first, or the tool would find it busy.
void runLinesTool()
{
    const char *const tool = "/usr/bin/tamix-lines";
    if (access(tool, X_OK) != 0)
        return;
    close(witness);
    witness = -1;
    step("lines alternate");
    guest::runAndReport("ALT", {tool, "/dev/ttyS1", "txd=1", "--alternate", "10ms", "--count", "20"});
    step("lines pulse");
    guest::runAndReport("PULSE", {tool, "/dev/ttyS1", "txd=1", "--pulse", "dtr=30ms", "--pulse", "rts=20ms"});
    step("lines done");
}

// A second node of the same device, as a container's or a chroot's own
// /dev has: a program that opens the port through it after this process
// opened and closed the port is refused and named all the same.
void checkOtherNode()
{
    if (witness >= 0)
        close(witness); // a descriptor of this process's own on the port would hide the case
    witness = -1;
    const char *const node = "/tmp/ttyS1-again";
    unlink(node);
    result("second node of ttyS1 made", mknod(node, S_IFCHR | 0600, makedev(4, 65)) == 0);
    result("OPENCOM before the other program", Module1::OPENCOM("COM2:") != 0);
    Module1::CLOSECOM();
    int ready[2];
    if (pipe(ready) != 0)
        return;
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK);
        (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
        for (;;)
            pause();
    }
    char opened = 'n';
    (void)!read(ready[0], &opened, 1);
    result("other program opens ttyS1 through the second node", opened == 'y');
    const bool refused = Module1::OPENCOM("COM2:") == 0;
    const std::string reason = Module1::LastFailure();
    Module1::CLOSECOM();
    result("holder through the second node refused and named",
           refused && reason.find("(PID " + std::to_string(holder) + ")") != std::string::npos, reason);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

} // namespace

int main(int argc, char *argv[])
{
    // A child of the guest that opens COM1 under the default mapping.
    if (getpid() != 1 && argc > 1 && std::string(argv[1]) == "--open-default-com1") {
        std::printf("result %d\n", Module1::OPENCOM("COM1:"));
        Module1::CLOSECOM();
        return 0;
    }
    if (getpid() == 1) {
        guest::prepareMachine();
        // What the ports tool makes of this machine's real sysfs, and what
        // becomes of COM1 when nothing assigns it: ttyS0 is the console.
        const char *const ports = "/usr/bin/tamix-ports";
        if (access(ports, X_OK) == 0) {
            guest::runAndReport("PORTS", {ports});
            guest::runAndReport("DEFAULT", {"/init", "--open-default-com1"});
        }
        // COM1 is missing here, so start-up falls back to COM2.
        setenv("TAMIX_COM1", "/dev/no-such-port", 1);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // A second handle on the port, only to put the UART into loopback.
    witness = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    int loop = loopBit;
    if (witness < 0 || ioctl(witness, TIOCMBIS, &loop) != 0) {
        std::printf("FAIL cannot put /dev/ttyS1 into loopback\n");
        guest::powerOff(1);
    }

    QApplication app(argc, argv);
    Form1 form;
    if (!form.FormLoad()) {
        std::printf("FAIL start-up ended the program\n");
        guest::powerOff(1);
    }
    form.show();
    step(form.Option2->isChecked() ? "startup com2" : "startup com1");

    const struct
    {
        const char *name;
        void (*call)(int16_t);
        int16_t level;
    } calls[] = {
        {"DTR 1", Module1::DTR, 1}, {"DTR 0", Module1::DTR, 0}, {"RTS 1", Module1::RTS, 1},
        {"RTS 0", Module1::RTS, 0}, {"TXD 0", Module1::TXD, 0}, {"TXD 1", Module1::TXD, 1},
    };
    for (const auto &call : calls) {
        call.call(call.level);
        step(call.name);
    }

    // Alternate, and watch the loopback between ticks.
    const int sliderValue = argc > 1 ? std::atoi(argv[1]) : 90;
    form.HScroll1->setValue(sliderValue);
    form.Start->click();
    int samples = 0, bothOn = 0, flips = 0, last = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int lines = 0;
        ioctl(witness, TIOCMGET, &lines);
        const int state = ((lines & TIOCM_DSR) ? 1 : 0) | ((lines & TIOCM_CTS) ? 2 : 0);
        ++samples;
        bothOn += state == 3;
        flips += last >= 0 && state != last;
        last = state;
    });
    poll.start(2);
    std::printf("RUN %d\n", sliderValue + 10);

    // The host's next line ends the run: Stop, so that the host can see all
    // ticks in its record of the registers; then a click on the option that
    // is already chosen, at rest; then close the window as a user would.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char answer[64];
        if (read(STDIN_FILENO, answer, sizeof answer) <= 0)
            return;
        input.setEnabled(false);
        poll.stop();
        form.Command2->click();
        std::printf("LOOP samples=%d both=%d flips=%d\n", samples, bothOn, flips);
        step("stopped");
        form.Option2->click();
        step("click com2");
        form.close();
        app.quit();
    });
    app.exec();
    checkByteRoutines();
    runLinesTool();
    checkOtherNode();
    std::printf("DONE\n");
    guest::powerOff(0);
}
