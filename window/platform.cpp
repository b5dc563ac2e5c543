#include "platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

namespace Platform {

void MsgBox(const QString &text, Icon icon, const QString &details)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromLatin1(applicationTitle));
    // A reason from the library may hold "<" or "&": show it as written.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.setStandardButtons(QMessageBox::Ok);
    switch (icon) {
    case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.exec();
}

bool PrevInstance()
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (directory.isEmpty())
        return false; // nowhere safe to keep the lock: let this copy run
    static QLockFile lock(directory + QLatin1Char('/') + ExeName() + QLatin1String(".lock"));
    if (lock.isLocked())
        return false;
    // Only a dead holder makes a lock stale, however long a copy has run.
    lock.setStaleLockTime(0);
    return !lock.tryLock(0) && lock.error() == QLockFile::LockFailedError;
}

QString ExeName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void FatalError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", applicationTitle, message.c_str());
    MsgBox(QString::fromLocal8Bit(message.c_str()), Icon::Critical);
    std::_Exit(1);
}

} // namespace Platform
