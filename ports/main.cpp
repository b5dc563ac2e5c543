// SPDX-License-Identifier: MIT
// dravn-ports: "Schnittstellen zuordnen", COM1 and COM2 for DRAVN and every
// other program with the line library, in a window.

#include "desktopsession.h"
#include "portswindow.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Without a display Qt would abort with advice to reinstall.
    const std::string noDesktop = DesktopSession::whyMissing(argc, argv);
    if (!noDesktop.empty()) {
        std::fprintf(stderr,
                     "Schnittstellen zuordnen braucht eine grafische Sitzung (%s); im Terminal ordnet "
                     "tamix-ports --ask die Schnittstellen zu.\n",
                     noDesktop.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("dravn-ports"));
    // The window is German, so Qt's own texts are too.
    QTranslator qtGerman;
    if (qtGerman.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtGerman);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/dravn-ports-16.png"));
    icon.addFile(QStringLiteral(":/icons/dravn-ports-32.png"));
    QApplication::setWindowIcon(icon);

    tamix::PortsToolContext context;
    context.files = {tamix::userPortFile(), tamix::systemPortFile()};
    PortsWindow window(context);
    window.show();
    return app.exec();
}
