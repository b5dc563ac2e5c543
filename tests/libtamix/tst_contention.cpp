// SPDX-License-Identifier: MIT
// Openers that meet: many processes opening one port at once, a stale lock
// that all of them find, a forked child that ends while its parent holds the
// port, and a path that is changed while it is opened. Built with the
// library's own code so that the lock directory can be a scratch directory:
// the rounds make and remove many locks, which must not meet another test's.

#include "holders.h"
#include "portfixtures.h"
#include "stderrcapture.h"
#include "tamix.h"
#include "termiosprobe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {
bool inForkedChild = false;
}

#if defined(__SANITIZE_ADDRESS__)
// The leak check at a forked child's exit sees the memory of the parent's
// threads, which the child does not have, as lost: it is the parent's.
extern "C" int __lsan_is_turned_off()
{
    return inForkedChild ? 1 : 0;
}
#endif

namespace {

// What a forked opener reports: one write, shorter than a pipe's atomic size.
struct Report
{
    long pid = 0;
    int result = -1;
    char reason[1000] = {};
};

// Processes forked to do one thing at the same moment: each waits for the
// start, does its part, reports, and stays until the round is over, so that
// a winner still holds what it won while the round is checked.
class Openers
{
public:
    // part runs in each child and returns its report; it must not return
    // into the test.
    template <typename Part> Openers(int count, Part part)
    {
        if (pipe(start) != 0 || pipe(done) != 0 || pipe(reports) != 0)
            return;
        for (int i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                close(start[1]);
                close(done[1]);
                close(reports[0]);
                const int quiet = open("/dev/null", O_WRONLY);
                dup2(quiet, STDERR_FILENO);
                char byte;
                (void)!read(start[0], &byte, 1); // the end of the pipe: everybody starts
                Report report = part();
                report.pid = long(getpid());
                (void)!write(reports[1], &report, sizeof report);
                (void)!read(done[0], &byte, 1);
                part.finish();
                _exit(0);
            }
            if (child > 0)
                children.push_back(child);
        }
        close(start[0]);
        close(done[0]);
        close(reports[1]);
    }

    // Starts them all at once and collects what they report.
    std::vector<Report> run()
    {
        close(start[1]);
        std::vector<Report> got;
        Report report;
        while (got.size() < children.size() && read(reports[0], &report, sizeof report) == sizeof report)
            got.push_back(report);
        return got;
    }

    ~Openers()
    {
        close(done[1]);
        close(reports[0]);
        for (pid_t child : children)
            waitpid(child, nullptr, 0);
    }

    std::vector<pid_t> children;

private:
    int start[2] = {-1, -1};
    int done[2] = {-1, -1};
    int reports[2] = {-1, -1};
};

// A lock file that names a process that has ended.
void plantStale(const QString &path)
{
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::number(qlonglong(ended)) + "\n");
}

long lockPid(const QString &path)
{
    const QStringList lines = linesOf(path);
    return lines.isEmpty() ? 0 : lines.first().trimmed().toLong();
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

} // namespace

class ContentionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void staleLockGoesToOneOpener();
    void oneOpenerWinsEveryRound_data();
    void oneOpenerWinsEveryRound();
    void forkedChildLeavesThePortAlone_data();
    void forkedChildLeavesThePortAlone();
    void changedLinkOpensNothingElse();

private:
    QTemporaryDir scratch;
    QString lockDir;
    QString tracePath;
};

void ContentionTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    lockDir = scratch.filePath(u"lock"_s);
    QVERIFY(QDir().mkpath(lockDir));
    tamix::overrideLockDirectories(std::vector<std::string>{lockDir.toStdString()});
    // The trace is on, so that a forked child's exit shows whether it waits
    // for the parent's trace or reports a loss.
    tracePath = scratch.filePath(u"trace.txt"_s);
    qputenv("TAMIX_TRACE", tracePath.toLocal8Bit());
}

void ContentionTest::cleanup()
{
    CLOSECOM();
    qunsetenv("TAMIX_COM1");
    tamix::overrideLockDirectories(std::vector<std::string>{lockDir.toStdString()});
}

void ContentionTest::cleanupTestCase()
{
    tamix::overrideLockDirectories(std::nullopt);
}

// Every opener finds the stale lock; whoever removes it must not remove the
// lock another one has just put in its place.
void ContentionTest::staleLockGoesToOneOpener()
{
    const std::string device = "/dev/tst-contention-" + std::to_string(getpid());
    const QString lock = lockDir + u"/"_s + QString::fromStdString(tamix::lockName(device));
    struct Take
    {
        std::string device;
        tamix::PortLock lock;
        Report operator()()
        {
            std::optional<tamix::Holder> holder;
            Report report;
            report.result = lock.take(device, holder) && !lock.path().empty() ? 1 : 0;
            return report;
        }
        void finish() { lock = tamix::PortLock(); }
    };
    for (int round = 0; round < 40; ++round) {
        plantStale(lock);
        std::vector<Report> reports;
        long winner = 0;
        {
            Openers openers(20, Take{device, {}});
            reports = openers.run();
            QCOMPARE(reports.size(), std::size_t(20));
            int winners = 0;
            for (const Report &report : reports)
                if (report.result == 1) {
                    ++winners;
                    winner = report.pid;
                }
            QVERIFY2(winners == 1, qPrintable(u"round %1: %2 winners"_s.arg(round).arg(winners)));
            QVERIFY2(QFile::exists(lock), qPrintable(u"round %1: the winner's lock is gone"_s.arg(round)));
            QCOMPARE(lockPid(lock), winner);
        }
        QVERIFY(!QFile::exists(lock)); // the winner took it away at its end
    }
}

void ContentionTest::oneOpenerWinsEveryRound_data()
{
    QTest::addColumn<int>("openers");
    QTest::addColumn<bool>("lockDirectory"); // else there is none to write to
    QTest::addColumn<bool>("stale");         // a stale lock waits for them
    QTest::addColumn<int>("rounds");
    QTest::newRow("2 openers") << 2 << true << false << 40;
    QTest::newRow("2 openers, no lock directory") << 2 << false << false << 40;
    QTest::newRow("20 openers, stale lock") << 20 << true << true << 20;
    QTest::newRow("20 openers, no lock directory") << 20 << false << false << 20;
}

// Exactly one opener gets the port, and every other one is told who has it.
void ContentionTest::oneOpenerWinsEveryRound()
{
    QFETCH(int, openers);
    QFETCH(bool, lockDirectory);
    QFETCH(bool, stale);
    QFETCH(int, rounds);
    if (!lockDirectory)
        tamix::overrideLockDirectories(std::vector<std::string>{});
    struct Open
    {
        Report operator()()
        {
            Report report;
            report.result = OPENCOM("COM1:");
            std::strncpy(report.reason, LASTERROR(), sizeof report.reason - 1);
            return report;
        }
        void finish() { CLOSECOM(); }
    };
    for (int round = 0; round < rounds; ++round) {
        Pty pty;
        QVERIFY(!pty.slave.isEmpty());
        qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());
        const QString lock = lockDir + u"/LCK.."_s + pty.slave.mid(5).replace(u'/', u'_');
        if (stale)
            plantStale(lock);
        Openers all(openers, Open{});
        const std::vector<Report> reports = all.run();
        QCOMPARE(reports.size(), std::size_t(openers));
        long winner = 0;
        int winners = 0;
        for (const Report &report : reports)
            if (report.result == 1) {
                ++winners;
                winner = report.pid;
            }
        QVERIFY2(winners == 1, qPrintable(u"round %1: %2 winners; %3"_s.arg(round).arg(winners).arg(
                                   QString::fromUtf8(reports.front().reason))));
        for (const Report &report : reports) {
            if (report.pid == winner)
                continue;
            const QString reason = QString::fromUtf8(report.reason);
            QVERIFY2(reason.contains(u"belegt: die Schnittstelle wird von"_s) &&
                         reason.contains(u"(PID %1)"_s.arg(winner)),
                     qPrintable(u"round %1: winner %3, %2"_s.arg(round).arg(reason).arg(winner)));
        }
        if (lockDirectory)
            QCOMPARE(lockPid(lock), winner);
    }
}

void ContentionTest::forkedChildLeavesThePortAlone_data()
{
    QTest::addColumn<bool>("closes"); // the child calls CLOSECOM before it ends
    QTest::newRow("exit()") << false;
    QTest::newRow("CLOSECOM, then exit()") << true;
}

// A child forked while the port is open ends with exit(), which runs the
// library's exit handlers in the child: the port, its lock and the trace
// stay the parent's.
void ContentionTest::forkedChildLeavesThePortAlone()
{
    QFETCH(bool, closes);
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());
    {
        StderrCapture quiet;
        QCOMPARE(OPENCOM("COM1:9600,N,8,1"), int16_t(1));
    }
    DTR(1);
    TerminalSettings raw;
    QVERIFY(readSettings(pty.master, raw));
    const QString lock = lockDir + u"/LCK.."_s + pty.slave.mid(5).replace(u'/', u'_');
    QCOMPARE(lockPid(lock), long(getpid()));
    struct stat node = {};
    QCOMPARE(stat(pty.slave.toLocal8Bit().constData(), &node), 0);

    const QString childErrors = scratch.filePath(u"child-stderr"_s);
    const pid_t child = fork();
    if (child == 0) {
        inForkedChild = true;
        const int errors =
            open(QFile::encodeName(childErrors).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errors, STDERR_FILENO);
        if (closes)
            CLOSECOM();
        std::exit(0);
    }
    QVERIFY(child > 0);
    int status = -1;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(linesOf(childErrors).join(u'\n')));
    QCOMPARE(linesOf(childErrors), QStringList());

    // Still open and held: lock file, exclusive hold, flock, settings.
    QCOMPARE(GETCOM(), int16_t(1));
    QCOMPARE(lockPid(lock), long(getpid()));
    const int fd = descriptorOn(pty.slave);
    QVERIFY(fd >= 0);
    int exclusive = 0;
    QCOMPARE(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);
    const auto flocked = tamix::flockHolder(node.st_dev, node.st_ino);
    QVERIFY(flocked);
    QCOMPARE(flocked->pid, long(getpid()));
    TerminalSettings after;
    QVERIFY(readSettings(pty.master, after));
    QVERIFY(after == raw);

    // The child's calls are not in the trace: it ends with the parent's close.
    CLOSECOM();
    const QStringList lines = linesOf(tracePath);
    QVERIFY(lines.size() >= 3);
    QVERIFY2(lines.last().endsWith(u" CLOSECOM"_s), qPrintable(lines.last()));
    QVERIFY2(lines[lines.size() - 2].endsWith(u" GETCOM = 1"_s), qPrintable(lines[lines.size() - 2]));
    QVERIFY(!QFile::exists(lock));
}

// A link flipped between a pty and a pipe while OPENCOM runs: whatever it
// leads to at any moment, only the terminal is ever opened. The pipe's
// reader hears a hang-up once any writer has opened and closed the pipe.
void ContentionTest::changedLinkOpensNothingElse()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    const QByteArray fifo = QFile::encodeName(scratch.filePath(u"fifo"_s));
    QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
    const int reader = open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    const QByteArray link = QFile::encodeName(scratch.filePath(u"port"_s));
    const QByteArray flipping = link + ".new";
    QCOMPARE(symlink(pty.slave.toLocal8Bit().constData(), link.constData()), 0);

    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const QByteArray targets[] = {fifo, pty.slave.toLocal8Bit()};
        for (int i = 0; !stop; ++i) {
            unlink(flipping.constData());
            if (symlink(targets[i & 1].constData(), flipping.constData()) == 0)
                rename(flipping.constData(), link.constData());
        }
    });
    qputenv("TAMIX_COM1", link);
    int opened = 0;
    bool wrong = false;
    {
        StderrCapture quiet;
        for (int i = 0; i < 2000 && !wrong; ++i) {
            if (OPENCOM("COM1:") == 1) {
                ++opened;
                wrong = GETCOM() != 1 || descriptorOn(pty.slave) < 0;
            }
            CLOSECOM();
        }
    }
    stop = true;
    flipper.join();
    QVERIFY(!wrong);
    QVERIFY(opened > 0);
    pollfd hangup{reader, POLLIN, 0};
    QCOMPARE(poll(&hangup, 1, 0), 0); // nobody ever opened the pipe
    close(reader);
}

QTEST_GUILESS_MAIN(ContentionTest)
#include "tst_contention.moc"
