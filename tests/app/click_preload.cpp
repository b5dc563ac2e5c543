// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD into the program under test: once the window
// shows, clicks the button that DRAVN_CLICK names (an object name, such as
// Start), as a user would.

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace {

class Clicker : public QObject
{
public:
    explicit Clicker(QString button) : QObject(qApp), button(std::move(button))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (done || event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto *window = static_cast<QWidget *>(watched);
        if (!window->isWindow())
            return false;
        if (auto *target = window->findChild<QAbstractButton *>(button)) {
            done = true;
            QTimer::singleShot(0, target, &QAbstractButton::click);
        }
        return false;
    }

private:
    QString button;
    bool done = false;
};

void installClicker()
{
    if (const char *button = std::getenv("DRAVN_CLICK"))
        new Clicker(QString::fromUtf8(button));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installClicker)
