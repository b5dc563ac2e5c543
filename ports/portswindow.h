// SPDX-License-Identifier: MIT
// PortsWindow: "Schnittstellen zuordnen", the window of dravn-ports.
//
// It shows every serial port with what the system says of it, follows them
// as adapters are plugged in and pulled out, lets the user blink one
// ("Testen") and chooses COM1 and COM2. "Speichern" writes the user's port
// file with tamix-ports' own assignment, "Abbrechen" leaves it alone.
#pragma once

#include "portlist.h"

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QTableWidget;
class QTimer;

class PortsWindow : public QWidget
{
    Q_OBJECT

public:
    // context: the machine's files and system (a test's fake one).
    explicit PortsWindow(const tamix::PortsToolContext &context, QWidget *parent = nullptr);
    ~PortsWindow() override;

    // The controls, in tab order.
    QTableWidget *Ports = nullptr;
    QPushButton *Test = nullptr;
    QComboBox *Com1Choice = nullptr;
    QComboBox *Com2Choice = nullptr;
    QPushButton *Save = nullptr;
    QPushButton *Cancel = nullptr;
    // What is said: the assignments in force, the test's note, the outcome.
    QLabel *Com1InForce = nullptr;
    QLabel *Com2InForce = nullptr;
    QLabel *TestNote = nullptr;
    QLabel *Message = nullptr;

    // The ports as last read, the newly plugged ones first.
    const std::vector<tamix::PortInfo> &ports() const { return shown; }

signals:
    // After each new reading of the ports, for whoever follows the window.
    void portsChanged();

private:
    void SaveClick();
    void CancelClick();
    void TestClick();
    void BlinkTick();
    void PortsSelectionChange();
    void DeviceEvent();
    void PollTick();

    void readPorts();
    void fillTable();
    void fillChoice(QComboBox *choice, int number);
    void showInForce();
    void endTest(const QString &outcome);
    std::optional<std::string> storedInUserFile(int number) const;
    const tamix::PortInfo *selectedPort() const;
    QString choiceDevice(const QComboBox *choice) const;

    tamix::PortsToolContext context;
    std::vector<tamix::PortInfo> shown;
    // The devices that came while the window was open, the latest first.
    std::vector<std::string> plugged;
    // What each choice held when the window opened or last saved.
    QString savedChoice[3];
    bool first = true;

    tamix::DeviceEvents events;
    QSocketNotifier *eventNotifier = nullptr;
    QTimer *settle = nullptr;
    QTimer *poll = nullptr;
    int polls = 0;

    QTimer *blink = nullptr;
    int blinkTicks = 0;
    std::string testedDevice;
};
