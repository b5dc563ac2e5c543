// SPDX-License-Identifier: MIT
// Watches for message boxes and top-level windows, records each one, and
// answers every message box with OK as a user would.
#pragma once

#include <QObject>

#include <functional>

class MessageSpy : public QObject
{
public:
    // Each box is reported as "MSG <title>|<icon>|<text>" (icon: none,
    // exclamation, critical, information, question; "|buttons=N" is added
    // when the box offers anything but OK), each other window as
    // "WINDOW <title>", and a box's details, once opened, as
    // "DETAILS <caption of the toggle>|<text>".
    explicit MessageSpy(std::function<void(const QString &)> report, QObject *parent = nullptr);

    // Off: the boxes wait for a real click or key.
    void setAnswering(bool on) { answering = on; }
    // How long a box stays open before it is answered.
    void setAnswerDelay(int milliseconds) { delay = milliseconds; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void(const QString &)> report;
    bool answering = true;
    int delay = 0;
};
