// SPDX-License-Identifier: MIT
// The telnet parser of the network port: what it finds in a stream, cut
// into pieces anywhere, and that no stream from a server, however broken or
// hostile, crashes it, hangs it or makes it hold more than its bound.

#include "telnet.h"

#include <QRandomGenerator>
#include <QTest>

using namespace tamix::telnet;

namespace {

// Writes what the parser found as text: "data 61 62 | DO 44 | SB 44 6b 00".
class Recorder : public Handler
{
public:
    QByteArray events;
    qint64 dataBytes = 0;
    qint64 subnegotiations = 0;
    QByteArray lastPayload;
    // Raw data bytes, kept up to 1 MiB, for dataRoundTrips to compare with its input; streams
    // there stay under 2000 bytes, so the cap never cuts them.
    QByteArray dataSeen;

    void data(std::uint8_t byte) override
    {
        // Only the first byte of a run writes the word "data". The flag outlives a feed() call, so
        // a run cut into pieces gives the same text as an uncut one.
        if (!inData) {
            separate();
            events += "data";
            inData = true;
        }
        // The cap limits the text only; dataBytes below still counts past it, which the exact
        // totals in boundsFloods need.
        if (events.size() < 1 << 16)
            events += " " + QByteArray::number(byte, 16).rightJustified(2, '0');
        ++dataBytes;
        if (dataSeen.size() < 1 << 20)
            dataSeen += char(byte);
    }
    void command(std::uint8_t verb, std::uint8_t option) override
    {
        static const char *const names[] = {"WILL", "WONT", "DO", "DONT"};
        separate();
        inData = false;
        // The four verbs have consecutive codes from WILL up, so DO gives index 2. Any other verb
        // would read outside the array. Options are written in decimal, unlike data bytes.
        if (events.size() < 1 << 16)
            events += names[verb - WILL] + QByteArray(" ") + QByteArray::number(option);
    }
    void subnegotiation(std::uint8_t option, std::string_view payload) override
    {
        separate();
        inData = false;
        events += "SB " + QByteArray::number(option);
        // The cast keeps a byte such as 0xff from being sign-extended where char is signed, so it
        // prints as "ff".
        for (char byte : payload)
            events += " " + QByteArray::number(std::uint8_t(byte), 16).rightJustified(2, '0');
        lastPayload = QByteArray(payload.data(), qsizetype(payload.size()));
        ++subnegotiations;
    }

private:
    void separate()
    {
        if (!events.isEmpty() && events.size() < 1 << 16)
            events += " | ";
    }
    bool inData = false;
};

// Feeds one new parser the stream in pieces. The cuts are rising offsets: {2, 5} on eight bytes
// feeds bytes 0-1, 2-4 and 5-7, and an empty list feeds all at once.
QByteArray record(const QByteArray &stream, const QList<int> &cuts)
{
    Parser parser;
    Recorder recorder;
    int from = 0;
    for (int cut : cuts) {
        parser.feed(stream.mid(from, cut - from).toStdString(), recorder);
        from = cut;
    }
    parser.feed(stream.mid(from).toStdString(), recorder);
    return recorder.events;
}

// Takes ints so that character literals and codes above 127 can stand in one list; each is reduced
// to a single byte.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out += char(value);
    return out;
}

// Bytes a hostile server would use most: the telnet specials and RFC 2217's codes.
std::uint8_t hostileByte(QRandomGenerator &random)
{
    // IAC fills three of the twelve places, and half of all bytes come from this table, so about
    // one byte in eight is an IAC. The sizeof below counts entries only because each is one byte.
    static const std::uint8_t specials[] = {IAC, IAC,  IAC,           SB,  SE, WILL, WONT,
                                            DO,  DONT, ComPortOption, 107, 0};
    return random.bounded(2) ? specials[random.bounded(int(sizeof specials))]
                             : std::uint8_t(random.bounded(256));
}

} // namespace

class TelnetTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each slot as a test, once for every row that the slot of the same name with
    // _data adds.
    void parses_data();
    void parses();
    void survivesRandomStreams();
    void boundsFloods_data();
    void boundsFloods();
    void encodes_data();
    void encodes();
    void dataRoundTrips();
};

void TelnetTest::parses_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("events");

    QTest::newRow("plain data") << QByteArray("ab") << QByteArray("data 61 62");
    QTest::newRow("doubled IAC is one data byte")
        << bytes({'a', IAC, IAC, 'b'}) << QByteArray("data 61 ff 62");
    QTest::newRow("option commands") << bytes({IAC, WILL, 3, IAC, DO, 44, IAC, DONT, 1, IAC, WONT, 0})
                                     << QByteArray("WILL 3 | DO 44 | DONT 1 | WONT 0");
    QTest::newRow("modem state") << bytes({IAC, SB, 44, 107, 0x30, IAC, SE}) << QByteArray("SB 44 6b 30");
    QTest::newRow("IAC inside a subnegotiation")
        << bytes({IAC, SB, 44, 101, IAC, IAC, 0, IAC, SE}) << QByteArray("SB 44 65 ff 00");
    QTest::newRow("empty subnegotiation") << bytes({IAC, SB, 44, IAC, SE}) << QByteArray("SB 44");
    // The unfinished payload is dropped without an event, but the command that cut it and the data
    // after it must still be read.
    QTest::newRow("subnegotiation cut by a command")
        << bytes({IAC, SB, 44, 105, IAC, WILL, 1, 'x'}) << QByteArray("WILL 1 | data 78");
    QTest::newRow("subnegotiation cut by a second one")
        << bytes({IAC, SB, 44, 1, IAC, SB, 44, 2, IAC, SE}) << QByteArray("SB 44 02");
    // None of these codes is followed by an option, so the byte after each is read afresh. No
    // event comes between 'a' and 'b', so they stay one run.
    QTest::newRow("commands without option are passed over")
        << bytes({'a', IAC, 241, IAC, AYT, IAC, 249, IAC, SE, 'b'}) << QByteArray("data 61 62");
    QTest::newRow("data between") << bytes({'a', IAC, DO, 0, 'b', IAC, SB, 44, 107, 0, IAC, SE, 'c'})
                                  << QByteArray("data 61 | DO 0 | data 62 | SB 44 6b 00 | data 63");
    QTest::newRow("unfinished at the end") << bytes({'a', IAC, SB, 44, 107}) << QByteArray("data 61");
    QByteArray tooLong = bytes({IAC, SB, 44});
    // One payload byte too many; the option byte does not count towards the bound. The DO 44
    // behind it shows that the parser finds its way back after dropping.
    tooLong += QByteArray(int(Parser::maxSubnegotiation) + 1, 'x') + bytes({IAC, SE, IAC, DO, 44});
    QTest::newRow("subnegotiation over the bound is dropped") << tooLong << QByteArray("DO 44");
    QByteArray justFits = bytes({IAC, SB, 44});
    justFits += QByteArray(int(Parser::maxSubnegotiation), 'x') + bytes({IAC, SE});
    QByteArray justFitsEvents = "SB 44";
    for (std::size_t i = 0; i < Parser::maxSubnegotiation; ++i)
        justFitsEvents += " 78";
    QTest::newRow("subnegotiation at the bound is kept") << justFits << justFitsEvents;
}

void TelnetTest::parses()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, events);
    QCOMPARE(record(stream, {}), events);
    // The same, however the stream is cut: at any one place, and byte by byte.
    for (int cut = 1; cut < stream.size(); ++cut)
        QCOMPARE(record(stream, {cut}), events);
    // Cuts at 1 to size - 1 make every piece exactly one byte long.
    QList<int> everyByte;
    for (int cut = 1; cut < stream.size(); ++cut)
        everyByte << cut;
    QCOMPARE(record(stream, everyByte), events);
}

// Any stream, in pieces of any size: the parser never holds more than its
// bound, and four bytes bring it back to plain data from whatever state the
// stream left it in, so that a server's next message is read right.
void TelnetTest::survivesRandomStreams()
{
    // A fixed seed gives the same streams on each run, so a failure can be repeated.
    QRandomGenerator random(2217);
    const int rounds = qEnvironmentVariableIsSet("DRAVN_SOAK") ? 20000 : 2000;
    for (int round = 0; round < rounds; ++round) {
        Parser parser;
        Recorder recorder;
        std::string stream(std::size_t(random.bounded(1, 4096)), '\0');
        for (char &byte : stream)
            byte = char(hostileByte(random));
        for (std::size_t at = 0; at < stream.size();) {
            // bounded() leaves out its upper limit, so a piece has 1 to 299 bytes, and never 0,
            // which would keep the loop from ending.
            const std::size_t piece = std::min(stream.size() - at, std::size_t(random.bounded(1, 300)));
            parser.feed(std::string_view(stream).substr(at, piece), recorder);
            at += piece;
            QVERIFY(parser.held() <= Parser::maxSubnegotiation);
        }
        QVERIFY(recorder.dataBytes <= qint64(stream.size()));
        // The zeros use up an option that is still due, and IAC SE closes a subnegotiation left
        // open. The length is given because the literal starts with zeros, where a plain C string
        // would end.
        parser.feed(std::string_view("\0\0\xff\xf0", 4), recorder);
        // Taken after the four bytes, since they may themselves complete a subnegotiation.
        const qint64 before = recorder.subnegotiations;
        recorder.events.clear();
        parser.feed(bytes({IAC, SB, 44, 107, 0x30, IAC, SE, 'A'}).toStdString(), recorder);
        QCOMPARE(recorder.events, QByteArray("SB 44 6b 30 | data 41"));
        QCOMPARE(recorder.subnegotiations, before + 1);
    }
}

void TelnetTest::boundsFloods_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<qint64>("subnegotiations");
    QTest::addColumn<qint64>("dataBytes");

    // Keep this a multiple of 1000: boundsFloods sends whole blocks of 1000 units and would drop a
    // remainder.
    const int many = 200000;
    QTest::newRow("NOTIFY-MODEMSTATE flood")
        << bytes({IAC, SB, 44, 107, 0x10, IAC, SE}) << many << qint64(many) << qint64(0);
    QTest::newRow("endless subnegotiation") << QByteArray("xxxxxxxx") << many << qint64(0) << qint64(0);
    QTest::newRow("IAC IAC inside an endless one") << bytes({IAC, IAC}) << many << qint64(0) << qint64(0);
    QTest::newRow("option request flood") << bytes({IAC, DO, 99}) << many << qint64(0) << qint64(0);
    // Each unit is two data bytes, one ff and one 'a', hence 400000 in all.
    QTest::newRow("IAC everywhere") << bytes({IAC, IAC, 'a'}) << many << qint64(0) << qint64(2 * many);
}

// Floods of one kind, a megabyte or more: counted exactly, memory bounded.
void TelnetTest::boundsFloods()
{
    QFETCH(QByteArray, unit);
    QFETCH(int, repeat);
    QFETCH(qint64, subnegotiations);
    QFETCH(qint64, dataBytes);
    Parser parser;
    Recorder recorder;
    // These two rows are known by their unit and need an opened subnegotiation first; without it
    // their bytes would count as data. Change a unit in both places.
    const bool endless = unit == "xxxxxxxx" || unit == bytes({IAC, IAC});
    if (endless)
        parser.feed(bytes({IAC, SB, 44}).toStdString(), recorder);
    const std::string block = unit.repeated(1000).toStdString();
    for (int i = 0; i < repeat / 1000; ++i) {
        parser.feed(block, recorder);
        // Checked after each block, so that growth in the middle of a flood shows too.
        QVERIFY(parser.held() <= Parser::maxSubnegotiation);
    }
    QCOMPARE(recorder.subnegotiations, subnegotiations);
    QCOMPARE(recorder.dataBytes, dataBytes);
}

void TelnetTest::encodes_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("wire");

    std::string out;
    // The append functions add to the end of the string, so it is cleared before each further row.
    appendComPort(out, SetControl, std::string(1, char(DtrOn)));
    QTest::newRow("DTR on") << QByteArray::fromStdString(out) << bytes({IAC, SB, 44, 5, 8, IAC, SE});
    out.clear();
    appendComPort(out, SetBaudRate, baudRateValue(9600));
    // 9600 is 0x2580, sent as four bytes with the highest first: 0, 0, 0x25, 0x80.
    QTest::newRow("9600 baud") << QByteArray::fromStdString(out)
                               << bytes({IAC, SB, 44, 1, 0, 0, 0x25, 0x80, IAC, SE});
    out.clear();
    // Two of the four value bytes are 255, so six go out; the IAC of the closing IAC SE stays
    // single.
    appendComPort(out, SetBaudRate, baudRateValue(0x00ff00ff));
    QTest::newRow("IAC in a value is doubled")
        << QByteArray::fromStdString(out) << bytes({IAC, SB, 44, 1, 0, IAC, IAC, 0, IAC, IAC, IAC, SE});
    out.clear();
    appendData(out, std::string("a\xff", 2));
    QTest::newRow("IAC in data is doubled") << QByteArray::fromStdString(out) << bytes({'a', IAC, IAC});
    out.clear();
    appendCommand(out, WILL, ComPortOption);
    QTest::newRow("WILL COM-PORT-OPTION") << QByteArray::fromStdString(out) << bytes({IAC, WILL, 44});
}

void TelnetTest::encodes()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, wire);
    QCOMPARE(written, wire);
}

// Any bytes sent as data come out of a parser as they went in.
void TelnetTest::dataRoundTrips()
{
    QRandomGenerator random(44);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 1999, so empty data can come up as well.
        std::string data(std::size_t(random.bounded(0, 2000)), '\0');
        for (char &byte : data)
            byte = char(hostileByte(random));
        std::string wire;
        appendData(wire, data);
        Parser parser;
        Recorder recorder;
        parser.feed(wire, recorder);
        QCOMPARE(recorder.dataSeen, QByteArray::fromStdString(data));
        // The data often holds IAC followed by SB; a count above zero would mean that an IAC went
        // out undoubled and was read as a command.
        QCOMPARE(recorder.subnegotiations, qint64(0));
    }
}

// No application object is made; these tests call the parser and encoders directly and need no
// event loop.
QTEST_APPLESS_MAIN(TelnetTest)
#include "tst_telnet.moc"
