// Serial link through Qt Serial Port, used blocking on the polling thread. A build without Qt
// Serial Port (TALVEK_RUNTIME_HAVE_SERIAL undefined) has a serial link that never opens.
#include "serial_line_link.h"

#if defined(TALVEK_RUNTIME_HAVE_SERIAL)
#include <QtCore/QFileInfo>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <utility>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace talvek::runtime {

namespace {

bool IsPseudoTerminal(const QString& device) {
    const QString path = QFileInfo(device).canonicalFilePath();
    return path.startsWith(QStringLiteral("/dev/pts/")) || path == QStringLiteral("/dev/ptmx");
}

class SerialLink final : public SerialLineLink {
public:
    SerialLink(SerialSettings settings, const LinkTiming& timing)
        : SerialLineLink(std::move(settings), timing) {}

    bool Open(QString* error) override {
        const SerialSettings& line = settings();
        port_.setPortName(line.device);
        if (!port_.open(QIODevice::ReadWrite)) {
            *error = QStringLiteral("cannot open serial port %1: %2")
                         .arg(line.device, port_.errorString());
            return false;
        }
        // Every setting is tried, so that a pseudo-terminal gets those it takes.
        bool ok = port_.setBaudRate(line.baud);
        ok &= port_.setDataBits(QSerialPort::DataBits(line.dataBits));
        ok &= port_.setParity(line.parity == 'E'   ? QSerialPort::EvenParity
                              : line.parity == 'O' ? QSerialPort::OddParity
                                                   : QSerialPort::NoParity);
        ok &= port_.setStopBits(line.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
        ok &= port_.setFlowControl(QSerialPort::NoFlowControl);
        // A pseudo-terminal (a simulator's end of a virtual line) has no line settings and
        // refuses some of them; a real port must take them all.
        if (!ok && !IsPseudoTerminal(line.device)) {
            *error = SetUpError(port_.errorString());
            port_.close();
            return false;
        }
        port_.clear();
        // What the settings or an earlier line left says nothing of this one.
        port_.clearError();
        hungUp_ = false;
        SetUp(true);
        Emit(LinkEvent::Connected);
        return true;
    }

    // A pseudo-terminal carries bytes only: the line settings it was given describe no line.
    QString Describe() const override {
        if (IsPseudoTerminal(settings().device))
            return QStringLiteral("serial %1 (pseudo-terminal, no line settings)")
                .arg(settings().device);
        return SerialLineLink::Describe();
    }

private:
    bool Ready() override { return port_.isOpen() || Reopen(); }
    bool LineOpen() const override { return port_.isOpen(); }

    bool Send(const char* data, int size) override {
        if (port_.write(data, size) == size && port_.waitForBytesWritten(WaitMs(LastTimeoutUs())))
            return true;
        Fail();
        return false;
    }

    int ReadWithin(int64_t us, char* buf, int size) override {
        if (!port_.isOpen()) return -1;
        if (port_.bytesAvailable() == 0 && !WaitForBytes(us)) {
            if (Gone()) {
                Fail();
                return -1;
            }
            return 0;
        }
        const qint64 n = port_.read(buf, size);
        if (n < 0) {
            Fail();
            return -1;
        }
        return int(n);
    }

    // Qt waits in whole milliseconds; on a POSIX system the port's descriptor is polled to the
    // microsecond first, so that a short window costs no more than itself.
    bool WaitForBytes(int64_t us) {
#if !defined(_WIN32)
        pollfd p{};
        p.fd = int(port_.handle());
        p.events = POLLIN;
        const timespec t{time_t(std::max<int64_t>(us, 0) / 1000000),
                         long(std::max<int64_t>(us, 0) % 1000000) * 1000};
        if (p.fd >= 0) {
            if (::ppoll(&p, 1, &t, nullptr) <= 0) return false;
            if (port_.waitForReadyRead(0) || port_.bytesAvailable() > 0) return true;
            // Nothing to read, and the descriptor says the line was hung up or failed: a
            // pseudo-terminal whose far end closed, an adapter that was unplugged.
            hungUp_ = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            return false;
        }
#endif
        return us > 0 && port_.waitForReadyRead(WaitMs(us));
    }

    static int WaitMs(int64_t us) { return int(std::max<int64_t>((us + 999) / 1000, 1)); }

    // Whether the port went away. Qt says so with a resource error for an unplugged adapter,
    // but with a read or write error for a pseudo-terminal whose far end closed (a read that
    // finds the end of the line); either leaves a port that cannot carry bytes again.
    bool Gone() const {
        if (hungUp_) return true;
        switch (port_.error()) {
        case QSerialPort::ResourceError:
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
            return true;
        default:
            return false;
        }
    }

    // A port that went away is closed, and opened again at most once a second.
    void Fail() {
        if (!Gone()) return;
        hungUp_ = false;
        port_.close();
        Lost();
    }

    QSerialPort port_;
    bool hungUp_ = false;
};

} // namespace

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming& timing) {
    return std::make_unique<SerialLink>(settings, timing);
}

} // namespace talvek::runtime

#else

#include <utility>

namespace talvek::runtime {

namespace {

class NoSerialLink final : public Link {
public:
    explicit NoSerialLink(QString device) : device_(std::move(device)) {}
    bool Open(QString* error) override {
        *error = QStringLiteral("serial %1: this talvek-host was built without Qt Serial Port")
                     .arg(device_);
        return false;
    }
    int Transact(const QByteArray&, int, QByteArray* answer) override {
        answer->clear();
        return 0;
    }
    QString Describe() const override { return QStringLiteral("serial %1").arg(device_); }

private:
    QString device_;
};

} // namespace

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming&) {
    return std::make_unique<NoSerialLink>(settings.device);
}

} // namespace talvek::runtime

#endif
