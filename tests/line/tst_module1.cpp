// SPDX-License-Identifier: MIT
// Module1's soft look-up of the library's last failure: the real library
// gives its reason, a library without the routine gives none and is no
// fatal error. Each case runs in its own process with its own library on
// the loader's path.

#include "module1.h"

#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace {

// A fatal error here is the fault under test: it ends the run as failed.
[[noreturn]] void failOnFatal(const std::string &message)
{
    std::fprintf(stderr, "FAIL! fatal error: %s\n", message.c_str());
    std::_Exit(3);
}

} // namespace

class Module1Test : public QObject
{
    Q_OBJECT

private slots:
    void init() { Module1::setFatalHandler(&failOnFatal); }
    void withTheLibrary();
    void withoutTheRoutine();
};

// TAMIX_COM1 names nothing, TAMIX_COM2 is virtual.
void Module1Test::withTheLibrary()
{
    QCOMPARE(Module1::OPENCOM("COM1:"), int16_t(0));
    const std::string reason = Module1::LastFailure();
    QVERIFY2(reason.rfind("COM1: ", 0) == 0 && reason.find("No such file") != std::string::npos,
             reason.c_str());
    QCOMPARE(Module1::OPENCOM("COM2:"), int16_t(1));
    QCOMPARE(Module1::LastFailure(), std::string());
    Module1::CLOSECOM();
}

// The recording library, told to fail COM1, has no LASTERROR.
void Module1Test::withoutTheRoutine()
{
    QCOMPARE(Module1::OPENCOM("COM1:"), int16_t(0));
    QCOMPARE(Module1::LastFailure(), std::string());
    QCOMPARE(Module1::OPENCOM("COM2:"), int16_t(1));
    QCOMPARE(Module1::LastFailure(), std::string());
}

QTEST_GUILESS_MAIN(Module1Test)
#include "tst_module1.moc"
