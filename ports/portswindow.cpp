// SPDX-License-Identifier: MIT
#include "portswindow.h"

#include "environment.h"
#include "tamix.h"

#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <sstream>

namespace {

// Shows the machine's serial ports in a table, lets the user assign COM1 and COM2 to them, and
// tests a selected port by switching its lines. Device events and a poll timer both lead to
// readPorts, which replaces the shared list and refills the table and both choice boxes from it.
// Saving compares the choices with those last saved and runs the ports tool for the changed ones.
// A test opens the port through the line library, and a further timer steps it until endTest
// closes it.
QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

// The table's columns, in order.
enum Column
{
    NameColumn,
    StateColumn,
    DescriptionColumn,
    DriverColumn,
    UsbColumn,
    SerialColumn,
    FixedNameColumn,
    // Being last, this is the number of columns. A new column needs its entry in headings and in
    // the cells of fillTable too, at the same place.
    Columns
};

const char *const headings[Columns] = {"Schnittstelle", "Zustand",      "Beschreibung", "Treiber",
                                       "USB-Kennung",   "Seriennummer", "Fester Name"};

const char *const virtualChoice = "virtuell (ohne Hardware)";
const char *const defaultChoice = "Voreinstellung (keine eigene Zuordnung)";
// The introduction in the constructor quotes this marker, so the two texts must change together.
const char *const justPlugged = "gerade angesteckt";

// "Testen": 2 Hz, a level change every 250 ms, for 5 s.
constexpr int blinkIntervalMs = 250;
// 20 ticks of 250 ms make the 5 s, which the note and the test's messages also state as fixed
// text.
constexpr int blinkTickCount = 20;

// A full reading (with the search for holders) every so many polls; the
// polls between only look whether the list changed.
constexpr int pollMs = 1000;
constexpr int fullReadEvery = 5;

// A plug is a burst of uevents: the list is read once they have stopped.
constexpr int settleMs = 250;

// Whether a port can be assigned or tested. The table lists the other ports as well, but the
// choice boxes leave them out and the test button stays disabled for them.
bool offered(const tamix::PortInfo &port)
{
    return !port.console && port.usable;
}

} // namespace

// The order matters: the widgets and timers exist before the signals are connected, and the first
// reading fills the choice boxes before their contents are taken as the saved state.
PortsWindow::PortsWindow(const tamix::PortsToolContext &context, QWidget *parent)
    : QWidget(parent), context(context)
{
    setWindowTitle(QStringLiteral("Schnittstellen zuordnen"));

    auto *intro = new QLabel(QStringLiteral(
        "Welche Schnittstelle soll COM1 sein, welche COM2? Stecken Sie den Adapter jetzt an: er erscheint "
        "oben in der Liste, als „gerade angesteckt“ markiert."));
    intro->setWordWrap(true);

    Ports = new QTableWidget(0, Columns);
    for (int column = 0; column < Columns; ++column)
        Ports->setHorizontalHeaderItem(column, new QTableWidgetItem(QString::fromUtf8(headings[column])));
    Ports->setSelectionBehavior(QAbstractItemView::SelectRows);
    Ports->setSelectionMode(QAbstractItemView::SingleSelection);
    Ports->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab then leaves the table for the next control instead of going from cell to cell.
    Ports->setTabKeyNavigation(false);
    Ports->verticalHeader()->hide();
    Ports->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Ports->setWordWrap(false);
    Ports->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    Ports->horizontalHeader()->setStretchLastSection(true);
    Ports->setAccessibleName(QStringLiteral("Serielle Schnittstellen dieses Rechners"));

    Test = new QPushButton(QStringLiteral("&Testen"));
    Test->setAccessibleName(QStringLiteral("Gewählte Schnittstelle testen"));
    TestNote = new QLabel(QStringLiteral(
        "„Testen“ öffnet die gewählte Schnittstelle und schaltet DTR und RTS 5 s lang im Wechsel (2 Hz). "
        "Schon das Öffnen setzt DTR, und das startet viele Platinen neu."));
    TestNote->setWordWrap(true);

    Com1Choice = new QComboBox;
    Com2Choice = new QComboBox;
    Com1InForce = new QLabel;
    Com2InForce = new QLabel;
    Com1Choice->setAccessibleName(QStringLiteral("COM1"));
    Com2Choice->setAccessibleName(QStringLiteral("COM2"));
    for (QLabel *inForce : {Com1InForce, Com2InForce}) {
        inForce->setWordWrap(true);
        inForce->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    Message = new QLabel;
    Message->setWordWrap(true);
    Message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Message->setAccessibleName(QStringLiteral("Meldung"));

    Save = new QPushButton(QStringLiteral("&Speichern"));
    Cancel = new QPushButton(QStringLiteral("&Abbrechen"));
    Save->setDefault(true);

    auto *testRow = new QHBoxLayout;
    testRow->addWidget(Test, 0, Qt::AlignTop);
    testRow->addWidget(TestNote, 1);
    auto *choices = new QGridLayout;
    auto *com1Label = new QLabel(QStringLiteral("COM&1:"));
    auto *com2Label = new QLabel(QStringLiteral("COM&2:"));
    com1Label->setBuddy(Com1Choice);
    com2Label->setBuddy(Com2Choice);
    choices->addWidget(com1Label, 0, 0);
    choices->addWidget(Com1Choice, 0, 1);
    choices->addWidget(Com1InForce, 0, 2);
    choices->addWidget(com2Label, 1, 0);
    choices->addWidget(Com2Choice, 1, 1);
    choices->addWidget(Com2InForce, 1, 2);
    choices->setColumnStretch(1, 1);
    choices->setColumnStretch(2, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Save);
    buttons->addWidget(Cancel);
    // The window's own layout: widgets placed in it, also through the nested layouts, become
    // children of the window, which deletes them.
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(Ports, 1);
    layout->addLayout(testRow);
    layout->addLayout(choices);
    layout->addWidget(Message);
    layout->addLayout(buttons);

    QWidget *previous = Ports;
    // Each pair links one control to the next, from the table to Test and on to Cancel.
    // setTabOrder needs both widgets in the same window, so this follows the layouts.
    for (QWidget *next : std::initializer_list<QWidget *>{Test, Com1Choice, Com2Choice, Save, Cancel}) {
        setTabOrder(previous, next);
        previous = next;
    }

    settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(settleMs);
    poll = new QTimer(this);
    poll->setInterval(pollMs);
    blink = new QTimer(this);
    blink->setInterval(blinkIntervalMs);
    // Without a descriptor to watch, changes are found by polling alone.
    if (events.descriptor() >= 0) {
        eventNotifier = new QSocketNotifier(events.descriptor(), QSocketNotifier::Read, this);
        connect(eventNotifier, &QSocketNotifier::activated, this, &PortsWindow::DeviceEvent);
    }
    connect(settle, &QTimer::timeout, this, &PortsWindow::readPorts);
    connect(poll, &QTimer::timeout, this, &PortsWindow::PollTick);
    connect(blink, &QTimer::timeout, this, &PortsWindow::BlinkTick);
    connect(Save, &QPushButton::clicked, this, &PortsWindow::SaveClick);
    connect(Cancel, &QPushButton::clicked, this, &PortsWindow::CancelClick);
    connect(Test, &QPushButton::clicked, this, &PortsWindow::TestClick);
    connect(Ports, &QTableWidget::itemSelectionChanged, this, &PortsWindow::PortsSelectionChange);

    readPorts();
    // The state SaveClick compares with: a box the user leaves as it was first filled is not
    // written.
    for (int number : {1, 2}) {
        QComboBox *choice = number == 1 ? Com1Choice : Com2Choice;
        savedChoice[number] = choiceDevice(choice);
    }
    showInForce();
    PortsSelectionChange();
    poll->start();
    resize(960, 560);
}

PortsWindow::~PortsWindow()
{
    // The blink timer runs only while a test holds the port open, so a window closed in the middle
    // of a test still releases the port.
    if (blink->isActive())
        CLOSECOM();
}

// --- Reading the ports ------------------------------------------------------

void PortsWindow::DeviceEvent()
{
    // The notifier goes on firing while its descriptor is readable, so the waiting events are
    // taken off first.
    events.drain();
    // Starting a running timer begins its 250 ms anew, so a burst of events leads to one reading,
    // after the last of them.
    settle->start();
}

void PortsWindow::PollTick()
{
    // One tick in five reads in full whether or not the list changed, which also renews the state
    // shown for ports that stayed.
    if (++polls % fullReadEvery == 0) {
        readPorts();
        return;
    }
    if (!tamix::comparePorts(shown, tamix::listPorts(context, false)).empty())
        readPorts();
}

// Compares the new list with the shown one to find arrivals, puts those at the top and refills
// everything that displays ports. The comparison must come before shown is replaced.
void PortsWindow::readPorts()
{
    std::vector<tamix::PortInfo> now = tamix::listPorts(context, true);
    const tamix::PortChanges changes = tamix::comparePorts(shown, now);
    // At the first reading there is no earlier list, so every port would count as just plugged in.
    if (!first) {
        for (const tamix::PortInfo &port : changes.arrived)
            plugged.insert(plugged.begin(), port.device);
    }
    first = false;
    // A port that has gone loses its mark, and when it returns it counts as a new arrival. This
    // also keeps a device from standing in plugged twice.
    std::erase_if(plugged, [&](const std::string &device) {
        return std::none_of(now.begin(), now.end(),
                            [&](const tamix::PortInfo &port) { return port.device == device; });
    });
    // The newly plugged first, the latest at the top; the rest as listed.
    std::stable_sort(now.begin(), now.end(), [&](const tamix::PortInfo &a, const tamix::PortInfo &b) {
        // The rank is the place in plugged, and all other ports share the rank after the last.
        // With plugged holding B, A, the list A, C, B has the ranks 1, 2, 0 and becomes B, A, C.
        const auto rank = [&](const tamix::PortInfo &port) {
            const auto at = std::find(plugged.begin(), plugged.end(), port.device);
            return at == plugged.end() ? plugged.size() : std::size_t(at - plugged.begin());
        };
        return rank(a) < rank(b);
    });
    // Pointers from selectedPort lead into this vector, so none may be kept across this line.
    shown = std::move(now);
    fillTable();
    fillChoice(Com1Choice, 1);
    fillChoice(Com2Choice, 2);
    emit portsChanged();
}

void PortsWindow::fillTable()
{
    const tamix::PortInfo *selected = selectedPort();
    const std::string keep = selected ? selected->device : std::string();
    Ports->setRowCount(int(shown.size()));
    bool anyFixedName = false;
    int row = 0;
    int selectRow = -1;
    for (const tamix::PortInfo &port : shown) {
        const bool fresh = std::find(plugged.begin(), plugged.end(), port.device) != plugged.end();
        std::string state = port.console ? "Konsole des Systems, hier nicht angeboten" : port.state;
        if (fresh)
            state = std::string(justPlugged) + "; " + state;
        // Of the fixed name its last part: the directory is always the same.
        const std::string fixedName = port.fixedName.substr(port.fixedName.find_last_of("/\\") + 1);
        const std::string cells[Columns] = {port.device, state,       port.description, port.driver,
                                            port.usbId,  port.serial, fixedName};
        for (int column = 0; column < Columns; ++column) {
            auto *item = new QTableWidgetItem(text(cells[column]));
            // The cell holds only the last part of the fixed name, so its tooltip gives the whole
            // path.
            item->setToolTip(text(column == FixedNameColumn ? port.fixedName : cells[column]));
            if (fresh) {
                QFont font = item->font();
                font.setBold(true);
                item->setFont(font);
            }
            // The table takes ownership of the item and deletes the one it replaces.
            Ports->setItem(row, column, item);
        }
        anyFixedName = anyFixedName || !port.fixedName.empty();
        if (port.device == keep)
            selectRow = row;
        ++row;
    }
    // The column appears only when at least one port has a fixed name.
    Ports->setColumnHidden(FixedNameColumn, !anyFixedName);
    if (selectRow >= 0)
        Ports->selectRow(selectRow);
    else
        Ports->clearSelection();
    // Called directly as well, because an unchanged selection sends no signal although the port's
    // state may have changed.
    PortsSelectionChange();
}

void PortsWindow::fillChoice(QComboBox *choice, int number)
{
    // What the user chose stays chosen; at the start, what the file holds.
    QString wanted;
    // Only the first filling finds the box empty, since the two entries added at the end are there
    // from then on.
    if (choice->count() > 0) {
        wanted = choiceDevice(choice);
    } else {
        // With nothing stored, wanted stays empty, which selects the default entry.
        const std::optional<std::string> stored = storedInUserFile(number);
        wanted = stored ? text(*stored) : QString();
        // The file names an adapter by its fixed name, the list by its node.
        for (const tamix::PortInfo &port : shown)
            if (stored && !port.fixedName.empty() && port.fixedName == *stored)
                wanted = text(port.device);
    }
    // Until the function returns the box sends no signals, so clearing and refilling it does not
    // look like a choice.
    const QSignalBlocker quiet(choice);
    choice->clear();
    for (const tamix::PortInfo &port : shown) {
        if (!offered(port))
            continue;
        QString label = text(port.device);
        if (!port.description.empty())
            label += QStringLiteral(" – ") + text(port.description);
        if (std::find(plugged.begin(), plugged.end(), port.device) != plugged.end())
            label += QStringLiteral(" (%1)").arg(QString::fromUtf8(justPlugged));
        // The device goes in as the item's data, so the label can change, for instance by the
        // plugged-in mark, without touching the choice.
        choice->addItem(label, text(port.device));
    }
    choice->addItem(QString::fromUtf8(virtualChoice), QString::fromUtf8(tamix::virtualDevice));
    // Empty data stands for no assignment of its own; SaveClick turns it into "--clear".
    choice->addItem(QString::fromUtf8(defaultChoice), QString());
    int index = choice->findData(wanted);
    // The entry goes above the last two: with three ports the box has five entries, and the new
    // one lands at index 3, just before the virtual port. A listed port that is no longer offered
    // ends up here too.
    if (index < 0) {
        // An adapter that is not plugged in now keeps its assignment.
        choice->insertItem(choice->count() - 2, wanted + QStringLiteral(" (nicht angesteckt)"), wanted);
        index = choice->findData(wanted);
    }
    choice->setCurrentIndex(index);
}

std::optional<std::string> PortsWindow::storedInUserFile(int number) const
{
    QFile file(text(context.files.user));
    if (context.files.user.empty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than the limit is asked for, so a file that is too large shows itself without
    // being read whole.
    const QByteArray contents = file.read(qint64(tamix::maxPortFileBytes) + 1);
    if (contents.size() > qsizetype(tamix::maxPortFileBytes))
        return std::nullopt;
    return tamix::assignedIn(contents.toStdString(), number);
}

// The assignment in force can differ from the box beside it, which holds the user's pick. It is
// asked for again after each save, also after a failed one, as COM1 may already have been written.
void PortsWindow::showInForce()
{
    for (int number : {1, 2}) {
        const tamix::Assignment assigned = tamix::assignment(number, context.files);
        QString said =
            QStringLiteral("Gilt jetzt: %1 (%2)").arg(text(assigned.device), text(assigned.origin(number)));
        if (assigned.source == tamix::Source::Environment)
            said += QStringLiteral("; sie hat Vorrang vor der Datei, die „Speichern“ schreibt");
        (number == 1 ? Com1InForce : Com2InForce)->setText(said);
    }
}

QString PortsWindow::choiceDevice(const QComboBox *choice) const
{
    return choice->currentData().toString();
}

// The table's row number is the index into shown. The pointer is valid only until the next
// reading; it is null when nothing is selected or the row lies beyond the list.
const tamix::PortInfo *PortsWindow::selectedPort() const
{
    const QList<QTableWidgetItem *> items = Ports->selectedItems();
    if (items.isEmpty())
        return nullptr;
    const int row = items.first()->row();
    return row >= 0 && std::size_t(row) < shown.size() ? &shown[std::size_t(row)] : nullptr;
}

void PortsWindow::PortsSelectionChange()
{
    const tamix::PortInfo *port = selectedPort();
    // No second test may start while one runs, as the library holds one open port at a time.
    Test->setEnabled(!blink->isActive() && port && offered(*port));
}

// --- Saving -------------------------------------------------------------

void PortsWindow::SaveClick()
{
    const QString one = choiceDevice(Com1Choice);
    const QString two = choiceDevice(Com2Choice);
    // Only the same real device twice is refused, before anything is written. Both may be virtual,
    // and both may be left at the default.
    if (!one.isEmpty() && one == two && one != QString::fromUtf8(tamix::virtualDevice)) {
        Message->setText(QStringLiteral("COM1 und COM2 können nicht dieselbe Schnittstelle sein (%1). "
                                        "Nichts gespeichert.")
                             .arg(one));
        return;
    }
    QStringList said;
    bool changed = false;
    for (int number : {1, 2}) {
        const QString wanted = number == 1 ? one : two;
        if (wanted == savedChoice[number])
            continue;
        // tamix-ports' own assignment: the same checks, file, lock and text.
        const std::string label = "COM" + std::to_string(number);
        const std::vector<std::string> arguments =
            wanted.isEmpty() ? std::vector<std::string>{"--clear", label}
                             : std::vector<std::string>{label, wanted.toStdString()};
        std::ostringstream out, err;
        const int status = tamix::runPortsTool(arguments, context, out, err);
        // The tool's output comes first, then its errors, line by line; the 13 characters dropped
        // are its prefix "tamix-ports: ".
        for (const std::string &stream : {out.str(), err.str()})
            for (const QString &line : text(stream).split(u'\n', Qt::SkipEmptyParts))
                said << (line.startsWith(QStringLiteral("tamix-ports: ")) ? line.mid(13) : line);
        // If COM1 was saved and COM2 fails, changed is already true, so the message speaks of the
        // rest and not of nothing saved.
        if (status != 0) {
            said << (changed ? QStringLiteral("Das Übrige ist nicht gespeichert.")
                             : QStringLiteral("Nichts gespeichert."));
            Message->setText(said.join(u'\n'));
            showInForce();
            return;
        }
        // Noted for each number as soon as its run succeeds, so a second click after a failure at
        // COM2 runs the tool for COM2 alone.
        savedChoice[number] = wanted;
        changed = true;
    }
    if (!changed) {
        Message->setText(QStringLiteral("Nichts geändert, nichts gespeichert."));
        return;
    }
    said << QStringLiteral("Ein laufendes DRAVN nimmt die neue Zuordnung, sobald dort COM1 oder COM2 "
                           "wieder gewählt wird.");
    Message->setText(said.join(u'\n'));
    // Closing does not undo what was saved, so from here on the button is no longer labelled as
    // cancelling.
    Cancel->setText(QStringLiteral("S&chließen"));
    showInForce();
}

void PortsWindow::CancelClick()
{
    close();
}

// --- Testing ------------------------------------------------------------

void PortsWindow::TestClick()
{
    const tamix::PortInfo *port = selectedPort();
    // OPENCOM closes whatever port is open, so a start during a running test would cut that test
    // off.
    if (!port || !offered(*port) || blink->isActive())
        return;
    // A copy, because port leads into the list, which a poll can replace while the test runs.
    testedDevice = port->device;
    // The port as COM1 of this process alone, as tamix-lines opens a device;
    // nothing the user saved is read or changed.
    const std::optional<std::string> before = ports::variable("TAMIX_COM1");
    ports::setVariable("TAMIX_COM1", testedDevice);
    const bool opened = OPENCOM("COM1:") != 0;
    // Put back before the result is looked at, so a failed opening restores it too. If the
    // variable was not set before, it is removed again.
    ports::setVariable("TAMIX_COM1", before);
    if (!opened) {
        Message->setText(
            QStringLiteral("Testen von %1: %2").arg(text(testedDevice), QString::fromUtf8(LASTERROR())));
        return;
    }
    blinkTicks = 0;
    // From here on the running timer is also the sign that a test is active, which the button and
    // the destructor ask for. The first change comes 250 ms later.
    blink->start();
    Test->setEnabled(false);
    Message->setText(
        QStringLiteral("Test von %1: DTR und RTS schalten 5 s lang im Wechsel …").arg(text(testedDevice)));
}

void PortsWindow::BlinkTick()
{
    // Ticks 0, 2, 4 give level 0, so DTR is on and RTS off; the odd ticks give the reverse. A full
    // cycle takes two ticks, 500 ms.
    const int level = blinkTicks % 2;
    DTR(int16_t(1 - level));
    RTS(int16_t(level));
    // The count goes up after the levels are set: the twentieth tick brings it from 19 to 20 and
    // ends the test in the same call.
    if (++blinkTicks < blinkTickCount)
        return;
    endTest(QStringLiteral("Test von %1 beendet: DTR und RTS haben 5 s lang im Wechsel geschaltet.")
                .arg(text(testedDevice)));
}

void PortsWindow::endTest(const QString &outcome)
{
    // Stopped first, as PortsSelectionChange below enables the button only when the timer is idle.
    blink->stop();
    // Both lines go low while the port is still open; after CLOSECOM these calls would change
    // nothing.
    DTR(0);
    RTS(0);
    CLOSECOM();
    Message->setText(outcome);
    PortsSelectionChange();
}
