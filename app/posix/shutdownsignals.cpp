// SPDX-License-Identifier: MIT
#include "shutdownsignals.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number into a pipe; the event loop
// reads it there, where Qt may be used.
int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

// The event loop reads the pipe when a signal has written to it.
class ShutdownSignals::Watch : public QSocketNotifier
{
public:
    using QSocketNotifier::QSocketNotifier;
};

ShutdownSignals::ShutdownSignals(QWidget *window, QObject *parent) : QObject(parent), window(window)
{
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    watch = std::make_unique<Watch>(signalPipe[0], QSocketNotifier::Read);
    connect(watch.get(), &QSocketNotifier::activated, this, &ShutdownSignals::takeSignals);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : caught)
        sigaction(number, &action, nullptr);
}

ShutdownSignals::~ShutdownSignals() = default;

bool ShutdownSignals::requested()
{
    unsigned char byte = 0;
    while (signalPipe[0] >= 0 && read(signalPipe[0], &byte, 1) == 1)
        if (received == 0)
            received = byte;
    return received != 0;
}

void ShutdownSignals::takeSignals()
{
    const bool first = received == 0;
    if (requested() && first)
        closeWindow();
}

// A message box runs an event loop of its own, and the handler that opened
// it goes on once it is answered: the box is closed first, as its user
// would, and the window only when control is back in the main loop. Until
// the window shows, start-up is still running; main() closes the window
// when it is done.
void ShutdownSignals::closeWindow()
{
    if (QWidget *box = QApplication::activeModalWidget()) {
        box->close();
        QTimer::singleShot(10, this, &ShutdownSignals::closeWindow);
        return;
    }
    if (window->isVisible())
        window->close();
}

int ShutdownSignals::exitStatus(int status)
{
    if (!requested())
        return status;
    std::signal(received, SIG_DFL);
    std::raise(received);
    return 128 + received;
}
