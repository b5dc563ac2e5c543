// SPDX-License-Identifier: MIT
// Everything a test's process writes to stderr while the capture lives, for
// tests of what the library tells the user.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // What was written so far; stderr is the test's own again from then on.
    QByteArray bytes();
    QString text() { return QString::fromUtf8(bytes()); }

private:
    void restore();

    std::FILE *file;
    int saved = -1;
};
