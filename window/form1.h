// SPDX-License-Identifier: MIT
// Form1: DRAVN's one window.
//
// It alternates the DTR and RTS lines of the open port: Start sets the phase
// and starts Timer1, every tick flips both levels and writes them, Stop halts
// the timer. The slider sets the interval, the options choose the port.
#pragma once

#include "ticktimer.h"

#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;
class QRadioButton;
class QScrollBar;

class Form1 : public QWidget
{
    Q_OBJECT

public:
    explicit Form1(QWidget *parent = nullptr);

    // Runs before the window is first shown. Returns false when the program
    // must end at once, without showing the window.
    [[nodiscard]] bool FormLoad();

    // The controls, in tab order.
    QScrollBar *HScroll1 = nullptr;
    QPushButton *Start = nullptr;
    QPushButton *Command2 = nullptr;
    QLabel *schnell = nullptr;
    QLabel *Label1 = nullptr;
    QRadioButton *Option2 = nullptr;
    QRadioButton *Option1 = nullptr;
    TickTimer *Timer1 = nullptr;

    // The levels the next tick writes.
    int16_t dtrLevel = 0;
    int16_t rtsLevel = 0;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void FormUnload();
    void Option1Click();
    void Option2Click();
    void StartClick();
    void Command2Click();
    void HScroll1Change();
    void Timer1Tick();

    void choosePort(const char *port, const char *failure);
    static void restLines();

    // What a screen reader says about each control.
    void describeControls();
    void describeInterval();
};
