// SPDX-License-Identifier: MIT
// The search for programs that have a port open, where it can go wrong: a
// file system that does not answer, a search that takes too long, and a
// holder whose main thread has ended. Built with the library's own code, so
// that the search's deadline can be set for a test and its locks go to a
// scratch directory.

#include "holders.h"
#include "portfixtures.h"
#include "stderrcapture.h"
#include "tamix.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Waits up to timeoutMs for a byte on fd; false on time-out or end.
bool readByte(int fd, char &byte, int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) == 1 && read(fd, &byte, 1) == 1;
}

// Answers the kernel's FUSE requests on dev for a file system of one empty
// file, "file", whose attributes are never cached: every stat of it asks
// this process. Ends when the file system is unmounted or the kernel
// stops talking.
[[noreturn]] void serveOneFile(int dev)
{
    std::vector<char> buffer(1 << 17);
    const auto reply = [dev](std::uint64_t unique, int error, const void *data, std::size_t size) {
        fuse_out_header header{};
        header.len = std::uint32_t(sizeof header + size);
        header.error = -error;
        header.unique = unique;
        iovec parts[2] = {{&header, sizeof header}, {const_cast<void *>(data), size}};
        (void)!writev(dev, parts, size ? 2 : 1);
    };
    const auto attributes = [](std::uint64_t node) {
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
        return attr;
    };
    for (;;) {
        const ssize_t got = read(dev, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN))
            continue;
        if (got < ssize_t(sizeof(fuse_in_header)))
            _exit(0);
        fuse_in_header in;
        std::memcpy(&in, buffer.data(), sizeof in);
        const char *body = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memcpy(&init, body, sizeof init);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP:
            if (std::strcmp(body, "file") == 0) {
                fuse_entry_out out{};
                out.nodeid = 2;
                out.generation = 1;
                out.attr = attributes(2);
                reply(in.unique, 0, &out, sizeof out);
            } else {
                reply(in.unique, ENOENT, nullptr, 0);
            }
            break;
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in.nodeid);
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            out.fh = 1;
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            reply(in.unique, 0, nullptr, 0);
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break;
        case FUSE_DESTROY:
            reply(in.unique, 0, nullptr, 0);
            _exit(0);
        default:
            reply(in.unique, ENOSYS, nullptr, 0);
        }
    }
}

// A FUSE file system in a mount namespace of its own, with a process that
// holds its one file open. stop() stops its daemon, as SIGSTOP or a lost
// network stops one: from then on every question about the file waits
// until the daemon is killed, which the destructor does.
class StuckFileSystem
{
public:
    explicit StuckFileSystem(const QString &mountPoint)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        daemon = fork();
        if (daemon == 0) {
            inForkedChild = true;
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            const QByteArray dir = QFile::encodeName(mountPoint);
            const int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
            const std::string options =
                "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
            if (dev < 0 || unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tst", dir.constData(), "fuse.tst", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
                const pid_t none = 0;
                (void)!write(ready[1], &none, sizeof none);
                const int error = errno;
                (void)!write(ready[1], &error, sizeof error);
                _exit(1);
            }
            const pid_t holder = fork();
            if (holder == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(dev);
                const int file = open((dir + "/file").constData(), O_RDONLY);
                (void)!write(ready[1], file >= 0 ? "y" : "n", 1);
                for (;;)
                    pause();
            }
            (void)!write(ready[1], &holder, sizeof holder);
            close(ready[1]);
            serveOneFile(dev);
        }
        close(ready[1]);
        pid_t holder = -1;
        char opened = 'n';
        pollfd waiting{ready[0], POLLIN, 0};
        if (poll(&waiting, 1, 10000) == 1 && read(ready[0], &holder, sizeof holder) == sizeof holder) {
            if (holder == 0 && read(ready[0], &mountError, sizeof mountError) != sizeof mountError)
                mountError = EIO;
            if (holder > 0)
                readByte(ready[0], opened, 10000);
        }
        close(ready[0]);
        holderPid = opened == 'y' ? holder : -1;
    }

    ~StuckFileSystem()
    {
        if (daemon > 0) {
            kill(daemon, SIGKILL); // the connection ends with it, and the holder's waits too
            waitpid(daemon, nullptr, 0);
        }
        if (holderPid > 0)
            kill(holderPid, SIGKILL);
    }

    bool stop()
    {
        if (kill(daemon, SIGSTOP) != 0)
            return false;
        // Stopped once /proc says so.
        for (int i = 0; i < 1000; ++i) {
            QFile stat(u"/proc/%1/stat"_s.arg(daemon));
            if (stat.open(QIODevice::ReadOnly)) {
                const QByteArray text = stat.readAll();
                const qsizetype state = text.lastIndexOf(')') + 2;
                if (state > 1 && state < text.size() && text[state] == 'T')
                    return true;
            }
            usleep(1000);
        }
        return false;
    }

    pid_t daemon = -1;
    pid_t holderPid = -1; // has the file open; -1 if the file system did not come up
    int mountError = 0;   // why it could not be mounted
};

struct Opened
{
    int result = -1; // OPENCOM's, or -1 when it did not return in time
    char said[2000] = {};
};

// OPENCOM("COM1:") in a forked child, which first joins the mount namespace
// of namespacePid where one is given; what it returned and wrote to
// stderr, unless it takes longer than timeoutMs.
Opened openInChild(pid_t namespacePid, int timeoutMs)
{
    int report[2];
    Opened opened;
    if (pipe(report) != 0)
        return opened;
    const pid_t child = fork();
    if (child == 0) {
        inForkedChild = true;
        close(report[0]);
        if (namespacePid > 0) {
            const std::string ns = "/proc/" + std::to_string(namespacePid) + "/ns/mnt";
            const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNS) != 0)
                _exit(1);
        }
        Opened result;
        {
            StderrCapture errors;
            result.result = OPENCOM("COM1:");
            const QByteArray said = errors.bytes();
            std::strncpy(result.said, said.constData(), sizeof result.said - 1);
        }
        CLOSECOM();
        (void)!write(report[1], &result, sizeof result);
        _exit(0);
    }
    close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    if (child > 0 && poll(&ready, 1, timeoutMs) == 1 &&
        read(report[0], &opened, sizeof opened) == sizeof opened) {
        waitpid(child, nullptr, 0);
    } else if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        opened.result = -1;
    }
    close(report[0]);
    return opened;
}

// A child process that opens the device and then waits to be killed. The
// child runs open(ready), which writes "y" or "n" to the descriptor ready
// once it has the device open or failed; held is what it wrote.
class ForkedHolder
{
public:
    ForkedHolder() = default;
    ForkedHolder(const ForkedHolder &) = delete;
    ForkedHolder &operator=(const ForkedHolder &) = delete;
    ~ForkedHolder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    pid_t pid = -1;
    bool held = false;

protected:
    template <typename Open> void start(Open open)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            inForkedChild = true;
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            open(ready[1]);
            for (;;)
                pause();
        }
        close(ready[1]);
        char opened = 'n';
        readByte(ready[0], opened, 10000);
        close(ready[0]);
        held = opened == 'y';
    }
};

// A process with a thread that keeps the device open where the search does
// not see it in /proc/PID/fd: its main thread has ended with pthread_exit,
// or the thread has a descriptor table of its own (unshare(CLONE_FILES)).
class HolderInThread : public ForkedHolder
{
public:
    enum How
    {
        MainThreadEnded,
        TableOfItsOwn
    };

    HolderInThread(const QString &device, How how)
    {
        start([&](int ready) {
            static int signal;
            signal = ready;
            static QByteArray path;
            path = QFile::encodeName(device);
            static How chosen;
            chosen = how;
            pthread_t keeper;
            pthread_create(
                &keeper, nullptr,
                [](void *) -> void * {
                    const bool own = chosen != TableOfItsOwn || unshare(CLONE_FILES) == 0;
                    const int fd = own ? open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
                    (void)!write(signal, fd >= 0 ? "y" : "n", 1);
                    for (;;)
                        pause();
                },
                nullptr);
            // What pthread_exit comes to in the end, without the thread-local
            // clean-ups it runs first: in a child forked from this test's
            // threads those could wait on a lock nobody here will release.
            if (how == MainThreadEnded)
                syscall(SYS_exit, 0);
        });
    }
};

// A process that has the device open on descriptor fd, plainly: no lock
// file, no flock, and an exclusive hold only where asked for.
class PlainHolder : public ForkedHolder
{
public:
    static constexpr int fd = 200;

    explicit PlainHolder(const QString &device, bool exclusive = false)
    {
        start([&](int ready) {
            const int opened = open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const bool ok = opened >= 0 && dup2(opened, fd) == fd && (!exclusive || ioctl(fd, TIOCEXCL) == 0);
            (void)!write(ready, ok ? "y" : "n", 1);
        });
    }
};

// The process the search stands still at, as a file system that does not
// answer would hold it, until released.
std::atomic<long> stallAt{0};
std::atomic<bool> released{false};
std::atomic<int> stallAtFd{-1}; // there at this descriptor, for stallAtDescriptor
std::atomic<int> stalls{0};     // how many times a search came to it

// Stands still only in this test's own process: a forked child's search
// gets its answers.
void stall()
{
    if (inForkedChild)
        return;
    ++stalls;
    while (!released.load())
        usleep(1000);
}

void stallThere(long pid)
{
    if (pid == stallAt.load())
        stall();
}

void stallAtDescriptor(long pid, int fd)
{
    if (pid == stallAt.load() && fd == stallAtFd.load())
        stall();
}

QString programName(long pid)
{
    QFile comm(u"/proc/%1/comm"_s.arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
}

} // namespace

class HolderSearchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void stoppedFileSystemHoldsNothingUp_data();
    void stoppedFileSystemHoldsNothingUp();
    void descriptorsOnNetworkMountsArePassedOver_data();
    void descriptorsOnNetworkMountsArePassedOver();
    void slowSearchIsLeftBehind();
    void forkedChildSearchesAfresh();
    void outOfTimeWarningSaysWhatWaits_data();
    void outOfTimeWarningSaysWhatWaits();
    void rootIsToldTheSearchTookTooLong();
    void holderInAThreadIsFound_data();
    void holderInAThreadIsFound();

private:
    QTemporaryDir scratch;
};

void HolderSearchTest::initTestCase()
{
    QVERIFY(scratch.isValid());
    qunsetenv("TAMIX_TRACE");
    const QString lockDir = scratch.filePath(u"lock"_s);
    QVERIFY(QDir().mkpath(lockDir));
    tamix::overrideLockDirectories(std::vector<std::string>{lockDir.toStdString()});
}

// A search a case left behind is let go, and has ended before the next
// case: until then the searches pass over what it is stuck at.
void HolderSearchTest::cleanup()
{
    CLOSECOM();
    qunsetenv("TAMIX_COM1");
    released = true;
    tamix::overrideSearch(std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(
        [] {
            StderrCapture errors;
            tamix::findOpener("/dev/null");
            return errors.text().isEmpty();
        }(),
        10000);
}

void HolderSearchTest::cleanupTestCase()
{
    tamix::overrideLockDirectories(std::nullopt);
}

void HolderSearchTest::stoppedFileSystemHoldsNothingUp_data()
{
    QTest::addColumn<bool>("mountSeen"); // the searcher is in the file system's mount namespace
    QTest::newRow("mount seen by the searcher") << true;
    QTest::newRow("mount in another namespace") << false;
}

// While a FUSE daemon is stopped and another process holds a file open on
// it, OPENCOM of a free pty still opens it at once: nothing asks the file
// system about that file.
void HolderSearchTest::stoppedFileSystemHoldsNothingUp()
{
    QFETCH(bool, mountSeen);
    if (geteuid() != 0)
        QSKIP("mounting a FUSE file system here needs root");
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        QSKIP("no /dev/fuse to serve a FUSE file system through");
    const QString mountPoint = scratch.filePath(u"fuse"_s);
    QVERIFY(QDir().mkpath(mountPoint));
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());

    StuckFileSystem fs(mountPoint);
    if (fs.mountError == EPERM || fs.mountError == ENODEV)
        QSKIP(qPrintable(u"a FUSE file system cannot be mounted here: %1"_s.arg(strerror(fs.mountError))));
    QVERIFY2(fs.holderPid > 0,
             qPrintable(u"the FUSE file system did not come up: %1"_s.arg(strerror(fs.mountError))));
    QVERIFY(fs.stop());
    // Every OPENCOM on the machine that asks about the file waits while
    // the daemon is stopped: kept short, and killed at 10 s.
    const Opened opened = openInChild(mountSeen ? fs.daemon : 0, 10000);
    QVERIFY2(opened.result != -1, "OPENCOM still waits after 10 s on the stopped file system");
    QVERIFY2(opened.result == 1, opened.said);
}

// The type of the file system mounted at path, as mountinfo names it; empty
// when nothing is mounted right there.
QString mountType(const QString &path)
{
    QFile mounts(u"/proc/self/mountinfo"_s);
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    QString type;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (fields.size() > 4 && dash > 0 && dash + 1 < fields.size() && fields[4] == path.toUtf8())
            type = QString::fromUtf8(fields[dash + 1]); // the last mount there is the one seen
    }
    return type;
}

void HolderSearchTest::descriptorsOnNetworkMountsArePassedOver_data()
{
    QTest::addColumn<QString>("mountPoint"); // whose file system is taken for one like NFS
    QTest::addColumn<bool>("found");
    QTest::newRow("the pty's own mount") << u"/dev/pts"_s << false;
    QTest::newRow("the mount it lies under") << u"/dev"_s << true;
}

// Where a mount of NFS or the like is to be seen, the descriptors on it are
// passed over, by the mount that fdinfo names: here the pty's own file
// system stands for one, or the one mounted above it, under whose path
// the pty lies but which is not its mount.
void HolderSearchTest::descriptorsOnNetworkMountsArePassedOver()
{
    QFETCH(QString, mountPoint);
    QFETCH(bool, found);
    const QByteArray type = mountType(mountPoint).toUtf8();
    if (type.isEmpty())
        QSKIP(qPrintable(mountPoint + u" is no mount of its own here"_s));
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    QVERIFY(pty.slave.startsWith(u"/dev/pts/"_s));
    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK), 200);
        for (;;)
            pause();
    }
    QVERIFY(holder > 0);
    QTRY_COMPARE(QFile::symLinkTarget(u"/proc/%1/fd/200"_s.arg(holder)), pty.slave);
    tamix::overrideSearch(tamix::SearchOverride{std::chrono::seconds(10), nullptr, type.constData()});
    const auto holding = tamix::findHolder(pty.slave.toStdString());
    tamix::overrideSearch(std::nullopt);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    QCOMPARE(holding.has_value(), found);
    if (found)
        QCOMPARE(holding->pid, long(holder));
}

// A search that does not end in time (here held at one process, as a file
// system that does not answer would hold it) is left behind: OPENCOM goes
// on and names the process it could not look into, and a later OPENCOM
// passes over that process without waiting again.
void HolderSearchTest::slowSearchIsLeftBehind()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());
    const pid_t stuck = fork();
    if (stuck == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    QVERIFY(stuck > 0);
    stallAt = long(stuck);
    released = false;
    stalls = 0;
    tamix::overrideSearch(tamix::SearchOverride{std::chrono::milliseconds(300), stallThere});

    // The first search says that it took too long, the second which
    // process it passed over, and why; no file was being asked about, so
    // neither blames a file system.
    const QString warning = u"tamix: COM1: %1: Warnung: nicht alle Programme daraufhin geprüft, ob sie die "
                            u"Schnittstelle offen haben: "_s.arg(pty.slave);
    const QRegularExpression tookTooLong(
        u"^"_s + QRegularExpression::escape(warning) +
        u"die Suche hat zu lange gedauert: nach 0,3 s (war noch 1 Programm|waren noch \\d+ Programme) "
        u"nicht durchgesehen\n"_s);
    const QString passedOver =
        warning +
        u"PID %1 (%2) übergangen, weil eine frühere Suche dort noch nicht fertig ist"_s.arg(stuck).arg(
            programName(stuck));
    for (int round = 0; round < 2; ++round) {
        StderrCapture errors;
        QCOMPARE(OPENCOM("COM1:"), int16_t(1));
        const QString said = errors.text();
        QVERIFY2(round == 0 ? tookTooLong.match(said).hasMatch() : said.startsWith(passedOver),
                 qPrintable(said));
        CLOSECOM();
    }
    // The second search passed over the process the first is still stuck on.
    QCOMPARE(stalls.load(), 1);
    released = true;
    kill(stuck, SIGKILL);
    waitpid(stuck, nullptr, 0);
    // Once the search left behind has ended, the searches are whole again.
    tamix::overrideSearch(std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            StderrCapture errors;
            const bool opened = OPENCOM("COM1:") == 1;
            CLOSECOM();
            return opened && !errors.text().contains(u"Warnung"_s);
        }(),
        10000);
}

// A child forked after a search was left behind has none of that search's
// threads: it searches afresh, finds the holder the search left behind is
// stuck at, and refuses the port.
void HolderSearchTest::forkedChildSearchesAfresh()
{
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());
    PlainHolder holder(pty.slave);
    QVERIFY(holder.held);
    stallAt = long(holder.pid);
    released = false;
    stalls = 0;
    tamix::overrideSearch(tamix::SearchOverride{std::chrono::milliseconds(300), stallThere});
    {
        StderrCapture errors;
        QVERIFY(!tamix::findHolder(pty.slave.toStdString()));
        QVERIFY2(errors.text().contains(u"Warnung: nicht alle Programme daraufhin geprüft"_s),
                 qPrintable(errors.text()));
    }
    QCOMPARE(stalls.load(), 1);

    const Opened opened = openInChild(0, 10000);
    QVERIFY2(opened.result == 0, opened.said);
    const QString said = QString::fromUtf8(opened.said);
    QVERIFY2(
        said.contains(u"belegt: die Schnittstelle wird von %1 (PID %2) benutzt"_s.arg(programName(holder.pid))
                          .arg(holder.pid)),
        qPrintable(said));
    QVERIFY2(!said.contains(u"Warnung"_s), qPrintable(said));
}

void HolderSearchTest::outOfTimeWarningSaysWhatWaits_data()
{
    QTest::addColumn<QString>("waitsAt"); // the search stands still "before the process" is looked
                                          // into, or at its descriptor on "a local file" or "a FUSE file"
    QTest::addColumn<bool>("fileSystemNamed"); // the warning names the file system as what waits
    QTest::newRow("slow process") << u"before the process"_s << false;
    QTest::newRow("check of a local file pending") << u"a local file"_s << false;
    QTest::newRow("check of a FUSE file pending") << u"a FUSE file"_s << true;
}

// A search that runs out of time says so and how many processes it did not
// look through; it blames a network or FUSE file system only where a check
// of a file on one is what it still waits for.
void HolderSearchTest::outOfTimeWarningSaysWhatWaits()
{
    QFETCH(QString, waitsAt);
    QFETCH(bool, fileSystemNamed);
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    std::optional<StuckFileSystem> fs;
    std::optional<PlainHolder> local;
    if (waitsAt == u"a FUSE file"_s) {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
            QSKIP("mounting a FUSE file system here needs root and /dev/fuse");
        const QString mountPoint = scratch.filePath(u"fuse-waiting"_s);
        QVERIFY(QDir().mkpath(mountPoint));
        fs.emplace(mountPoint);
        if (fs->mountError == EPERM || fs->mountError == ENODEV)
            QSKIP(
                qPrintable(u"a FUSE file system cannot be mounted here: %1"_s.arg(strerror(fs->mountError))));
        QVERIFY2(fs->holderPid > 0, "the FUSE file system did not come up");
        stallAt = long(fs->holderPid);
        const QDir fds(u"/proc/%1/fd"_s.arg(fs->holderPid));
        stallAtFd = -1;
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            // The link's text as the holder, in the file system's mount namespace, sees it.
            char link[PATH_MAX] = {};
            if (readlink(QFile::encodeName(fds.filePath(fd)).constData(), link, sizeof link - 1) > 0 &&
                QByteArray(link).endsWith("/fuse-waiting/file"))
                stallAtFd = fd.toInt();
        }
        QVERIFY(stallAtFd.load() >= 0);
    } else {
        local.emplace(u"/dev/null"_s); // a file of the local devtmpfs
        QVERIFY(local->held);
        stallAt = long(local->pid);
        QCOMPARE(QFile::symLinkTarget(u"/proc/%1/fd/%2"_s.arg(local->pid).arg(PlainHolder::fd)),
                 u"/dev/null"_s);
        stallAtFd = PlainHolder::fd;
    }
    released = false;
    stalls = 0;
    tamix::overrideSearch(tamix::SearchOverride{
        std::chrono::milliseconds(300), waitsAt == u"before the process"_s ? stallThere : nullptr, nullptr,
        waitsAt == u"before the process"_s ? nullptr : stallAtDescriptor});
    StderrCapture errors;
    QVERIFY(!tamix::findHolder(pty.slave.toStdString()));
    const QString said = errors.text();
    released = true;
    QCOMPARE(stalls.load(), 1);
    const QString warning = u"tamix: %1: Warnung: nicht alle Programme daraufhin geprüft, ob sie die "
                            u"Schnittstelle offen haben: "_s.arg(pty.slave);
    const QString notAnswering = u"die offenen Dateien von PID %1 (%2) antworten nicht (ein Netzwerk- oder "
                                 u"FUSE-Dateisystem, das nicht antwortet?); "_s.arg(stallAt.load())
                                     .arg(programName(stallAt.load()));
    const QRegularExpression expected(
        u"^"_s + QRegularExpression::escape(warning + (fileSystemNamed ? notAnswering : QString())) +
        u"die Suche hat zu lange gedauert: nach 0,3 s (war noch 1 Programm|waren noch \\d+ Programme) "
        u"nicht durchgesehen\n$"_s);
    QVERIFY2(expected.match(said).hasMatch(), qPrintable(said));
}

// Root sees every process, so a port held exclusively by a process that a
// search did not come to in time is not said to be perhaps another user's:
// the reason says that the search took too long.
void HolderSearchTest::rootIsToldTheSearchTookTooLong()
{
    if (geteuid() != 0)
        QSKIP("only root gets past an exclusive hold and looks into every process");
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());
    PlainHolder holder(pty.slave, true);
    QVERIFY(holder.held);
    stallAt = long(holder.pid);
    released = false;
    stalls = 0;
    tamix::overrideSearch(tamix::SearchOverride{std::chrono::milliseconds(300), stallThere});
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    released = true;
    const QString reason = QString::fromUtf8(LASTERROR());
    const QRegularExpression expected(
        u"^"_s +
        QRegularExpression::escape(
            u"COM1: %1: belegt: die Schnittstelle ist exklusiv gesperrt, aber welches "
            u"Programm sie hält, war nicht festzustellen: die Suche hat zu lange gedauert, "_s.arg(
                pty.slave)) +
        u"(1 Programm ist|\\d+ Programme sind) nicht durchgesehen; COM1 später noch einmal öffnen$"_s);
    QVERIFY2(expected.match(reason).hasMatch(), qPrintable(reason));
    QVERIFY2(errors.text().contains(u"die Suche hat zu lange gedauert"_s), qPrintable(errors.text()));
}

void HolderSearchTest::holderInAThreadIsFound_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("main thread ended") << int(HolderInThread::MainThreadEnded);
    QTest::newRow("thread with a descriptor table of its own") << int(HolderInThread::TableOfItsOwn);
}

// A holder whose main thread has ended lists no descriptors of its own, and
// the main thread of one whose thread has a table of its own lists none on
// the device; the thread that keeps the device open is looked into all the
// same.
void HolderSearchTest::holderInAThreadIsFound()
{
    QFETCH(int, how);
    Pty pty;
    QVERIFY(!pty.slave.isEmpty());
    HolderInThread holder(pty.slave, HolderInThread::How(how));
    QVERIFY(holder.held);
    const QDir mainFds(u"/proc/%1/fd"_s.arg(holder.pid));
    if (how == HolderInThread::MainThreadEnded) {
        QTRY_VERIFY(mainFds.entryList(QDir::System | QDir::NoDotAndDotDot).isEmpty());
    } else {
        const QStringList fds = mainFds.entryList(QDir::System | QDir::NoDotAndDotDot);
        QVERIFY(!fds.isEmpty());
        for (const QString &fd : fds)
            QVERIFY(QFile::symLinkTarget(mainFds.filePath(fd)) != pty.slave);
    }

    const auto found = tamix::findHolder(pty.slave.toStdString());
    QVERIFY(found);
    QCOMPARE(found->pid, long(holder.pid));
    qputenv("TAMIX_COM1", pty.slave.toLocal8Bit());
    StderrCapture errors;
    QCOMPARE(OPENCOM("COM1:"), int16_t(0));
    const QString said = errors.text();
    QVERIFY2(
        said.contains(u"belegt: die Schnittstelle wird von %1 (PID %2) benutzt"_s.arg(programName(holder.pid))
                          .arg(holder.pid)),
        qPrintable(said));
}

QTEST_GUILESS_MAIN(HolderSearchTest)
#include "tst_holdersearch.moc"
