// SPDX-License-Identifier: MIT
// Windows has no signals for a GUI program. "Task beenden" and closing the
// window send WM_CLOSE, which Qt turns into the window's close event, as it
// does everywhere. Logging off and shutting down send WM_ENDSESSION to every
// top-level window, after which Windows may end the program at any moment:
// the window (and with it the port) is closed before the message returns.
#include "shutdownsignals.h"

#include "module1.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QWidget>

#include <windows.h>

class ShutdownSignals::Watch : public QAbstractNativeEventFilter
{
public:
    explicit Watch(ShutdownSignals *owner) : owner(owner) { qApp->installNativeEventFilter(this); }
    ~Watch() override { qApp->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override
    {
        if (type != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message != WM_ENDSESSION || !msg->wParam)
            return false;
        owner->endSession();
        *result = 0;
        return true;
    }

private:
    ShutdownSignals *owner;
};

ShutdownSignals::ShutdownSignals(QWidget *window, QObject *parent)
    : QObject(parent), window(window), watch(std::make_unique<Watch>(this))
{
}

ShutdownSignals::~ShutdownSignals() = default;

bool ShutdownSignals::requested()
{
    return received != 0;
}

// Every top-level window gets the message: the first one acts. A message box
// that is open is closed as its user would; a window that is still starting
// (a box of its start-up open) cannot unload yet, so the port is closed
// directly, which is harmless when none is open.
void ShutdownSignals::endSession()
{
    if (received)
        return;
    received = WM_ENDSESSION;
    for (int boxes = 0; boxes < 8; ++boxes) {
        QWidget *box = QApplication::activeModalWidget();
        if (!box || !box->close())
            break;
    }
    if (window->isVisible())
        window->close();
    else
        Module1::CLOSECOM();
}

int ShutdownSignals::exitStatus(int status)
{
    return status;
}
