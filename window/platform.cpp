// SPDX-License-Identifier: MIT
#include "platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QtMath>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace Platform {

namespace {

// Qt puts the details into a text area 100 pixels high, in a box only as
// wide as its text: a reason from the line library wraps into many short
// lines there, and a second reason is cut off mid-line. The area is made
// wide enough for about 64 characters a line and as tall as the whole text
// (up to 20 lines; a longer text scrolls), and the box takes its size from
// it when the details open. It is measured when the box shows, in the font
// it shows.
class DetailsFit : public QObject
{
public:
    DetailsFit(QMessageBox *box, QTextEdit *area) : QObject(box), box(box), area(area)
    {
        box->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == box && event->type() == QEvent::Show)
            fit();
        return false;
    }

private:
    void fit()
    {
        const QFontMetrics metrics(area->font());
        const int width = metrics.averageCharWidth() * 64;
        const int frame = 2 * area->frameWidth();
        area->setMinimumWidth(width);
        QTextDocument measure;
        measure.setDefaultFont(area->font());
        measure.setDocumentMargin(area->document()->documentMargin());
        measure.setPlainText(area->toPlainText());
        measure.setTextWidth(width - frame);
        const int height = qCeil(measure.size().height()) + frame;
        area->setFixedHeight(qMin(height, metrics.lineSpacing() * 20 + frame));
    }

    QMessageBox *box;
    QTextEdit *area;
};

} // namespace

void MsgBox(const QString &text, Icon icon, const QString &details)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromLatin1(applicationTitle));
    // A reason from the library may hold "<" or "&": show it as written.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (!details.isEmpty()) {
        box.setDetailedText(details);
        if (auto *area = box.findChild<QTextEdit *>())
            new DetailsFit(&box, area);
    }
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

QString ExeName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void FatalError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", applicationTitle, message.c_str());
    MsgBox(QString::fromLocal8Bit(message.c_str()), Icon::Critical);
    EndInstance();
    std::_Exit(1);
}

} // namespace Platform
