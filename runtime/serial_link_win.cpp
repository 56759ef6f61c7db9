// Serial link on the Win32 communications API, for the Windows build: a COM port opened for
// overlapped I/O and used blocking on the polling thread. Windows waits in whole milliseconds:
// the tool asks for a 1 ms timer period while a port is open, so that a short answer window
// costs a millisecond or two rather than a 15.6 ms clock tick.
#include "serial_line_link.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <utility>

namespace talvek::runtime {

namespace {

// "COM3" -> "\\.\COM3": only COM1..COM9 have a plain DOS name, the device namespace reaches
// every port. A name given with a namespace prefix is taken as it is.
QString DevicePath(const QString& device) {
    if (device.startsWith(QStringLiteral("\\\\.\\")) || device.startsWith(QStringLiteral("\\\\?\\")))
        return device;
    return QStringLiteral("\\\\.\\") + device;
}

// The system's text for an error code, on one line.
QString SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message;
    if (n > 0 && text) message = QString::fromWCharArray(text, int(n)).simplified();
    if (text) LocalFree(text);
    if (message.endsWith(QLatin1Char('.'))) message.chop(1);
    if (message.isEmpty()) message = QStringLiteral("error %1").arg(code);
    return message;
}

// Milliseconds for a wait of `us`, rounded up: a wait never ends before its time.
DWORD WaitMs(int64_t us) { return DWORD(std::max<int64_t>((us + 999) / 1000, 0)); }

class WinSerialLink final : public SerialLineLink {
public:
    WinSerialLink(SerialSettings settings, const LinkTiming& timing)
        : SerialLineLink(std::move(settings), timing) {
        readDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~WinSerialLink() override {
        Close();
        if (readDone_) CloseHandle(readDone_);
        if (writeDone_) CloseHandle(writeDone_);
    }

    bool Open(QString* error) override {
        const std::wstring path = DevicePath(settings().device).toStdWString();
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *error = QStringLiteral("cannot open serial port %1: %2")
                         .arg(settings().device, SystemMessage(GetLastError()));
            return false;
        }
        if (!readDone_ || !writeDone_ || !SetUpLine(h)) {
            *error = SetUpError(SystemMessage(GetLastError()));
            CloseHandle(h);
            return false;
        }
        port_ = h;
        if (!finePeriod_) finePeriod_ = timeBeginPeriod(1) == TIMERR_NOERROR;
        SetUp(true);
        Emit(LinkEvent::Connected);
        return true;
    }

private:
    // The character format, no flow control (DTR and RTS on, for adapters and devices powered
    // or enabled by them), line errors that do not stop the port, and no timeouts of the
    // driver's own: every wait is this link's, on an overlapped operation.
    bool SetUpLine(HANDLE h) {
        const SerialSettings& line = settings();
        SetupComm(h, 4096, 4096);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h, &dcb)) return false;
        dcb.BaudRate = DWORD(line.baud);
        dcb.ByteSize = BYTE(line.dataBits);
        dcb.Parity = line.parity == 'E'   ? EVENPARITY
                     : line.parity == 'O' ? ODDPARITY
                                          : NOPARITY;
        dcb.StopBits = line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = line.parity != 'N';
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
        if (!SetCommState(h, &dcb)) return false;
        COMMTIMEOUTS none{};
        if (!SetCommTimeouts(h, &none)) return false;
        PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
        return true;
    }

    bool Ready() override { return port_ != INVALID_HANDLE_VALUE || Reopen(); }
    bool LineOpen() const override { return port_ != INVALID_HANDLE_VALUE; }

    // Waits for the frame to leave for as long as the last answer timeout and the frame's own
    // line time: a write that does not finish in time fails the exchange, an error loses the
    // port.
    bool Send(const char* data, int size) override {
        if (port_ == INVALID_HANDLE_VALUE) return false;
        OVERLAPPED ov{};
        ov.hEvent = writeDone_;
        ResetEvent(writeDone_);
        DWORD written = 0;
        const int64_t limitUs = LastTimeoutUs() + settings().Rate().Us(size);
        if (!Start(WriteFile(port_, data, DWORD(size), nullptr, &ov)) ||
            !Finish(&ov, WaitMs(limitUs), &written)) {
            Fail();
            return false;
        }
        return written == DWORD(size);
    }

    // What is queued is read at once; on an empty queue one byte is waited for, then whatever
    // came with it.
    int ReadWithin(int64_t us, char* buf, int size) override {
        if (port_ == INVALID_HANDLE_VALUE) return -1;
        if (size <= 0) return 0;
        const int queued = ReadQueued(buf, size);
        if (queued != 0 || us <= 0) return queued;
        OVERLAPPED ov{};
        ov.hEvent = readDone_;
        ResetEvent(readDone_);
        DWORD n = 0;
        if (!Start(ReadFile(port_, buf, 1, nullptr, &ov)) || !Finish(&ov, WaitMs(us), &n)) {
            Fail();
            return -1;
        }
        if (n == 0) return 0;
        const int more = ReadQueued(buf + 1, size - 1);
        return more < 0 ? -1 : 1 + more;
    }

    // Reads the bytes the driver holds, at most `size`, without waiting; -1 when the port
    // was lost.
    int ReadQueued(char* buf, int size) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(port_, &errors, &stat)) {
            Fail();
            return -1;
        }
        const DWORD want = std::min<DWORD>(stat.cbInQue, DWORD(size));
        if (want == 0) return 0;
        OVERLAPPED ov{};
        ov.hEvent = readDone_;
        ResetEvent(readDone_);
        DWORD n = 0;
        // The bytes are there: the read ends at once.
        if (!Start(ReadFile(port_, buf, want, nullptr, &ov)) ||
            !Finish(&ov, WaitMs(LastTimeoutUs()), &n)) {
            Fail();
            return -1;
        }
        return int(n);
    }

    // An overlapped operation was started: it ended at once or is pending.
    static bool Start(BOOL done) { return done || GetLastError() == ERROR_IO_PENDING; }

    // Waits up to `ms` for an operation started on the port; on time-out it is cancelled, and
    // what it moved before the cancel counts. False on an error of the port.
    bool Finish(OVERLAPPED* ov, DWORD ms, DWORD* n) {
        *n = 0;
        const bool timedOut = WaitForSingleObject(ov->hEvent, ms) != WAIT_OBJECT_0;
        if (timedOut) CancelIo(port_);
        if (GetOverlappedResult(port_, ov, n, TRUE)) return true;
        return timedOut && GetLastError() == ERROR_OPERATION_ABORTED;
    }

    // The port failed (an adapter pulled out, a device server gone): it is closed and opened
    // again, at most once a second.
    void Fail() {
        Close();
        Lost();
    }

    void Close() {
        if (port_ != INVALID_HANDLE_VALUE) {
            CancelIo(port_);
            CloseHandle(port_);
            port_ = INVALID_HANDLE_VALUE;
        }
        if (finePeriod_) {
            timeEndPeriod(1);
            finePeriod_ = false;
        }
        SetUp(false);
    }

    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE readDone_ = nullptr;
    HANDLE writeDone_ = nullptr;
    bool finePeriod_ = false;
};

} // namespace

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming& timing) {
    return std::make_unique<WinSerialLink>(settings, timing);
}

} // namespace talvek::runtime
