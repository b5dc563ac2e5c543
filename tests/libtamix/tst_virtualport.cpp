// SPDX-License-Identifier: MIT
// The virtual port's receive buffer: bytes come back in order, up to its
// limit; what is sent on top is lost, as on a port whose buffer overflows.

#include "port.h"

#include <QTest>

class VirtualPortTest : public QObject
{
    Q_OBJECT

private slots:
    void receiveBufferIsBounded_data();
    void receiveBufferIsBounded();
    void breakSendsNothing();
};

void VirtualPortTest::receiveBufferIsBounded_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("back");
    const int limit = int(tamix::VirtualPort::receiveLimit);
    QTest::newRow("a few") << 3 << 3;
    QTest::newRow("one short of the limit") << limit - 1 << limit - 1;
    QTest::newRow("the limit") << limit << limit;
    QTest::newRow("one over") << limit + 1 << limit;
    QTest::newRow("a megabyte") << (1 << 20) << limit;
}

void VirtualPortTest::receiveBufferIsBounded()
{
    QFETCH(int, sent);
    QFETCH(int, back);
    QCOMPARE(tamix::VirtualPort::receiveLimit, std::size_t(4096)); // the bound the header documents

    tamix::VirtualPort port;
    for (int i = 0; i < sent; ++i)
        QVERIFY(port.sendByte(std::uint8_t(i * 7)));
    for (int i = 0; i < back; ++i) {
        const std::optional<int> byte = port.readByte(0);
        QVERIFY(byte);
        QCOMPARE(*byte, (i * 7) & 0xff); // the first bytes stay, in order
    }
    QCOMPARE(port.readByte(0), std::optional<int>(-1));

    // Room again once read.
    QVERIFY(port.sendByte(0xa5));
    QCOMPARE(port.readByte(0), std::optional<int>(0xa5));
}

void VirtualPortTest::breakSendsNothing()
{
    tamix::VirtualPort port;
    QVERIFY(port.setBreak(true));
    QVERIFY(port.sendByte(0x41));
    QVERIFY(port.setBreak(false));
    QCOMPARE(port.readByte(0), std::optional<int>(-1));
}

QTEST_GUILESS_MAIN(VirtualPortTest)
#include "tst_virtualport.moc"
