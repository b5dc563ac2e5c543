// SPDX-License-Identifier: MIT
// The system's requests to end the program end it the way closing its
// window does: the window unloads and the port is closed through the
// library. On Linux these are SIGTERM, SIGINT and SIGHUP (posix/); on
// Windows (windows/) they are window messages that Qt itself turns into
// closing the window.
#pragma once

#include <QObject>

#include <memory>

class QWidget;

class ShutdownSignals : public QObject
{
public:
    // Catches the requests from now on; window is the one to close.
    explicit ShutdownSignals(QWidget *window, QObject *parent = nullptr);
    ~ShutdownSignals() override;

    // True once the system asked the program to end.
    bool requested();

    // What main() returns. After a signal the program ends by that signal,
    // as the default action would have, once the window is closed, so that
    // a shell or a session sees why it ended.
    int exitStatus(int status);

private:
    // What the platform watches the requests with.
    class Watch;

    void takeSignals();
    void closeWindow();

    QWidget *window;
    std::unique_ptr<Watch> watch;
    int received = 0;
};
