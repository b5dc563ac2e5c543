// SPDX-License-Identifier: MIT
// The message boxes: text, title, icon and OK as ever, the text shown as
// written, and the line library's reason behind the details toggle.

#include "form1.h"
#include "platform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// Snapshot of one message box, copied while it shows, so that a test can compare the values after
// the modal call has returned and the box itself may be gone. BoxWatch fills it by position, so
// the order of the fields must match its initializer.
struct Box
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    int extraButtons = 0; // buttons beyond the standard ones: the details toggle
    QString details;
};

// Records every message box as it shows and answers it with OK.
class BoxWatch : public QObject
{
public:
    // Installed on the application, the filter sees the events of boxes that the tested code
    // creates itself. It ends with the watch, since Qt drops a destroyed filter object.
    BoxWatch() { qApp->installEventFilter(this); }
    QList<Box> boxes;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (!box || event->type() != QEvent::Show)
            return false;
        // buttons() counts the details toggle, standardButtons() does not. Taking one off for OK
        // leaves 0 for a plain box and 2 - 1 = 1 for a box with details.
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->textFormat(), box->standardButtons(),
                      int(box->buttons().size()) - 1, box->detailedText()});
        // The click waits for the event loop, because the filter runs before the box has handled
        // its own Show event. With the box as context, the click is dropped if the box is
        // destroyed first.
        QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        return false;
    }
};

} // namespace

// Qt Test runs the private slots in the order declared and calls a test once for each row of its
// _data slot.
class MessageBoxTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void plainTextAndDetails_data();
    void plainTextAndDetails();
    void portClickGivesItsReason();
    void neitherPortGivesBothReasons();
    void detailsShowTheWholeText_data();
    void detailsShowTheWholeText();

private:
    QTemporaryDir scratch;
};

void MessageBoxTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    // Set once for the whole run; cleanup() leaves it alone. filePath() only composes the name, so
    // the directory is made separately.
    qputenv("XDG_RUNTIME_DIR", scratch.filePath(u"runtime"_s).toLocal8Bit());
    QDir().mkpath(scratch.filePath(u"runtime"_s));
}

// Runs after each test function and each data row, even a failed one, so that no port assignment
// reaches the next.
void MessageBoxTest::cleanup()
{
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
}

void MessageBoxTest::plainTextAndDetails_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("details");
    QTest::newRow("no details") << u"COM1 nicht verfügbar"_s << QString();
    QTest::newRow("details") << u"COM1 nicht verfügbar"_s << u"COM1: /dev/ttyUSB0: keine Berechtigung"_s;
    // With Qt::AutoText this text would be taken as rich text. text() returns the string as set
    // either way, so the test compares the format too.
    QTest::newRow("markup stays text") << u"<b>COM2</b> &amp; nicht verfügbar"_s << u"<i>Grund</i> & <x>"_s;
}

void MessageBoxTest::plainTextAndDetails()
{
    QFETCH(QString, text);
    QFETCH(QString, details);
    BoxWatch watch;
    // Blocks until the queued click on OK closes the box, so the record is complete on the next
    // line.
    Platform::MsgBox(text, Platform::Icon::None, details);
    QCOMPARE(watch.boxes.size(), 1);
    const Box &box = watch.boxes.front();
    QCOMPARE(box.title, u"DRAVN"_s);
    QCOMPARE(box.text, text);
    QCOMPARE(box.format, Qt::PlainText);
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.details, details);
    QCOMPARE(box.extraButtons, details.isEmpty() ? 0 : 1);
}

// The real library: a click on a port that fails shows its reason.
void MessageBoxTest::portClickGivesItsReason()
{
    const QString missing = scratch.filePath(u"no-such-com1"_s);
    // The assignments must be in the environment before the form loads and tries its ports.
    qputenv("TAMIX_COM1", missing.toLocal8Bit());
    qputenv("TAMIX_COM2", "virtual");
    BoxWatch watch;
    Form1 form;
    QVERIFY(form.FormLoad()); // COM1 fails quietly, COM2 opens
    QCOMPARE(watch.boxes.size(), 0);
    form.Option1->click();
    QCOMPARE(watch.boxes.size(), 1);
    QCOMPARE(watch.boxes[0].text, u"COM1 nicht verfügbar"_s);
    // Only the start is compared, since the reason after the path is the system's or the library's
    // wording.
    QVERIFY2(watch.boxes[0].details.startsWith(u"COM1: %1: "_s.arg(missing)),
             qPrintable(watch.boxes[0].details));
    // DRAVN's own line under the library's reason: where the ports are assigned.
    QCOMPARE(watch.boxes[0].details.split(u'\n').last(),
             u"COM1 und COM2 zuordnen: „Schnittstellen zuordnen“ im Menü, im Terminal tamix-ports"_s);
    // COM2 is virtual and opens, so the count stays at 1.
    form.Option2->click();
    QCOMPARE(watch.boxes.size(), 1);
}

void MessageBoxTest::neitherPortGivesBothReasons()
{
    const QString com1 = scratch.filePath(u"no-such-com1"_s);
    const QString com2 = scratch.filePath(u"no-such-com2"_s);
    qputenv("TAMIX_COM1", com1.toLocal8Bit());
    qputenv("TAMIX_COM2", com2.toLocal8Bit());
    BoxWatch watch;
    Form1 form;
    QVERIFY(form.FormLoad());
    // COM2's own box comes first, then the one for both ports, whose details hold a line for each
    // port and the hint: 3 lines.
    QCOMPARE(watch.boxes.size(), 2);
    QCOMPARE(watch.boxes[0].text, u"COM2 nicht verfügbar"_s);
    QVERIFY2(watch.boxes[0].details.startsWith(u"COM2: %1: "_s.arg(com2)),
             qPrintable(watch.boxes[0].details));
    QCOMPARE(watch.boxes[1].text, u"Schnittstelle nicht verfügbar"_s);
    QCOMPARE(watch.boxes[1].icon, QMessageBox::NoIcon);
    const QStringList reasons = watch.boxes[1].details.split(u'\n');
    QCOMPARE(reasons.size(), 3);
    QCOMPARE(reasons[2],
             u"COM1 und COM2 zuordnen: „Schnittstellen zuordnen“ im Menü, im Terminal tamix-ports"_s);
    QVERIFY2(reasons[0].startsWith(u"COM1: %1: "_s.arg(com1)), qPrintable(reasons[0]));
    QVERIFY2(reasons[1].startsWith(u"COM2: %1: "_s.arg(com2)), qPrintable(reasons[1]));
}

void MessageBoxTest::detailsShowTheWholeText_data()
{
    QTest::addColumn<QString>("details");
    QTest::addColumn<bool>("scrolls");

    // What the start-up box shows when both ports are refused.
    const QString console =
        u"COM1: /dev/ttyS0: ist die Konsole des Systems und wird ohne ausdrückliche Zuordnung nicht "
        u"geöffnet; einen USB-Adapter zuordnen, zum Beispiel mit tamix-ports COM1 /dev/ttyUSB0 "
        u"(tamix-ports allein zeigt die Schnittstellen)"_s;
    const QString missing = u"COM2: /dev/no-such-port: No such file or directory; COM2 mit tamix-ports COM2 "
                            u"/dev/ttyUSB0 auf ein anderes Gerät legen, oder mit TAMIX_COM2=virtual ohne "
                            u"Hardware ausprobieren"_s;
    QTest::newRow("one short reason") << u"COM1: /dev/ttyUSB0: keine Berechtigung"_s << false;
    // Two lines as written, but long enough to wrap, so the height must follow the wrapped text.
    QTest::newRow("two long reasons") << console + u'\n' + missing << false;
    QStringList many;
    for (int line = 1; line <= 40; ++line)
        many << u"Zeile %1"_s.arg(line);
    QTest::newRow("forty lines") << many.join(u'\n') << true;
}

// With its details open, a box shows the whole text without scrolling, as
// long as it is not longer than 20 lines, and stays on the screen.
void MessageBoxTest::detailsShowTheWholeText()
{
    QFETCH(QString, details);
    QFETCH(bool, scrolls);

    // -1 means never measured, which the check after the call tells apart from 0, a text that
    // fits.
    int scrollRange = -1;
    bool areaInside = false;
    QSize size;
    // Queued before MsgBox because that call blocks; the lambda runs in the box's own event loop.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // The details toggle has the action role and OK does not, so only the toggle is clicked.
        for (QAbstractButton *button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                button->click();
        if (auto *area = box->findChild<QTextEdit *>();
            area && QTest::qWaitFor([area] { return area->isVisible(); })) {
            // The box around the area, once it has taken its new size.
            areaInside = QTest::qWaitFor([box, area] { return box->width() > area->width(); }, 2000);
            // A maximum of 0 means nothing is left to scroll. Read before the box has its new
            // size, it would describe the old layout.
            scrollRange = area->verticalScrollBar()->maximum();
            size = box->size();
        }
        // Clicked whether or not the area was measured, so that MsgBox returns and the checks
        // below report the failure.
        box->button(QMessageBox::Ok)->click();
    });
    Platform::MsgBox(u"Schnittstelle nicht verfügbar"_s, Platform::Icon::None, details);
    QVERIFY(scrollRange >= 0);
    QVERIFY(areaInside);
    // Forty lines exceed the 20-line limit and must leave a range above 0; the other rows must
    // give exactly 0.
    QCOMPARE(scrollRange > 0, scrolls);
    const QSize screen = QGuiApplication::primaryScreen()->availableSize();
    QVERIFY2(size.width() <= screen.width() && size.height() <= screen.height(),
             qPrintable(u"%1x%2"_s.arg(size.width()).arg(size.height())));
}

QTEST_MAIN(MessageBoxTest)
#include "tst_messagebox.moc"
