// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD into the program where no outside tool can send it
// input (a Wayland compositor takes none from other clients). It reports
// each top-level window once the compositor has put it on screen, and
// carries out commands read line by line from the FIFO named by
// DRAVN_DRIVER_FIFO:
//   click NAME   a mouse click on the middle of the control named NAME
//   answer       a click on the OK button of the open message box
//   close        asks the main window to close, as the compositor does
// Everything goes to the file named by DRAVN_DRIVER_LOG, one line each:
//   SHOWN <title> <width>x<height> <platform> <device pixel ratio>
//   DONE <command>   or   FAILED <command>, once it has run

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

class Driver : public QObject
{
public:
    Driver(std::FILE *log, int commands) : QObject(qApp), log(log)
    {
        qApp->installEventFilter(this);
        auto *notifier = new QSocketNotifier(commands, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, commands] { readCommands(commands); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Expose || !watched->isWindowType())
            return false;
        auto *window = static_cast<QWindow *>(watched);
        if (!window->isExposed() || shown.contains(window))
            return false;
        shown.append(window);
        connect(window, &QObject::destroyed, this, [this, window] { shown.removeAll(window); });
        write(QStringLiteral("SHOWN %1 %2x%3 %4 %5")
                  .arg(window->title())
                  .arg(window->width())
                  .arg(window->height())
                  .arg(QGuiApplication::platformName())
                  .arg(window->devicePixelRatio()));
        return false;
    }

private:
    void readCommands(int fd)
    {
        char chunk[256];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return;
        pending.append(chunk, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            run(command);
        }
    }

    // Reports once the command has run; a click that opens a message box
    // reports when the box is gone.
    void run(const QString &command)
    {
        bool done = false;
        if (command.startsWith(QLatin1String("click "))) {
            if (QWidget *control = find(command.mid(6))) {
                QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
                done = true;
            }
        } else if (command == QLatin1String("answer")) {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (QAbstractButton *ok = box ? box->button(QMessageBox::Ok) : nullptr) {
                QTest::mouseClick(ok, Qt::LeftButton, {}, ok->rect().center());
                done = true;
            }
        } else if (command == QLatin1String("close")) {
            if (QWidget *main = find(QString())) {
                main->windowHandle()->close();
                done = true;
            }
        }
        write((done ? QStringLiteral("DONE ") : QStringLiteral("FAILED ")) + command);
    }

    // The main window (no name) or one of its controls.
    static QWidget *find(const QString &name)
    {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->windowTitle() != QLatin1String("Zorazaz") || !window->isVisible())
                continue;
            if (name.isEmpty())
                return window;
            return window->findChild<QWidget *>(name);
        }
        return nullptr;
    }

    void write(const QString &line)
    {
        std::fprintf(log, "%s\n", line.toUtf8().constData());
        std::fflush(log);
    }

    std::FILE *log;
    QByteArray pending;
    QList<QWindow *> shown;
};

void installDriver()
{
    const char *logPath = std::getenv("DRAVN_DRIVER_LOG");
    const char *fifo = std::getenv("DRAVN_DRIVER_FIFO");
    std::FILE *log = logPath ? std::fopen(logPath, "ae") : nullptr;
    // Read and write: the FIFO stays open when the test's writer closes it.
    const int commands = fifo ? ::open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (!log || commands < 0)
        return;
    new Driver(log, commands);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installDriver)
