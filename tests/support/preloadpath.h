// SPDX-License-Identifier: MIT
// A library of the build for LD_PRELOAD, wherever the build is. The loader
// splits that list at spaces and colons and knows no escape, so a library
// under a path with either (a checkout in "~/Meine Projekte") cannot be
// named there as it is: it is named through a link in a temporary folder
// whose path has neither, kept as long as the test runs.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

inline QString preloadPath(const QString &library)
{
    const auto plain = [](const QString &path) { return !path.contains(u' ') && !path.contains(u':'); };
    if (plain(library))
        return library;
    static QTemporaryDir links((plain(QDir::tempPath()) ? QDir::tempPath() : QStringLiteral("/tmp")) +
                               QStringLiteral("/preload-XXXXXX"));
    // Open to every user, as the library is: a test may run the program as another.
    QFile::setPermissions(links.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
    const QString link = links.filePath(QFileInfo(library).fileName());
    if (!QFileInfo(link).isSymLink())
        QFile::link(library, link);
    return link;
}
