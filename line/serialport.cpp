// A real terminal device, driven through Qt Serial Port.

#include "port.h"

#include "devices.h"
#include "printable.h"

#include <QFileInfo>
#include <QLockFile>
#include <QSerialPort>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tamix {
namespace {

// Decides from the file system alone whether a path is a terminal, so that
// nothing else is ever opened: opening an arbitrary device can have effects
// of its own.
bool isTerminalDevice(const struct stat &info)
{
    // A terminal is always a character device, so files, pipes and block devices drop out here.
    if (!S_ISCHR(info.st_mode))
        return false;
    const unsigned devMajor = major(info.st_rdev);
    if (devMajor >= 136 && devMajor <= 143) // pseudo-terminal slaves, not in sysfs
        return true;
    if (!QFileInfo(QStringLiteral("/sys/dev/char")).isDir()) {
        // No sysfs to ask: the usual serial majors (ttyS, ttyACM, ttyUSB, ttyAMA).
        for (unsigned serial : {4u, 166u, 188u, 204u})
            if (devMajor == serial)
                return true;
        return false;
    }
    // The kernel links each character device to its subsystem by number. For ttyS0, 4:64, the link
    // ends in "/tty". A missing link gives an empty path and so false.
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", devMajor, minor(info.st_rdev));
    const QString subsystem = QFileInfo(QString::fromLatin1(link)).canonicalFilePath();
    return subsystem.endsWith(QLatin1String("/tty"));
}

// Names what a path turned out to be, once isTerminalDevice has refused it. The last text is
// therefore left for character devices of other kinds.
const char *fileKind(const struct stat &info)
{
    if (S_ISREG(info.st_mode))
        return "eine gewöhnliche Datei";
    if (S_ISDIR(info.st_mode))
        return "ein Verzeichnis";
    if (S_ISFIFO(info.st_mode))
        return "eine Pipe";
    if (S_ISSOCK(info.st_mode))
        return "ein Socket";
    if (S_ISBLK(info.st_mode))
        return "ein Blockgerät";
    return "ein Gerät, das kein Terminal ist";
}

// Builds the advice appended to a permission failure, from the group that owns the device.
std::string groupHint(const struct stat &info)
{
    if (info.st_gid == 0)
        return "; das Gerät gehört allein root: dem Benutzer Zugriff geben, zum Beispiel mit einer "
               "udev-Regel";
    // A group id without an entry in the group database gives null, and the message then shows the
    // bare number.
    const struct group *owner = getgrgid(info.st_gid);
    const std::string name = owner ? owner->gr_name : std::to_string(info.st_gid);
    return "; den Benutzer in die Gruppe " + name + " aufnehmen (sudo adduser $USER " + name +
           ") und neu anmelden";
}

// Qt keeps a lock file per port; its holder is the program that has it open.
std::string lockHolder(const QString &device)
{
    // Symbolic links are resolved first, so an alias leads to the real device's lock:
    // "/dev/ttyUSB0" gives "ttyUSB0", and "/dev/pts/3" gives "pts_3".
    QString lockName = QFileInfo(device).canonicalFilePath().mid(5); // without "/dev/"
    lockName.replace(QLatin1Char('/'), QLatin1Char('_'));
    // The lock may lie in any of these directories. Only its information is read and the lock is
    // never taken. With no readable lock the result is empty and the message names no holder.
    for (const char *dir : {"/var/lock", "/run/lock", "/tmp"}) {
        QLockFile lock(QString::fromLatin1(dir) + QLatin1String("/LCK..") + lockName);
        qint64 pid = 0;
        QString host, app;
        if (lock.getLockInfo(&pid, &host, &app))
            return " von " + (app.isEmpty() ? std::string("einem anderen Programm") : app.toStdString()) +
                   " (PID " + std::to_string(pid) + ")";
    }
    return "";
}

// Owns an already opened QSerialPort. Failures reported by Qt pass through check, which decides
// whether the caller sees a lost port or may carry on. The label and device text serve only the
// messages.
class SerialPort final : public Port
{
public:
    // A port whose missing lines were already reported says nothing more of them.
    SerialPort(std::string label, std::string device, std::unique_ptr<QSerialPort> port, bool reported)
        : label(std::move(label)), device(std::move(device)), port(std::move(port)), reported(reported)
    {
    }

    bool setDtr(bool on) override { return check(port->setDataTerminalReady(on), "DTR setzen"); }
    bool setRts(bool on) override { return check(port->setRequestToSend(on), "RTS setzen"); }
    bool setBreak(bool on) override { return check(port->setBreakEnabled(on), "TXD setzen"); }

    bool sendByte(std::uint8_t byte) override
    {
        const char data = char(byte);
        // waitForBytesWritten covers only the hand-over to the driver; tcdrain then waits until
        // the byte has left the line. A caller that changes a line afterwards does not cut the
        // byte short.
        const bool sent = port->write(&data, 1) == 1 && port->waitForBytesWritten(sendTimeoutMs) &&
                          tcdrain(port->handle()) == 0;
        return check(sent, "ein Byte senden");
    }

    std::optional<int> inputs() override
    {
        const QSerialPort::PinoutSignals lines = port->pinoutSignals();
        // The signals carry no failure value of their own, so the error state tells whether the
        // read worked. This relies on check clearing earlier errors.
        if (!check(port->error() == QSerialPort::NoError, "die Eingangsleitungen lesen"))
            return std::nullopt;
        return (lines & QSerialPort::ClearToSendSignal ? ClearToSend : 0) |
               (lines & QSerialPort::DataSetReadySignal ? DataSetReady : 0) |
               (lines & QSerialPort::RingIndicatorSignal ? RingIndicator : 0) |
               (lines & QSerialPort::DataCarrierDetectSignal ? CarrierDetect : 0);
    }

    // Gives 0 to 255 for a byte, -1 when none came in time, and nullopt when the port is lost.
    std::optional<int> readByte(int timeoutMs) override
    {
        if (!(port->openMode() & QIODevice::ReadOnly)) {
            // Waiting out the timeout keeps a polling caller at the same pace as on a readable
            // port.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return -1; // opened for the lines alone
        }
        // Bytes already buffered are taken without waiting.
        if (port->bytesAvailable() == 0 && !port->waitForReadyRead(timeoutMs)) {
            // Running out of time is an ordinary outcome here. Clearing it lets the next test see
            // NoError and return -1 instead of reporting a failure.
            if (port->error() == QSerialPort::TimeoutError)
                port->clearError();
            if (!check(port->error() == QSerialPort::NoError, "ein Byte lesen"))
                return std::nullopt;
            return -1;
        }
        char data = 0;
        if (port->read(&data, 1) != 1)
            return check(false, "ein Byte lesen") ? std::optional<int>(-1) : std::nullopt;
        // Going through unsigned char keeps 0xFF as 255; a signed char would turn it into -1, the
        // value for no byte.
        return static_cast<unsigned char>(data);
    }

private:
    // A lost device fails every call from then on; anything else (a line that
    // a pseudo-terminal does not have) is reported once and the port stays.
    bool check(bool done, const char *action)
    {
        if (done)
            return true;
        const bool lost = port->error() == QSerialPort::ResourceError;
        // A loss is printed even after an earlier report; other failures are printed only the
        // first time.
        if (lost || !reported) {
            std::fprintf(stderr, "tamix: %s: %s: %s%s fehlgeschlagen: %s\n", label.c_str(), device.c_str(),
                         lost ? "Gerät verloren, " : "", action,
                         port->errorString().toLocal8Bit().constData());
            reported = true;
        }
        // The error would otherwise stay set and make a later inputs or readByte fail for an old
        // reason. It must come after the message, which still needs the error text.
        port->clearError();
        // A failure without loss counts as success for the caller, so a missing line does not
        // close the port.
        return !lost;
    }

    // In milliseconds. It bounds waitForBytesWritten but not tcdrain.
    static constexpr int sendTimeoutMs = 5000;
    std::string label;
    std::string device;
    std::unique_ptr<QSerialPort> port;
    bool reported;
};

// Stops at the first setting the port refuses, so its error text describes that one. Parity 'N'
// has no case and keeps the initial NoParity.
bool applySettings(QSerialPort &port, const ByteSettings &settings)
{
    QSerialPort::Parity parity = QSerialPort::NoParity;
    switch (settings.parity) {
    case 'E':
        parity = QSerialPort::EvenParity;
        break;
    case 'O':
        parity = QSerialPort::OddParity;
        break;
    case 'M':
        parity = QSerialPort::MarkParity;
        break;
    case 'S':
        parity = QSerialPort::SpaceParity;
        break;
    }
    // The DataBits enumerators equal their bit counts, so 8 converts straight to Data8.
    return port.setBaudRate(settings.baud) && port.setParity(parity) &&
           port.setDataBits(QSerialPort::DataBits(settings.dataBits)) &&
           port.setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
}

} // namespace

// Follows symbolic links and opens nothing; a path that cannot be examined counts as no terminal.
bool isTerminalPath(const std::string &device)
{
    struct stat info = {};
    return stat(device.c_str(), &info) == 0 && isTerminalDevice(info);
}

// The checks run from harmless to effective: examine the path, refuse what is no terminal, ask
// admitDevice, and only then open. Each failure returns nullptr with whyNot filled in, and a port
// already opened is closed as its owner goes out of scope.
std::unique_ptr<Port> openSerialPort(const std::string &label, const std::string &device,
                                     const std::optional<ByteSettings> &settings, std::string &whyNot,
                                     bool explicitlyAssigned)
{
    const std::string tryMapping = "; " + label + " mit tamix-ports " + label +
                                   " /dev/ttyUSB0 auf ein anderes Gerät legen, oder mit TAMIX_" + label +
                                   "=virtual ohne Hardware ausprobieren";
    struct stat info = {};
    if (stat(device.c_str(), &info) != 0) {
        // Only a missing device gets the advice to map another one; other causes stand alone.
        whyNot = std::strerror(errno) + (errno == ENOENT ? tryMapping : std::string());
        return nullptr;
    }
    if (!isTerminalDevice(info)) {
        whyNot = std::string("keine serielle Schnittstelle, sondern ") + fileKind(info) + tryMapping;
        return nullptr;
    }
    if (!admitDevice(label, device, explicitlyAssigned, whyNot))
        return nullptr;

    const QString path = QString::fromLocal8Bit(device.c_str());
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(path);
    // Write-only unless bytes are to be read: a port that reads nothing
    // cannot report readable data forever after its device hangs up.
    if (!port->open(settings ? QIODevice::ReadWrite : QIODevice::WriteOnly)) {
        whyNot = port->errorString().toStdString();
        // Qt reports both denied access and a port held by another program as PermissionError. The
        // access test tells them apart: without write permission the group hint helps, otherwise
        // the lock's holder is named.
        if (port->error() == QSerialPort::PermissionError) {
            if (access(device.c_str(), W_OK) != 0)
                whyNot = "keine Berechtigung" + groupHint(info);
            else
                whyNot = "belegt: die Schnittstelle wird" + lockHolder(path) +
                         " benutzt; das andere Programm beenden (ein Terminal, ModemManager)";
        }
        return nullptr;
    }
    // No flow control, so RTS and DTR stay under the caller's control.
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (settings && !applySettings(*port, *settings)) {
        whyNot = "Einstellungen nicht anwendbar: " + port->errorString().toStdString();
        return nullptr;
    }

    // Only the success of the query matters; the levels read are not used.
    int lines = 0;
    const bool hasLines = ioctl(port->handle(), TIOCMGET, &lines) == 0;
    if (!hasLines)
        std::fprintf(stderr, "tamix: %s: %s: hat keine Modemleitungen (%s): DTR und RTS wirken hier nicht\n",
                     label.c_str(), printable(device).c_str(), std::strerror(errno));
    // Passing !hasLines as reported keeps check quiet later: on a pseudo-terminal, which has no
    // such lines, the message above is enough.
    return std::make_unique<SerialPort>(label, printable(device), std::move(port), !hasLines);
}

} // namespace tamix
