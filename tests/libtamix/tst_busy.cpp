// SPDX-License-Identifier: MIT
// Ports that another program holds, ports the library itself holds, and an
// open port asked for again: who is named, who is kept out, what is kept.

#include "holders.h"
#include "portfixtures.h"
#include "stderrcapture.h"
#include "tamix.h"
#include "termiosprobe.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString procText(long pid, const char *entry)
{
    QFile file(u"/proc/%1/%2"_s.arg(pid).arg(QLatin1String(entry)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The lock file the system's serial programs expect for one of our ptys.
QString lockPathFor(const QString &slave)
{
    return u"/run/lock/LCK.."_s + slave.mid(5).replace(u'/', u'_');
}

// A lock file for one of this test's own ptys, removed again at the end.
class PlantedLock
{
public:
    // Written whole under a hidden name, then renamed into place, so that
    // nobody ever sees it half written.
    PlantedLock(const QString &slave, const QByteArray &contents) : path(lockPathFor(slave))
    {
        QFile file(u"/run/lock/.tst_busy.%1"_s.arg(getpid()));
        planted = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                  file.write(contents) == contents.size() && file.flush() &&
                  std::rename(QFile::encodeName(file.fileName()).constData(),
                              QFile::encodeName(path).constData()) == 0;
        if (!planted)
            file.remove();
    }
    ~PlantedLock() { QFile::remove(path); }
    PlantedLock(const PlantedLock &) = delete;
    PlantedLock &operator=(const PlantedLock &) = delete;

    QString path;
    bool planted = false;
};

// A process that sleeps until the test is done, started as program (a path,
// perhaps a link to sleep under another name), with device open on its
// standard input when one is given.
class Sleeper
{
public:
    explicit Sleeper(const QString &program = u"sleep"_s, const QString &device = {})
    {
        if (device.isEmpty())
            process.start(program, {u"60"_s});
        else // the shell opens the device, then becomes the sleeper
            process.start(u"/bin/sh"_s, {u"-c"_s, u"exec \"$0\" 60 < \"$1\""_s, program, device});
        process.waitForStarted();
    }
    ~Sleeper()
    {
        process.kill();
        process.waitForFinished();
    }
    long pid() const { return long(process.processId()); }
    QProcess process;
};

// Processes that sleep with a few descriptors open, none of them on a port,
// until the test is done: a machine with more going on.
class Crowd
{
public:
    explicit Crowd(int processes)
    {
        for (int i = 0; i < processes; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (int fd = 3; fd < 1024; ++fd)
                    close(fd);
                for (int fd = 3; fd < 12; ++fd)
                    open("/dev/null", O_RDONLY);
                for (;;)
                    pause();
            }
            if (child > 0)
                children.push_back(child);
        }
    }
    ~Crowd()
    {
        for (const pid_t child : children)
            kill(child, SIGKILL);
        for (const pid_t child : children)
            waitpid(child, nullptr, 0);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    std::vector<pid_t> children;
};

// A pid that no process has any more.
long endedPid()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return long(child);
}

// The descriptor this process has open on the device, or -1.
int descriptorOn(const QString &device)
{
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
        if (QFile::symLinkTarget(fds.filePath(fd)) == device)
            return fd.toInt();
    return -1;
}

// Sends back whatever the other side of a pty writes, like a loopback plug.
class Echo
{
public:
    explicit Echo(int master)
        : worker([this, master] {
              while (!stop) {
                  pollfd ready{master, POLLIN, 0};
                  if (poll(&ready, 1, 20) <= 0)
                      continue;
                  char buffer[64];
                  const ssize_t got = (ready.revents & POLLIN) ? read(master, buffer, sizeof buffer) : -1;
                  if (got > 0)
                      (void)!write(master, buffer, size_t(got));
                  else
                      std::this_thread::sleep_for(std::chrono::milliseconds(5)); // nobody on the other side
              }
          })
    {
    }
    ~Echo()
    {
        stop = true;
        worker.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread worker;
};

void mapCom1(const QString &device)
{
    qputenv("TAMIX_COM1", device.toLocal8Bit());
}

// A program that holds a port the way picocom, tio and pySerial's
// exclusive=True do: flock(LOCK_EX) on an open descriptor, no lock file.
class FlockHolder
{
public:
    explicit FlockHolder(const QString &device, bool shared = false)
    {
        process.start(u"python3"_s, {u"-c"_s,
                                     u"import fcntl, os, sys, time\n"
                                     u"fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                                     u"fcntl.flock(fd, getattr(fcntl, sys.argv[2]) | fcntl.LOCK_NB)\n"
                                     u"print('locked', flush=True)\n"
                                     u"time.sleep(60)\n"_s,
                                     device, shared ? u"LOCK_SH"_s : u"LOCK_EX"_s});
        locked = process.waitForReadyRead(10000) && process.readLine().trimmed() == "locked";
    }
    ~FlockHolder()
    {
        process.kill();
        process.waitForFinished();
    }
    long pid() const { return long(process.processId()); }
    QProcess process;
    bool locked = false;
};

// OPENCOM's reason when another user opens the port: the example run as
// nobody, who may use the pty but sees no descriptor of root's processes.
QString reasonAsAnotherUser(const QString &device)
{
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TAMIX_COM1"_s, device);
    other.setProcessEnvironment(env);
    other.start(u"setpriv"_s, {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s,
                               QStringLiteral(LOOPBACK), u"COM1"_s});
    if (!other.waitForFinished(20000) || other.exitCode() != 2)
        return u"(exit %1) "_s.arg(other.exitCode()) + QString::fromUtf8(other.readAllStandardError());
    return QString::fromUtf8(other.readAllStandardError());
}

} // namespace

class BusyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void lockFilesNameTheirHolder_data();
    void lockFilesNameTheirHolder();
    void holderWithoutLockIsFound_data();
    void holderWithoutLockIsFound();
    void pathOnlyDescriptorHoldsNothing_data();
    void pathOnlyDescriptorHoldsNothing();
    void newestProcessIsFound();
    void othersHoldsAreRefused_data();
    void othersHoldsAreRefused();
    void leftExclusiveHoldIsTakenOverByRoot();
    void laterHolderIsRefused_data();
    void laterHolderIsRefused();
    void ownDescriptorDoesNotCount();
    void othersExclusiveHoldIsLeftAlone();
    void namesFromTheSystemAreEscaped_data();
    void namesFromTheSystemAreEscaped();
    void longSpellingsShareOneLock_data();
    void longSpellingsShareOneLock();
    void openPortKeepsOthersOut();
    void staleLockIsReplaced();
    void openPortIsKept_data();
    void openPortIsKept();
    void lostPortIsNotKept();
    void virtualPortIsKept();
    void settingsAreSetAndPutBack_data();
    void settingsAreSetAndPutBack();
    void bytesPassUnchanged();
    void hangupWhileReading();
    void plainCProgramIsQuiet();

private:
    QTemporaryDir scratch;
    long self = 0;
    QString selfName;
};

void BusyTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    qunsetenv("TAMIX_TRACE");
    self = long(getpid());
    selfName = procText(self, "comm");
    if (access("/run/lock", W_OK) != 0)
        QSKIP("the lock directory /run/lock is not writable here");
}

void BusyTest::cleanup()
{
    CLOSECOM();
    qunsetenv("TAMIX_COM1");
    qunsetenv("TAMIX_COM2");
}

void BusyTest::lockFilesNameTheirHolder_data()
{
    QTest::addColumn<QByteArray>("form"); // %1 is the PID; "binary" for a four-byte int
    QTest::addColumn<bool>("alive");      // the PID's process still runs
    QTest::addColumn<bool>("named");

    QTest::newRow("UUCP, ASCII") << QByteArray("%1\n") << true << true;
    QTest::newRow("UUCP, ASCII, padded") << QByteArray("      %1\n") << true << true;
    QTest::newRow("ASCII with words after it") << QByteArray("      %1 minicom root\n") << true << true;
    QTest::newRow("ASCII without line break") << QByteArray("%1") << true << true;
    QTest::newRow("Qt's form") << QByteArray("%1\nsomeapp\nsomehost\nabc\n") << true << true;
    QTest::newRow("binary") << QByteArray("binary") << true << true;
    QTest::newRow("stale: process ended") << QByteArray("%1\n") << false << false;
    QTest::newRow("stale binary") << QByteArray("binary") << false << false;
    QTest::newRow("no PID in it") << QByteArray("minicom\n") << true << false;
    QTest::newRow("empty") << QByteArray("") << true << false;
    QTest::newRow("PID 0") << QByteArray("0\n") << true << false;
    QTest::newRow("digits run into text") << QByteArray("%1abc\n") << true << false;
}

void BusyTest::lockFilesNameTheirHolder()
{
    QFETCH(QByteArray, form);
    QFETCH(bool, alive);
    QFETCH(bool, named);

    Sleeper sleeper;
    const long pid = alive ? sleeper.pid() : endedPid();
    QByteArray contents;
    if (form == "binary") {
        const std::int32_t binary = std::int32_t(pid);
        contents = QByteArray(reinterpret_cast<const char *>(&binary), sizeof binary);
    } else {
        contents = QByteArray(form).replace("%1", QByteArray::number(qlonglong(pid)));
    }
    // Read where it harms nobody: locks that hold nobody in the system's lock
    // directory would count as left behind for tests running beside this one.
    const QString scratchLock = scratch.filePath(u"LCK..scratch"_s);
    QFile file(scratchLock);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
    file.close();
    const auto holder = tamix::lockFileHolder(scratchLock.toStdString());
    QCOMPARE(holder.has_value(), named);
    if (!named)
        return; // that such a lock is replaced: staleLockIsReplaced
    QCOMPARE(holder->pid, pid);
    QCOMPARE(QString::fromStdString(holder->program), u"sleep"_s);

    // In the lock directory: findHolder and OPENCOM name the same holder.
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    PlantedLock lock(pty.slave, contents);
    QVERIFY(lock.planted);
    const auto found = tamix::findHolder(pty.slave.toStdString());
    QVERIFY(found);
    QCOMPARE(found->pid, pid);
    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QString said = errors.text();
    QVERIFY2(said.contains(u"belegt: die Schnittstelle wird von sleep (PID %1) benutzt"_s.arg(pid)),
             qPrintable(said));
    // The holder's lock stays as it was.
    QFile left(lock.path);
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), contents);
}

void BusyTest::holderWithoutLockIsFound_data()
{
    QTest::addColumn<int>("before"); // processes started before the holder, and as many after it
    QTest::newRow("alone") << 0;
    QTest::newRow("among 200 processes") << 100;
}

void BusyTest::holderWithoutLockIsFound()
{
    QFETCH(int, before);
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const Crowd earlier(before);
    Sleeper holder(u"sleep"_s, pty.slave);
    const Crowd later(before);
    QCOMPARE(int(earlier.children.size() + later.children.size()), 2 * before);
    QTRY_VERIFY(procText(holder.pid(), "comm") == u"sleep"_s &&
                QFile::symLinkTarget(u"/proc/%1/fd/0"_s.arg(holder.pid())) == pty.slave);
    QVERIFY(!QFile::exists(lockPathFor(pty.slave)));

    const auto found = tamix::findHolder(pty.slave.toStdString());
    QVERIFY(found);
    QCOMPARE(found->pid, holder.pid());
    QCOMPARE(QString::fromStdString(found->program), u"sleep"_s);

    // Refused even as root, whom the exclusive open does not stop, and the
    // lock the attempt made is gone again.
    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QString said = errors.text();
    QVERIFY2(said.contains(u"belegt: die Schnittstelle wird von sleep (PID %1) benutzt"_s.arg(holder.pid())),
             qPrintable(said));
    QVERIFY(!QFile::exists(lockPathFor(pty.slave)));
    QCOMPARE(GETCOM(), int16_t(0));

    // Once the holder is gone the port opens.
    holder.process.kill();
    holder.process.waitForFinished();
    QCOMPARE(tamix::findHolder(pty.slave.toStdString()).has_value(), false);
    StderrCapture quiet;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
}

void BusyTest::pathOnlyDescriptorHoldsNothing_data()
{
    QTest::addColumn<QString>("who");        // "another process", or "this process" behind an exclusive hold
                                             // left by an ended program
    QTest::addColumn<bool>("alsoReadWrite"); // the process has the device open for reading and writing too
    QTest::newRow("another process's O_PATH") << u"another process"_s << false;
    QTest::newRow("another process's O_PATH and a read-write open") << u"another process"_s << true;
    QTest::newRow("this process's O_PATH behind a hold left by an ended program")
        << u"this process"_s << false;
}

// A descriptor opened with O_PATH, which anyone may take on any device, can
// neither read nor write it: it holds nothing, neither in another process
// nor in this one, and the port opens. Beside a real open it hides nothing.
void BusyTest::pathOnlyDescriptorHoldsNothing()
{
    QFETCH(QString, who);
    QFETCH(bool, alsoReadWrite);
    if (who == u"this process"_s && geteuid() != 0)
        QSKIP("only root gets past an exclusive hold");
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const QByteArray path = QFile::encodeName(pty.slave);
    pid_t other = -1;
    int own = -1;
    if (who == u"another process"_s) {
        int ready[2];
        QCOMPARE(pipe(ready), 0);
        other = fork();
        if (other == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const bool opened =
                dup2(open(path.constData(), O_PATH), 200) == 200 &&
                (!alsoReadWrite || dup2(open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK), 201) == 201);
            (void)!write(ready[1], opened ? "y" : "n", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char opened = 'n';
        pollfd waiting{ready[0], POLLIN, 0};
        QVERIFY(poll(&waiting, 1, 10000) == 1 && read(ready[0], &opened, 1) == 1);
        close(ready[0]);
        QCOMPARE(opened, 'y');
    } else {
        const int ended = open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(ended >= 0);
        QCOMPARE(ioctl(ended, TIOCEXCL), 0);
        close(ended);
        own = open(path.constData(), O_PATH | O_CLOEXEC);
        QVERIFY(own >= 0);
    }

    const auto found = tamix::findHolder(pty.slave.toStdString());
    mapCom1(pty.slave);
    StderrCapture errors;
    const int16_t result = OPENCOM("COM1:");
    const QString said = errors.text();
    CLOSECOM();
    if (other > 0) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    if (own >= 0)
        close(own);
    QCOMPARE(found.has_value(), alsoReadWrite);
    if (alsoReadWrite) {
        QCOMPARE(found->pid, long(other));
        QCOMPARE(result, int16_t(0));
        QVERIFY2(said.contains(
                     u"belegt: die Schnittstelle wird von %1 (PID %2) benutzt"_s.arg(procText(self, "comm"))
                         .arg(other)),
                 qPrintable(said));
    } else {
        QVERIFY2(result == 1, qPrintable(said));
    }
}

// The holder is the newest process of all, the last the search comes to:
// certain in a PID namespace of its own, where the port's opener is PID 1
// and the holder, started next, PID 2.
void BusyTest::newestProcessIsFound()
{
    if (geteuid() != 0 || QStandardPaths::findExecutable(u"unshare"_s).isEmpty())
        QSKIP("a PID namespace of its own needs root and unshare");
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    QProcess namespaced;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TAMIX_COM1"_s, pty.slave);
    namespaced.setProcessEnvironment(env);
    // The shell waits with its built-ins alone, which start no process.
    namespaced.start(u"unshare"_s, {u"--pid"_s, u"--fork"_s, u"--mount-proc"_s, u"/bin/sh"_s, u"-c"_s,
                                    u"sleep 60 < \"$0\" & "
                                    u"while ! [ /proc/$!/fd/0 -ef \"$0\" ]; do :; done; "
                                    u"exec \"$1\" COM1"_s,
                                    pty.slave, QStringLiteral(LOOPBACK)});
    QVERIFY(namespaced.waitForFinished(20000));
    const QString said = QString::fromUtf8(namespaced.readAllStandardError());
    QCOMPARE(namespaced.exitCode(), 2);
    QVERIFY2(said.contains(u"belegt: die Schnittstelle wird von sleep (PID 2) benutzt"_s), qPrintable(said));
}

void BusyTest::othersHoldsAreRefused_data()
{
    QTest::addColumn<QString>("hold");     // "flock", "shared flock", or TIOCEXCL: "exclusive, left" by an
                                           // ended program, "exclusive, live" of a running one
    QTest::addColumn<bool>("asOtherUser"); // OPENCOM in a process of another user than the holder's
    QTest::addColumn<QString>("said");     // %1 the holder's PID, %2 its name, %3 the device
    QTest::newRow("flock") << u"flock"_s << false
                           << u"belegt: die Schnittstelle wird von %2 (PID %1) benutzt"_s;
    QTest::newRow("shared flock") << u"shared flock"_s << false
                                  << u"belegt: die Schnittstelle wird von %2 (PID %1) benutzt"_s;
    QTest::newRow("flock, holder's descriptors not readable")
        << u"flock"_s << true << u"belegt: die Schnittstelle wird von %2 (PID %1) benutzt"_s;
    // Another user cannot look into root's processes: whether the hold's
    // program still runs is not known there, and the reason says only that.
    const QString unseenHolder =
        u"belegt: die Schnittstelle ist exklusiv gesperrt, vielleicht von einem Programm eines anderen "
        u"Benutzers, dessen offene Dateien hier nicht zu sehen sind; mit sudo fuser -v %3 nach ihm suchen "
        u"(findet sich keines, hat ein beendetes Programm die Sperre hinterlassen: COM1 einmal als root "
        u"öffnen, das übernimmt sie)"_s;
    QTest::newRow("exclusive hold of an ended program") << u"exclusive, left"_s << true << unseenHolder;
    QTest::newRow("exclusive hold of another user's running program")
        << u"exclusive, live"_s << true << unseenHolder;
}

void BusyTest::othersHoldsAreRefused()
{
    QFETCH(QString, hold);
    QFETCH(bool, asOtherUser);
    QFETCH(QString, said);
    if (asOtherUser &&
        (geteuid() != 0 || QStandardPaths::findExecutable(u"setpriv"_s).isEmpty() ||
         QProcess::execute(u"setpriv"_s, {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s,
                                          u"test"_s, u"-x"_s, QStringLiteral(LOOPBACK)}) != 0))
        QSKIP("needs root, setpriv, and a build tree that another user may run, to open the port as "
              "another user");

    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    QCOMPARE(chmod(pty.slave.toLocal8Bit().constData(), 0666), 0);
    std::optional<FlockHolder> holder;
    long pid = 0;
    QString name;
    if (hold.endsWith(u"flock")) {
        holder.emplace(pty.slave, hold == u"shared flock");
        QVERIFY2(holder->locked, holder->process.readAllStandardError().constData());
        pid = holder->pid();
        name = procText(pid, "comm");
    }
    // Held by this test, root's: closed at once by an ended program, kept
    // till the end by a running one.
    int exclusive = -1;
    if (hold.startsWith(u"exclusive")) {
        exclusive = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(exclusive >= 0);
        QCOMPARE(ioctl(exclusive, TIOCEXCL), 0);
    }
    if (hold == u"exclusive, left")
        close(exclusive); // the pty lives on through its master, and keeps the hold
    const QString expected = QString(said)
                                 .replace(u"%1"_s, QString::number(pid))
                                 .replace(u"%2"_s, name)
                                 .replace(u"%3"_s, pty.slave);

    QString reason;
    if (asOtherUser) {
        reason = reasonAsAnotherUser(pty.slave);
    } else {
        mapCom1(pty.slave);
        StderrCapture errors;
        QCOMPARE(OPENCOM("COM1:"), int16_t(0));
        reason = errors.text();
        QCOMPARE(reason, u"tamix: "_s + QString::fromUtf8(LASTERROR()) + u"\n"_s);
    }
    if (hold == u"exclusive, live")
        close(exclusive);
    QVERIFY2(reason.contains(expected), qPrintable(reason));
    QCOMPARE(reason.count(u'\n'), asOtherUser ? 2 : 1); // the example adds a line of its own
    QVERIFY(!QFile::exists(lockPathFor(pty.slave)));
}

// As root, who gets past an exclusive hold, the hold of a program that has
// ended is taken over, said, and lifted at the close.
void BusyTest::leftExclusiveHoldIsTakenOverByRoot()
{
    if (geteuid() != 0)
        QSKIP("only root gets past an exclusive hold");
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const int ended = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(ended >= 0);
    QCOMPARE(ioctl(ended, TIOCEXCL), 0);
    close(ended);

    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    const QString said = errors.text();
    QVERIFY2(
        said.startsWith(u"tamix: COM1: "_s + pty.slave +
                        u": Warnung: exklusive Sperre übernommen, die ein beendetes Programm hinterlassen "
                        u"hat (kein Programm hat die Schnittstelle offen); sie wird beim Schließen "
                        u"aufgehoben\n"_s),
        qPrintable(said));
    CLOSECOM();
    const int after = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(after >= 0);
    int exclusive = 1;
    QCOMPARE(ioctl(after, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
    close(after);
}

void BusyTest::laterHolderIsRefused_data()
{
    QTest::addColumn<QString>("how"); // how the holder comes to have the port
    QTest::addColumn<bool>("held");   // it still holds the port at the next OPENCOM
    QTest::newRow("opens it") << u"opens"_s << true;
    QTest::newRow("opens it through a link") << u"link"_s << true;
    QTest::newRow("opens it while the library holds it") << u"while held"_s << true;
    QTest::newRow("keeps the library's descriptor") << u"inherits"_s << true;
    QTest::newRow("opens and closes it again") << u"came and went"_s << false;
}

// After OPENCOMs that found the port free, a program that has taken it
// since is refused and named all the same, round after round.
void BusyTest::laterHolderIsRefused()
{
    QFETCH(QString, how);
    QFETCH(bool, held);
    if (how == u"while held"_s && geteuid() != 0)
        QSKIP("only root opens a port past the exclusive hold");
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const QString link = scratch.filePath(u"later-link"_s);
    QFile::remove(link);
    QVERIFY(QFile::link(pty.slave, link));
    mapCom1(pty.slave);

    for (int round = 0; round < 3; ++round) {
        {
            StderrCapture quiet;
            QCOMPARE(OPENCOM("COM1:"), int16_t(1));
            CLOSECOM();
            QCOMPARE(OPENCOM("COM1:"), int16_t(1));
        }
        std::optional<Sleeper> holder;
        pid_t child = -1;
        if (how == u"while held"_s) {
            holder.emplace(u"sleep"_s, pty.slave);
        } else if (how == u"inherits"_s) {
            child = fork(); // has the library's descriptor on the port from here on
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    pause();
            }
            QVERIFY(child > 0);
        }
        CLOSECOM();
        if (how == u"opens"_s) {
            holder.emplace(u"sleep"_s, pty.slave);
        } else if (how == u"link"_s) {
            holder.emplace(u"sleep"_s, link);
        } else if (how == u"came and went"_s) {
            QProcess visitor;
            visitor.start(u"/bin/sh"_s, {u"-c"_s, u"exec true < \"$0\""_s, pty.slave});
            QVERIFY(visitor.waitForFinished());
            QCOMPARE(visitor.exitCode(), 0);
        }
        const long pid = holder ? holder->pid() : long(child);
        if (holder)
            QTRY_VERIFY(procText(pid, "comm") == u"sleep"_s &&
                        QFile::symLinkTarget(u"/proc/%1/fd/0"_s.arg(pid)) == pty.slave);

        StderrCapture errors;
        const int16_t opened = OPENCOM("COM1:");
        const QString said = errors.text();
        if (held) {
            QCOMPARE(opened, int16_t(0));
            QVERIFY2(said.contains(u"belegt: die Schnittstelle wird von %1 (PID %2) benutzt"_s
                                       .arg(holder ? u"sleep"_s : selfName)
                                       .arg(pid)),
                     qPrintable(said));
        } else {
            QCOMPARE(opened, int16_t(1));
            CLOSECOM();
        }

        // Once it is gone the port opens again.
        holder.reset();
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        StderrCapture quiet;
        QCOMPARE(OPENCOM("COM1:"), int16_t(1));
        CLOSECOM();
    }
}

// A program may keep a descriptor of its own on the device, to watch the
// lines through it: that is no other program's hold.
void BusyTest::ownDescriptorDoesNotCount()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const int watcher = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(watcher >= 0);
    mapCom1(pty.slave);
    StderrCapture quiet;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    CLOSECOM();
    close(watcher);
}

void BusyTest::othersExclusiveHoldIsLeftAlone()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    // Held exclusively, without a lock file, by a descriptor of this process.
    const int holder = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(holder >= 0);
    QCOMPARE(ioctl(holder, TIOCEXCL), 0);

    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QString said = errors.text();
    QVERIFY2(
        said.contains(u"belegt: die Schnittstelle wird von %1 (PID %2) benutzt"_s.arg(selfName).arg(self)),
        qPrintable(said));
    int exclusive = 0;
    QCOMPARE(ioctl(holder, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);
    close(holder);
}

void BusyTest::namesFromTheSystemAreEscaped_data()
{
    QTest::addColumn<bool>("locked"); // found through a lock file, else through its open device
    QTest::newRow("lock file") << true;
    QTest::newRow("open device") << false;
}

void BusyTest::namesFromTheSystemAreEscaped()
{
    QFETCH(bool, locked);

    // A program may call itself anything, escape sequences included: its
    // name comes from the file it was started as.
    const QByteArray hostile = "\x1b]0;x\x07\x1b[2Jsl";
    const QString program = scratch.filePath(QString::fromLatin1(hostile));
    QFile::remove(program);
    QVERIFY(QFile::link(u"/bin/sleep"_s, program));
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    Sleeper holder(program, locked ? QString() : pty.slave);
    QTRY_VERIFY(procText(holder.pid(), "comm").toLatin1() == hostile &&
                (locked || QFile::symLinkTarget(u"/proc/%1/fd/0"_s.arg(holder.pid())) == pty.slave));
    // A lock file that claims another name: the name shown is the process's own.
    std::optional<PlantedLock> lock;
    if (locked) {
        lock.emplace(pty.slave, QByteArray::number(qlonglong(holder.pid())) + "\n\x1b[31mspoofed\nhost\n");
        QVERIFY(lock->planted);
    }

    const auto found = tamix::findHolder(pty.slave.toStdString());
    QVERIFY(found);
    QCOMPARE(found->pid, holder.pid());
    QCOMPARE(QString::fromStdString(found->program), u"\\x1b]0;x\\x07\\x1b[2Jsl"_s);

    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QByteArray said = errors.bytes();
    QVERIFY2(!said.contains('\x1b') && !said.contains('\x07'), said.toHex().constData());
    QVERIFY2(!said.contains("spoofed"), said.constData());
    QVERIFY2(
        said.contains("von \\x1b]0;x\\x07\\x1b[2Jsl (PID " + QByteArray::number(qlonglong(holder.pid()))),
        said.constData());
}

void BusyTest::longSpellingsShareOneLock_data()
{
    QTest::addColumn<QString>("spelling"); // %1 is the pty's number; "link" a symbolic link to it
    QTest::newRow("as it is") << u"/dev/pts/%1"_s;
    QTest::newRow("300 leading slashes") << QString(300, u'/') + u"dev/pts/%1"_s;
    QTest::newRow("slashes inside") << u"/dev//pts///%1"_s;
    QTest::newRow("dot and dot-dot") << u"/dev/./pts/../pts/%1"_s;
    QTest::newRow("symbolic link") << u"link"_s;
}

void BusyTest::longSpellingsShareOneLock()
{
    QFETCH(QString, spelling);
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    QString path;
    if (spelling == u"link") {
        path = scratch.filePath(u"port-link"_s);
        QFile::remove(path);
        QVERIFY(QFile::link(pty.slave, path));
    } else {
        QVERIFY(pty.slave.startsWith(u"/dev/pts/"_s));
        path = spelling.arg(pty.slave.mid(9));
    }
    QVERIFY(QFileInfo(path).exists());

    // Free: it opens, under the lock of its real name, with this program's PID.
    mapCom1(path);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    const QString lockPath = lockPathFor(pty.slave);
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readLine().trimmed().toLong(), self);
    CLOSECOM();
    QVERIFY(!QFile::exists(lockPath));

    // Locked under its real name: refused by every spelling.
    Sleeper holder;
    PlantedLock planted(pty.slave, QByteArray::number(qlonglong(holder.pid())) + "\n");
    QVERIFY(planted.planted);
    const auto found = tamix::findHolder(path.toStdString());
    QVERIFY(found);
    QCOMPARE(found->pid, holder.pid());
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
}

void BusyTest::openPortKeepsOthersOut()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    mapCom1(pty.slave);
    {
        StderrCapture quiet;
        QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    }

    // The lock is in a form Qt programs honour too, and names this program.
    const QString lockPath = lockPathFor(pty.slave);
    QLockFile qtLock(lockPath);
    qint64 pid = 0;
    QString host, app;
    QVERIFY(qtLock.getLockInfo(&pid, &host, &app));
    QCOMPARE(pid, qint64(self));
    QCOMPARE(app, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QVERIFY(!qtLock.tryLock(0));

    // Held exclusively: a second open fails unless it is root's.
    const int second = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (second >= 0) {
        int exclusive = 0;
        QCOMPARE(ioctl(second, TIOCGEXCL, &exclusive), 0);
        QCOMPARE(exclusive, 1);
        QCOMPARE(geteuid(), uid_t(0));
        // And locked with flock, as terminal programs lock a port.
        QCOMPARE(flock(second, LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);
        close(second);
    } else {
        QCOMPARE(errno, EBUSY);
    }
    struct stat node = {};
    QCOMPARE(stat(pty.slave.toLocal8Bit().constData(), &node), 0);
    const auto flocked = tamix::flockHolder(node.st_dev, node.st_ino);
    QVERIFY(flocked);
    QCOMPARE(flocked->pid, self);

    // Another program, here run as root like this test, is refused and told who holds it.
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TAMIX_COM1"_s, pty.slave);
    other.setProcessEnvironment(env);
    other.start(QStringLiteral(LOOPBACK), {u"COM1"_s});
    QVERIFY(other.waitForFinished(20000));
    QCOMPARE(other.exitCode(), 2);
    const QString said = QString::fromUtf8(other.readAllStandardError());
    QVERIFY2(
        said.contains(u"belegt: die Schnittstelle wird von %1 (PID %2) benutzt"_s.arg(selfName).arg(self)),
        qPrintable(said));

    // Closed: the lock is gone and the device is shared again.
    CLOSECOM();
    QVERIFY(!QFile::exists(lockPath));
    QVERIFY(!tamix::flockHolder(node.st_dev, node.st_ino));
    const int after = open(pty.slave.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(after >= 0);
    int exclusive = 1;
    QCOMPARE(ioctl(after, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
    close(after);
}

void BusyTest::staleLockIsReplaced()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    PlantedLock stale(pty.slave, QByteArray::number(qlonglong(endedPid())) + "\n");
    QVERIFY(stale.planted);
    mapCom1(pty.slave);
    StderrCapture quiet;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    QFile lock(stale.path);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readLine().trimmed().toLong(), self);
    lock.close();
    CLOSECOM();
    QVERIFY(!QFile::exists(stale.path));
}

void BusyTest::openPortIsKept_data()
{
    // COM1 and COM2 map to "pty", "other pty" or "missing"; calls are the
    // names given to OPENCOM in turn, the open port marked after the first
    // that opens; kept says whether the marked open is still the one in use.
    QTest::addColumn<QString>("com1");
    QTest::addColumn<QString>("com2");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("kept");

    QTest::newRow("the same port again")
        << u"pty"_s << u"missing"_s << QStringList{u"COM1:"_s, u"COM1:"_s} << true;
    QTest::newRow("the same settings again")
        << u"pty"_s << u"missing"_s << QStringList{u"COM1:9600,N,8,1"_s, u"COM1:9600,N,8,1"_s} << true;
    QTest::newRow("start-up: COM1 fails, COM2 twice")
        << u"missing"_s << u"pty"_s << QStringList{u"COM1:"_s, u"COM2:"_s, u"COM2:"_s} << true;
    QTest::newRow("other settings") << u"pty"_s << u"missing"_s
                                    << QStringList{u"COM1:"_s, u"COM1:9600,N,8,1"_s} << false;
    QTest::newRow("other baud rate") << u"pty"_s << u"missing"_s
                                     << QStringList{u"COM1:9600,N,8,1"_s, u"COM1:19200,N,8,1"_s} << false;
    QTest::newRow("other port on the same device")
        << u"pty"_s << u"pty"_s << QStringList{u"COM1:"_s, u"COM2:"_s} << false;
    QTest::newRow("a failed open between")
        << u"pty"_s << u"missing"_s << QStringList{u"COM1:"_s, u"COM2:"_s, u"COM1:"_s} << false;
    QTest::newRow("an unknown name between")
        << u"pty"_s << u"missing"_s << QStringList{u"COM1:"_s, u"COM3:"_s, u"COM1:"_s} << false;
}

void BusyTest::openPortIsKept()
{
    QFETCH(QString, com1);
    QFETCH(QString, com2);
    QFETCH(QStringList, calls);
    QFETCH(bool, kept);

    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    auto device = [&](const QString &kind) {
        return kind == u"pty" ? pty.slave : scratch.filePath(u"no-such-port"_s);
    };
    qputenv("TAMIX_COM1", device(com1).toLocal8Bit());
    qputenv("TAMIX_COM2", device(com2).toLocal8Bit());

    StderrCapture quiet;
    bool marked = false;
    for (const QString &call : calls) {
        OPENCOM(call.toLatin1().constData());
        const int fd = descriptorOn(pty.slave);
        if (!marked && fd >= 0) {
            // A mark on the open file itself: a reopened device does not have it.
            QCOMPARE(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND), 0);
            marked = true;
        }
    }
    QVERIFY(marked);
    const int fd = descriptorOn(pty.slave);
    const bool expectOpen = calls.last().startsWith(u"COM1"_s) ? com1 == u"pty" : com2 == u"pty";
    QCOMPARE(fd >= 0, expectOpen);
    QCOMPARE(GETCOM(), int16_t(expectOpen ? calls.last().mid(3, 1).toShort() : 0));
    QCOMPARE(fd >= 0 && (fcntl(fd, F_GETFL) & O_APPEND) != 0, kept);
}

void BusyTest::lostPortIsNotKept()
{
    auto pty = std::make_unique<Pty>();
    const QString slave = pty->slave;
    mapCom1(slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    pty.reset(); // hung up: the device is gone
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    QCOMPARE(GETCOM(), int16_t(0));
    QVERIFY(!QFile::exists(lockPathFor(slave)));
}

void BusyTest::virtualPortIsKept()
{
    qputenv("TAMIX_COM1", "virtual");
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    DTR(1);
    RTS(1);
    QCOMPARE(OPENCOM("COM1:"), int16_t(1));
    QCOMPARE(INPUTS(), int16_t(1 | 2 | 8)); // the levels stayed: CTS, DSR and DCD follow them
    QCOMPARE(OPENCOM("COM1:9600,N,8,1"), int16_t(1));
    QCOMPARE(INPUTS(), int16_t(0)); // opened anew
}

void BusyTest::settingsAreSetAndPutBack_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<unsigned>("baud");
    // The frame bits a pseudo-terminal keeps: it always has eight data bits
    // and parity off, whatever it is asked for, but keeps odd, mark/space
    // and two stop bits.
    QTest::addColumn<unsigned>("frame");
    QTest::newRow("lines alone") << QByteArray("COM1:") << 9600u << 0u;
    QTest::newRow("9600,N,8,1") << QByteArray("COM1:9600,N,8,1") << 9600u << 0u;
    QTest::newRow("115200,E,7,2") << QByteArray("COM1:115200,E,7,2") << 115200u << flags::cstopb;
    QTest::newRow("300,O,5,1") << QByteArray("COM1:300,O,5,1") << 300u << flags::parodd;
    QTest::newRow("mark parity") << QByteArray("COM1:9600,M,8,2") << 9600u
                                 << (flags::parodd | flags::cmspar | flags::cstopb);
    QTest::newRow("space parity") << QByteArray("COM1:9600,S,8,1") << 9600u << flags::cmspar;
    QTest::newRow("a rate of its own") << QByteArray("COM1:250000,N,8,1") << 250000u << 0u;
}

void BusyTest::settingsAreSetAndPutBack()
{
    QFETCH(QByteArray, name);
    QFETCH(unsigned, baud);
    QFETCH(unsigned, frame);

    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    // As a shell would leave it, at a rate no B constant names.
    QVERIFY(setCooked(pty.master, 31250));
    TerminalSettings before;
    QVERIFY(readSettings(pty.master, before));
    mapCom1(pty.slave);
    {
        StderrCapture quiet;
        QCOMPARE(OPENCOM(name.constData()), int16_t(1));
    }

    TerminalSettings open;
    QVERIFY(readSettings(pty.master, open));
    QCOMPARE(open.ospeed, baud);
    QCOMPARE(open.ispeed, baud);
    using namespace flags;
    QCOMPARE(open.cflag & (parodd | cmspar | cstopb), frame);
    QCOMPARE(open.cflag & (crtscts | clocal | cread), clocal | cread);
    QCOMPARE(open.lflag & (icanon | echo | isig), 0u);
    QCOMPARE(open.oflag & opost, 0u);
    QCOMPARE(open.iflag & (ixon | icrnl | inpck | istrip), 0u);

    CLOSECOM();
    TerminalSettings after;
    QVERIFY(readSettings(pty.master, after));
    QCOMPARE(after.ospeed, before.ospeed);
    QCOMPARE(after.ispeed, before.ispeed);
    QVERIFY(after == before);
}

void BusyTest::bytesPassUnchanged()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    mapCom1(pty.slave);
    StderrCapture quiet;
    QCOMPARE(OPENCOM("COM1:9600,N,8,1"), int16_t(1));
    TIMEOUTS(2000);
    // Bytes that a terminal's line discipline would change or swallow.
    const QByteArray sent("\x00\r\n\x11\x13\x03\x7f\xff", 8);
    QCOMPARE(write(pty.master, sent.constData(), size_t(sent.size())), ssize_t(sent.size()));
    for (char byte : sent)
        QCOMPARE(READBYTE(), int16_t(static_cast<unsigned char>(byte)));
    TIMEOUTS(20);
    QCOMPARE(READBYTE(), int16_t(-1));

    for (char byte : sent)
        SENDBYTE(int16_t(static_cast<unsigned char>(byte)));
    // The pty hands bytes on in its own time, perhaps a few at a time.
    QByteArray arrived;
    for (pollfd ready{pty.master, POLLIN, 0}; arrived.size() < sent.size() && poll(&ready, 1, 5000) == 1;) {
        char chunk[16];
        const ssize_t got = read(pty.master, chunk, sizeof chunk);
        QVERIFY(got > 0);
        arrived.append(chunk, got);
    }
    QCOMPARE(arrived.toHex(), sent.toHex());
}

void BusyTest::hangupWhileReading()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    mapCom1(pty.slave);
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:9600,N,8,1"), int16_t(1));
    TIMEOUTS(2000);
    pty.hangUp();
    QCOMPARE(READBYTE(), int16_t(-1));
    QCOMPARE(GETCOM(), int16_t(0)); // closed as lost
    QCOMPARE(READBYTE(), int16_t(-1));
    const QString said = errors.text();
    QCOMPARE(said.count(u"Gerät verloren, ein Byte lesen fehlgeschlagen"_s), 1);
}

// A C program that knows nothing of Qt uses the library for bytes and lines;
// it must hear nothing from the library's insides.
void BusyTest::plainCProgramIsQuiet()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    Echo loopback(pty.master);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TAMIX_COM1"_s, pty.slave);
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(LOOPBACK), {u"COM1"_s});
    QVERIFY(program.waitForFinished(20000));
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString said = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(out.contains(QRegularExpression(u"TXD -> RXD +geht"_s)), qPrintable(out));
    const QStringList lines = said.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(u"tamix: COM1: %1: hat keine Modemleitungen"_s.arg(pty.slave)),
             qPrintable(said));
    QVERIFY(!QFile::exists(lockPathFor(pty.slave)));
}

QTEST_GUILESS_MAIN(BusyTest)
#include "tst_busy.moc"
