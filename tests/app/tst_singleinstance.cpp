// SPDX-License-Identifier: MIT
// The single-instance test of the real program when its lock cannot be
// used: nothing there that names a running copy refuses a start, and each
// start that cannot check says so on stderr.

#include "preloadpath.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Starts two copies of the real program that share one runtime directory whose lock is unusable,
// and checks that both show their window and complain on stderr. Each Copy owns one process, its
// environment and its own spy file. A test polls seen() for the first window before it starts the
// second copy, then polls errors() for the messages. init() must have made the scratch directory
// before a Copy is built, as the constructor takes its paths from it.
class Copy
{
public:
    // The name keeps the spy files apart: "first" gives first.seen. They lie beside runtime, not
    // in it, so they stay writable when runtime is read-only.
    Copy(const QTemporaryDir &dir, const QString &name) : seenFile(dir.filePath(name + u".seen"_s))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, dir.filePath(u"runtime"_s));
        env.insert(u"LD_LIBRARY_PATH"_s, QStringLiteral(TAMIX_DIR));
        env.insert(u"LD_PRELOAD"_s, preloadPath(QStringLiteral(SPY_PRELOAD)));
        env.insert(u"ASAN_OPTIONS"_s, u"verify_asan_link_order=0"_s);
        env.insert(u"DRAVN_SPY_FILE"_s, seenFile);
        env.insert(u"TAMIX_COM1"_s, u"virtual"_s);
        env.insert(u"TAMIX_COM2"_s, u"virtual"_s);
        // The caller's environment was copied above, so a TAMIX_TRACE set there would otherwise
        // reach both copies.
        env.remove(u"TAMIX_TRACE"_s);
        process.setProcessEnvironment(env);
    }
    // Also runs when a failed QVERIFY returns early from the test, so no copy outlives its test
    // function.
    ~Copy()
    {
        process.kill();
        process.waitForFinished();
    }

    // The program's path goes last: without a wrapper it is the command itself, with one it is the
    // wrapper's final argument.
    void start(const QStringList &wrapper = {})
    {
        const QStringList command = wrapper + QStringList{QStringLiteral(DRAVN_BINARY)};
        process.start(command.first(), command.mid(1));
    }
    // A file that is not there yet gives an empty list, so callers can poll from the moment of the
    // start.
    QStringList seen() const
    {
        QFile file(seenFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    // Reading drains the process's buffer, so the text is gathered in said; otherwise a later
    // check would miss what an earlier call had taken.
    QString errors()
    {
        said += QString::fromLocal8Bit(process.readAllStandardError());
        return said;
    }

    QString seenFile;
    QString said;
    QProcess process;
};

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void notALockInItsPlace_data();
    void notALockInItsPlace();
    void noLockCanBeMade();

private:
    QString lockPath() const { return dir->filePath(u"runtime/dravn.lock"_s); }
    std::unique_ptr<QTemporaryDir> dir;
};

void SingleInstanceTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(dir->filePath(u"runtime"_s)));
    // mkpath leaves the mode to the umask; a runtime directory should be its owner's alone (0700).
    QFile::setPermissions(dir->filePath(u"runtime"_s),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void SingleInstanceTest::notALockInItsPlace_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("directory") << u"directory"_s << u"ist keine Sperrdatei, sondern ein Verzeichnis"_s;
    QTest::newRow("file naming nobody") << u"file"_s << u"nennt kein laufendes Programm"_s;
}

// Two copies start; both show their window and both say that they could
// not check for the other.
void SingleInstanceTest::notALockInItsPlace()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);

    if (kind == u"directory") {
        QVERIFY(QDir().mkpath(lockPath()));
    } else {
        // The file closes at the end of this block, which puts its text on disk before a copy
        // starts.
        QFile file(lockPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a lock\n");
    }
    Copy first(*dir, u"first"_s), second(*dir, u"second"_s);
    first.start();
    QTRY_VERIFY_WITH_TIMEOUT(first.seen().contains(u"WINDOW Zorazaz"_s), 15000);
    second.start();
    QTRY_VERIFY_WITH_TIMEOUT(second.seen().contains(u"WINDOW Zorazaz"_s), 15000);
    for (Copy *copy : {&first, &second}) {
        // The whole list is compared, so any further line from the spy, such as one for a message
        // box, fails too.
        QCOMPARE(copy->seen(), QStringList{u"WINDOW Zorazaz"_s});
        QTRY_VERIFY_WITH_TIMEOUT(copy->errors().contains(lockPath() + u' '), 5000);
        QVERIFY2(copy->errors().contains(said), qPrintable(copy->errors()));
        QVERIFY2(copy->errors().contains(u"ob DRAVN schon läuft, wird nicht geprüft"_s),
                 qPrintable(copy->errors()));
    }
    // What was there is left alone.
    QCOMPARE(QFileInfo(lockPath()).isDir(), kind == u"directory");
}

// The runtime directory is read-only: no lock can be made, and both copies
// run, each saying so.
void SingleInstanceTest::noLockCanBeMade()
{
    const QString unshare = QStandardPaths::findExecutable(u"unshare"_s);
    if (geteuid() != 0 || unshare.isEmpty())
        QSKIP("needs root and unshare to make the runtime directory read-only for the program alone");
    // The shell takes the argument after its script as $0, so this is $1, the preload path $2 and
    // the program that start() appends $3. Binding the directory onto itself makes it a mount
    // point that can be remounted.
    const QString runtime = dir->filePath(u"runtime"_s);
    // The spy is preloaded into the program alone, not into the tools that
    // come before it.
    const QStringList readOnly{unshare,
                               u"-m"_s,
                               u"sh"_s,
                               u"-c"_s,
                               u"mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                               u"LD_PRELOAD=\"$2\" exec \"$3\""_s,
                               u"sh"_s,
                               runtime,
                               preloadPath(QStringLiteral(SPY_PRELOAD))};
    Copy first(*dir, u"first"_s), second(*dir, u"second"_s);
    // Must come before start(), as a process gets its environment when it is launched.
    for (Copy *copy : {&first, &second}) {
        QProcessEnvironment env = copy->process.processEnvironment();
        env.remove(u"LD_PRELOAD"_s);
        copy->process.setProcessEnvironment(env);
    }
    first.start(readOnly);
    QTRY_VERIFY_WITH_TIMEOUT(first.seen().contains(u"WINDOW Zorazaz"_s), 15000);
    second.start(readOnly);
    QTRY_VERIFY_WITH_TIMEOUT(second.seen().contains(u"WINDOW Zorazaz"_s), 15000);
    for (Copy *copy : {&first, &second}) {
        QTRY_VERIFY_WITH_TIMEOUT(
            copy->errors().contains(u"DRAVN: die Sperre "_s + lockPath() +
                                    u" kann nicht angelegt werden (keine Berechtigung)"_s),
            5000);
    }
    // Looks from outside the copies' mount namespaces at the same underlying directory, so a lock
    // made there would show.
    QVERIFY(!QFile::exists(lockPath()));
}

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
