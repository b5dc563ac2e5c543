// SPDX-License-Identifier: MIT
// How closely DRAVN's line changes land on their schedule, beside the
// machine's reference timers, measured in one run.
//
// Runs the real Form1 offscreen with the recording line library (which
// timestamps every call in nanoseconds and does nothing else), then the
// same Form1 in a process of its own with the real line library on its
// virtual port (timed by the library's own trace, in microseconds), then
// tamix-lines --alternate 10ms timed the same way, then each reference for
// the same number of ticks, then times the real
// program's launch under Xvfb.
//
// Usage: dravn-bench [ticks at 10 ms, default 2000] [--csv FILE]
// FILE gets every interval's error, one "timer,error in ms" a line.

#include "form1.h"
#include "module1.h"
#include "recorder_client.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the recorder's times

// User plus system time, added over the process's threads. With RUSAGE_CHILDREN the kernel counts
// a child only once it has ended and been waited for, so callers must read it after
// waitForFinished().
double cpuSeconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double nowSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// One row of the report. The caller fills ticks, and skews where there are line pairs, then calls
// compute() for the statistics. Times are held in seconds; printRow() turns them into milliseconds
// and microseconds.
struct Figures
{
    Figures(QString name, double nominal) : name(std::move(name)), nominal(nominal) {}

    QString name;
    double nominal = 0;               // seconds
    std::vector<double> ticks;        // seconds
    std::vector<double> signedErrors; // seconds, each interval's length less the nominal
    std::vector<double> skews;        // seconds, DTR to RTS inside a tick
    double cpuPercent = 0;
    // NAN stands for not measured, so main() can pick out the row that has a value with isnan().
    double callNanoseconds = NAN; // one line call with the trace on
    // skew stays NAN when no DTR/RTS pairs were collected, which printRow() shows as "-".
    double median = 0, p99 = 0, max = 0, drift = 0, skew = NAN;

    // Needs the complete ticks in time order. Fewer than two ticks hold no interval, and the
    // statistics then keep their initial values. It sorts skews in place, so afterwards skews[i]
    // no longer belongs to ticks[i].
    void compute()
    {
        if (ticks.size() < 2)
            return;
        std::vector<double> errors;
        signedErrors.clear();
        for (size_t i = 1; i < ticks.size(); ++i) {
            // An interval of 10.3 ms against a nominal 10 ms gives +0.3 ms. If the next tick is on
            // schedule again, its interval is 9.7 ms and gives -0.3 ms, so one late tick shows up
            // in two errors.
            signedErrors.push_back(ticks[i] - ticks[i - 1] - nominal);
            errors.push_back(std::abs(signedErrors.back()));
        }
        std::sort(errors.begin(), errors.end());
        // Picks the value at a fraction q of the sorted errors, without interpolating. 2000 ticks
        // give 1999 errors, so 0.5 reads index 999 and 0.99 reads index 1979. The clamp keeps the
        // index inside when q times the size reaches the size.
        auto at = [&errors](double q) {
            return errors[std::min(errors.size() - 1, size_t(q * errors.size()))];
        };
        median = at(0.5);
        p99 = at(0.99);
        max = errors.back();
        // Phase at the end against phase at the start, each the median over a
        // few ticks, so that one late tick does not pass for drift.
        const size_t span = std::max<size_t>(1, std::min<size_t>(50, ticks.size() / 4));
        // The median distance of span ticks from an ideal grid that starts at the first tick. 2000
        // ticks give a span of 50, 11 ticks give 2, and two or three ticks give 1, so the first
        // and last windows never overlap or run past the end.
        auto phase = [this, span](size_t from) {
            std::vector<double> offsets;
            for (size_t i = from; i < from + span; ++i)
                offsets.push_back(ticks[i] - ticks.front() - nominal * double(i));
            std::sort(offsets.begin(), offsets.end());
            return offsets[offsets.size() / 2];
        };
        // Positive when ticks fall behind the grid. A loop that oversleeps by 0.06 ms each time
        // for 2000 ticks compares tick 1975 (118.5 ms behind) with tick 25 (1.5 ms behind), a
        // drift of 117 ms.
        drift = phase(ticks.size() - span) - phase(0);
        if (!skews.empty()) {
            std::sort(skews.begin(), skews.end());
            skew = skews[skews.size() / 2];
        }
    }
};

// Runs a loop of ticks on this thread and returns the figures.
template <typename Loop> Figures measure(const QString &name, double nominal, Loop loop)
{
    // The loop appends its own time stamps to ticks and returns when it has enough. CPU and wall
    // time span the whole call, including the loop's set-up, and are read before compute() so that
    // the sorting is not charged to the timer.
    Figures figures{name, nominal};
    const double cpuBefore = cpuSeconds(), wallBefore = nowSeconds();
    loop(figures.ticks);
    figures.cpuPercent = 100 * (cpuSeconds() - cpuBefore) / (nowSeconds() - wallBefore);
    figures.compute();
    return figures;
}

// The calls and their times in nanoseconds, as the line library took them.
struct Calls
{
    // Parallel lists: times[i] belongs to calls[i]. dravn() relies on both having the same length
    // and on nanoseconds, whichever source filled them.
    QStringList calls;
    QList<long long> times;
};

Calls recorded()
{
    return {RecorderClient::calls(), RecorderClient::times()};
}

// The real library's own trace, written whole by CLOSECOM.
Calls traced()
{
    // The port has to be closed before the file is opened, or the trace of this run would not be
    // there to read.
    Module1::CLOSECOM();
    Calls traced;
    QFile file(QString::fromLocal8Bit(qgetenv("TAMIX_TRACE")));
    file.open(QIODevice::ReadOnly);
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        // The text after the last newline is an empty piece without a space, and is skipped here.
        if (space < 0)
            continue;
        // The trace counts in microseconds and Calls in nanoseconds: "1234 DTR 1" becomes the time
        // 1234000 and the call "DTR 1".
        traced.times.append(line.left(space).toLongLong() * 1000);
        traced.calls.append(QString::fromLatin1(line.mid(space + 1)));
    }
    return traced;
}

// Drives a loaded form through its own widgets: sets the slider, presses Start, lets count ticks
// pass in a local event loop, presses Command2, and then takes the line calls from source. The
// tick times come from those calls, not from the tick signal, which only does the counting.
Figures dravn(Form1 &form, int sliderValue, int count, Calls (*source)() = recorded)
{
    // The slider's value is an offset above 10 ms: 0 gives 10 ms and 1000 gives 1010 ms.
    const double nominal = (sliderValue + 10) / 1000.0;
    // Earlier runs in the same process would otherwise leave their calls in the list and be
    // counted as ticks of this one.
    if (source == recorded)
        RecorderClient::reset("");
    form.HScroll1->setValue(sliderValue);
    Figures figures(QStringLiteral("DRAVN at %1 ms").arg(sliderValue + 10), nominal);
    // CPU is counted from the first tick on: the steady state, without the
    // one-off repaint of the pressed button.
    int ticks = 0;
    double cpuBefore = 0, wallBefore = 0;
    QEventLoop loop;
    auto counter = QObject::connect(form.Timer1, &TickTimer::tick, &loop, [&] {
        // count must be at least 2. The first tick takes the first branch, so a count of 1 would
        // never reach quit() and the loop would not end. The CPU figure covers the count - 1
        // intervals between the two readings.
        if (++ticks == 1) {
            cpuBefore = cpuSeconds();
            wallBefore = nowSeconds();
        } else if (ticks == count) {
            figures.cpuPercent = 100 * (cpuSeconds() - cpuBefore) / (nowSeconds() - wallBefore);
            loop.quit();
        }
    });
    // The counter is connected before this click, so the first tick is not missed.
    form.Start->click();
    loop.exec();
    form.Command2->click();
    QObject::disconnect(counter);
    const auto [calls, times] = source();
    figures.ticks.clear();
    for (qsizetype i = 0; i + 1 < calls.size(); ++i) {
        // A tick is a DTR call directly followed by an RTS call; other calls, such as opening or
        // closing the port, are passed over. The tick's time is that of DTR, and the skew is the
        // gap to RTS, so ticks and skews grow together.
        if (calls[i].startsWith(QLatin1String("DTR ")) && calls[i + 1].startsWith(QLatin1String("RTS "))) {
            figures.ticks.push_back(double(times[i]) / 1e9);
            figures.skews.push_back(double(times[i + 1] - times[i]) / 1e9);
        }
    }
    figures.compute();
    return figures;
}

Figures qtimerAlone(int count)
{
    return measure(QStringLiteral("QTimer, PreciseTimer"), 0.010, [count](std::vector<double> &ticks) {
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        // The stamp is taken when the slot runs, so the event loop's own delay is part of the
        // error.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ticks.push_back(nowSeconds());
            if (int(ticks.size()) == count)
                loop.quit();
        });
        timer.start(10);
        loop.exec();
    });
}

Figures sleepUntilLoop(int count)
{
    // The deadline moves on from the previous deadline, not from the time of waking. Waking at
    // 10.1 ms still leaves the next deadline at 20 ms, so lateness does not add up.
    return measure(QStringLiteral("sleep_until(next += 10 ms)"), 0.010, [count](std::vector<double> &ticks) {
        auto next = Clock::now();
        for (int i = 0; i < count; ++i) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            ticks.push_back(nowSeconds());
        }
    });
}

Figures sleepForLoop(int count)
{
    // Each sleep starts when the previous one has returned, so lateness adds up: waking 0.1 ms
    // late each time puts the second tick at 20.2 ms. This is the contrast to sleepUntilLoop(),
    // visible mainly in the drift column.
    return measure(QStringLiteral("sleep_for(10 ms)"), 0.010, [count](std::vector<double> &ticks) {
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ticks.push_back(nowSeconds());
        }
    });
}

// Gives nothing when python3 is not installed or fewer than two stamps came back; main() then
// leaves the row out.
std::optional<Figures> pythonLoop(int count)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return std::nullopt;
    Figures figures{QStringLiteral("Python time.sleep(0.01)"), 0.010};
    // The stamps are gathered in a list and printed after the loop, so that writing output does
    // not disturb the intervals.
    const QString script = QStringLiteral("import time\nt=[]\nfor _ in range(%1):\n time.sleep(0.01)\n"
                                          " t.append(time.monotonic_ns())\nprint('\\n'.join(map(str,t)))")
                               .arg(count);
    QProcess process;
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN), wallBefore = nowSeconds();
    process.start(python, {QStringLiteral("-c"), script});
    // In milliseconds: 2000 ticks allow 110 seconds for a loop of about 20.
    process.waitForFinished(count * 50 + 10000);
    const double wall = nowSeconds() - wallBefore;
    // Covers the interpreter's start and its final printing as well as the loop, unlike dravn(),
    // which counts from the first tick.
    figures.cpuPercent = 100 * (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / wall;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            figures.ticks.push_back(line.toDouble() / 1e9);
    if (figures.ticks.size() < 2)
        return std::nullopt;
    figures.compute();
    return figures;
}

// In the child: DRAVN's ticks through the real library, printed for the parent.
int realLibraryChild(int count)
{
    // Runs in the process that realLibrary() starts. Its standard output is the protocol between
    // the two: one "cpu" line, one "call" line, and a "tick" line with time and skew for each
    // tick.
    Form1 form;
    if (!form.FormLoad())
        return 1;
    form.show();
    const Figures figures = dravn(form, 0, count, traced);
    std::printf("cpu %.6f\n", figures.cpuPercent);
    // What one line call costs the caller with the trace on: the port's
    // change and the note in memory.
    Module1::OPENCOM("COM1:");
    // Opened again because traced() closed the port. The figures are already in memory by now, so
    // these extra calls cannot get into the tick list.
    constexpr int pairs = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
        // DTR and RTS get opposite values that swap every round: 0 and 1, then 1 and 0. Each call
        // after the first round therefore changes its line instead of repeating its level.
        Module1::DTR(int16_t(i & 1));
        Module1::RTS(int16_t(~i & 1));
    }
    const double perCall =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (2 * pairs);
    // Closing writes the trace, so it comes after the time per call has been worked out.
    Module1::CLOSECOM();
    std::printf("call %.1f\n", perCall);
    // compute() has sorted the skews, so a printed pair is not one tick's time and its own skew.
    // The parent takes only the median of the skews, for which the order does not matter.
    for (size_t i = 0; i < figures.ticks.size(); ++i)
        std::printf("tick %.9f %.9f\n", figures.ticks[i], figures.skews[i]);
    return 0;
}

// DRAVN's ticks through libtamix on its virtual port, in a process of its own
// (the program loads one line library at a time).
std::optional<Figures> realLibrary(int count)
{
    const QString dir = QCoreApplication::applicationDirPath();
    QTemporaryDir scratch;
    QDir().mkpath(scratch.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(scratch.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The library path and the trace file must be in place before the child starts: the loader
    // reads the one at start-up, and traced() looks up the other.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QDir(dir).filePath(QStringLiteral("../lib")));
    env.insert(QStringLiteral("TAMIX_COM1"), QStringLiteral("virtual"));
    env.insert(QStringLiteral("TAMIX_COM2"), QStringLiteral("virtual"));
    env.insert(QStringLiteral("TAMIX_TRACE"), scratch.filePath(QStringLiteral("trace.txt")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess child;
    child.setProcessEnvironment(env);
    // Starts this same program again; main() sees --real-library and hands over to
    // realLibraryChild() with the same count.
    child.start(QCoreApplication::applicationFilePath(),
                {QString::number(count), QStringLiteral("--real-library")});
    if (!child.waitForFinished(count * 50 + 30000) || child.exitCode() != 0)
        return std::nullopt;
    Figures figures{QStringLiteral("DRAVN, libtamix virtual"), 0.010};
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        // split() returns at least one field even for an empty line, so fields[0] exists. Lines
        // that fit none of the three forms are ignored.
        const QList<QByteArray> fields = line.split(' ');
        if (fields[0] == "cpu" && fields.size() == 2)
            figures.cpuPercent = fields[1].toDouble();
        else if (fields[0] == "call" && fields.size() == 2)
            figures.callNanoseconds = fields[1].toDouble();
        else if (fields[0] == "tick" && fields.size() == 3) {
            figures.ticks.push_back(fields[1].toDouble());
            figures.skews.push_back(fields[2].toDouble());
        }
    }
    if (figures.ticks.size() < 2)
        return std::nullopt;
    figures.compute();
    return figures;
}

// tamix-lines --alternate 10ms on the virtual port, in a process of its own,
// timed by the library's trace as DRAVN's run through libtamix is. Its own
// summary line goes into summary.
std::optional<Figures> linesTool(int count, QString &summary)
{
    // Gives nothing when the tool is not built, fails, runs out of time or leaves fewer than two
    // ticks in its trace. summary is written only after the tool has ended with exit code 0.
    const QString program =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../bin/tamix-lines"));
    if (!QFile::exists(program))
        return std::nullopt;
    QTemporaryDir scratch;
    const QString trace = scratch.filePath(QStringLiteral("trace.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAMIX_COM1"), QStringLiteral("virtual"));
    env.insert(QStringLiteral("TAMIX_COM2"), QStringLiteral("virtual"));
    env.insert(QStringLiteral("TAMIX_TRACE"), trace);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch.path());
    // The real library, not the recording one that this process runs with.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"),
               QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../lib")));
    QProcess child;
    child.setProcessEnvironment(env);
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN), wallBefore = nowSeconds();
    child.start(program, {QStringLiteral("COM1"), QStringLiteral("--alternate"), QStringLiteral("10ms"),
                          QStringLiteral("--count"), QString::number(count)});
    if (!child.waitForFinished(count * 50 + 30000) || child.exitCode() != 0)
        return std::nullopt;
    Figures figures{QStringLiteral("tamix-lines, virtual"), 0.010};
    // Read after the child has ended, as RUSAGE_CHILDREN requires. It spans the tool's whole run,
    // start and exit included.
    figures.cpuPercent = 100 * (cpuSeconds(RUSAGE_CHILDREN) - cpuBefore) / (nowSeconds() - wallBefore);
    summary = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    QFile file(trace);
    file.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> call = lines[i].split(' '), next = lines[i + 1].split(' ');
        // The same pairing as in dravn(), on lines of exactly three fields: time, line and value.
        // The times stay in microseconds here, hence the division by 1e6.
        if (call.size() == 3 && next.size() == 3 && call[1] == "DTR" && next[1] == "RTS") {
            figures.ticks.push_back(call[0].toDouble() / 1e6);
            figures.skews.push_back((next[0].toDouble() - call[0].toDouble()) / 1e6);
        }
    }
    if (figures.ticks.size() < 2)
        return std::nullopt;
    figures.compute();
    return figures;
}

// Takes its values by copy, so the caller's order is kept. An even number of values gives the
// upper of the middle two, and none gives NAN.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? NAN : values[values.size() / 2];
}

// Launch of build/bin/dravn to its window being visible under Xvfb, and its
// resident memory once shown; medians over several runs.
void launch(int runs)
{
    const QString dir = QCoreApplication::applicationDirPath();
    const QString program = QDir(dir).filePath(QStringLiteral("../bin/dravn"));
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xvfb.isEmpty() || xdotool.isEmpty() || !QFile::exists(program)) {
        std::printf("launch: skipped (needs Xvfb, xdotool and %s)\n", qPrintable(program));
        return;
    }
    // Takes the first display number from 90 up without a socket in /tmp/.X11-unix: if X90 exists,
    // the server becomes :91.
    int number = 90;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
        ++number;
    const QString display = QStringLiteral(":%1").arg(number);
    QProcess server;
    server.start(xvfb, {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QThread::msleep(500);

    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    std::vector<double> shown, resident;
    for (int i = 0; i < runs; ++i) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        // The bench's own platform choice, such as offscreen, would keep the window off Xvfb, and
        // its library path would decide which line library the launched program loads.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        env.insert(QStringLiteral("TAMIX_COM1"), QStringLiteral("virtual"));
        env.insert(QStringLiteral("TAMIX_COM2"), QStringLiteral("virtual"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess run;
        run.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        run.start(program, {});
        bool seen = false;
        // Each look starts a new xdotool process, so the launch time is only as fine as one such
        // search and includes the one that succeeded. A run with no window after 15 seconds adds
        // no value, and the report shows fewer runs seen than started.
        while (!seen && clock.elapsed() < 15000) {
            QProcess search;
            search.setProcessEnvironment(env);
            search.start(xdotool, {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--name"), QStringLiteral("^Zorazaz$")});
            search.waitForFinished();
            seen = !search.readAllStandardOutput().trimmed().isEmpty();
        }
        if (seen) {
            shown.push_back(double(clock.nsecsElapsed()) / 1e6);
            // The launch time is already stored, so this pause lets the program settle before its
            // memory is read without counting as launch time.
            QThread::msleep(300);
            QFile status(QStringLiteral("/proc/%1/status").arg(run.processId()));
            status.open(QIODevice::ReadOnly);
            // The kernel gives this figure in kB: "VmRSS: 51200 kB" becomes 50 MiB.
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    resident.push_back(line.mid(6).trimmed().split(' ').first().toDouble() / 1024);
        }
        run.kill();
        // Waits for the process to be gone, so that two runs never overlap on the display or in
        // the shared runtime directory.
        run.waitForFinished();
    }
    server.kill();
    server.waitForFinished();
    std::printf("launch to window shown (real build/bin/dravn under Xvfb, %zu of %d runs): median %.0f ms; "
                "resident memory once shown: median %.1f MiB\n",
                shown.size(), runs, median(shown), median(resident));
}

// The text made by QString::number() lives until the end of the whole printf() statement, so the
// pointer from qPrintable() is still valid when it is printed.
void printRow(const Figures &f)
{
    auto ms = [](double s) { return s * 1e3; };
    std::printf("%-28s %9.3f %9.3f %9.3f %9.3f %10s %7.2f\n", qPrintable(f.name), ms(f.median), ms(f.p99),
                ms(f.max), ms(f.drift),
                std::isnan(f.skew) ? "-" : qPrintable(QString::number(f.skew * 1e6, 'f', 1)), f.cpuPercent);
}

} // namespace

int main(int argc, char *argv[])
{
    // Outlives the single-instance lock that start-up keeps in it.
    static QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set before the form loads, so that the lock lands in this private directory and a DRAVN the
    // user has open does not get in the way. The child process comes through here too and gets a
    // directory of its own.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    // Taken out of the list, as --csv and its file are below, so that the tick count is the first
    // argument left.
    const bool child = arguments.removeAll(QStringLiteral("--real-library")) > 0;
    QString csv;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--csv"));
        at >= 0 && at + 1 < arguments.size()) {
        csv = arguments[at + 1];
        arguments.remove(at, 2);
    }
    // Text that is not a number reads as 0 and is raised to 10, which also keeps the count above
    // the minimum of 2 that dravn() needs.
    const int count = arguments.isEmpty() ? 2000 : std::max(10, arguments[0].toInt());
    if (child)
        return realLibraryChild(count);

    double load[3] = {};
    getloadavg(load, 3);
    std::printf("DRAVN timing: %d ticks at 10 ms each, %d cores, load average %.2f\n"
                "(drift: phase of the last ticks against the first, medians of up to 50 ticks each)\n\n",
                count, int(std::thread::hardware_concurrency()), load[0]);

    Form1 form;
    if (!form.FormLoad())
        return 1;
    form.show();

    std::vector<Figures> rows;
    // This row must stay first: the ratios and targets below take rows.front() as DRAVN's own
    // result.
    rows.push_back(dravn(form, 0, count));
    rows.back().name = QStringLiteral("DRAVN, recording library");
    if (auto real = realLibrary(count))
        rows.push_back(*real);
    else
        std::printf("DRAVN through libtamix: the run on the virtual port failed\n");
    QString linesSummary;
    if (auto tool = linesTool(count, linesSummary))
        rows.push_back(*tool);
    else
        std::printf("tamix-lines: the run on the virtual port failed\n");
    rows.push_back(qtimerAlone(count));
    rows.push_back(sleepUntilLoop(count));
    rows.push_back(sleepForLoop(count));
    if (auto python = pythonLoop(count))
        rows.push_back(*python);
    // Slider 1000 gives ticks of 1010 ms; 11 of them make 10 intervals and take about 11 seconds.
    // Kept out of rows, so that the ratios and the CSV hold 10 ms timers only.
    const Figures slow = dravn(form, 1000, 11);

    std::printf("%-28s %9s %9s %9s %9s %10s %7s\n", "", "median", "p99", "max", "drift", "DTR-RTS", "CPU");
    std::printf("%-28s %9s %9s %9s %9s %10s %7s\n", "", "err ms", "err ms", "err ms", "ms", "skew us",
                "%core");
    for (const Figures &row : rows)
        printRow(row);
    printRow(slow);

    // A reference into the vector, as are those from named() below: adding to rows after this
    // point could leave them dangling.
    const Figures &ours = rows.front();
    std::printf("\nmedian interval error of each / DRAVN's with the recording library (above 1: DRAVN "
                "is closer):\n");
    for (size_t i = 1; i < rows.size(); ++i)
        std::printf("  %-28s %8.2f\n", qPrintable(rows[i].name), rows[i].median / ours.median);
    std::printf("\n1010 ms ticks: largest error %.3f ms\n", slow.max * 1e3);
    if (!linesSummary.isEmpty())
        std::printf("tamix-lines' own summary: %s\n", qPrintable(linesSummary));
    for (const Figures &row : rows)
        if (!std::isnan(row.callNanoseconds))
            std::printf("one DTR or RTS call through libtamix on the virtual port, trace on: %.0f ns\n",
                        row.callNanoseconds);

    if (!csv.isEmpty()) {
        if (std::FILE *file = std::fopen(qPrintable(csv), "w")) {
            // The names are quoted because some contain a comma, such as "DRAVN, recording
            // library". The errors keep their sign, so early and late ticks can be told apart.
            std::fprintf(file, "timer,error_ms\n");
            for (const Figures &row : rows)
                for (double error : row.signedErrors)
                    std::fprintf(file, "\"%s\",%.6f\n", qPrintable(row.name), error * 1e3);
            std::fclose(file);
        }
    }

    // What DRAVN aims for, judged on this run.
    auto named = [&rows](const char *start) -> const Figures & {
        // Finds a row by the start of its name and falls back to DRAVN's own row. The tamix-lines
        // row can be absent, and comparing its address with the first row's tells whether it was
        // found.
        for (const Figures &row : rows)
            if (row.name.startsWith(QLatin1String(start)))
                return row;
        return rows.front();
    };
    const Figures &qtimer = named("QTimer"), &sleepUntil = named("sleep_until"),
                  &lines = named("tamix-lines");
    // Only prints the verdict; a missed target does not change the exit status.
    auto target = [](const QString &what, bool met) {
        std::printf("  %-58s %s\n", qPrintable(what), met ? "met" : "NOT met");
    };
    std::printf("\ntargets at 10 ms:\n");
    target(QStringLiteral("median error at most 2x sleep_until's (%1x)")
               .arg(ours.median / sleepUntil.median, 0, 'f', 2),
           ours.median <= 2 * sleepUntil.median);
    target(QStringLiteral("median error at least 5x below QTimer's (%1x)")
               .arg(qtimer.median / ours.median, 0, 'f', 1),
           qtimer.median >= 5 * ours.median);
    target(QStringLiteral("drift under 1 ms (%1 ms)").arg(ours.drift * 1e3, 0, 'f', 3),
           std::abs(ours.drift) < 0.001);
    // Without any DTR/RTS pair the skew is NAN, the comparison is false and the target counts as
    // not met.
    target(QStringLiteral("DTR-to-RTS skew under 20 us (%1 us)").arg(ours.skew * 1e6, 0, 'f', 1),
           ours.skew < 20e-6);
    target(QStringLiteral("CPU under 1% of a core (%1%)").arg(ours.cpuPercent, 0, 'f', 2),
           ours.cpuPercent < 1);
    if (&lines != &rows.front())
        target(QStringLiteral("tamix-lines: median error at most 2x sleep_until's (%1x)")
                   .arg(lines.median / sleepUntil.median, 0, 'f', 2),
               lines.median <= 2 * sleepUntil.median);
    target(QStringLiteral("1010 ms ticks within 0.2 ms (%1 ms)").arg(slow.max * 1e3, 0, 'f', 3),
           slow.max < 0.0002);
    launch(7);
    form.close();
    return 0;
}
