// SPDX-License-Identifier: MIT
// Small fixtures for tests that need a terminal device or must show that a
// path was left alone.
#pragma once

#include <QString>
#include <QStringList>

// A pseudo-terminal pair; its slave stands in for a serial device, and
// closing the master is a hangup.
struct Pty
{
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    void hangUp();

    int master = -1;
    QString slave;
};

// What a path looks like (kind, mode, size, modification time and, for a
// regular file, its contents), to prove that something left it alone.
QString fingerprint(const QString &path);

// Makes a path in dir that is no serial port: "missing" (nothing there),
// "file" (a regular file with contents), "symlink" (a link to such a file),
// "directory" or "fifo"; an absolute path is taken as it is. Returns an
// empty string if it could not be made.
QString notAPort(const QString &kind, const QString &dir);

// The serial-port lock files ("LCK..name") that exist for these devices, as
// full paths, sorted. Each device is looked up under the path given and
// under the path it resolves to (a link to a pty locks as the pty), in every
// directory where such locks are kept.
QStringList lockFiles(const QStringList &devices);

// The lines of a text file, empty ones left out; none when it cannot be read.
QStringList linesOf(const QString &path);
