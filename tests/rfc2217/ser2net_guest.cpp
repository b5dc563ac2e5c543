// SPDX-License-Identifier: MIT
// Runs as the init process of an emulated PC: ser2net serves its second
// UART on the guest's loopback interface, and the real Form1 and line
// library reach it as COM1 = rfc2217://127.0.0.1:2000. After each "STEP"
// line it waits for the host, which records every write to the UART's
// registers. Midway ser2net is killed, then started again.

#include "form1.h"
#include "guestmachine.h"
#include "module1.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

pid_t ser2net = -1;

bool setUp(int fd, const char *name, const char *address)
{
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (address) {
        auto *inet = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
        inet->sin_family = AF_INET;
        inet_pton(AF_INET, address, &inet->sin_addr);
        if (ioctl(fd, SIOCSIFADDR, &request) != 0)
            return false;
    }
    return ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
           (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
}

// The loopback interface, and a second address on it: ser2net resolves
// 127.0.0.1 with AI_ADDRCONFIG, which finds nothing on a machine whose only
// addresses are loopback ones. The guest has no network device at all.
void bringUpLoopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const bool up = fd >= 0 && setUp(fd, "lo", nullptr) && setUp(fd, "lo:1", "192.0.2.1");
    if (fd >= 0)
        close(fd);
    if (!up) {
        std::printf("FAIL cannot bring up lo\n");
        guest::powerOff(1);
    }
}

bool listening()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(2000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool done = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return done;
}

// ser2net in front of ttyS1, with its output on the console.
void startSer2net()
{
    std::fflush(stdout);
    ser2net = fork();
    if (ser2net == 0) {
        execl("/usr/sbin/ser2net", "ser2net", "-n", "-u", "-c", "/tmp/ser2net.yaml", "-P", "/tmp/ser2net.pid",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 250 && !listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("SER2NET %s\n", listening() ? "listening" : "not listening");
}

void killSer2net()
{
    kill(ser2net, SIGKILL);
    waitpid(ser2net, nullptr, 0);
}

int descriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// Lets the requests reach the UART before the host looks.
void settle(int milliseconds = 300)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (getpid() != 1)
        return 2;
    guest::prepareMachine();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bringUpLoopback();
    std::ofstream("/tmp/ser2net.yaml") << "connection: &rig\n"
                                          "    accepter: telnet(rfc2217),tcp,127.0.0.1,2000\n"
                                          "    enable: on\n"
                                          "    connector: serialdev,/dev/ttyS1,9600n81,local\n";
    startSer2net();
    setenv("TAMIX_COM1", "rfc2217://127.0.0.1:2000", 1);
    setenv("TAMIX_COM2", "virtual", 1);

    QApplication app(argc, argv);
    Form1 form;
    if (!form.FormLoad()) {
        std::printf("FAIL start-up ended the program\n");
        guest::powerOff(1);
    }
    form.show();
    if (!form.Option1->isChecked()) {
        std::printf("FAIL COM1 did not open: %s\n", Module1::LastFailure().c_str());
        guest::powerOff(1);
    }
    settle();
    guest::step("startup com1");
    Module1::TXD(0);
    settle();
    guest::step("TXD 0");
    Module1::TXD(1);
    settle();
    guest::step("TXD 1");

    // Alternate until the host has seen enough ticks, then Stop and a click
    // on the chosen option at rest.
    form.HScroll1->setValue(argc > 1 ? std::atoi(argv[1]) : 40);
    form.Start->click();
    std::printf("RUN\n");
    std::atomic<bool> answered = false;
    std::thread([&answered] {
        guest::waitForHost();
        answered = true;
    }).detach();
    while (!answered)
        settle(20);
    form.Command2->click();
    settle();
    guest::step("stopped");
    form.Option1->click();
    settle();
    guest::step("click com1");

    // ser2net killed while the lines alternate: one line on stderr, the
    // ticks go on, the connection's descriptor is closed.
    form.Start->click();
    settle(1000);
    const int before = descriptors();
    killSer2net();
    settle(1500);
    std::printf("FDS %d %d GETCOM %d\n", before, descriptors(), int(Module1::GETCOM()));
    startSer2net();
    form.Option1->click();
    settle(1000);
    std::printf("RECONNECT GETCOM %d FDS %d\n", int(Module1::GETCOM()), descriptors());
    guest::step("reconnected");
    form.Command2->click();
    form.close();
    killSer2net();
    std::printf("DONE\n");
    guest::powerOff(0);
}
