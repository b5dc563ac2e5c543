// SPDX-License-Identifier: MIT
// The real program ended by a signal: it closes as a user's close would,
// with CLOSECOM last in a trace written whole and the port's settings put
// back, also while start-up still shows a message.

#include "portfixtures.h"
#include "preloadpath.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <termios.h>

using namespace Qt::StringLiterals;

namespace {

// The calls of a text trace without their times.
QStringList callsOf(const QString &trace)
{
    QStringList calls;
    for (const QString &line : linesOf(trace))
        calls << line.section(u' ', 1);
    return calls;
}

// A pty's settings as its slave has them, in a form QCOMPARE can show.
QString settingsOf(int master)
{
    termios settings{};
    if (tcgetattr(master, &settings) != 0)
        return u"none"_s;
    QString shown = u"i%1 o%2 c%3 l%4 cc"_s.arg(settings.c_iflag, 0, 16)
                        .arg(settings.c_oflag, 0, 16)
                        .arg(settings.c_cflag, 0, 16)
                        .arg(settings.c_lflag, 0, 16);
    for (cc_t c : settings.c_cc)
        shown += u' ' + QString::number(c);
    return shown + u" speed %1/%2"_s.arg(cfgetispeed(&settings)).arg(cfgetospeed(&settings));
}

// What the program left in its runtime directory: nothing, once it ended,
// not even its single-instance lock.
QStringList leftIn(const QTemporaryDir &dir)
{
    return QDir(dir.filePath(u"runtime"_s))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

class SignalsTest : public QObject
{
    Q_OBJECT

private slots:
    void endsAsAUserCloseWould_data();
    void endsAsAUserCloseWould();
    void whileAMessageIsOpen_data();
    void whileAMessageIsOpen();

private:
    // Starts the program with COM1 and COM2 as given, its trace in dir.
    void start(QProcess &process, const QTemporaryDir &dir, const QString &com1, const QString &com2,
               const QStringList &extra = {});
};

void SignalsTest::start(QProcess &process, const QTemporaryDir &dir, const QString &com1, const QString &com2,
                        const QStringList &extra)
{
    QDir().mkpath(dir.filePath(u"runtime"_s));
    QFile::setPermissions(dir.filePath(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"XDG_RUNTIME_DIR"_s, dir.filePath(u"runtime"_s));
    env.insert(u"LD_LIBRARY_PATH"_s, QStringLiteral(TAMIX_DIR));
    env.insert(u"LD_PRELOAD"_s, preloadPath(QStringLiteral(SPY_PRELOAD)) + u' ' + preloadPath(QStringLiteral(CLICK_PRELOAD)));
    env.insert(u"ASAN_OPTIONS"_s, u"verify_asan_link_order=0"_s);
    env.insert(u"DRAVN_SPY_FILE"_s, dir.filePath(u"seen"_s));
    env.insert(u"TAMIX_COM1"_s, com1);
    env.insert(u"TAMIX_COM2"_s, com2);
    env.insert(u"TAMIX_TRACE"_s, dir.filePath(u"trace"_s));
    for (const QString &setting : extra)
        env.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(DRAVN_BINARY), QStringList());
}

void SignalsTest::endsAsAUserCloseWould_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// While the lines alternate at 10 ms on a pty: the program ends by the
// signal, CLOSECOM is its last call and no tick follows it, and the pty
// has the settings it had before the program opened it.
void SignalsTest::endsAsAUserCloseWould()
{
    QFETCH(int, signalNumber);

    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    // Cooked settings of its own that the raw open must not leave behind.
    termios cooked{};
    QVERIFY(tcgetattr(pty.master, &cooked) == 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_oflag |= OPOST | ONLCR;
    cfsetspeed(&cooked, B4800);
    QVERIFY(tcsetattr(pty.master, TCSANOW, &cooked) == 0);
    const QString before = settingsOf(pty.master);

    QTemporaryDir dir;
    QProcess program;
    start(program, dir, pty.slave, u"virtual"_s, {u"DRAVN_CLICK=Start"_s});
    const QString trace = dir.filePath(u"trace"_s);
    // The trace is current: the ticks show in it while they run.
    QTRY_VERIFY_WITH_TIMEOUT(callsOf(trace).count(u"RTS 1"_s) >= 10, 15000);
    QVERIFY(settingsOf(pty.master) != before); // opened raw
    ::kill(pid_t(program.processId()), signalNumber);
    QVERIFY(program.waitForFinished(15000));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    QCOMPARE(program.exitCode(), signalNumber);
    QCOMPARE(leftIn(dir), QStringList());

    const QStringList calls = callsOf(trace);
    QCOMPARE(calls.first(), u"OPENCOM COM1: = 1"_s);
    QCOMPARE(calls.last(), u"CLOSECOM"_s);
    QCOMPARE(calls.count(u"CLOSECOM"_s), 1);
    // Whole lines only, in order of time.
    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    QVERIFY(written.endsWith("CLOSECOM\n"));
    static const QRegularExpression line(u"^\\d+ (OPENCOM COM1: = 1|DTR [01]|RTS [01]|TXD 1|CLOSECOM)$"_s);
    for (const QString &text : linesOf(trace))
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    QCOMPARE(settingsOf(pty.master), before);
}

void SignalsTest::whileAMessageIsOpen_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("com1Opens");
    QTest::addColumn<QString>("click");
    QTest::addColumn<QStringList>("seen");      // when the signal comes
    QTest::addColumn<QStringList>("seenAfter"); // all that ever showed
    QTest::addColumn<QStringList>("calls");

    const QStringList rest{u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s};
    // Neither port opens: start-up waits in its first message; the window
    // never shows.
    const QStringList startUp =
        QStringList{u"OPENCOM COM1: = 0"_s, u"OPENCOM COM2: = 0"_s, u"OPENCOM COM2: = 0"_s} + rest + rest +
        QStringList{u"CLOSECOM"_s};
    const QStringList first{u"MSG DRAVN|none|COM2 nicht verfügbar"_s};
    const QStringList both = first + QStringList{u"MSG DRAVN|none|Schnittstelle nicht verfügbar"_s};
    QTest::newRow("start-up, SIGTERM") << int(SIGTERM) << false << QString() << first << both << startUp;
    QTest::newRow("start-up, SIGINT") << int(SIGINT) << false << QString() << first << both << startUp;
    // A click on COM2, which does not open, while the window shows.
    QTest::newRow("port click, SIGTERM")
        << int(SIGTERM) << true << u"Option2"_s
        << QStringList{u"WINDOW Zorazaz"_s, u"MSG DRAVN|none|COM2 nicht verfügbar"_s}
        << QStringList{u"WINDOW Zorazaz"_s, u"MSG DRAVN|none|COM2 nicht verfügbar"_s}
        << QStringList{u"OPENCOM COM1: = 1"_s} + rest + QStringList{u"OPENCOM COM2: = 0"_s} + rest +
               QStringList{u"CLOSECOM"_s};
}

// The signal answers the open message and any that follows, the handler
// that showed it finishes, and then the window closes: CLOSECOM is still
// the last call.
void SignalsTest::whileAMessageIsOpen()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, com1Opens);
    QFETCH(QString, click);
    QFETCH(QStringList, seen);
    QFETCH(QStringList, seenAfter);
    QFETCH(QStringList, calls);

    QTemporaryDir dir;
    const QString missing = dir.filePath(u"no-such-port"_s);
    QStringList extra{u"DRAVN_SPY_ANSWER=no"_s};
    if (!click.isEmpty())
        extra << u"DRAVN_CLICK="_s + click;
    QProcess program;
    start(program, dir, com1Opens ? u"virtual"_s : missing, missing, extra);
    const QString seenFile = dir.filePath(u"seen"_s);
    QTRY_COMPARE_WITH_TIMEOUT(linesOf(seenFile), seen, 15000);
    ::kill(pid_t(program.processId()), signalNumber);
    QVERIFY(program.waitForFinished(15000));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);
    QCOMPARE(program.exitCode(), signalNumber);
    QCOMPARE(leftIn(dir), QStringList());
    QCOMPARE(linesOf(seenFile), seenAfter);
    QCOMPARE(callsOf(dir.filePath(u"trace"_s)), calls);
}

QTEST_GUILESS_MAIN(SignalsTest)
#include "tst_signals.moc"
