// SPDX-License-Identifier: MIT
// SIGTERM, SIGINT and SIGHUP end the program the way closing its window
// does: the window unloads and the port is closed through the library.
#pragma once

#include <QObject>

class QSocketNotifier;
class QWidget;

class ShutdownSignals : public QObject
{
public:
    // Catches the signals from now on; window is the one to close.
    explicit ShutdownSignals(QWidget *window, QObject *parent = nullptr);

    // True once a signal asked the program to end.
    bool requested();

    // What main() returns. After a signal the program ends by that signal,
    // as the default action would have, once the window is closed, so that
    // a shell or a session sees why it ended.
    int exitStatus(int status);

private:
    void takeSignals();
    void closeWindow();

    QWidget *window;
    QSocketNotifier *notifier = nullptr;
    int received = 0;
};
