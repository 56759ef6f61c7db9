// Serial link through Qt Serial Port, used blocking on the polling thread. A build without Qt
// Serial Port (TALVEK_RUNTIME_HAVE_SERIAL undefined) has a serial link that never opens.
#include "timed_link.h"

#if defined(TALVEK_RUNTIME_HAVE_SERIAL)
#include <QtCore/QFileInfo>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace talvek::runtime {

namespace {

bool IsPseudoTerminal(const QString& device) {
    const QString path = QFileInfo(device).canonicalFilePath();
    return path.startsWith(QStringLiteral("/dev/pts/")) || path == QStringLiteral("/dev/ptmx");
}

class SerialLink final : public TimedLink {
public:
    SerialLink(SerialSettings settings, const LinkTiming& timing)
        : TimedLink(timing, settings.Rate()), settings_(std::move(settings)) {}

    bool Open(QString* error) override {
        port_.setPortName(settings_.device);
        if (!port_.open(QIODevice::ReadWrite)) {
            *error = QStringLiteral("cannot open serial port %1: %2")
                         .arg(settings_.device, port_.errorString());
            return false;
        }
        // Every setting is tried, so that a pseudo-terminal gets those it takes.
        bool ok = port_.setBaudRate(settings_.baud);
        ok &= port_.setDataBits(QSerialPort::DataBits(settings_.dataBits));
        ok &= port_.setParity(settings_.parity == 'E'   ? QSerialPort::EvenParity
                              : settings_.parity == 'O' ? QSerialPort::OddParity
                                                        : QSerialPort::NoParity);
        ok &= port_.setStopBits(settings_.stopBits == 2 ? QSerialPort::TwoStop
                                                        : QSerialPort::OneStop);
        ok &= port_.setFlowControl(QSerialPort::NoFlowControl);
        // A pseudo-terminal (a simulator's end of a virtual line) has no line settings and
        // refuses some of them; a real port must take them all.
        if (!ok && !IsPseudoTerminal(settings_.device)) {
            *error = QStringLiteral("cannot set up serial port %1 (%2 baud, %3%4%5): %6")
                         .arg(settings_.device)
                         .arg(settings_.baud)
                         .arg(settings_.dataBits)
                         .arg(QLatin1Char(settings_.parity))
                         .arg(settings_.stopBits)
                         .arg(port_.errorString());
            port_.close();
            return false;
        }
        port_.clear();
        SetUp(true);
        Emit(LinkEvent::Connected);
        return true;
    }

    // A pseudo-terminal carries bytes only: the line settings it was given describe no line.
    QString Describe() const override {
        if (IsPseudoTerminal(settings_.device))
            return QStringLiteral("serial %1 (pseudo-terminal, no line settings)")
                .arg(settings_.device);
        return QStringLiteral("serial %1 %2 %3%4%5")
            .arg(settings_.device)
            .arg(settings_.baud)
            .arg(settings_.dataBits)
            .arg(QLatin1Char(settings_.parity))
            .arg(settings_.stopBits);
    }
    int Reconnects() const override { return reopens_; }

private:
    bool Ready() override { return port_.isOpen() || Reopen(); }
    bool LineOpen() const override { return port_.isOpen(); }

    bool Send(const char* data, int size) override {
        if (port_.write(data, size) == size && port_.waitForBytesWritten(WaitMs(LastTimeoutUs())))
            return true;
        Fail();
        return false;
    }

    // A serial line has no other defence than timing: after a timeout the line must stay quiet
    // for longer than the device's worst delay beyond the answer timeout.
    bool AfterTimeout() override {
        const int timeoutMs = int(LastTimeoutUs() / 1000);
        DiscardUntilQuiet(int64_t(timing().QuietMs(2 * timeoutMs)) * 1000);
        return port_.isOpen();
    }

    int ReadWithin(int64_t us, char* buf, int size) override {
        if (!port_.isOpen()) return -1;
        if (port_.bytesAvailable() == 0 && !WaitForBytes(us)) {
            if (port_.error() == QSerialPort::ResourceError) {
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
            return port_.waitForReadyRead(0) || port_.bytesAvailable() > 0;
        }
#endif
        return us > 0 && port_.waitForReadyRead(WaitMs(us));
    }

    static int WaitMs(int64_t us) { return int(std::max<int64_t>((us + 999) / 1000, 1)); }

    // A port that went away (an unplugged adapter) is opened again, at most once a second.
    void Fail() {
        if (port_.error() == QSerialPort::ResourceError) {
            port_.close();
            SetUp(false);
            Emit(LinkEvent::Lost);
            nextOpen_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
    }

    bool Reopen() {
        const auto now = std::chrono::steady_clock::now();
        const auto pause = std::chrono::microseconds(LastTimeoutUs());
        if (now < nextOpen_) {
            std::this_thread::sleep_for(pause);
            return false;
        }
        QString error;
        if (Open(&error)) {
            ++reopens_;
            return true;
        }
        nextOpen_ = now + std::chrono::seconds(1);
        std::this_thread::sleep_for(pause);
        return false;
    }

    SerialSettings settings_;
    QSerialPort port_;
    int reopens_ = 0;
    std::chrono::steady_clock::time_point nextOpen_{};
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
