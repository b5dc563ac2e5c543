#include "messagespy.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>

MessageSpy::MessageSpy(std::function<void(const QString &)> report, QObject *parent)
    : QObject(parent), report(std::move(report))
{
    qApp->installEventFilter(this);
}

bool MessageSpy::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (!widget->isWindow())
        return false;
    auto *box = qobject_cast<QMessageBox *>(widget);
    if (!box) {
        report(QStringLiteral("WINDOW ") + widget->windowTitle());
        return false;
    }
    static const char *const icons[] = {"none", "information", "exclamation", "critical", "question"};
    QString seen = QStringLiteral("MSG %1|%2|%3")
                       .arg(box->windowTitle(), QLatin1String(icons[box->icon()]), box->text());
    if (box->standardButtons() != QMessageBox::Ok)
        seen += QStringLiteral("|buttons=%1").arg(int(box->standardButtons()));
    report(seen);
    if (answering)
        QTimer::singleShot(delay, box, [box] {
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->done(0);
        });
    return false;
}
