// The real program as a process: one copy at a time, and the error report
// when the line library cannot be loaded.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// One run of the program, offscreen, with the recording library, its
// message boxes answered and its windows noted.
class Run
{
public:
    Run(const QString &name, const QString &runtimeDir, const QString &program = QStringLiteral(DRAVN_BINARY),
        const QString &libraryPath = QStringLiteral(RECORDER_DIR))
        : spyFile(runtimeDir + u"/../"_s + name + u".seen"_s), recordFile(runtimeDir + u"/../"_s + name + u".calls"_s)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, runtimeDir);
        env.insert(u"LD_PRELOAD"_s, QStringLiteral(SPY_PRELOAD));
        // In a sanitizer build the preloaded spy comes before the sanitizer's runtime.
        env.insert(u"ASAN_OPTIONS"_s, u"verify_asan_link_order=0"_s);
        env.insert(u"DRAVN_SPY_FILE"_s, spyFile);
        env.insert(u"TAMIX_RECORD_FILE"_s, recordFile);
        env.remove(u"LD_LIBRARY_PATH"_s);
        if (!libraryPath.isEmpty())
            env.insert(u"LD_LIBRARY_PATH"_s, libraryPath);
        process.setProcessEnvironment(env);
        process.start(program, {});
    }
    ~Run()
    {
        process.kill();
        process.waitForFinished();
    }

    QStringList seen() const { return linesOf(spyFile); }
    QStringList calls() const { return linesOf(recordFile); }
    bool windowShown() const { return seen().contains(u"WINDOW Zorazaz"_s); }

    QString spyFile;
    QString recordFile;
    QProcess process;
};

} // namespace

class DravnTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void secondCopyOnlyShowsItsMessage();
    void secondCopyNeedsNoLibrary();
    void killedCopyDoesNotBlockTheNext();
    void libraryFailure_data();
    void libraryFailure();

private:
    QString runtimeDir() const { return home->path() + u"/runtime"_s; }
    // A copy of the program in a folder of its own, without its library.
    QString lonelyProgram() const;

    std::unique_ptr<QTemporaryDir> home;
};

void DravnTest::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    QVERIFY(QDir().mkpath(runtimeDir()));
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString DravnTest::lonelyProgram() const
{
    QDir().mkpath(home->path() + u"/alone/bin"_s);
    const QString program = home->path() + u"/alone/bin/dravn"_s;
    QFile::copy(QStringLiteral(DRAVN_BINARY), program);
    return program;
}

void DravnTest::secondCopyOnlyShowsItsMessage()
{
    Run first(u"first"_s, runtimeDir());
    QTRY_VERIFY_WITH_TIMEOUT(first.windowShown(), 15000);
    QCOMPARE(first.calls(), (QStringList{u"OPENCOM COM1: = 1"_s, u"DTR 0"_s, u"RTS 0"_s, u"TXD 1"_s}));

    Run second(u"second"_s, runtimeDir());
    QVERIFY(second.process.waitForFinished(15000));
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    QCOMPARE(second.seen(), QStringList{u"MSG DRAVN|exclamation|dravn wurde bereits gestartet "_s});
    QCOMPARE(second.calls(), QStringList{});
    QCOMPARE(first.process.state(), QProcess::Running);
}

void DravnTest::secondCopyNeedsNoLibrary()
{
    Run first(u"first"_s, runtimeDir());
    QTRY_VERIFY_WITH_TIMEOUT(first.windowShown(), 15000);

    Run second(u"second"_s, runtimeDir(), lonelyProgram(), QString());
    QVERIFY(second.process.waitForFinished(15000));
    QCOMPARE(second.process.exitCode(), 0);
    QCOMPARE(second.seen(), QStringList{u"MSG DRAVN|exclamation|dravn wurde bereits gestartet "_s});
}

void DravnTest::killedCopyDoesNotBlockTheNext()
{
    {
        Run first(u"first"_s, runtimeDir());
        QTRY_VERIFY_WITH_TIMEOUT(first.windowShown(), 15000);
        ::kill(pid_t(first.process.processId()), SIGKILL);
        QVERIFY(first.process.waitForFinished(5000));
    }
    Run next(u"next"_s, runtimeDir());
    QTRY_VERIFY_WITH_TIMEOUT(next.windowShown(), 15000);
    QCOMPARE(next.seen(), QStringList{u"WINDOW Zorazaz"_s});
}

void DravnTest::libraryFailure_data()
{
    QTest::addColumn<QString>("library"); // what stands at ../lib/libtamix.so.1
    QTest::addColumn<QString>("report");  // the start of the report
    QTest::addColumn<QString>("reason");  // the loader's reason in it

    const QString cannotLoad = u"Die Bibliothek libtamix.so.1 kann nicht geladen werden: "_s;
    QTest::newRow("no library") << QString() << cannotLoad << u"cannot open shared object file"_s;
    QTest::newRow("not a library") << u"garbage"_s << cannotLoad << u"invalid ELF header"_s;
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
            file.write(QByteArray("this is not a shared library\n").repeated(100));
        } else {
            QVERIFY(QFile::copy(library, target));
        }
    }
#if defined(DRAVN_SANITIZE)
    // The sanitizer's own dlopen hides the program's RUNPATH from the loader.
    const QString libraryPath = home->path() + u"/alone/lib"_s;
#else
    const QString libraryPath;
#endif
    Run run(u"run"_s, runtimeDir(), program, libraryPath);
    QVERIFY(run.process.waitForFinished(15000));
    QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process.exitCode(), 1);
    const QStringList seen = run.seen();
    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen[0].startsWith(u"MSG DRAVN|critical|"_s + report), qPrintable(seen[0]));
    QVERIFY2(seen[0].contains(reason), qPrintable(seen[0]));
    const QString stderrText = QString::fromLocal8Bit(run.process.readAllStandardError());
    QVERIFY2(stderrText.contains(u"DRAVN: "_s + report), qPrintable(stderrText));
}

QTEST_GUILESS_MAIN(DravnTest)
#include "tst_dravn.moc"
