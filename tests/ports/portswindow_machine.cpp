// SPDX-License-Identifier: MIT
// The window of dravn-ports on a machine the test makes: its sysfs and
// device nodes in a scratch directory, its own port files. It reports what
// the window shows (the table, the choices, the message, where each control
// is on the screen) as one JSON line whenever that changes, for the test to
// read beside the real input it sends through the X server.

#include "portswindow.h"

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>

namespace {

// Gives x, y, width and height in screen coordinates, the form needed to aim real pointer input. A
// widget of 80 by 24 with its corner at (100, 200) yields [100, 200, 80, 24], so its centre is
// (140, 212).
QJsonArray place(const QWidget *widget)
{
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    return {at.x(), at.y(), widget->width(), widget->height()};
}

// Each item is a pair of shown text and stored data; "current" holds the data, not the text, and
// is empty when nothing is chosen.
QJsonObject choice(const QComboBox *box)
{
    QJsonArray items;
    for (int i = 0; i < box->count(); ++i)
        items.append(QJsonArray{box->itemText(i), box->itemData(i).toString()});
    return {{"items", items}, {"current", box->currentData().toString()}, {"place", place(box)}};
}

// Must depend on the window alone: main() compares the serialised result with the previous one, so
// a time or counter in here would cause a report on every tick.
QJsonObject state(const PortsWindow &window)
{
    QJsonArray rows;
    QJsonArray rowPlaces;
    for (int row = 0; row < window.Ports->rowCount(); ++row) {
        QJsonArray cells;
        for (int column = 0; column < window.Ports->columnCount(); ++column) {
            const QTableWidgetItem *item = window.Ports->item(row, column);
            // A cell without an item counts as empty text, which keeps every row at columnCount()
            // entries.
            cells.append(item ? item->text() : QString());
        }
        rows.append(cells);
        // visualRect() is relative to the viewport, so the viewport must do the mapping; going
        // through the table itself would be off by the headers.
        const QRect cell = window.Ports->visualRect(window.Ports->model()->index(row, 0));
        const QPoint at = window.Ports->viewport()->mapToGlobal(cell.center());
        rowPlaces.append(QJsonArray{at.x(), at.y()});
    }
    const QWidget *focus = QApplication::focusWidget();
    const auto *button = qobject_cast<const QPushButton *>(focus);
    const QString focusName = !focus ? QString() : button ? button->text() : focus->accessibleName();
    return {
        {"visible", window.isVisible()},
        {"rows", rows},
        {"row_places", rowPlaces},
        {"selected",
         window.Ports->selectedItems().isEmpty() ? -1 : window.Ports->selectedItems().first()->row()},
        {"com1", choice(window.Com1Choice)},
        {"com2", choice(window.Com2Choice)},
        {"in_force", QJsonArray{window.Com1InForce->text(), window.Com2InForce->text()}},
        {"message", window.Message->text()},
        {"test_note", window.TestNote->text()},
        {"test", QJsonObject{{"enabled", window.Test->isEnabled()}, {"place", place(window.Test)}}},
        {"save", place(window.Save)},
        {"cancel", QJsonObject{{"text", window.Cancel->text()}, {"place", place(window.Cancel)}}},
        {"focus", focusName},
        {"names", QJsonArray{window.Ports->accessibleName(), window.Test->accessibleName(),
                             window.Com1Choice->accessibleName(), window.Com2Choice->accessibleName(),
                             window.Save->text(), window.Cancel->text()}},
    };
}

} // namespace

// Arguments: SYS DEV USERFILE SYSTEMFILE.
int main(int argc, char *argv[])
{
    // Comes before the argument check because QApplication takes Qt's own options, such as
    // -platform, out of argc and argv; 5 is then the program name and four paths.
    QApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "Aufruf: portswindow_machine SYS DEV BENUTZERDATEI SYSTEMDATEI\n");
        return 2;
    }
    tamix::PortsToolContext context;
    context.roots.sys = argv[1];
    context.roots.dev = argv[2];
    context.files = {argv[3], argv[4]};
    PortsWindow window(context);
    window.show();

    // Starts empty, so the first tick always reports. A change undone between two ticks goes
    // unseen.
    QByteArray last;
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        const QByteArray now = QJsonDocument(state(window)).toJson(QJsonDocument::Compact);
        if (now == last)
            return;
        last = now;
        std::printf("STATE %s\n", now.constData());
        // Into a pipe stdout is block-buffered; without the flush the reader would wait for the
        // line.
        std::fflush(stdout);
    });
    report.start(100);
    // Leaves quitting to the handler below, which writes CLOSED before it ends the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QApplication::lastWindowClosed, [&] {
        std::printf("CLOSED\n");
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}
