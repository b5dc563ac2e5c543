// SPDX-License-Identifier: MIT
#include "portfixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Supplies tests with a pseudo-terminal, with paths that are no port, and with readers for what a
// program left on disk. The constructor leaves slave empty when a step of opening fails, so
// callers check that string first. The free functions share no state and report failure by what
// they return.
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
    // The reset lets a test hang up early: the destructor's second call then closes nothing, not a
    // number reused since.
    master = -1;
}

QString fingerprint(const QString &path)
{
    struct stat info = {};
    // lstat describes a symlink itself, so a link also fails the regular-file test below and gets
    // no hash.
    if (lstat(path.toLocal8Bit().constData(), &info) != 0)
        return u"missing"_s;
    QString print = u"mode %1 size %2 mtime %3.%4"_s.arg(info.st_mode, 0, 8)
                        .arg(info.st_size)
                        .arg(info.st_mtim.tv_sec)
                        .arg(info.st_mtim.tv_nsec);
    QFile file(path);
    // The type is tested before opening, since opening a fifo for reading can block until a writer
    // comes.
    if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly))
        print +=
            u" sha1 "_s +
            QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
    return print;
}

QString notAPort(const QString &kind, const QString &dir)
{
    if (kind.startsWith(u'/'))
        return kind;
    const QString path = dir + u"/port-"_s + kind;
    if (kind == u"file" || kind == u"symlink") {
        QFile file(dir + u"/contents"_s);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("keep me\n") != 8)
            return {};
        file.close();
        if (kind == u"file")
            return file.fileName();
        return QFile::link(file.fileName(), path) ? path : QString();
    }
    if (kind == u"directory")
        return QDir().mkpath(path) ? path : QString();
    if (kind == u"fifo")
        return mkfifo(path.toLocal8Bit().constData(), 0600) == 0 ? path : QString();
    return path; // missing
}

QStringList lockFiles(const QStringList &devices)
{
    QSet<QString> names;
    for (const QString &device : devices) {
        for (QString path : {device, QFileInfo(device).canonicalFilePath()}) {
            if (path.isEmpty())
                continue;
            // "/dev/pts/3" becomes "LCK..pts_3".
            if (path.startsWith(u"/dev/"_s))
                path = path.mid(5);
            names.insert(u"LCK.."_s + path.replace(u'/', u'_'));
        }
    }
    QSet<QString> directories;
    QStringList found;
    for (const QString &directory : {u"/run/lock"_s, u"/var/lock"_s, u"/tmp"_s}) {
        // Where /var/lock is a link to /run/lock, both resolve to one directory, which is searched
        // once, so no lock is listed twice.
        const QString real = QFileInfo(directory).canonicalFilePath();
        if (real.isEmpty() || directories.contains(real))
            continue;
        directories.insert(real);
        for (const QString &name : names)
            if (QFileInfo::exists(real + u'/' + name))
                found << real + u'/' + name;
    }
    found.sort();
    return found;
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}
