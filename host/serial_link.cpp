// Serial link through Qt Serial Port, used blocking on the polling thread. A build without Qt
// Serial Port (TALVEK_HOST_HAVE_SERIAL undefined) has a serial link that never opens.
#include "link.h"

#if defined(TALVEK_HOST_HAVE_SERIAL)
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace talvek::host {

namespace {

bool IsPseudoTerminal(const QString& device) {
    const QString path = QFileInfo(device).canonicalFilePath();
    return path.startsWith(QStringLiteral("/dev/pts/")) || path == QStringLiteral("/dev/ptmx");
}

class SerialLink final : public Link {
public:
    SerialLink(SerialSettings settings, int timeoutMs)
        : settings_(std::move(settings)), timeoutMs_(timeoutMs) {}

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
        return true;
    }

    int Transact(const QByteArray& frame, int expected, QByteArray* answer) override {
        if (!port_.isOpen() && !Reopen()) {
            answer->resize(0);
            return 0;
        }
        if (dirty_ || port_.bytesAvailable() > 0) {
            // Late or surplus bytes of an earlier answer must not start this one: answers carry
            // no sequence number, and a read of another block of the same length would pass
            // every check with the wrong words.
            port_.clear(QSerialPort::Input);
            port_.readAll();
            dirty_ = false;
        }
        if (quiet_) {
            // The last answer timed out and may still be on its way: the line must stay quiet
            // for half a timeout before the next request (a timeout and that at most).
            quiet_ = false;
            const int quietMs = std::max(kGapMs, timeoutMs_ / 2);
            QElapsedTimer quiet;
            quiet.start();
            while (port_.waitForReadyRead(quietMs) && quiet.elapsed() < timeoutMs_ + quietMs)
                port_.readAll();
            port_.readAll();
        }
        QElapsedTimer timer;
        timer.start();
        if (port_.write(frame) != frame.size() || !port_.waitForBytesWritten(timeoutMs_)) {
            Fail();
            answer->resize(0);
            return 0;
        }
        // The answer timeout starts once the request is on the wire.
        timer.restart();
        int got = 0;
        char* buf = buffer_.data();
        for (;;) {
            if (expected > 0 && got >= expected) break;
            if (port_.bytesAvailable() == 0) {
                qint64 left = timeoutMs_ - timer.elapsed();
                if (expected <= 0 && got > 0 && left > kGapMs) left = kGapMs;
                if (left <= 0 || !port_.waitForReadyRead(int(left))) {
                    if (port_.error() == QSerialPort::ResourceError)
                        Fail();
                    else if (expected > 0)
                        dirty_ = quiet_ = true;
                    break;
                }
            }
            const qint64 n = port_.read(buf + got, kMaxAnswer - got);
            if (n < 0) {
                Fail();
                break;
            }
            got += int(n);
            if (got >= kMaxAnswer) break;
        }
        if (expected > 0 && got > expected) dirty_ = true;
        answer->resize(got);
        if (got > 0) std::memcpy(answer->data(), buf, size_t(got));
        return got;
    }

    QString Describe() const override {
        return QStringLiteral("serial %1 %2 %3%4%5")
            .arg(settings_.device)
            .arg(settings_.baud)
            .arg(settings_.dataBits)
            .arg(QLatin1Char(settings_.parity))
            .arg(settings_.stopBits);
    }
    int Reconnects() const override { return reopens_; }

private:
    // A port that went away (an unplugged adapter) is opened again, at most once a second.
    void Fail() {
        if (port_.error() == QSerialPort::ResourceError) {
            port_.close();
            SetUp(false);
            nextOpen_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
        dirty_ = true;
    }

    bool Reopen() {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextOpen_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs_));
            return false;
        }
        QString error;
        if (Open(&error)) {
            ++reopens_;
            return true;
        }
        nextOpen_ = now + std::chrono::seconds(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs_));
        return false;
    }

    static constexpr int kGapMs = 20;
    SerialSettings settings_;
    int timeoutMs_;
    QSerialPort port_;
    std::vector<char> buffer_ = std::vector<char>(size_t(kMaxAnswer));
    bool dirty_ = false;
    bool quiet_ = false; // the last answer timed out
    int reopens_ = 0;
    std::chrono::steady_clock::time_point nextOpen_{};
};

} // namespace

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, int timeoutMs) {
    return std::make_unique<SerialLink>(settings, timeoutMs);
}

} // namespace talvek::host

#else

#include <utility>

namespace talvek::host {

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

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, int) {
    return std::make_unique<NoSerialLink>(settings.device);
}

} // namespace talvek::host

#endif
