// DRAVN: alternates the DTR and RTS lines of a serial port.

#include "form1.h"
#include "module1.h"
#include "platform.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Module1::setFatalHandler(&Platform::FatalError);

    Form1 form;
    if (!form.FormLoad())
        return 0;
    form.show();
    return app.exec();
}
