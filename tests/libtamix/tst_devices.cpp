// SPDX-License-Identifier: MIT
// What the library learns about a device from sysfs, and which devices it
// refuses before opening them: the console, ttyS nodes with no UART.

#include "devices.h"
#include "fakesystem.h"
#include "portfixtures.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Checks what the library reads about serial devices and which of them it admits, against a fake
// machine instead of the host's own hardware. Each test builds its own FakeSystem and hands its
// roots to the library together with paths below its device directory, so a file that one row
// adds, removes or locks does not reach the next. The table tests take their inputs and expected
// values from rows. This declaration lets the Uart value be one of those columns, since QTest
// stores cells as QVariant.
Q_DECLARE_METATYPE(tamix::Uart)

class DevicesTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests and fills a test's table from the slot of the same
    // name plus _data. Renaming one of a pair without the other leaves QFETCH with no columns to
    // read.
    void facts_data();
    void facts();
    void acmCapabilities_data();
    void acmCapabilities();
    void listsOnlyHardwareInNaturalOrder();
    void namesThroughLinks();
    void consoleFromEitherSign();
    void admit_data();
    void admit();
    void accessNamesTheGroup();
};

// An empty string in a row is an expectation too: that fact must come back empty, not merely go
// unchecked.
void DevicesTest::facts_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("usbId");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("serial");
    // Only says whether a by-id link is expected; facts() spells out the one path it can be.
    QTest::addColumn<bool>("byId");
    QTest::addColumn<tamix::Uart>("uart");
    QTest::addColumn<bool>("console");

    using tamix::Uart;
    QTest::newRow("ttyS0, the console") << u"ttyS0"_s << u"ttyS0"_s << u"serial8250"_s << QString()
                                        << QString() << QString() << false << Uart::Present << true;
    QTest::newRow("ttyS1, a UART") << u"ttyS1"_s << u"ttyS1"_s << u"serial8250"_s << QString() << QString()
                                   << QString() << false << Uart::Present << false;
    // This row and the next still name serial8250 as the driver, so the driver alone does not
    // prove that a UART is there: a type of 0 or a lacking address makes it Missing.
    QTest::newRow("ttyS2, type 0") << u"ttyS2"_s << u"ttyS2"_s << u"serial8250"_s << QString() << QString()
                                   << QString() << false << Uart::Missing << false;
    QTest::newRow("ttyS3, no address") << u"ttyS3"_s << u"ttyS3"_s << u"serial8250"_s << QString()
                                       << QString() << QString() << false << Uart::Missing << false;
    QTest::newRow("FTDI adapter") << u"ttyUSB0"_s << u"ttyUSB0"_s << u"ftdi_sio"_s << u"0403:6001"_s
                                  << u"FT232R USB UART"_s << u"A50285BI"_s << true << Uart::NotApplicable
                                  << false;
    // The product text holds an escape byte and is expected back unchanged: deviceFacts does not
    // filter what a device says about itself, so that is left to whoever prints it.
    QTest::newRow("CDC ACM board") << u"ttyACM0"_s << u"ttyACM0"_s << u"cdc_acm"_s << u"2341:0043"_s
                                   << u"Uno\x1b[31m"_s << u"8573"_s << false << Uart::NotApplicable << false;
    QTest::newRow("not a tty of the kernel")
        << u"serial"_s << QString() << QString() << QString() << QString() << QString() << false
        << Uart::NotApplicable << false;
}

void DevicesTest::facts()
{
    QFETCH(QString, node);
    QFETCH(QString, name);
    QFETCH(QString, driver);
    QFETCH(QString, usbId);
    QFETCH(QString, product);
    QFETCH(QString, serial);
    QFETCH(bool, byId);
    QFETCH(tamix::Uart, uart);
    QFETCH(bool, console);
    FakeSystem machine;
    const tamix::DeviceFacts facts = tamix::deviceFacts(machine.dev(node).toStdString(), machine.roots);
    QCOMPARE(QString::fromStdString(facts.name), name);
    QCOMPARE(QString::fromStdString(facts.driver), driver);
    QCOMPARE(QString::fromStdString(facts.usbId), usbId);
    QCOMPARE(QString::fromStdString(facts.product), product);
    QCOMPARE(QString::fromStdString(facts.serial), serial);
    QCOMPARE(QString::fromStdString(facts.byId),
             byId ? machine.dev(u"serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"_s) : QString());
    QCOMPARE(facts.uart, uart);
    QCOMPARE(facts.console, console);
}

// What a CDC-ACM board announced, as its driver shows it; nothing for
// another driver, and nothing where the value is missing or not a number.
void DevicesTest::acmCapabilities_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QByteArray>("written"); // empty: no file
    QTest::addColumn<int>("capabilities");
    QTest::newRow("lines, no break") << u"ttyACM0"_s << QByteArray("2") << 2;
    // The line end after the digits is accepted, while the "6x" row below shows that other
    // trailing text voids the whole value instead of yielding 6.
    QTest::newRow("lines and break") << u"ttyACM0"_s << QByteArray("6\n") << 6;
    // A readable 0 is an answer of its own and must stay distinct from -1, which stands for no
    // value.
    QTest::newRow("nothing at all") << u"ttyACM0"_s << QByteArray("0") << 0;
    QTest::newRow("no attribute") << u"ttyACM0"_s << QByteArray() << -1;
    QTest::newRow("not a number") << u"ttyACM0"_s << QByteArray("6x") << -1;
    // The attribute is written here just as for the board, so -1 can only come from the driver
    // being a different one.
    QTest::newRow("another driver") << u"ttyUSB0"_s << QByteArray("6") << -1;
}

void DevicesTest::acmCapabilities()
{
    QFETCH(QString, node);
    QFETCH(QByteArray, written);
    QFETCH(int, capabilities);
    FakeSystem machine;
    // The device entry is resolved to its real directory first. The node must exist in the fake
    // tree, because canonicalFilePath() returns an empty string for a missing path.
    const QString file =
        QFileInfo(machine.sys(u"class/tty/%1/device"_s.arg(node))).canonicalFilePath() + u"/bmCapabilities"_s;
    // Clears the way for the row without an attribute; the result is ignored because there may be
    // no file to remove.
    QFile::remove(file);
    if (!written.isEmpty()) {
        // The QFile lives only in this block: its destructor flushes and closes it, so the value
        // is on disk before deviceFacts reads it.
        QFile attribute(file);
        QVERIFY(attribute.open(QIODevice::WriteOnly));
        attribute.write(written);
    }
    QCOMPARE(tamix::deviceFacts(machine.dev(node).toStdString(), machine.roots).acmCapabilities,
             capabilities);
}

void DevicesTest::listsOnlyHardwareInNaturalOrder()
{
    FakeSystem machine;
    // Two more ports, to show that ttyS10 comes after ttyS4.
    for (const char *name : {"ttyS10", "ttyS4"}) {
        // Only sysfs entries are made for the two ports, no device nodes, and both borrow the
        // device directory of port.1.
        QDir().mkpath(machine.sys(u"class/tty/"_s + QLatin1String(name)));
        QFile::link(machine.sys(u"devices/platform/serial8250/port.1"_s),
                    machine.sys(u"class/tty/%1/device"_s.arg(QLatin1String(name))));
    }
    QStringList listed;
    // Cuts the fake device directory off each path, which leaves bare names to compare.
    for (const std::string &node : tamix::serialDevices(machine.roots))
        listed << QString::fromStdString(node).mid(machine.dev(QString()).size());
    // Names sort by their letters and then by number, so 10 follows 4. ttyS2 and ttyS3 are listed
    // although facts() finds their UART missing: the listing does not filter on that.
    QCOMPARE(listed, (QStringList{u"ttyACM0"_s, u"ttyS0"_s, u"ttyS1"_s, u"ttyS2"_s, u"ttyS3"_s, u"ttyS4"_s,
                                  u"ttyS10"_s, u"ttyUSB0"_s}));
}

// A by-id link, a link of the user's own, and a path with "..": the node
// behind them counts, so a link cannot slip the console past the checks.
void DevicesTest::namesThroughLinks()
{
    FakeSystem machine;
    const QString mine = machine.dir.filePath(u"my-console"_s);
    QVERIFY(QFile::link(machine.dev(u"ttyS0"_s), mine));
    QCOMPARE(tamix::kernelName(mine.toStdString(), machine.roots), std::string("ttyS0"));
    QCOMPARE(tamix::kernelName(machine.node("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
                               machine.roots),
             std::string("ttyUSB0"));
    QCOMPARE(tamix::kernelName(machine.node("serial/../ttyS0"), machine.roots), std::string("ttyS0"));
    // An existing file that is no device node gives an empty name, not the file's own.
    QCOMPARE(tamix::kernelName(machine.dir.filePath(u"sys/class/tty/console/active"_s).toStdString(),
                               machine.roots),
             std::string());
    QVERIFY(tamix::isActiveConsole(tamix::kernelName(mine.toStdString(), machine.roots), machine.roots));
}

void DevicesTest::consoleFromEitherSign()
{
    FakeSystem machine;
    // Shows that ttyS1 is no console yet, so the mark written below is the only thing that can
    // change the answer.
    QVERIFY(!tamix::isActiveConsole("ttyS1", machine.roots));
    QVERIFY(tamix::isActiveConsole("tty0", machine.roots));
    // The empty name is what kernelName gives for a path that is no tty; it must not match
    // anything.
    QVERIFY(!tamix::isActiveConsole("", machine.roots));
    // Newer kernels also mark a serial console in the port's own entry.
    QFile mark(machine.sys(u"class/tty/ttyS1/console"_s));
    QVERIFY(mark.open(QIODevice::WriteOnly));
    mark.write("Y\n");
    // Written data may still sit in QFile's buffer; closing puts it in the file before the library
    // looks.
    mark.close();
    QVERIFY(tamix::isActiveConsole("ttyS1", machine.roots));
}

void DevicesTest::admit_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("explicitly");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QString>("reason"); // part of whyNot, or of the warning when admitted

    QTest::newRow("console by default") << u"ttyS0"_s << false << false << u"ist die Konsole des Systems"_s;
    // Explicit assignment turns the console's refusal into a warning, but does not help a port
    // without a UART, as the ttyS3 row shows.
    QTest::newRow("console assigned") << u"ttyS0"_s << true << true << u"Warnung: das ist die Konsole"_s;
    QTest::newRow("console through a by-path link")
        << u"serial/../ttyS0"_s << false << false << u"Konsole des Systems"_s;
    QTest::newRow("UART by default") << u"ttyS1"_s << false << true << QString();
    QTest::newRow("no UART by default") << u"ttyS2"_s << false << false << u"keine Schnittstelle eingebaut"_s;
    QTest::newRow("no UART, assigned") << u"ttyS3"_s << true << false << u"tamix-ports COM1 /dev/ttyUSB0"_s;
    QTest::newRow("USB adapter") << u"ttyUSB0"_s << true << true << QString();
}

void DevicesTest::admit()
{
    QFETCH(QString, node);
    QFETCH(bool, explicitly);
    QFETCH(bool, admitted);
    QFETCH(QString, reason);
    FakeSystem machine;
    const QString path = machine.dev(node);
    // Taken before the call and compared at the end, to show that deciding about a device leaves
    // its node as it was.
    const QString before = fingerprint(path);
    std::string whyNot;
    // Has to exist before admitDevice runs, or a warning would go to the real stderr and be
    // missed.
    StderrCapture errors;
    QCOMPARE(tamix::admitDevice("COM1", path.toStdString(), explicitly, whyNot, machine.roots), admitted);
    const QString said = QString::fromUtf8(errors.bytes());
    if (admitted) {
        // Needed beside the next check, since every text contains an empty reason: a row without a
        // reason demands silence.
        QCOMPARE(said.isEmpty(), reason.isEmpty());
        QVERIFY2(said.contains(reason), qPrintable(said));
        QCOMPARE(said.count(u'\n'), reason.isEmpty() ? 0 : 1);
    } else {
        QVERIFY2(said.isEmpty(), qPrintable(said)); // the caller reports a refusal
        QVERIFY2(QString::fromStdString(whyNot).contains(reason), whyNot.c_str());
        // Whatever the cause, a refusal must also point the user to tamix-ports.
        QVERIFY2(QString::fromStdString(whyNot).contains(u"tamix-ports"_s), whyNot.c_str());
    }
    QCOMPARE(fingerprint(path), before);
}

// A device this user may not open names its group; root may open anything,
// so only a user without root's rights sees the refusal.
void DevicesTest::accessNamesTheGroup()
{
    if (geteuid() == 0)
        QSKIP("root may open every device");
    FakeSystem machine;
    const std::string node = machine.node("ttyUSB0");
    // Establishes that the node can be opened at first, so the later refusal comes from the
    // changed permissions.
    QVERIFY(tamix::deviceFacts(node, machine.roots).mayOpen);
    // The owner keeps the right to read but loses writing, and that alone must make mayOpen false.
    QVERIFY(QFile::setPermissions(QString::fromStdString(node), QFileDevice::ReadOwner));
    const tamix::DeviceFacts facts = tamix::deviceFacts(node, machine.roots);
    QVERIFY(!facts.mayOpen);
    // Which group owns the node depends on the account running the test, so only its presence is
    // checked.
    QVERIFY(!facts.group.empty());
}

QTEST_GUILESS_MAIN(DevicesTest)
#include "tst_devices.moc"
