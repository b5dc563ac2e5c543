// SPDX-License-Identifier: MIT
// A COM port, driven with Windows' own calls: CreateFileW without sharing,
// the lines through EscapeCommFunction and GetCommModemStatus, settings
// through GetCommState and SetCommState, bytes through WriteFile and
// ReadFile with COMMTIMEOUTS.

#include "platform.h"
#include "port.h"
#include "wintext.h"

#include <windows.h>

namespace tamix {
namespace {

using windows::systemText;

// What a failed request tells of the device.
enum class Failure
{
    Unsupported, // the driver has no such request: a line or break it cannot make
    Lost,        // unplugged, removed, or its handle taken away
    Unclear      // the device answered no, or is going: decided by asking it once more
};

Failure failureOf(DWORD error)
{
    switch (error) {
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
        return Failure::Unsupported;
    case ERROR_BAD_COMMAND:       // usbser.sys and the FTDI driver once the plug is out
    case ERROR_DEVICE_REMOVED:    // the device's node is gone
    case ERROR_OPERATION_ABORTED: // a request cut off by the removal
    case ERROR_GEN_FAILURE:       // a USB request that failed on the wire
    case ERROR_ACCESS_DENIED:     // an open handle whose device went away
    case ERROR_NOT_READY:         // Wine, when a pseudo-terminal's other side is closed
    case ERROR_INVALID_HANDLE:
    case ERROR_DEVICE_NOT_CONNECTED:
        return Failure::Lost;
    default:
        return Failure::Unclear;
    }
}

// The key of a port's named mutex: the COM name as the system spells it.
// Global\ reaches every session; where a user may not make global objects,
// Local\ still keeps out every program of the same session. A mutex of
// either scope that exists means the port is held: its holder's handle
// keeps it, and the system closes that when the holder ends.
HANDLE holdName(const std::string &name, bool &heldElsewhere)
{
    heldElsewhere = false;
    const std::wstring scopes[] = {windows::wide("Global\\tamix-" + name),
                                   windows::wide("Local\\tamix-" + name)};
    for (const std::wstring &scoped : scopes) {
        HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, scoped.c_str());
        // One this user may not open is another user's: held all the same.
        if (existing || GetLastError() == ERROR_ACCESS_DENIED) {
            if (existing)
                CloseHandle(existing);
            heldElsewhere = true;
            return nullptr;
        }
    }
    for (const std::wstring &scoped : scopes) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, scoped.c_str());
        const DWORD error = GetLastError();
        if (mutex && error == ERROR_ALREADY_EXISTS) {
            CloseHandle(mutex);
            heldElsewhere = true;
            return nullptr;
        }
        if (mutex)
            return mutex;
        if (error != ERROR_ACCESS_DENIED)
            return nullptr;
    }
    return nullptr;
}

DCB rawSettings(const DCB &found, const ByteSettings &settings)
{
    DCB dcb = found;
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = DWORD(settings.baud);
    dcb.ByteSize = BYTE(settings.dataBits);
    // Two stop bits after five data bits are one and a half on the wire, and
    // the DCB says so: serial.sys refuses TWOSTOPBITS with five data bits.
    if (settings.stopBits == 2)
        dcb.StopBits = settings.dataBits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        dcb.StopBits = ONESTOPBIT;
    switch (settings.parity) {
    case 'E':
        dcb.Parity = EVENPARITY;
        break;
    case 'O':
        dcb.Parity = ODDPARITY;
        break;
    case 'M':
        dcb.Parity = MARKPARITY;
        break;
    case 'S':
        dcb.Parity = SPACEPARITY;
        break;
    default:
        dcb.Parity = NOPARITY;
    }
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != 'N';
    // No flow control: the caller alone sets DTR and RTS. Both are raised
    // here, as Linux raises them when a port opens.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    return dcb;
}

class SerialPort final : public Port
{
public:
    SerialPort(const std::string &label, const std::string &name, HANDLE handle, HANDLE mutex, bool readable,
               const DCB &saved, const COMMTIMEOUTS &savedTimeouts)
        : who(label == name ? label : label + ": " + name), handle(handle), mutex(mutex), readable(readable),
          saved(saved), savedTimeouts(savedTimeouts)
    {
    }

    // Leaves the device as it was found, with DTR and RTS down: Windows'
    // drivers drop them when the handle closes, Wine does not. The earlier
    // settings come back without their "enable" for DTR and RTS, which
    // would raise both for a moment before the close drops them (a reset
    // pulse for many boards); a handshake or toggle mode comes back as it was.
    ~SerialPort() override
    {
        EscapeCommFunction(handle, CLRDTR);
        EscapeCommFunction(handle, CLRRTS);
        DCB back = saved;
        if (back.fDtrControl == DTR_CONTROL_ENABLE)
            back.fDtrControl = DTR_CONTROL_DISABLE;
        if (back.fRtsControl == RTS_CONTROL_ENABLE)
            back.fRtsControl = RTS_CONTROL_DISABLE;
        SetCommState(handle, &back);
        SetCommTimeouts(handle, &savedTimeouts);
        EscapeCommFunction(handle, CLRDTR);
        EscapeCommFunction(handle, CLRRTS);
        CloseHandle(handle);
        CloseHandle(mutex); // last: no other opener gets in before the port is closed
    }

    bool setDtr(bool on) override
    {
        dtr = on;
        return check(EscapeCommFunction(handle, on ? SETDTR : CLRDTR), "DTR setzen");
    }

    // usbser.sys, the driver of boards that are their own USB serial device,
    // sends the device nothing when only RTS changes: a DTR request carries
    // both lines. So every RTS request is followed by one for DTR at its
    // present level; other drivers change nothing on it.
    bool setRts(bool on) override
    {
        if (!check(EscapeCommFunction(handle, on ? SETRTS : CLRRTS), "RTS setzen"))
            return false;
        return check(EscapeCommFunction(handle, dtr ? SETDTR : CLRDTR), "DTR setzen");
    }

    bool setBreak(bool on) override
    {
        if (noBreak)
            return true;
        const BOOL done = on ? SetCommBreak(handle) : ClearCommBreak(handle);
        const DWORD error = done ? 0 : GetLastError();
        if (!done && failureOf(error) == Failure::Unsupported) {
            noBreak = true;
            platform::say(who + ": TXD hält hier nicht: das Gerät kann keinen Break senden (" +
                          systemText(error) + "); DTR und RTS wirken weiter");
            return true;
        }
        SetLastError(error);
        return check(done, "TXD setzen");
    }

    bool sendByte(std::uint8_t byte) override
    {
        if (!setTimeouts(0))
            return check(FALSE, "ein Byte senden");
        const long long deadline = platform::monotonicMicros() + sendTimeoutMs * 1000LL;
        DWORD written = 0;
        if (!WriteFile(handle, &byte, 1, &written, nullptr))
            return check(FALSE, "ein Byte senden");
        if (written != 1)
            return notSent();
        // Until it has left the port: the driver's queue empty.
        for (;;) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!ClearCommError(handle, &errors, &status))
                return check(FALSE, "ein Byte senden");
            if (status.cbOutQue == 0)
                return check(TRUE, "ein Byte senden");
            if (platform::monotonicMicros() >= deadline)
                return notSent();
            Sleep(1);
        }
    }

    std::optional<int> inputs() override
    {
        DWORD lines = 0;
        if (!GetCommModemStatus(handle, &lines)) {
            if (!check(FALSE, "die Eingangsleitungen lesen"))
                return std::nullopt;
            return 0; // a device without modem lines, or one that did not answer
        }
        return (lines & MS_CTS_ON ? ClearToSend : 0) | (lines & MS_DSR_ON ? DataSetReady : 0) |
               (lines & MS_RING_ON ? RingIndicator : 0) | (lines & MS_RLSD_ON ? CarrierDetect : 0);
    }

    std::optional<int> readByte(int timeoutMs) override
    {
        if (!readable) {
            if (timeoutMs > 0)
                platform::sleepMs(timeoutMs);
            return -1; // opened for the lines alone
        }
        const long long deadline = platform::monotonicMicros() + timeoutMs * 1000LL;
        for (;;) {
            const long long left = (deadline - platform::monotonicMicros() + 999) / 1000;
            std::uint8_t byte = 0;
            DWORD got = 0;
            if (!setTimeouts(left > 0 ? int(left) : 0) || !ReadFile(handle, &byte, 1, &got, nullptr)) {
                // A refusal keeps the port; the timeout is waited all the
                // same, so that a loop of READBYTEs does not spin on it.
                if (!check(FALSE, "ein Byte lesen"))
                    return std::nullopt;
                waitUntil(deadline);
                return -1;
            }
            if (got == 1)
                return byte;
            // Nothing came: the device may have gone away meanwhile, which
            // a read that waits its whole time does not tell (Wine on a
            // pseudo-terminal whose other side closed), and one that ends
            // early may mean too.
            if (const std::optional<DWORD> error = gone()) {
                lose(*error, "ein Byte lesen");
                return std::nullopt;
            }
            if (platform::monotonicMicros() >= deadline - 1000)
                return -1;
            Sleep(1); // a driver that ended the wait early
        }
    }

    bool isHealthy() override { return stillThere(); }

private:
    // The port still answers: what a pulled plug takes away first.
    bool stillThere()
    {
        DCB now{};
        now.DCBlength = sizeof now;
        return GetCommState(handle, &now) != 0;
    }

    // The error that shows the device gone; nullopt while it is there. Its
    // input lines are one request to ask; a device that has none (a
    // pseudo-terminal under Wine) is asked for its settings as well.
    std::optional<DWORD> gone()
    {
        DWORD lines = 0;
        if (GetCommModemStatus(handle, &lines))
            return std::nullopt;
        const DWORD error = GetLastError();
        if (failureOf(error) == Failure::Lost)
            return error;
        if (!stillThere())
            return GetLastError();
        return std::nullopt;
    }

    static void waitUntil(long long deadline)
    {
        const long long left = (deadline - platform::monotonicMicros() + 999) / 1000;
        if (left > 0)
            platform::sleepMs(std::int32_t(left));
    }

    // COMMTIMEOUTS for READBYTE: a read returns as soon as a byte is there,
    // or with none after timeoutMs; a write gives up after sendTimeoutMs.
    bool setTimeouts(int timeoutMs)
    {
        if (timeoutsSet == timeoutMs)
            return true;
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = timeoutMs > 0 ? MAXDWORD : 0;
        timeouts.ReadTotalTimeoutConstant = DWORD(timeoutMs);
        timeouts.WriteTotalTimeoutConstant = sendTimeoutMs;
        if (!SetCommTimeouts(handle, &timeouts))
            return false;
        timeoutsSet = timeoutMs;
        return true;
    }

    bool notSent()
    {
        if (!notSentSaid)
            platform::say(who + ": ein Byte senden fehlgeschlagen: nach 5 s nicht gesendet");
        notSentSaid = true;
        return true;
    }

    // As on Linux: a lost device fails every call from then on; a request
    // the device refuses while it is still there keeps the port, and a run
    // of refusals is said once; a request the driver does not have (DTR and
    // RTS on a pseudo-terminal under Wine) is reported once.
    bool check(BOOL done, const char *action)
    {
        if (done) {
            endRefusals();
            return true;
        }
        const DWORD error = GetLastError();
        const Failure failure = failureOf(error);
        if (failure == Failure::Lost || (failure == Failure::Unclear && !stillThere()))
            return lose(error, action);
        if (failure == Failure::Unclear) {
            refused(error, action);
            return true;
        }
        if (!unsupportedSaid) {
            platform::say(who + ": " + action + " fehlgeschlagen: " + systemText(error));
            unsupportedSaid = true;
        }
        return true;
    }

    bool lose(DWORD error, const char *action)
    {
        platform::say(who + ": Gerät verloren, " + action + " fehlgeschlagen: " + systemText(error));
        refusals = {};
        return false;
    }

    void refused(DWORD error, const char *action)
    {
        const long long now = platform::monotonicMicros();
        if (!refusals.count) {
            refusals.since = now;
            refusals.first = std::string(action) + ": " + systemText(error);
        }
        ++refusals.count;
        if (!refusals.said && now - refusals.since >= refusalSayMs * 1000LL) {
            platform::say(who + ": das Gerät lehnt Anfragen ab, seit " + std::to_string(refusalSayMs) +
                          " ms (" + refusals.first + "); die Schnittstelle bleibt geöffnet");
            refusals.said = true;
        }
    }

    void endRefusals()
    {
        if (refusals.count && !refusals.said)
            platform::say(who + ": das Gerät hat " + std::to_string(refusals.count) + " Anfrage" +
                          (refusals.count == 1 ? "" : "n") + " abgelehnt (" + refusals.first +
                          ") und nimmt sie wieder an; die Schnittstelle blieb geöffnet");
        refusals = {};
    }

    static constexpr int sendTimeoutMs = 5000;
    static constexpr int refusalSayMs = 1000;

    struct Refusals
    {
        int count = 0;
        bool said = false;
        long long since = 0;
        std::string first;
    };

    // What the messages start with: "COM1: COM5", or "COM1" alone when
    // COM1 is the system's COM1.
    std::string who;
    HANDLE handle;
    HANDLE mutex;
    bool readable;
    bool dtr = true;              // raised at open
    bool unsupportedSaid = false; // a request the driver does not have
    bool notSentSaid = false;     // a byte that did not leave within 5 s
    bool noBreak = false;
    int timeoutsSet = -1;
    Refusals refusals;
    DCB saved;
    COMMTIMEOUTS savedTimeouts;
};

std::string busy()
{
    return "belegt: die Schnittstelle wird von einem anderen Programm benutzt (Windows sagt nicht, von "
           "welchem); das andere Programm beenden (ein Terminal, eine Entwicklungsumgebung)";
}

} // namespace

std::unique_ptr<Port> openSerialPort(const std::string &label, const std::string &device,
                                     const std::optional<ByteSettings> &settings, std::string &whyNot, bool)
{
    const std::string tryMapping = "; " + label + " mit tamix-ports " + label +
                                   " COM5 auf eine andere Schnittstelle legen, oder mit TAMIX_" + label +
                                   "=virtual ohne Hardware ausprobieren";
    const std::string name = windows::comName(device);
    if (name.empty()) {
        whyNot = "keine COM-Schnittstelle (COM5, COM5:, \\\\.\\COM5)" + tryMapping;
        return nullptr;
    }
    // Two programs of this library refuse each other by the name they hold
    // while the port is open, also where the system lets a second one open
    // the device (Wine does).
    bool heldElsewhere = false;
    HANDLE mutex = holdName(name, heldElsewhere);
    if (heldElsewhere) {
        whyNot = "belegt: ein anderes Programm mit dieser Bibliothek hat die Schnittstelle offen; es beenden";
        return nullptr;
    }
    if (!mutex) {
        whyNot = "kann die Schnittstelle nicht für sich sperren: " + systemText(GetLastError());
        return nullptr;
    }
    // \\.\COM10 and above are reached only so; COM1 to COM9 as well.
    HANDLE handle = CreateFileW(windows::wide("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(mutex);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            whyNot = busy();
        else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            whyNot = "nicht vorhanden: " + systemText(error) +
                     "; vorhandene COM-Schnittstellen: " + windows::listed(windows::presentPorts()) +
                     tryMapping;
        else
            whyNot = systemText(error);
        return nullptr;
    }
    DCB saved{};
    saved.DCBlength = sizeof saved;
    COMMTIMEOUTS savedTimeouts{};
    if (!GetCommState(handle, &saved) || !GetCommTimeouts(handle, &savedTimeouts)) {
        whyNot = "keine serielle Schnittstelle: " + systemText(GetLastError()) + tryMapping;
        CloseHandle(handle);
        CloseHandle(mutex);
        return nullptr;
    }
    DCB raw = rawSettings(saved, settings.value_or(ByteSettings{}));
    if (!SetCommState(handle, &raw)) {
        whyNot = "Einstellungen nicht anwendbar: " + systemText(GetLastError());
        SetCommState(handle, &saved);
        CloseHandle(handle);
        CloseHandle(mutex);
        return nullptr;
    }
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return std::make_unique<SerialPort>(label, name, handle, mutex, settings.has_value(), saved,
                                        savedTimeouts);
}

} // namespace tamix
