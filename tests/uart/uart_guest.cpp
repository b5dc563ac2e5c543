// Runs as the init process of an emulated PC whose second UART is COM2.
//
// It starts the real Form1 and the real line library on /dev/ttyS1 and
// reports each step on the console. After each "STEP" line it waits for the
// host, which reads the UART's registers like a scope, to answer with a line.
// The UART is in loopback, so the guest reads DTR back as DSR and RTS as CTS
// and prints that too.

#include "form1.h"
#include "module1.h"

#include <QApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int loopBit = 0x8000; // TIOCM_LOOP, which glibc does not name
int witness = -1;

void prepareMachine()
{
    mkdir("/proc", 0755);
    mkdir("/sys", 0755);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sys", "/sys", "sysfs", 0, nullptr);
    mount("dev", "/dev", "devtmpfs", 0, nullptr);
    mkdir("/tmp", 01777);
    mkdir("/run", 0755);
    mkdir("/run/lock", 01777);
    mkdir("/run/user", 0700);
    setenv("XDG_RUNTIME_DIR", "/run/user", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", "/tmp", 1);
    // COM1 is missing here, so start-up falls back to COM2.
    setenv("TAMIX_COM1", "/dev/no-such-port", 1);
}

[[noreturn]] void powerOff(int code)
{
    std::fflush(stdout);
    sync();
    // The debug-exit port makes QEMU leave with (code << 1) | 1.
    if (ioperm(0xf4, 4, 1) == 0)
        outb(code, 0xf4);
    reboot(RB_POWER_OFF);
    _exit(code);
}

std::string loopback()
{
    int lines = 0;
    if (ioctl(witness, TIOCMGET, &lines) != 0)
        return "dsr=? cts=?";
    return "dsr=" + std::to_string((lines & TIOCM_DSR) ? 1 : 0) + " cts=" + std::to_string((lines & TIOCM_CTS) ? 1 : 0);
}

void step(const std::string &name)
{
    std::printf("STEP %s %s\n", name.c_str(), loopback().c_str());
    std::fflush(stdout);
    char answer[64];
    if (!std::fgets(answer, sizeof answer, stdin))
        powerOff(1);
}

} // namespace

int main(int argc, char *argv[])
{
    if (getpid() == 1)
        prepareMachine();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // A second handle on the port, only to put the UART into loopback.
    witness = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    int loop = loopBit;
    if (witness < 0 || ioctl(witness, TIOCMBIS, &loop) != 0) {
        std::printf("FAIL cannot put /dev/ttyS1 into loopback\n");
        powerOff(1);
    }

    QApplication app(argc, argv);
    Form1 form;
    if (!form.FormLoad()) {
        std::printf("FAIL start-up ended the program\n");
        powerOff(1);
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

    // The host's next line ends the run: close the window as a user would.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char answer[64];
        if (read(STDIN_FILENO, answer, sizeof answer) <= 0)
            return;
        poll.stop();
        std::printf("LOOP samples=%d both=%d flips=%d\n", samples, bothOn, flips);
        form.close();
        app.quit();
    });
    app.exec();
    std::printf("DONE\n");
    powerOff(0);
}
