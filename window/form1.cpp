// SPDX-License-Identifier: MIT
#include "form1.h"

#include "module1.h"
#include "platform.h"

#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShowEvent>

namespace {

// The window's design, in twips: 15 twips are one pixel at 96 dpi.
constexpr int twipsPerPixel = 15;
constexpr QSize clientTwips{3795, 2280};
constexpr QColor background{224, 224, 224};

struct Placement
{
    QWidget *control;
    const char *name;
    const char *caption; // nullptr: the control has none
    QRect twips;
};

// What the library says about the open that just failed; empty when it
// says nothing, and the box then has no details.
QString failureReason()
{
    return QString::fromStdString(Module1::LastFailure());
}

// The library's reasons, and a line of DRAVN's own: where the user assigns
// the ports.
QString failureDetails(const QStringList &reasons)
{
    const QString said = reasons.join(QLatin1Char('\n')).trimmed();
    return said.isEmpty() ? Platform::PortsHint() : said + QLatin1Char('\n') + Platform::PortsHint();
}

QRect toPixels(const QRect &twips)
{
    return {twips.x() / twipsPerPixel, twips.y() / twipsPerPixel, twips.width() / twipsPerPixel,
            twips.height() / twipsPerPixel};
}

// Qt offers a screen reader nothing but "Toggle" on an option button, and
// its toggle checks the button without a click: the option would show as
// chosen while its port stays closed. Here every action on an option is a
// click, as the mouse makes it. It is animated, so the screen reader's call
// returns before a message box may open.
class OptionAccessible : public QAccessibleWidget
{
public:
    explicit OptionAccessible(QRadioButton *option) : QAccessibleWidget(option, QAccessible::RadioButton) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = option()->isChecked();
        return state;
    }

    QString text(QAccessible::Text t) const override
    {
        const QString text = QAccessibleWidget::text(t);
        return t == QAccessible::Name && text.isEmpty() ? option()->text() : text;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (option()->isEnabled())
            names = QStringList{toggleAction(), pressAction()} + names;
        return names;
    }

    void doAction(const QString &action) override
    {
        if (action != toggleAction() && action != pressAction())
            QAccessibleWidget::doAction(action);
        else if (option()->isEnabled())
            option()->animateClick();
    }

private:
    QRadioButton *option() const { return static_cast<QRadioButton *>(widget()); }
};

QAccessibleInterface *accessibleOption(const QString &className, QObject *object)
{
    auto *option = qobject_cast<QRadioButton *>(object);
    if (className != u"QRadioButton" || !option || !qobject_cast<Form1 *>(option->parentWidget()))
        return nullptr;
    return new OptionAccessible(option);
}

// Qt's scroll bars take Up and Page Up towards the minimum, as everywhere,
// but then turn Left and Right round as well. Left moves the thumb left
// here and Right moves it right, one step each.
class ArrowKeys : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key != Qt::Key_Left && key != Qt::Key_Right)
            return false;
        auto *slider = static_cast<QScrollBar *>(watched);
        const bool towardsMaximum = (key == Qt::Key_Right) != slider->isRightToLeft();
        slider->triggerAction(towardsMaximum ? QAbstractSlider::SliderSingleStepAdd
                                             : QAbstractSlider::SliderSingleStepSub);
        return true;
    }
};

} // namespace

Form1::Form1(QWidget *parent)
    : QWidget(parent), HScroll1(new QScrollBar(Qt::Horizontal, this)), Start(new QPushButton(this)),
      Command2(new QPushButton(this)), schnell(new QLabel(this)), Label1(new QLabel(this)),
      Option2(new QRadioButton(this)), Option1(new QRadioButton(this)), Timer1(new TickTimer(this))
{
    // First: a screen reader that is running asks for the controls'
    // interfaces as soon as their captions are set.
    describeControls();

    setWindowTitle(QStringLiteral("Zorazaz"));
    setFixedSize(clientTwips / twipsPerPixel);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    font.setWeight(QFont::Bold);
    setFont(font);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, background);
    setPalette(colours);
    setAutoFillBackground(true);

    // The slider takes the focus first; labels take none.
    HScroll1->setFocusPolicy(Qt::StrongFocus);

    // In tab order.
    const Placement layout[] = {
        {HScroll1, "HScroll1", nullptr, {360, 1440, 3015, 255}},
        {Start, "Start", "Start", {360, 360, 1215, 495}},
        {Command2, "Command2", "Stop", {2160, 360, 1215, 495}},
        {schnell, "schnell", "schnell", {360, 1200, 975, 255}},
        {Label1, "Label1", "langsam", {2640, 1200, 855, 255}},
        {Option2, "Option2", "COM2", {2040, 1920, 1095, 255}},
        {Option1, "Option1", "COM1", {720, 1920, 1095, 255}},
    };
    QWidget *previous = nullptr;
    for (const Placement &place : layout) {
        place.control->setObjectName(QLatin1String(place.name));
        place.control->setGeometry(toPixels(place.twips));
        if (place.caption)
            place.control->setProperty("text", QString::fromUtf8(place.caption));
        if (place.control->focusPolicy() == Qt::NoFocus)
            continue;
        if (previous)
            setTabOrder(previous, place.control);
        previous = place.control;
    }
    Timer1->setObjectName(QStringLiteral("Timer1"));

    HScroll1->setRange(0, 1000);
    HScroll1->setSingleStep(1);
    HScroll1->setPageStep(1);
    // Only committed changes count: nothing happens while the thumb is dragged.
    HScroll1->setTracking(false);
    HScroll1->installEventFilter(new ArrowKeys(HScroll1));
    Option1->setChecked(true);
    for (QRadioButton *option : {Option1, Option2}) {
        option->setBackgroundRole(QPalette::Window);
        option->setAutoFillBackground(true);
    }

    connect(Option1, &QRadioButton::clicked, this, &Form1::Option1Click);
    connect(Option2, &QRadioButton::clicked, this, &Form1::Option2Click);
    connect(Start, &QPushButton::clicked, this, &Form1::StartClick);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2Click);
    connect(HScroll1, &QScrollBar::valueChanged, this, &Form1::HScroll1Change);
    connect(Timer1, &TickTimer::tick, this, &Form1::Timer1Tick);
    connect(HScroll1, &QScrollBar::valueChanged, this, &Form1::describeInterval);
}

bool Form1::FormLoad()
{
    if (Platform::PrevInstance()) {
        Platform::MsgBox(Platform::ExeName() + QStringLiteral(" wurde bereits gestartet "),
                         Platform::Icon::Exclamation);
        return false;
    }
    int16_t opened = Module1::OPENCOM("COM1:");
    QStringList reasons; // the library's reason for each port that failed
    if (opened == 0) {
        reasons << failureReason();
        opened = Module1::OPENCOM("COM2:");
        if (opened == 0)
            reasons << failureReason();
        Option2->click(); // runs Option2Click before going on
    }
    if (opened == 0)
        Platform::MsgBox(QStringLiteral("Schnittstelle nicht verfügbar"), Platform::Icon::None,
                         failureDetails(reasons));
    Timer1->setEnabled(false);
    restLines();
    return true;
}

void Form1::FormUnload()
{
    Module1::CLOSECOM();
}

void Form1::Option1Click()
{
    choosePort("COM1:", "COM1 nicht verfügbar");
}

void Form1::Option2Click()
{
    choosePort("COM2:", "COM2 nicht verfügbar");
}

void Form1::StartClick()
{
    Timer1->setInterval(HScroll1->value() + 10);
    dtrLevel = 1;
    rtsLevel = 0;
    Timer1->setEnabled(true);
}

void Form1::Command2Click()
{
    Timer1->setEnabled(false);
}

void Form1::HScroll1Change()
{
    Timer1->setInterval(HScroll1->value() + 10);
}

void Form1::Timer1Tick()
{
    dtrLevel = (dtrLevel + 1) & 1;
    rtsLevel = (rtsLevel + 1) & 1;
    Module1::DTR(dtrLevel == 1 ? 1 : 0);
    Module1::RTS(rtsLevel == 1 ? 1 : 0);
}

// Opens the chosen port, with no close before it, and rests the lines
// whether or not it opened.
void Form1::choosePort(const char *port, const char *failure)
{
    if (Module1::OPENCOM(port) == 0)
        Platform::MsgBox(QString::fromUtf8(failure), Platform::Icon::None, failureDetails({failureReason()}));
    restLines();
}

void Form1::restLines()
{
    Module1::DTR(0);
    Module1::RTS(0);
    Module1::TXD(1);
}

// Names and descriptions for assistive technology. The captions alone say
// little ("COM1", a slider with no caption at all); none of this is drawn.
void Form1::describeControls()
{
    QAccessible::installFactory(accessibleOption);
    struct Description
    {
        QWidget *control;
        const char *name; // nullptr: kept current elsewhere
        const char *description;
    };
    const Description descriptions[] = {
        {this, "Zorazaz", "Schaltet DTR und RTS der gewählten Schnittstelle abwechselnd ein und aus"},
        {HScroll1, nullptr,
         "Stellt ein, wie schnell DTR und RTS wechseln: links schnell (10 ms), rechts langsam (1010 ms)"},
        {Start, "Start", "Startet den Wechsel von DTR und RTS im eingestellten Intervall"},
        {Command2, "Stop", "Hält den Wechsel an; DTR und RTS bleiben, wie sie gerade sind"},
        {schnell, "schnell", "Linkes Ende des Intervall-Reglers: 10 ms"},
        {Label1, "langsam", "Rechtes Ende des Intervall-Reglers: 1010 ms"},
        {Option2, "Schnittstelle COM2", "Öffnet COM2; danach sind DTR und RTS aus und TXD ein"},
        {Option1, "Schnittstelle COM1", "Öffnet COM1; danach sind DTR und RTS aus und TXD ein"},
    };
    for (const Description &entry : descriptions) {
        if (entry.name)
            entry.control->setAccessibleName(QString::fromUtf8(entry.name));
        entry.control->setAccessibleDescription(QString::fromUtf8(entry.description));
    }
    describeInterval();
}

// The slider's value means nothing by itself: its name gives the interval
// it sets, the value + 10 ms.
void Form1::describeInterval()
{
    HScroll1->setAccessibleName(QStringLiteral("Intervall %1 ms").arg(HScroll1->value() + 10));
}

void Form1::closeEvent(QCloseEvent *event)
{
    FormUnload();
    // The timer goes with the window: no tick may follow the unload.
    delete Timer1;
    Timer1 = nullptr;
    event->accept();
}

// The slider has the focus when the window opens, not again when it is
// restored from the task bar.
void Form1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        HScroll1->setFocus(Qt::OtherFocusReason);
}
