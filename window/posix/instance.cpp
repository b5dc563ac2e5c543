// SPDX-License-Identifier: MIT
// One copy at a time: a lock file in the user's runtime directory.
#include "platform.h"

#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace Platform {

namespace {

// The single-instance lock, held from PrevInstance until EndInstance or the
// end of the program.
std::unique_ptr<QLockFile> instanceLock;

// Start-up goes on without the single-instance test; stderr says why.
void runUnchecked(const QString &why)
{
    std::fprintf(stderr, "%s: %s; ob %s schon läuft, wird nicht geprüft\n", applicationTitle,
                 why.toLocal8Bit().constData(), applicationTitle);
}

} // namespace

bool PrevInstance()
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty()) {
        runUnchecked(QStringLiteral("kein Laufzeitverzeichnis für die Sperre"));
        return false;
    }
    const QString path = directory + QLatin1Char('/') + ExeName() + QLatin1String(".lock");
    if (!instanceLock)
        instanceLock = std::make_unique<QLockFile>(path);
    QLockFile &lock = *instanceLock;
    if (lock.isLocked())
        return false;
    // Only a dead holder makes a lock stale, however long a copy has run.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0))
        return false;
    if (lock.error() != QLockFile::LockFailedError) {
        runUnchecked(QStringLiteral("die Sperre %1 kann nicht angelegt werden (%2)")
                         .arg(path, lock.error() == QLockFile::PermissionError
                                        ? QStringLiteral("keine Berechtigung")
                                        : QStringLiteral("unbekannter Fehler")));
        return false;
    }
    // Something is in the lock's place. It is a running copy only if it is
    // a lock file that names one: a copy that has just made its lock is
    // given a moment to write its name into it.
    struct stat info = {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return !lock.tryLock(0);
    if (!S_ISREG(info.st_mode)) {
        runUnchecked(QStringLiteral("%1 ist keine Sperrdatei, sondern %2")
                         .arg(path, S_ISDIR(info.st_mode) ? QStringLiteral("ein Verzeichnis")
                                                          : QStringLiteral("keine gewöhnliche Datei")));
        return false;
    }
    qint64 pid = 0;
    QString host, application;
    for (int look = 0; look < 25; ++look) {
        if (lock.getLockInfo(&pid, &host, &application))
            return true;
        QThread::msleep(20);
    }
    runUnchecked(QStringLiteral("die Sperrdatei %1 nennt kein laufendes Programm").arg(path));
    return false;
}

void EndInstance()
{
    instanceLock.reset();
}

} // namespace Platform
