// SPDX-License-Identifier: MIT
// Form1 as a screen reader sees it: through Qt's accessibility interfaces
// only, the names and descriptions it reads out, and the actions it uses to
// drive the window, checked against what reaches the line library.

#include "form1.h"
#include "recorder_client.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Fetches the interface afresh from Qt, which owns it, so callers keep the pointer without
// deleting it. A control without one ends the whole run through qFatal instead of failing a single
// check; that is why callers use the result without a null test.
QAccessibleInterface *accessible(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    if (!iface)
        qFatal("no accessible interface for %s", qPrintable(object->objectName()));
    return iface;
}

// Runs a control's default action, the one a screen reader runs when the
// user activates the control.
void activate(QObject *control)
{
    // Null for an object that offers no actions. A failed QVERIFY leaves this helper alone: the
    // calling test is marked as failed but runs on.
    QAccessibleActionInterface *actions = accessible(control)->actionInterface();
    QVERIFY(actions);
    const QStringList names = actions->actionNames();
    QVERIFY(!names.isEmpty());
    // The effect may come later, from the event loop, so callers wait for it with the QTRY_ macros
    // instead of checking at once.
    actions->doAction(names.first());
}

} // namespace

// Each test function and data row gets its own window and an emptied call log from init(). The
// window is built but FormLoad() is not run, so no port has been opened and the first logged call
// comes from the test's own action.
class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void controls_data();
    void controls();
    void everyControlIsDescribed();
    void intervalName_data();
    void intervalName();
    void drivenThroughActions();
    void arrowKeysChooseThePort();

private:
    // Replaced by init() before each test function and data row, so the tests use it without a
    // null check.
    std::unique_ptr<Form1> form;
};

void AccessibilityTest::init()
{
    // Emptied before the window is built, so that nothing from an earlier test can show up in the
    // lists compared later.
    RecorderClient::reset();
    form = std::make_unique<Form1>();
}

void AccessibilityTest::controls_data()
{
    QTest::addColumn<QString>("control"); // empty: the window
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");

    QTest::newRow("window") << QString() << QAccessible::Client << u"Zorazaz"_s
                            << u"Schaltet DTR und RTS der gewählten Schnittstelle abwechselnd ein und aus"_s;
    // The slider's name carries its setting. A new window has the slider at 0 and the interval is
    // the value plus 10, hence 10 ms here and 1010 ms at the far end, 1000.
    QTest::newRow("HScroll1")
        << u"HScroll1"_s << QAccessible::ScrollBar << u"Intervall 10 ms"_s
        << u"Stellt ein, wie schnell DTR und RTS wechseln: links schnell (10 ms), rechts langsam (1010 ms)"_s;
    QTest::newRow("Start") << u"Start"_s << QAccessible::Button << u"Start"_s
                           << u"Startet den Wechsel von DTR und RTS im eingestellten Intervall"_s;
    QTest::newRow("Command2") << u"Command2"_s << QAccessible::Button << u"Stop"_s
                              << u"Hält den Wechsel an; DTR und RTS bleiben, wie sie gerade sind"_s;
    QTest::newRow("schnell") << u"schnell"_s << QAccessible::StaticText << u"schnell"_s
                             << u"Linkes Ende des Intervall-Reglers: 10 ms"_s;
    QTest::newRow("Label1") << u"Label1"_s << QAccessible::StaticText << u"langsam"_s
                            << u"Rechtes Ende des Intervall-Reglers: 1010 ms"_s;
    // Here the spoken name differs from the caption, which stays "COM2"; the push buttons and
    // labels are read out by their captions.
    QTest::newRow("Option2") << u"Option2"_s << QAccessible::RadioButton << u"Schnittstelle COM2"_s
                             << u"Öffnet COM2; danach sind DTR und RTS aus und TXD ein"_s;
    QTest::newRow("Option1") << u"Option1"_s << QAccessible::RadioButton << u"Schnittstelle COM1"_s
                             << u"Öffnet COM1; danach sind DTR und RTS aus und TXD ein"_s;
}

void AccessibilityTest::controls()
{
    QFETCH(QString, control);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, name);
    QFETCH(QString, description);

    // findChild() searches below the window and cannot return the window itself, so an empty name
    // stands for it.
    QObject *object =
        control.isEmpty() ? static_cast<QObject *>(form.get()) : form->findChild<QWidget *>(control);
    QVERIFY(object);
    QAccessibleInterface *iface = accessible(object);
    QCOMPARE(iface->role(), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Description), description);
}

// Whatever the window holds, a screen reader finds a name and a description
// for it; the visible captions are untouched by them.
void AccessibilityTest::everyControlIsDescribed()
{
    QAccessibleInterface *window = accessible(form.get());
    // Five controls that take focus and two labels. A control added to the window needs this count
    // and the set below changed together.
    QCOMPARE(window->childCount(), 7);
    // A set, so the order of the children is left open. It also catches repeats: a child reported
    // twice in seven would leave six objects and fail the comparison.
    QSet<QObject *> seen;
    for (int i = 0; i < window->childCount(); ++i) {
        QAccessibleInterface *child = window->child(i);
        QVERIFY(child);
        const QString name = child->object()->objectName();
        QVERIFY2(!child->text(QAccessible::Name).isEmpty(), qPrintable(name));
        QVERIFY2(!child->text(QAccessible::Description).isEmpty(), qPrintable(name));
        // The way down by index and the way back from the child must agree, since a screen reader
        // walks the tree in both directions.
        QCOMPARE(window->indexOfChild(child), i);
        QCOMPARE(child->parent()->object(), form.get());
        seen.insert(child->object());
    }
    QCOMPARE(seen, (QSet<QObject *>{form->HScroll1, form->Start, form->Command2, form->schnell, form->Label1,
                                    form->Option2, form->Option1}));
    QCOMPARE(form->Start->text(), u"Start"_s);
    QCOMPARE(form->Command2->text(), u"Stop"_s);
    QCOMPARE(form->Option1->text(), u"COM1"_s);
    QCOMPARE(form->Option2->text(), u"COM2"_s);
}

// Each way of moving the slider, by key, by a screen reader's value or by
// a drag: the name follows the interval it sets. A drag that is not yet
// released sets nothing. Left and Right move the thumb their own way.
void AccessibilityTest::intervalName_data()
{
    // "from" is the slider's value before the move, "how" a small command that intervalName()
    // takes apart by its prefix, and "value" the slider's value afterwards, not the interval.
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");

    QTest::newRow("at rest") << 0 << u""_s << 0 << u"Intervall 10 ms"_s;
    QTest::newRow("value 1000") << 0 << u"value 1000"_s << 1000 << u"Intervall 1010 ms"_s;
    QTest::newRow("value 495") << 0 << u"value 495"_s << 495 << u"Intervall 505 ms"_s;
    // Starts at 300 so that going to 0 is a real change; a slider already at 0 would report none.
    QTest::newRow("back to 0") << 300 << u"value 0"_s << 0 << u"Intervall 10 ms"_s;
    QTest::newRow("End key") << 0 << u"key End"_s << 1000 << u"Intervall 1010 ms"_s;
    QTest::newRow("Home key") << 300 << u"key Home"_s << 0 << u"Intervall 10 ms"_s;
    QTest::newRow("Right key, slower") << 500 << u"key Right"_s << 501 << u"Intervall 511 ms"_s;
    QTest::newRow("Left key, faster") << 500 << u"key Left"_s << 499 << u"Intervall 509 ms"_s;
    QTest::newRow("Left key at the fast end") << 0 << u"key Left"_s << 0 << u"Intervall 10 ms"_s;
    QTest::newRow("Right key at the slow end") << 1000 << u"key Right"_s << 1000 << u"Intervall 1010 ms"_s;
    // A page step is as small as an arrow step: 500 becomes 501, read out as 511 ms.
    QTest::newRow("Page Down key") << 500 << u"key PageDown"_s << 501 << u"Intervall 511 ms"_s;
    QTest::newRow("Page Up key") << 500 << u"key PageUp"_s << 499 << u"Intervall 509 ms"_s;
    QTest::newRow("Down key") << 500 << u"key Down"_s << 501 << u"Intervall 511 ms"_s;
    QTest::newRow("Up key") << 500 << u"key Up"_s << 499 << u"Intervall 509 ms"_s;
    QTest::newRow("screen reader sets 90") << 0 << u"value interface 90"_s << 90 << u"Intervall 100 ms"_s;
    // The thumb is at 700 but the value is still 100, so the name must stay at 110 ms until the
    // release.
    QTest::newRow("drag held") << 100 << u"drag held"_s << 100 << u"Intervall 110 ms"_s;
    QTest::newRow("drag released") << 100 << u"drag released"_s << 700 << u"Intervall 710 ms"_s;
}

void AccessibilityTest::intervalName()
{
    QFETCH(int, from);
    QFETCH(QString, how);
    QFETCH(int, value);
    QFETCH(QString, name);

    QScrollBar *slider = form->HScroll1;
    // Fetched before the slider moves and used again afterwards, so the name has to follow the
    // value on an interface a screen reader already holds.
    QAccessibleInterface *iface = accessible(slider);
    slider->setValue(from);
    const QMap<QString, Qt::Key> keys{{u"End"_s, Qt::Key_End},       {u"Home"_s, Qt::Key_Home},
                                      {u"Left"_s, Qt::Key_Left},     {u"Right"_s, Qt::Key_Right},
                                      {u"PageUp"_s, Qt::Key_PageUp}, {u"PageDown"_s, Qt::Key_PageDown},
                                      {u"Up"_s, Qt::Key_Up},         {u"Down"_s, Qt::Key_Down}};
    // Must be tested before the plain "value " prefix, which it also matches. The other way round,
    // "interface 90" would go to toInt() and come out as 0.
    if (how.startsWith(u"value interface ")) {
        QVERIFY(iface->valueInterface());
        iface->valueInterface()->setCurrentValue(how.section(u' ', 2).toInt());
    } else if (how.startsWith(u"value ")) {
        slider->setValue(how.section(u' ', 1).toInt());
    } else if (how.startsWith(u"key ")) {
        // Without this check a misspelt key would quietly become a key code of 0.
        QVERIFY(keys.contains(how.mid(4)));
        QTest::keyClick(slider, keys.value(how.mid(4)));
    } else if (how.startsWith(u"drag ")) {
        // Stands in for holding the thumb with the mouse: the position moves at once, the value
        // follows on release.
        slider->setSliderDown(true);
        slider->setSliderPosition(700);
        if (how == u"drag released")
            slider->setSliderDown(false);
    } else {
        // Just the "at rest" row gets here; a mistyped command fails instead of passing as no
        // movement.
        QVERIFY(how.isEmpty());
    }
    QCOMPARE(slider->value(), value);
    QCOMPARE(iface->text(QAccessible::Name), name);
    // The value interface speaks in slider units, the name in milliseconds: 495 against 505 ms.
    QCOMPARE(iface->valueInterface()->currentValue().toInt(), value);
    // What it says is what Start would set.
    form->Start->click();
    // A new timer has interval 0, so even the row that never moves the slider needs the click to
    // get its 10 ms.
    QCOMPARE(u"Intervall %1 ms"_s.arg(form->Timer1->interval()), name);
}

// A screen reader user chooses the port, sets the interval, starts and
// stops, with nothing but the actions and values the window offers.
void AccessibilityTest::drivenThroughActions()
{
    activate(form->Option2);
    QTRY_COMPARE(RecorderClient::calls(),
                 (QStringList{u"OPENCOM COM2: = 1"_s, u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s}));
    QVERIFY(form->Option2->isChecked());
    QVERIFY(!form->Option1->isChecked());
    QVERIFY(accessible(form->Option2)->state().checked);
    QVERIFY(!accessible(form->Option1)->state().checked);

    activate(form->Option1);
    // Four entries for each of the two ports. Waiting for the count first lets the next check
    // compare the second four just once.
    QTRY_COMPARE(RecorderClient::calls().size(), 8);
    QCOMPARE(RecorderClient::calls().mid(4),
             (QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s}));
    QVERIFY(form->Option1->isChecked());
    QVERIFY(accessible(form->Option1)->state().checked);

    // The timer runs from creation (with no interval): Stop first.
    activate(form->Command2);
    QTRY_VERIFY(!form->Timer1->isEnabled());

    // 990 gives 1000 ms, long enough that the levels below are still those Start has set, before a
    // first tick flips them.
    accessible(form->HScroll1)->valueInterface()->setCurrentValue(990);
    activate(form->Start);
    QTRY_VERIFY(form->Timer1->isEnabled());
    QCOMPARE(form->Timer1->interval(), 1000);
    QCOMPARE(form->dtrLevel, 1);
    QCOMPARE(form->rtsLevel, 0);

    activate(form->Command2);
    QTRY_VERIFY(!form->Timer1->isEnabled());
}

// Without a mouse: the arrow keys move between the options and choose,
// which opens the port as a click does.
void AccessibilityTest::arrowKeysChooseThePort()
{
    // Keyboard focus needs an active window; without one focusWidget() would not report the
    // option.
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->Option1->setFocus();
    QTest::keyClick(form->Option1, Qt::Key_Right);
    QCOMPARE(QApplication::focusWidget(), form->Option2);
    QVERIFY(form->Option2->isChecked());
    // Compared without waiting, because keyClick() returns after the key has been handled. The
    // exact list also shows that giving COM1 the focus opened nothing.
    QCOMPARE(RecorderClient::calls(),
             (QStringList{u"OPENCOM COM2: = 1"_s, u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s}));
    QTest::keyClick(form->Option2, Qt::Key_Left);
    QVERIFY(form->Option1->isChecked());
    QCOMPARE(RecorderClient::calls().mid(4),
             (QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s}));
}

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here as well.
QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
