// SPDX-License-Identifier: MIT
// Form1 against the recording line library: what reaches the library, in
// which order, and what the user is told.

#include "form1.h"
#include "messagespy.h"
#include "recorder_client.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// What follows every attempt to open a port in the tables below, whether it succeeded or failed.
// The lists are compared in order, so DTR, RTS and TXD must come in this sequence.
const QStringList restLines{u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s};

// Message boxes go into the recorder's log, between the calls around them.
class Fixture
{
public:
    // Takes the ports whose opening is to fail, separated by commas as in "COM1:,COM2:"; with an
    // empty string they open. The recorder is told before the window exists, so the first attempt
    // at start-up already meets the failure.
    explicit Fixture(const char *failing = "")
    {
        RecorderClient::reset(failing);
        form = std::make_unique<Form1>();
    }

    // Start-up as the program runs it; returns what it sent and showed.
    QStringList load()
    {
        // A false result means the program would end here. No case expects that, so the run is
        // aborted instead of going on with a half-started window.
        if (!form->FormLoad())
            qFatal("start-up ended the program");
        return takeCalls();
    }

    // Returns what was logged since the last call. The log itself is never cut; the fixture
    // remembers how far it has read. After a start-up where neither port opens it holds 11
    // entries, so the next call begins with entry 11, counting from 0.
    QStringList takeCalls()
    {
        const QStringList calls = RecorderClient::calls().mid(taken);
        taken += int(calls.size());
        return calls;
    }

    // Waits for the timer's next tick; false when none came.
    bool nextTick()
    {
        // The spy is created here, so ticks before the call don't count. Five seconds is far above
        // the longest interval, 1010 ms, which leaves room for a slow machine.
        QSignalSpy ticks(form->Timer1, &TickTimer::tick);
        return ticks.wait(5000);
    }

    std::unique_ptr<Form1> form;
    // Already listening when the constructor's body builds the window, since members are
    // initialised first. Declared after the window, it is destroyed before it.
    MessageSpy spy{[](const QString &seen) { RecorderClient::note(seen); }};

private:
    // Number of log entries already handed out by takeCalls().
    int taken = 0;
};

// Builds the log entry for a message box with this text, so that expected lists can hold boxes and
// line calls side by side.
QString box(const QString &text)
{
    return u"MSG DRAVN|none|"_s + text;
}

// Which options are selected, as a failed check should name them.
QString selectedPorts(const Form1 &form)
{
    // Reads both buttons independently, so a result of "COM1 and COM2" or "none" shows up as such
    // in a failed comparison.
    QStringList selected;
    if (form.Option1->isChecked())
        selected << u"COM1"_s;
    if (form.Option2->isChecked())
        selected << u"COM2"_s;
    return selected.isEmpty() ? u"none"_s : selected.join(u" and "_s);
}

} // namespace

// Tests that look at the call log go through Fixture, which also runs the start-up; those that
// check just the window's own state build a bare Form1, where FormLoad() has not run. The larger
// tests are tables: a _data function supplies the rows and the function of the same name runs once
// for each.
class Form1Test : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startup_data();
    void startup();
    void handlers_data();
    void handlers();
    void layout_data();
    void layout();
    void window();
    void focusAndTabOrder();
    void sliderSteps_data();
    void sliderSteps();
    void sliderDragCommitsOnRelease();
    void closeWhileRunning();
    void ticksGoOnWhileAMessageIsOpen();

private:
    // Lives as long as the test object, so the directory exists for every window the tests create.
    QTemporaryDir runtimeDirectory;
};

void Form1Test::initTestCase()
{
    // Set once before the first test, because the variable holds for the whole process; the
    // windows built later then find a directory of the test's own.
    QVERIFY(runtimeDirectory.isValid());
    qputenv("XDG_RUNTIME_DIR", runtimeDirectory.path().toLocal8Bit());
}

void Form1Test::startup_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("com2Selected");

    QTest::newRow("COM1 opens") << u""_s << (QStringList{u"OPENCOM COM1: = 1"_s} + restLines) << false;
    // COM2 is opened twice and the lines are rested twice: start-up tries the port, and selecting
    // its option does what a click on it does, before start-up rests the lines once more.
    QTest::newRow("COM1 fails, COM2 opens")
        << u"COM1:"_s
        << (QStringList{u"OPENCOM COM1: = 0"_s, u"OPENCOM COM2: = 1"_s, u"OPENCOM COM2: = 1"_s} + restLines +
            restLines)
        << true;
    // The middle part, from the second COM2 attempt to the first set of rest lines, is exactly
    // what a failed COM2 click logs. Start-up then adds its own message and its own rest lines,
    // which makes 11 entries.
    QTest::newRow("neither opens") << u"COM1:,COM2:"_s
                                   << (QStringList{u"OPENCOM COM1: = 0"_s, u"OPENCOM COM2: = 0"_s,
                                                   u"OPENCOM COM2: = 0"_s, box(u"COM2 nicht verfügbar"_s)} +
                                       restLines + QStringList{box(u"Schnittstelle nicht verfügbar"_s)} +
                                       restLines)
                                   << true;
}

void Form1Test::startup()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, expected);
    QFETCH(bool, com2Selected);

    // The byte array is a temporary that ends with this statement, so the pointer is good during
    // the constructor call and must not be kept.
    Fixture fixture(failing.toLatin1().constData());
    QCOMPARE(fixture.load(), expected);
    QCOMPARE(fixture.form->Option2->isChecked(), com2Selected);
    QCOMPARE(fixture.form->Option1->isChecked(), !com2Selected);
    // The timer is enabled when the window is created, so start-up has to have switched it off.
    QVERIFY(!fixture.form->Timer1->isEnabled());
    QCOMPARE(fixture.form->HScroll1->value(), 0);
}

// Each case starts from a window whose start-up opened COM1 (or nothing,
// where COM1 and COM2 fail), then runs its steps:
//   start, stop, option1, option2, close, "slider N",
//   tick (wait for the next tick), idle (let events run for 60 ms).
void Form1Test::handlers_data()
{
    // "failing" goes to the fixture, "steps" are the words listed above, and "expected" holds just
    // what the steps log, without the start-up. The other columns describe the window after the
    // last step.
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("selected");

    // One tick's two writes, DTR first. The lists are named after DTR; RTS is always the opposite.
    const QStringList dtrOff{u"DTR 0"_s, u"RTS 1"_s};
    const QStringList dtrOn{u"DTR 1"_s, u"RTS 0"_s};

    QTest::newRow("Start alternates from DTR off, RTS on")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"tick"_s, u"tick"_s} << (dtrOff + dtrOn + dtrOff)
        << true << 10 << u"COM1"_s;
    // At 1010 ms the 60 ms of idling end long before the first tick, so a line written by Start
    // itself would be the sole entry.
    QTest::newRow("Start writes no line itself")
        << u""_s << QStringList{u"slider 1000"_s, u"start"_s, u"idle"_s} << QStringList{} << true << 1010
        << u"COM1"_s;
    // After an even number of ticks the levels are back where Start puts
    // them; only an odd number shows whether Start reset them.
    QTest::newRow("Start while running resets the phase and reads the slider")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"tick"_s, u"slider 20"_s, u"start"_s, u"tick"_s}
        << (dtrOff + dtrOn + dtrOff) << true << 30 << u"COM1"_s;
    // After one tick the next would turn DTR on; a second "DTR 0" in a row shows that Start began
    // the phase again.
    QTest::newRow("Start while running after one tick resets the phase")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"slider 20"_s, u"start"_s, u"tick"_s}
        << (dtrOff + dtrOff) << true << 30 << u"COM1"_s;
    QTest::newRow("Start while running after three ticks resets the phase")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"tick"_s, u"tick"_s, u"start"_s, u"tick"_s}
        << (dtrOff + dtrOn + dtrOff + dtrOff) << true << 10 << u"COM1"_s;
    // The interval is still 0, as neither Start nor the slider has set one.
    QTest::newRow("Stop while stopped changes nothing")
        << u""_s << QStringList{u"stop"_s, u"idle"_s} << QStringList{} << false << 0 << u"COM1"_s;
    // Slider 5 gives 15 ms at once, while the timer stays off.
    QTest::newRow("slider while stopped sets the interval and starts nothing")
        << u""_s << QStringList{u"slider 5"_s, u"idle"_s} << QStringList{} << false << 15 << u"COM1"_s;
    QTest::newRow("Stop holds the lines, Start begins again with DTR off")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"tick"_s, u"stop"_s, u"idle"_s, u"start"_s, u"tick"_s}
        << (dtrOff + dtrOn + dtrOff) << true << 10 << u"COM1"_s;
    QTest::newRow("Stop after one tick, Start begins again with DTR off")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"stop"_s, u"idle"_s, u"start"_s, u"tick"_s}
        << (dtrOff + dtrOff) << true << 10 << u"COM1"_s;
    // 40 gives 50 ms, and the tick after the change turns DTR on: unlike Start, the slider leaves
    // the phase alone.
    QTest::newRow("slider while running follows the new rate")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"slider 40"_s, u"tick"_s} << (dtrOff + dtrOn) << true
        << 50 << u"COM1"_s;
    // The tick before the click left DTR off and RTS on. Resting the lines puts RTS at 0, yet the
    // next tick writes "RTS 0" again, so the alternation goes on from the form's own levels and
    // not from the state of the lines.
    QTest::newRow("port click while running rests the lines, the ticks go on")
        << u""_s << QStringList{u"start"_s, u"tick"_s, u"option2"_s, u"tick"_s}
        << (dtrOff + QStringList{u"OPENCOM COM2: = 1"_s} + restLines + dtrOn) << true << 10 << u"COM2"_s;
    // A long interval, so that no tick comes while the message is open.
    QTest::newRow("failed COM2 click keeps COM2 and still rests the lines")
        << u"COM2:"_s << QStringList{u"slider 1000"_s, u"start"_s, u"tick"_s, u"option2"_s, u"tick"_s}
        << (dtrOff + QStringList{u"OPENCOM COM2: = 0"_s, box(u"COM2 nicht verfügbar"_s)} + restLines + dtrOn)
        << true << 1010 << u"COM2"_s;
    // Start-up found COM1 missing and chose COM2.
    QTest::newRow("failed COM1 click keeps COM1 and still rests the lines")
        << u"COM1:"_s << QStringList{u"option1"_s}
        << (QStringList{u"OPENCOM COM1: = 0"_s, box(u"COM1 nicht verfügbar"_s)} + restLines) << false << 0
        << u"COM1"_s;
    QTest::newRow("failed COM1 click while running keeps COM1, the ticks go on")
        << u"COM1:"_s << QStringList{u"slider 1000"_s, u"start"_s, u"tick"_s, u"option1"_s, u"tick"_s}
        << (dtrOff + QStringList{u"OPENCOM COM1: = 0"_s, box(u"COM1 nicht verfügbar"_s)} + restLines + dtrOn)
        << true << 1010 << u"COM1"_s;
    // No CLOSECOM appears between the two opens.
    QTest::newRow("port clicks open without closing first")
        << u""_s << QStringList{u"option2"_s, u"option1"_s}
        << (QStringList{u"OPENCOM COM2: = 1"_s} + restLines + QStringList{u"OPENCOM COM1: = 1"_s} + restLines)
        << false << 0 << u"COM1"_s;
    QTest::newRow("ticks with no port open still write both lines")
        << u"COM1:,COM2:"_s << QStringList{u"start"_s, u"tick"_s} << dtrOff << true << 10 << u"COM2"_s;
}

void Form1Test::handlers()
{
    QFETCH(QString, failing);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    QFETCH(bool, running);
    QFETCH(int, interval);
    QFETCH(QString, selected);

    Fixture fixture(failing.toLatin1().constData());
    // The result is dropped on purpose: calling it moves the fixture past the start-up entries, so
    // they don't appear in what is compared below.
    fixture.load();
    Form1 &form = *fixture.form;
    for (const QString &step : steps) {
        // Clicks and slider changes run their handlers before returning, and the loop itself
        // processes no events. Timer ticks therefore arrive inside "tick" and "idle", or while a
        // message box is open, which keeps the logged order predictable even at 10 ms.
        if (step == u"start")
            form.Start->click();
        else if (step == u"stop")
            form.Command2->click();
        else if (step == u"option1")
            form.Option1->click();
        else if (step == u"option2")
            form.Option2->click();
        else if (step.startsWith(u"slider "))
            form.HScroll1->setValue(step.mid(7).toInt());
        else if (step == u"tick")
            QVERIFY2(fixture.nextTick(), "no tick came");
        else if (step == u"idle")
            QTest::qWait(60);
        else
            QFAIL(qPrintable(u"unknown step "_s + step));
    }
    QCOMPARE(fixture.takeCalls(), expected);
    QCOMPARE(form.Timer1->isEnabled(), running);
    QCOMPARE(form.Timer1->interval(), interval);
    QCOMPARE(selectedPorts(form), selected);
}

void Form1Test::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    // A null caption, not an empty one, marks a control without text; layout() then skips the
    // caption checks.
    QTest::newRow("HScroll1") << u"HScroll1"_s << u"QScrollBar"_s << QRect(24, 96, 201, 17) << QString();
    QTest::newRow("Start") << u"Start"_s << u"QPushButton"_s << QRect(24, 24, 81, 33) << u"Start"_s;
    QTest::newRow("Command2") << u"Command2"_s << u"QPushButton"_s << QRect(144, 24, 81, 33) << u"Stop"_s;
    QTest::newRow("schnell") << u"schnell"_s << u"QLabel"_s << QRect(24, 80, 65, 17) << u"schnell"_s;
    QTest::newRow("Label1") << u"Label1"_s << u"QLabel"_s << QRect(176, 80, 57, 17) << u"langsam"_s;
    QTest::newRow("Option2") << u"Option2"_s << u"QRadioButton"_s << QRect(136, 128, 73, 17) << u"COM2"_s;
    QTest::newRow("Option1") << u"Option1"_s << u"QRadioButton"_s << QRect(48, 128, 73, 17) << u"COM1"_s;
}

void Form1Test::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    Form1 form;
    auto *control = form.findChild<QWidget *>(name);
    QVERIFY(control);
    // The exact class name, so a subclass with its own Q_OBJECT would fail here.
    QCOMPARE(QLatin1String(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), geometry);
    if (!caption.isNull()) {
        QCOMPARE(control->property("text").toString(), caption);
        // The whole caption fits inside the control in the font it got.
        const int textWidth = control->fontMetrics().horizontalAdvance(caption);
        // A radio button's indicator takes part of its width: of 73 pixels, 53 are left for
        // "COM1".
        const int room = qobject_cast<QRadioButton *>(control) ? geometry.width() - 20 : geometry.width();
        QVERIFY2(textWidth <= room, qPrintable(u"caption %1 px wide, room %2 px"_s.arg(textWidth).arg(room)));
    }
    QCOMPARE(control->font(), form.font());
}

void Form1Test::window()
{
    Form1 form;
    QCOMPARE(form.windowTitle(), u"Zorazaz"_s);
    QCOMPARE(form.size(), QSize(253, 152));
    // Equal limits mean the user cannot resize the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.palette().color(QPalette::Window), QColor(224, 224, 224));
    // The options paint their own grey, the same as the window's, while the labels checked below
    // paint none and let the window show through.
    for (QRadioButton *option : {form.Option1, form.Option2}) {
        QVERIFY(option->autoFillBackground());
        QCOMPARE(option->palette().color(option->backgroundRole()), QColor(224, 224, 224));
    }
    QVERIFY(!form.schnell->autoFillBackground());
    QVERIFY(!form.Label1->autoFillBackground());
    // family() returns the name that was asked for, not the font found for it, so this holds on
    // machines without that font.
    QCOMPARE(form.font().family(), u"MS Sans Serif"_s);
    QCOMPARE(form.font().pointSizeF(), 8.25);
    QCOMPARE(form.font().weight(), QFont::Bold);
    QVERIFY(form.Option1->isChecked());
    QVERIFY(!form.Option2->isChecked());
    QCOMPARE(form.HScroll1->minimum(), 0);
    QCOMPARE(form.HScroll1->maximum(), 1000);
    QCOMPARE(form.dtrLevel, 0);
    QCOMPARE(form.rtsLevel, 0);
    // Enabled from the start, but with no interval it makes no ticks.
    QVERIFY(form.Timer1->isEnabled());
    QCOMPARE(form.Timer1->interval(), 0);
    // A plain QTimer with interval 0 would fire on each pass of the event loop; TickTimer must
    // stay silent, so the wait has to run out.
    QSignalSpy ticks(form.Timer1, &TickTimer::tick);
    QVERIFY(!ticks.wait(60));
}

void Form1Test::focusAndTabOrder()
{
    Fixture fixture;
    fixture.load();
    Form1 &form = *fixture.form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Focus arrives some time after the window becomes active, hence the retry.
    QTRY_COMPARE(QApplication::focusWidget(), form.HScroll1);

    const QList<QWidget *> order{form.HScroll1, form.Start, form.Command2, form.Option2, form.Option1};
    QWidget *widget = form.HScroll1;
    // The focus chain is a ring that also holds widgets which take no focus; those are skipped.
    // The last round, i = 5, expects order[0], so Tab leads from COM1 back to the slider.
    for (qsizetype i = 1; i <= order.size(); ++i) {
        widget = widget->nextInFocusChain();
        while (widget->focusPolicy() == Qt::NoFocus)
            widget = widget->nextInFocusChain();
        QCOMPARE(widget, order[i % order.size()]);
    }
}

void Form1Test::sliderSteps_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("value");

    // Arrow and page steps are both 1, so either takes 0 to 1.
    QTest::newRow("arrow right") << 0 << int(QAbstractSlider::SliderSingleStepAdd) << 1;
    QTest::newRow("page right") << 0 << int(QAbstractSlider::SliderPageStepAdd) << 1;
    QTest::newRow("arrow left") << 500 << int(QAbstractSlider::SliderSingleStepSub) << 499;
    QTest::newRow("page left") << 500 << int(QAbstractSlider::SliderPageStepSub) << 499;
    QTest::newRow("arrow left onto schnell") << 1 << int(QAbstractSlider::SliderSingleStepSub) << 0;
    QTest::newRow("page right onto langsam") << 999 << int(QAbstractSlider::SliderPageStepAdd) << 1000;
    QTest::newRow("arrow left at schnell") << 0 << int(QAbstractSlider::SliderSingleStepSub) << 0;
    QTest::newRow("page right at langsam") << 1000 << int(QAbstractSlider::SliderPageStepAdd) << 1000;
}

void Form1Test::sliderSteps()
{
    QFETCH(int, from);
    QFETCH(int, action);
    QFETCH(int, value);

    Form1 form;
    // Has to come before the interval below is planted, because setting the value runs the handler
    // and would overwrite it.
    form.HScroll1->setValue(from);
    // An interval no step can give: the handler must replace it.
    form.Timer1->setInterval(4321);
    form.HScroll1->triggerAction(QAbstractSlider::SliderAction(action));
    QCOMPARE(form.HScroll1->value(), value);
    // At either end the step changes nothing, and nothing need be reported.
    if (value != from)
        QCOMPARE(form.Timer1->interval(), value + 10);
}

void Form1Test::sliderDragCommitsOnRelease()
{
    Form1 form;
    form.HScroll1->setValue(100);
    form.HScroll1->setSliderDown(true);
    // Two moves, so that neither a passing position nor the latest one may reach the timer before
    // the release.
    form.HScroll1->setSliderPosition(300);
    form.HScroll1->setSliderPosition(700);
    // Still 100 + 10, from the value set before the drag.
    QCOMPARE(form.Timer1->interval(), 110);
    form.HScroll1->setSliderDown(false);
    QCOMPARE(form.HScroll1->value(), 700);
    QCOMPARE(form.Timer1->interval(), 710);
}

void Form1Test::closeWhileRunning()
{
    Fixture fixture;
    fixture.load();
    fixture.form->show();
    fixture.form->Start->click();
    // Proves that the alternation is really running; its entries are then discarded so the log
    // below starts at the close.
    QVERIFY(fixture.nextTick());
    fixture.takeCalls();
    fixture.form->close();
    // Ten intervals of 10 ms: a timer that outlived the close would have written lines by now. The
    // exact comparison also rules out a second CLOSECOM.
    QTest::qWait(100);
    QCOMPARE(fixture.takeCalls(), QStringList{u"CLOSECOM"_s});
}

// The lines keep alternating behind a message box; the port click rests
// them once the box is dismissed.
void Form1Test::ticksGoOnWhileAMessageIsOpen()
{
    Fixture fixture("COM2:");
    fixture.load();
    // Holds the box open for 200 ms, room for about twenty ticks at 10 ms.
    fixture.spy.setAnswerDelay(200);
    fixture.form->Start->click();
    QVERIFY(fixture.nextTick());
    fixture.takeCalls();
    // Returns after the box has been answered. Until then the box's event loop delivers the ticks,
    // so their calls land between the box and the rest lines.
    fixture.form->Option2->click();
    const QStringList calls = fixture.takeCalls();
    QCOMPARE(calls.mid(0, 2), (QStringList{u"OPENCOM COM2: = 0"_s, box(u"COM2 nicht verfügbar"_s)}));
    QCOMPARE(calls.mid(calls.size() - 3), restLines);
    // Whole ticks only, going on from the one before the click: DTR on,
    // then off, and so on, RTS always opposite.
    const QStringList behindTheBox = calls.mid(2, calls.size() - 5);
    // At least two ticks, so that the comparison below sees a change of phase.
    QVERIFY2(behindTheBox.size() >= 4, qPrintable(behindTheBox.join(u", "_s)));
    QStringList alternating;
    // Adds two entries a round, switching between the pairs at sizes 0, 2, 4 and so on. If a tick
    // had been cut in half the count would be odd, this list would end up one longer, and the
    // comparison would fail.
    while (alternating.size() < behindTheBox.size())
        alternating << (alternating.size() % 4 == 0 ? QStringList{u"DTR 1"_s, u"RTS 0"_s}
                                                    : QStringList{u"DTR 0"_s, u"RTS 1"_s});
    QCOMPARE(behindTheBox, alternating);
}

QTEST_MAIN(Form1Test)
#include "tst_form1.moc"
