// SPDX-License-Identifier: MIT
// What the library shows of text from outside: a name typed by a program,
// a device path, a line of a lock file.

#include "printable.h"

#include <QTest>

#include <algorithm>
#include <cctype>

// Checks how tamix::printable turns arbitrary bytes into text fit to show: control characters and
// bytes that are not valid UTF-8 become \x and two hex digits, while valid UTF-8 passes through.
// Qt Test runs each test once per row of the table filled by the slot of the same name plus _data,
// so the two names must change together. Each test fetches its row, calls printable and compares
// bytes. The tables differ in the mode under test: backslashes doubled by default, backslashes
// left alone, and a length limit.
class PrintableTest : public QObject
{
    Q_OBJECT

private slots:
    void escapes_data();
    void escapes();
    void windowsNames_data();
    void windowsNames();
    void cutsLongText_data();
    void cutsLongText();
};

void PrintableTest::escapes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain") << QByteArray("/dev/ttyUSB0") << QByteArray("/dev/ttyUSB0");
    QTest::newRow("umlauts stay") << QByteArray("/home/jürgen/ä") << QByteArray("/home/jürgen/ä");
    QTest::newRow("escape sequence") << QByteArray("COM1\x1b[2J") << QByteArray("COM1\\x1b[2J");
    QTest::newRow("newline and tab") << QByteArray("a\nb\tc") << QByteArray("a\\x0ab\\x09c");
    QTest::newRow("carriage return") << QByteArray("x\ry") << QByteArray("x\\x0dy");
    QTest::newRow("delete") << QByteArray("a\x7f") << QByteArray("a\\x7f");
    // Doubling the backslash keeps a typed \x41 distinct from an escaped byte 0x41. This row
    // contains a backslash, so escapes() skips its second comparison.
    QTest::newRow("backslash") << QByteArray("a\\x41") << QByteArray("a\\\\x41");
    // The bytes c2 9b are valid UTF-8 for U+009B, yet a control character, so each byte is
    // escaped. The literal is split because the compiler would otherwise read the following b as a
    // further hex digit.
    QTest::newRow("C1 control in UTF-8") << QByteArray("a\xc2\x9b"
                                                       "b")
                                         << QByteArray("a\\xc2\\x9bb");
    QTest::newRow("invalid byte") << QByteArray("a\xff"
                                                "b")
                                  << QByteArray("a\\xffb");
    QTest::newRow("stray continuation") << QByteArray("\x80") << QByteArray("\\x80");
    QTest::newRow("truncated sequence") << QByteArray("a\xc3") << QByteArray("a\\xc3");
    // 0xc0 0xaf would decode to 0x2f, the slash, in two bytes where one is enough; UTF-8 forbids
    // such forms.
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    // These three bytes would decode to U+D800, half of a UTF-16 pair and no character in UTF-8.
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x94\x8c") << QByteArray("\xf0\x9f\x94\x8c");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void PrintableTest::escapes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(tamix::printable(text.toStdString())), shown);
    // Where backslashes show as they are, everything else is escaped alike.
    if (!text.contains('\\'))
        QCOMPARE(QByteArray::fromStdString(
                     tamix::printable(text.toStdString(), 120, tamix::Backslashes::AsTheyAre)),
                 shown);
}

// Windows' paths and device names show as the user types them; a control
// character beside a backslash is still escaped.
void PrintableTest::windowsNames_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("user's folder") << QByteArray("C:\\Users\\Jürgen\\AppData\\Roaming\\tamix\\ports")
                                   << QByteArray("C:\\Users\\Jürgen\\AppData\\Roaming\\tamix\\ports");
    QTest::newRow("device namespace") << QByteArray("\\\\.\\COM5") << QByteArray("\\\\.\\COM5");
    QTest::newRow("network share") << QByteArray("\\\\server\\bench\\ports")
                                   << QByteArray("\\\\server\\bench\\ports");
    // The input has one backslash before the ESC byte. Of the two in the result, the first is that
    // one and the second begins \x1b.
    QTest::newRow("escape after a backslash") << QByteArray("C:\\\x1b[2J") << QByteArray("C:\\\\x1b[2J");
    QTest::newRow("newline in a folder") << QByteArray("C:\\a\nb\\ports") << QByteArray("C:\\a\\x0ab\\ports");
    QTest::newRow("invalid byte in a folder") << QByteArray("C:\\M\xfcller") << QByteArray("C:\\M\\xfcller");
}

void PrintableTest::windowsNames()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    const std::string result = tamix::printable(text.toStdString(), 120, tamix::Backslashes::AsTheyAre);
    QCOMPARE(QByteArray::fromStdString(result), shown);
    // std::iscntrl takes only unsigned char values or EOF, so the cast is needed for the bytes of
    // ü where char is signed.
    QVERIFY(std::none_of(result.begin(), result.end(),
                         [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }));
}

void PrintableTest::cutsLongText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("exactly the limit") << QByteArray("abcdefghij") << 10 << QByteArray("abcdefghij");
    QTest::newRow("one over") << QByteArray("abcdefghijk") << 10 << QByteArray("abcdefg...");
    // The dots take 3 of the 10 bytes, leaving 7. After six letters the four-character \x01 no
    // longer fits and is dropped whole, so the result has 9 bytes.
    QTest::newRow("escape not split") << QByteArray("abcdef\x01zzzz") << 10 << QByteArray("abcdef...");
    QTest::newRow("umlaut not split") << QByteArray("abcdefgüzzzz") << 10 << QByteArray("abcdefg...");
    QTest::newRow("a 64 KiB name") << QByteArray(65536, 'x') << 120 << QByteArray(117, 'x') + "...";
}

void PrintableTest::cutsLongText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(QByteArray, shown);
    const std::string result = tamix::printable(text.toStdString(), std::size_t(limit));
    QCOMPARE(QByteArray::fromStdString(result), shown);
    // The limit counts bytes of the result, dots included, not bytes of the input.
    QVERIFY(result.size() <= std::size_t(limit));
}

QTEST_APPLESS_MAIN(PrintableTest)
#include "tst_printable.moc"
