#include "form1.h"

#include "module1.h"
#include "platform.h"

#include <QCloseEvent>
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

QRect toPixels(const QRect &twips)
{
    return {twips.x() / twipsPerPixel, twips.y() / twipsPerPixel, twips.width() / twipsPerPixel,
            twips.height() / twipsPerPixel};
}

} // namespace

Form1::Form1(QWidget *parent)
    : QWidget(parent), HScroll1(new QScrollBar(Qt::Horizontal, this)), Start(new QPushButton(this)),
      Command2(new QPushButton(this)), schnell(new QLabel(this)), Label1(new QLabel(this)),
      Option2(new QRadioButton(this)), Option1(new QRadioButton(this)), Timer1(new TickTimer(this))
{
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
                         reasons.join(QLatin1Char('\n')).trimmed());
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
        Platform::MsgBox(QString::fromUtf8(failure), Platform::Icon::None, failureReason());
    restLines();
}

void Form1::restLines()
{
    Module1::DTR(0);
    Module1::RTS(0);
    Module1::TXD(1);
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
