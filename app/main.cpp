// SPDX-License-Identifier: MIT
// DRAVN: alternates the DTR and RTS lines of a serial port.

#include "desktopsession.h"
#include "form1.h"
#include "module1.h"
#include "platform.h"
#include "shutdownsignals.h"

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
        std::fprintf(stderr, "%s braucht eine grafische Sitzung (%s).\n", Platform::applicationTitle,
                     noDesktop.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    // The window is German, so Qt's own texts (OK, the details toggle of a
    // message box) are too, whatever the desktop's language.
    QTranslator qtGerman;
    if (qtGerman.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtGerman);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/dravn-16.png"));
    icon.addFile(QStringLiteral(":/icons/dravn-32.png"));
    QApplication::setWindowIcon(icon);
    Module1::setFatalHandler(&Platform::FatalError);

    Form1 form;
    // A signal to end (logout, Ctrl-C, a closed terminal) closes the window
    // as the user would, also while start-up still shows a message.
    ShutdownSignals shutdown(&form);
    int status = 0;
    if (form.FormLoad()) {
        if (shutdown.requested()) {
            form.close();
        } else {
            form.show();
            status = app.exec();
        }
    }
    // The window has unloaded. The lock goes before a signal ends the
    // program by its default action, which would leave it behind.
    Platform::EndInstance();
    return shutdown.exitStatus(status);
}
