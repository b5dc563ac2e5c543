// SPDX-License-Identifier: MIT
#include "platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTextDocument>
#include <QTextEdit>
#include <QtMath>

#include <cstdio>
#include <cstdlib>

namespace Platform {

namespace {

// Qt puts the details into a text area 100 pixels high, in a box only as
// wide as its text: a reason from the line library wraps into many short
// lines there, and a second reason is cut off mid-line. The area is made
// wide enough for about 64 characters a line and as tall as the whole text
// (up to 20 lines; a longer text scrolls), and the box takes its size from
// it when the details open. It is measured when the box shows, in the font
// it shows.
class DetailsFit : public QObject
{
public:
    DetailsFit(QMessageBox *box, QTextEdit *area) : QObject(box), box(box), area(area)
    {
        box->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == box && event->type() == QEvent::Show)
            fit();
        return false;
    }

private:
    void fit()
    {
        const QFontMetrics metrics(area->font());
        const int width = metrics.averageCharWidth() * 64;
        const int frame = 2 * area->frameWidth();
        area->setMinimumWidth(width);
        QTextDocument measure;
        measure.setDefaultFont(area->font());
        measure.setDocumentMargin(area->document()->documentMargin());
        measure.setPlainText(area->toPlainText());
        measure.setTextWidth(width - frame);
        const int height = qCeil(measure.size().height()) + frame;
        area->setFixedHeight(qMin(height, metrics.lineSpacing() * 20 + frame));
    }

    QMessageBox *box;
    QTextEdit *area;
};

} // namespace

void MsgBox(const QString &text, Icon icon, const QString &details)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromLatin1(applicationTitle));
    // A reason from the library may hold "<" or "&": show it as written.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (!details.isEmpty()) {
        box.setDetailedText(details);
        if (auto *area = box.findChild<QTextEdit *>())
            new DetailsFit(&box, area);
    }
    box.setStandardButtons(QMessageBox::Ok);
    switch (icon) {
    case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.exec();
}

QString ExeName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void FatalError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", applicationTitle, message.c_str());
    MsgBox(QString::fromUtf8(message.c_str()), Icon::Critical);
    EndInstance();
    std::_Exit(1);
}

} // namespace Platform
