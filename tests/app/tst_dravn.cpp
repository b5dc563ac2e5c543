// SPDX-License-Identifier: MIT
// The real program as a process: one copy at a time, ports it must refuse,
// and the error report when the line library cannot be loaded.

#include "portfixtures.h"
#include "preloadpath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// One run of the program, offscreen, with the recording library, its
// message boxes answered and its windows noted. Change what the run needs,
// then start it.
class Run
{
public:
    // The name becomes the stem of two files in filesDir: "first" gives first.seen and
    // first.calls. Runs alive in the same test need different names, or their records would mix,
    // while they share filesDir and so the runtime folder through which copies must notice one
    // another.
    Run(const QString &name, const QString &filesDir)
        : spyFile(filesDir + u'/' + name + u".seen"_s), recordFile(filesDir + u'/' + name + u".calls"_s)
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, filesDir + u"/runtime"_s);
        env.insert(u"LD_PRELOAD"_s, preloadPath(QStringLiteral(SPY_PRELOAD)));
        // In a sanitizer build the preloaded spy comes before the sanitizer's runtime.
        env.insert(u"ASAN_OPTIONS"_s, u"verify_asan_link_order=0"_s);
        env.insert(u"DRAVN_SPY_FILE"_s, spyFile);
        env.insert(u"TAMIX_RECORD_FILE"_s, recordFile);
        // The recording library is the default; a test that needs the real library, or none, calls
        // setLibraryPath again before start.
        setLibraryPath(QStringLiteral(RECORDER_DIR));
    }
    // A failed QVERIFY or QCOMPARE returns from the test at once, so the process is ended here.
    // Waiting as well makes sure it is gone before init replaces the temporary folder it works in.
    ~Run()
    {
        process.kill();
        process.waitForFinished();
    }

    // Empty: the program finds its library as it would when installed.
    void setLibraryPath(const QString &path)
    {
        // Removing the variable first drops a value inherited from the caller's environment too,
        // so an empty path leaves it unset rather than set to nothing.
        env.remove(u"LD_LIBRARY_PATH"_s);
        if (!path.isEmpty())
            env.insert(u"LD_LIBRARY_PATH"_s, path);
    }

    // Joins wrapper and program into one command line. With {setpriv, options} the executable is
    // setpriv and the program path its last argument; with no wrapper the program is first and
    // gets no arguments. The environment is handed over here, so later changes to env do not reach
    // the running process.
    void start(const QStringList &wrapper = {})
    {
        process.setProcessEnvironment(env);
        const QStringList command = wrapper + QStringList{program};
        process.start(command.first(), command.mid(1));
    }

    // Asked anew on each call, so windowShown can be polled while the process is still running.
    QStringList seen() const { return linesOf(spyFile); }
    QStringList calls() const { return linesOf(recordFile); }
    bool windowShown() const { return seen().contains(u"WINDOW Zorazaz"_s); }
    // Reading drains the buffer: a second call returns just what arrived since. Callers therefore
    // keep the text in a variable before checking it more than once.
    QString errors() { return QString::fromLocal8Bit(process.readAllStandardError()); }

    QString program = QStringLiteral(DRAVN_BINARY);
    QProcessEnvironment env;
    QString spyFile;
    QString recordFile;
    QProcess process;
};

// Compared as a whole list, so the order counts too: COM2 is reported first, then the general
// message, and the window comes last. An extra message fails the test as well.
const QStringList bothPortsMissing{u"MSG DRAVN|none|COM2 nicht verfügbar"_s,
                                   u"MSG DRAVN|none|Schnittstelle nicht verfügbar"_s, u"WINDOW Zorazaz"_s};

} // namespace

class DravnTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void secondCopyOnlyShowsItsMessage();
    void secondCopyNeedsNoLibrary();
    void killedCopyDoesNotBlockTheNext();
    void twentyCopiesAtOnceLeaveOneWindow();
    void badPorts_data();
    void badPorts();
    void portWithoutPermission();
    void libraryFailure_data();
    void libraryFailure();
    void noDesktopSession_data();
    void noDesktopSession();

private:
    QString files() const { return home->path(); }
    QString runtimeDir() const { return home->path() + u"/runtime"_s; }
    // A copy of the program in a folder of its own, without its library.
    QString lonelyProgram() const;

    std::unique_ptr<QTemporaryDir> home;
};

// Qt Test calls this before each test function and each data row, so every case starts with an
// empty folder. Assigning the new QTemporaryDir destroys the previous one and deletes its
// contents.
void DravnTest::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    QVERIFY(QDir().mkpath(runtimeDir()));
    // XDG_RUNTIME_DIR is meant to be accessible to its owner alone, hence mode 0700.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The program lands in alone/bin, so the ../lib it searches is alone/lib in the same temporary
// folder. That folder does not exist until libraryFailure creates it. QFile::copy keeps the
// permissions, so the copy can be executed.
QString DravnTest::lonelyProgram() const
{
    QDir().mkpath(home->path() + u"/alone/bin"_s);
    const QString program = home->path() + u"/alone/bin/dravn"_s;
    QFile::copy(QStringLiteral(DRAVN_BINARY), program);
    return program;
}

void DravnTest::secondCopyOnlyShowsItsMessage()
{
    Run first(u"first"_s, files());
    first.start();
    QTRY_VERIFY_WITH_TIMEOUT(first.windowShown(), 15000);
    // Checked as soon as the window is noted, so the four calls must be on record by then. They
    // also show that the recording library is in use, which gives the empty list of the second
    // copy its meaning.
    QCOMPARE(first.calls(), (QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s}));

    Run second(u"second"_s, files());
    second.start();
    QVERIFY(second.process.waitForFinished(15000));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    QCOMPARE(second.seen(), QStringList{u"MSG DRAVN|exclamation|dravn wurde bereits gestartet "_s});
    QCOMPARE(second.calls(), QStringList{});
    QCOMPARE(first.process.state(), QProcess::Running);
}

// The second copy could not load its library, yet it must show the "already started" message and
// exit with 0. This pins down an order in the program: were the library loaded before the check
// for a running copy, the critical message and status 1 of libraryFailure would appear instead.
void DravnTest::secondCopyNeedsNoLibrary()
{
    Run first(u"first"_s, files());
    first.start();
    QTRY_VERIFY_WITH_TIMEOUT(first.windowShown(), 15000);

    Run second(u"second"_s, files());
    second.program = lonelyProgram();
    second.setLibraryPath(QString());
    second.start();
    QVERIFY(second.process.waitForFinished(15000));
    QCOMPARE(second.process.exitCode(), 0);
    QCOMPARE(second.seen(), QStringList{u"MSG DRAVN|exclamation|dravn wurde bereits gestartet "_s});
}

// SIGKILL gives the first copy no chance to clean up, so whatever it left in the shared runtime
// folder must not count as a running program.
void DravnTest::killedCopyDoesNotBlockTheNext()
{
    {
        Run first(u"first"_s, files());
        first.start();
        QTRY_VERIFY_WITH_TIMEOUT(first.windowShown(), 15000);
        ::kill(pid_t(first.process.processId()), SIGKILL);
        // Without this wait the next copy could start while the killed one still exists, and be
        // refused rightly.
        QVERIFY(first.process.waitForFinished(5000));
    }
    Run next(u"next"_s, files());
    next.start();
    QTRY_VERIFY_WITH_TIMEOUT(next.windowShown(), 15000);
    QCOMPARE(next.seen(), QStringList{u"WINDOW Zorazaz"_s});
}

void DravnTest::twentyCopiesAtOnceLeaveOneWindow()
{
    std::vector<std::unique_ptr<Run>> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(std::make_unique<Run>(u"copy%1"_s.arg(i), files()));
    // Starting in a loop of its own, after all twenty runs are set up, keeps the starts close
    // together so that the copies really compete.
    for (auto &run : runs)
        run->start();
    auto finished = [&runs] {
        return std::count_if(runs.begin(), runs.end(),
                             [](auto &run) { return run->process.state() == QProcess::NotRunning; });
    };
    // The macro evaluates finished() again and again and processes events in between, which lets
    // each QProcess notice that its program ended. Of 20 copies one must stay, so 19 are expected.
    QTRY_COMPARE_WITH_TIMEOUT(finished(), 19, 30000);
    QTest::qWait(200); // none more ends
    int windows = 0, refused = 0;
    for (auto &run : runs) {
        // A program that could not be started is NotRunning as well; the comparison with its
        // message below keeps it from passing as a refused copy.
        if (run->process.state() == QProcess::NotRunning) {
            QCOMPARE(run->process.exitCode(), 0);
            QCOMPARE(run->seen(), QStringList{u"MSG DRAVN|exclamation|dravn wurde bereits gestartet "_s});
            QCOMPARE(run->calls(), QStringList{});
            ++refused;
        }
    }
    for (auto &run : runs) {
        if (run->process.state() == QProcess::Running) {
            // The 19 refused copies may all have ended before the remaining one has its window up,
            // so this waits instead of checking once.
            QTRY_VERIFY_WITH_TIMEOUT(run->windowShown(), 15000);
            ++windows;
        }
    }
    QCOMPARE(windows, 1);
    QCOMPARE(refused, 19);
}

// Each bad mapping of both ports, through the real program and library:
// the program's messages, the window still shows, stderr names the cause,
// and the path is left exactly as it was.
void DravnTest::badPorts_data()
{
    // badPorts handles "pty" and "busy" itself and passes other kinds to notAPort. The cause is a
    // fragment to be found in stderr, whereas seen must match the spy's whole list.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QStringList>("seen");

    QTest::newRow("missing path") << u"missing"_s
                                  << u"No such file or directory; COM1 mit tamix-ports COM1 /dev/ttyUSB0"_s
                                  << bothPortsMissing;
    QTest::newRow("regular file") << u"file"_s
                                  << u"keine serielle Schnittstelle, sondern eine gewöhnliche Datei"_s
                                  << bothPortsMissing;
    QTest::newRow("directory") << u"directory"_s << u"keine serielle Schnittstelle, sondern ein Verzeichnis"_s
                               << bothPortsMissing;
    QTest::newRow("/dev/null") << u"/dev/null"_s
                               << u"keine serielle Schnittstelle, sondern ein Gerät, das kein Terminal ist"_s
                               << bothPortsMissing;
    QTest::newRow("symlink to a file")
        << u"symlink"_s << u"keine serielle Schnittstelle, sondern eine gewöhnliche Datei"_s
        << bothPortsMissing;
    // The expected text stops before whatever is said about the holder, so that part is not
    // checked.
    QTest::newRow("held by another program")
        << u"busy"_s << u"belegt: die Schnittstelle wird von"_s << bothPortsMissing;
    // A pseudo-terminal is a terminal: it opens, and stderr says its lines do nothing.
    QTest::newRow("pty") << u"pty"_s << u"hat keine Modemleitungen"_s << QStringList{u"WINDOW Zorazaz"_s};
}

void DravnTest::badPorts()
{
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    QFETCH(QStringList, seen);

    Pty pty;
    QSerialPort holder;
    QString path;
    if (kind == u"pty" || kind == u"busy") {
        path = pty.slave;
        // The holder keeps the port open until the function returns, thus during the whole run of
        // the program.
        if (kind == u"busy") {
            holder.setPortName(path);
            QVERIFY(holder.open(QIODevice::ReadWrite));
        }
    } else {
        path = notAPort(kind, home->path());
        QVERIFY(!path.isEmpty());
    }
    const QString before = fingerprint(path);
    // For a symlink this is the file it points to, so both the link and its target are checked for
    // changes. For a path that does not exist, canonicalFilePath returns an empty string.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QString targetBefore = fingerprint(target);
    // Taken after the holder has opened the port, so a lock file of its own belongs to the
    // starting state and is not blamed on the program.
    const QStringList locksBefore = lockFiles({path, target});

    Run run(u"run"_s, files());
    run.setLibraryPath(QStringLiteral(TAMIX_DIR));
    // Both ports get the same path, so one run covers the messages for COM1 and COM2.
    run.env.insert(u"TAMIX_COM1"_s, path);
    run.env.insert(u"TAMIX_COM2"_s, path);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(run.windowShown(), 15000);
    QCOMPARE(run.seen(), seen);
    // Ending the program before errors() is called means that its complete stderr has been
    // collected.
    run.process.kill();
    run.process.waitForFinished();
    const QString said = run.errors();
    QVERIFY2(said.contains(u"tamix: COM1: "_s + path + u": "_s), qPrintable(said));
    QVERIFY2(said.contains(cause), qPrintable(said));
    if (kind != u"pty")
        QVERIFY2(said.contains(u"tamix: COM2: "_s + path + u": "_s), qPrintable(said));
    QCOMPARE(fingerprint(path), before);
    QCOMPARE(fingerprint(target), targetBefore);
    // A killed program leaves the lock of the port it had open; clear it up.
    if (kind == u"pty")
        QFile::remove(u"/run/lock/LCK.."_s + path.mid(5).replace(u'/', u'_'));
    // In the pty row, a path such as /dev/pts/7 has its lock removed as /run/lock/LCK..pts_7:
    // mid(5) cuts off "/dev/" and the remaining slash becomes an underscore.
    QCOMPARE(lockFiles({path, target}), locksBefore);
}

void DravnTest::portWithoutPermission()
{
    // Root is needed to switch users, and the switch is needed because root may open the port
    // whatever its mode says.
    if (geteuid() != 0)
        QSKIP("needs root to run the program as another user");
    const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
    if (setpriv.isEmpty())
        QSKIP("setpriv is not installed");
    const QStringList asNobody{u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s};
    // The port belongs to root alone; the program runs as nobody.
    Pty pty;
    QVERIFY(chmod(pty.slave.toLocal8Bit().constData(), 0600) == 0);
    const QString shared = home->path() + u"/nobody"_s;
    QVERIFY(QDir().mkpath(shared + u"/runtime"_s));
    // QTemporaryDir creates its folder with mode 0700, so nobody could not even pass through it.
    // The folder below it is opened to all for writing, since the spy and call records are created
    // there, and the runtime folder must belong to the user who runs the program.
    QVERIFY(chmod(home->path().toLocal8Bit().constData(), 0755) == 0);
    QVERIFY(chmod(shared.toLocal8Bit().constData(), 0777) == 0);
    QVERIFY(chown((shared + u"/runtime"_s).toLocal8Bit().constData(), 65534, 65534) == 0);
    QVERIFY(chmod((shared + u"/runtime"_s).toLocal8Bit().constData(), 0700) == 0);
    const QString before = fingerprint(pty.slave);
    // nobody cannot enter a build tree in a private home folder (mode
    // 0700): the program, its library and the spy run as copies in here.
    const QString copies = shared + u"/bin"_s;
    QVERIFY(QDir().mkpath(copies));
    const QList<std::pair<QString, QString>> files{
        {QStringLiteral(DRAVN_BINARY), u"dravn"_s},
        {QStringLiteral(TAMIX_DIR) + u"/libtamix.so.1"_s, u"libtamix.so.1"_s},
        {QStringLiteral(SPY_PRELOAD), u"spy.so"_s}};
    for (const auto &[from, to] : files)
        QVERIFY2(QFile::copy(from, copies + u'/' + to), qPrintable(from));

    Run run(u"run"_s, shared);
    run.program = copies + u"/dravn"_s;
    // Replaces the build tree's path that the constructor of Run entered.
    run.env.insert(u"LD_PRELOAD"_s, copies + u"/spy.so"_s);
    run.setLibraryPath(copies);
    run.env.insert(u"TAMIX_COM1"_s, pty.slave);
    run.env.insert(u"TAMIX_COM2"_s, pty.slave);
    run.env.insert(u"HOME"_s, shared);
    // setpriv replaces itself with the program, so the process that Run watches and kills is the
    // program itself.
    run.start(QStringList{setpriv} + asNobody);
    QTRY_VERIFY_WITH_TIMEOUT(run.windowShown(), 15000);
    QCOMPARE(run.seen(), bothPortsMissing);
    run.process.kill();
    run.process.waitForFinished();
    const QString said = run.errors();
    QVERIFY2(said.contains(u"tamix: COM1: "_s + pty.slave + u": keine Berechtigung; "_s), qPrintable(said));
    QCOMPARE(fingerprint(pty.slave), before);
}

void DravnTest::libraryFailure_data()
{
    QTest::addColumn<QString>("library"); // what stands at ../lib/libtamix.so.1
    QTest::addColumn<QString>("report");  // the start of the report
    QTest::addColumn<QString>("reason");  // the loader's reason in it

    const QString cannotLoad = u"Die Bibliothek libtamix.so.1 kann nicht geladen werden: "_s;
    QTest::newRow("no library") << QString() << cannotLoad << u"cannot open shared object file"_s;
    QTest::newRow("not a library") << u"garbage"_s << cannotLoad << u"invalid ELF header"_s;
    // This library is found and loads, so the failure comes later, when the function is looked up,
    // and the report begins differently from the other two rows.
    QTest::newRow("no OPENCOM") << QStringLiteral(NO_OPENCOM_LIBRARY)
                                << u"Die Funktion OPENCOM fehlt in der Bibliothek libtamix.so.1: "_s
                                << u"undefined symbol: OPENCOM"_s;
}

void DravnTest::libraryFailure()
{
    QFETCH(QString, library);
    QFETCH(QString, report);
    QFETCH(QString, reason);

    const QString program = lonelyProgram();
    if (!library.isEmpty()) {
        QDir().mkpath(home->path() + u"/alone/lib"_s);
        const QString target = home->path() + u"/alone/lib/libtamix.so.1"_s;
        if (library == u"garbage") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One line is 29 bytes, less than the 64 of an ELF header, and the loader would call
            // such a file too short. Repeated to 2900 bytes, the file gets as far as the check of
            // its header. It is closed at the end of this block, before the program starts.
            file.write(QByteArray("this is not a shared library\n").repeated(100));
        } else {
            QVERIFY(QFile::copy(library, target));
        }
    }
#if defined(DRAVN_SANITIZE)
    // The sanitizer's own dlopen hides the program's RUNPATH from the loader.
    const QString libraryPath = home->path() + u"/alone/lib"_s;
#else
    // Being empty, it makes setLibraryPath drop the recording library, which the program would
    // otherwise find and load.
    const QString libraryPath;
#endif
    Run run(u"run"_s, files());
    run.program = program;
    run.setLibraryPath(libraryPath);
    run.start();
    QVERIFY(run.process.waitForFinished(15000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 1);
    const QStringList seen = run.seen();
    // A single entry means that no window was shown after the message. It also guards seen[0]
    // below, since a failed comparison leaves the function.
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen[0].startsWith(u"MSG DRAVN|critical|"_s + report), qPrintable(seen[0]));
    QVERIFY2(seen[0].contains(reason), qPrintable(seen[0]));
    const QString stderrText = run.errors();
    QVERIFY2(stderrText.contains(u"DRAVN: "_s + report), qPrintable(stderrText));
    // The single-instance lock goes with the program.
    QCOMPARE(
        QDir(runtimeDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
}

void DravnTest::noDesktopSession_data()
{
    QTest::addColumn<QStringList>("settings"); // NAME=value, or NAME= to remove it
    QTest::addColumn<QString>("why");

    // Clears every display setting, including the offscreen platform that Run sets by default.
    // Rows append to this list and the entries are applied in order, so a later DISPLAY=:987 wins
    // over the earlier DISPLAY=.
    const QStringList none{u"DISPLAY="_s, u"WAYLAND_DISPLAY="_s, u"WAYLAND_SOCKET="_s, u"QT_QPA_PLATFORM="_s};
    QTest::newRow("no display") << none << u"weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt"_s;
    QTest::newRow("X server unreachable")
        << none + QStringList{u"DISPLAY=:987"_s} << u"die X-Anzeige DISPLAY=:987 ist nicht erreichbar"_s;
    QTest::newRow("Wayland unreachable")
        << none + QStringList{u"WAYLAND_DISPLAY=wayland-987"_s}
        << u"die Wayland-Sitzung WAYLAND_DISPLAY=wayland-987 ist nicht erreichbar"_s;
    QTest::newRow("neither reachable")
        << none + QStringList{u"DISPLAY=:987"_s, u"WAYLAND_DISPLAY=wayland-987"_s}
        << u"die Wayland-Sitzung WAYLAND_DISPLAY=wayland-987 ist nicht erreichbar, "
           u"die X-Anzeige DISPLAY=:987 ist nicht erreichbar"_s;
    // With the platform named explicitly, the message must speak of DISPLAY alone although a
    // Wayland display is set too.
    QTest::newRow("X chosen, no DISPLAY")
        << none + QStringList{u"QT_QPA_PLATFORM=xcb"_s, u"WAYLAND_DISPLAY=wayland-987"_s}
        << u"QT_QPA_PLATFORM=xcb: DISPLAY ist nicht gesetzt"_s;
}

// The real program where Qt could not show a window: one German line on
// stderr instead of Qt's abort, status 1, no library call, nothing left.
void DravnTest::noDesktopSession()
{
    QFETCH(QStringList, settings);
    QFETCH(QString, why);
    // Display :987 has to be unreachable for the rows to hold; this is the socket a local X server
    // with that number would have.
    QVERIFY(!QFile::exists(u"/tmp/.X11-unix/X987"_s));

    Run run(u"run"_s, files());
    for (const QString &setting : settings) {
        // "DISPLAY=:987" splits into DISPLAY and :987. The value is everything after the first
        // equals sign, so it may contain further ones.
        const QString name = setting.section(u'=', 0, 0);
        const QString value = setting.section(u'=', 1);
        if (value.isEmpty())
            run.env.remove(name);
        else
            run.env.insert(name, value);
    }
    run.start();
    QVERIFY(run.process.waitForFinished(15000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 1);
    // Compared for equality, not searched: a further line on stderr, such as one from Qt, fails
    // the test.
    QCOMPARE(run.errors(), u"DRAVN braucht eine grafische Sitzung ("_s + why + u").\n"_s);
    QCOMPARE(run.seen(), QStringList());
    QCOMPARE(run.calls(), QStringList());
    // Hidden and System are included so that dot files and sockets count as leftovers too.
    QCOMPARE(
        QDir(runtimeDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
}

// The test itself opens no window, so it gets a QCoreApplication and runs without a display;
// windows belong to the processes it starts.
QTEST_GUILESS_MAIN(DravnTest)
#include "tst_dravn.moc"
