#include "portfixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

Pty::Pty()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
        slave = QString::fromLocal8Bit(ptsname(master));
}

Pty::~Pty()
{
    hangUp();
}

void Pty::hangUp()
{
    if (master >= 0)
        close(master);
    master = -1;
}

QString fingerprint(const QString &path)
{
    struct stat info{};
    if (lstat(path.toLocal8Bit().constData(), &info) != 0)
        return u"missing"_s;
    QString print = u"mode %1 size %2 mtime %3.%4"_s.arg(info.st_mode, 0, 8)
                        .arg(info.st_size)
                        .arg(info.st_mtim.tv_sec)
                        .arg(info.st_mtim.tv_nsec);
    QFile file(path);
    if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly))
        print += u" sha1 "_s +
                 QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
    return print;
}

QStringList lockFiles()
{
    return QDir(u"/run/lock"_s).entryList(QDir::Files | QDir::System);
}
