// SPDX-License-Identifier: MIT
#include "messagespy.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTextEdit>
#include <QTimer>

// Turns Show events, seen by a filter on the whole application, into report strings for the
// callback given here. The application object must exist first, because the filter is installed on
// it. The filter returns false on each path, so widgets still get their events. A message box is
// reported first and answered later from the event loop, so the click does not happen inside the
// show.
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
    if (auto *details = qobject_cast<QTextEdit *>(widget)) {
        // A box's details, opened with its toggle: the toggle's caption then
        // and the text, its line breaks as "\n".
        if (auto *box = qobject_cast<QMessageBox *>(details->window())) {
            QString toggle;
            for (QAbstractButton *button : box->buttons())
                if (box->buttonRole(button) == QMessageBox::ActionRole)
                    toggle = button->text();
            report(QStringLiteral("DETAILS %1|%2")
                       .arg(toggle, details->toPlainText().replace(QLatin1Char('\n'), QLatin1String("\\n"))));
        }
        return false;
    }
    if (!widget->isWindow())
        return false;
    auto *box = qobject_cast<QMessageBox *>(widget);
    if (!box) {
        report(QStringLiteral("WINDOW ") + widget->windowTitle());
        return false;
    }
    // Indexed by QMessageBox::Icon, which runs from NoIcon 0 over Information 1, Warning 2 and
    // Critical 3 to Question 4; a warning box thus reads "exclamation".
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
