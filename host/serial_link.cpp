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
    SerialLink(SerialSettings settings, const LinkTiming& timing)
        : settings_(std::move(settings)), timing_(timing), timeoutMs_(timing.timeoutMs) {}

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

    int Transact(const QByteArray& frame, int expected, QByteArray* answer) override {
        answer->resize(0);
        if (!port_.isOpen() && !Reopen()) return 0;
        // Bytes waiting before a request are the rest of an earlier answer. After a timeout
        // the line must moreover stay quiet for a while: the late answer may still come. On a
        // serial line timing is the only defence; the quiet interval must exceed the worst
        // delay of the device beyond the answer timeout.
        DiscardUntilQuiet(afterTimeout_ ? timing_.QuietMs(2 * timeoutMs_) : 0);
        afterTimeout_ = false;
        if (port_.write(frame) != frame.size() || !port_.waitForBytesWritten(timeoutMs_)) {
            Fail();
            return 0;
        }
        Emit(LinkEvent::RequestSent, frame.constData(), int(frame.size()));
        // The answer timeout starts once the request is on the wire.
        QElapsedTimer timer;
        timer.start();
        int got = 0;
        char* buf = buffer_.data();
        for (;;) {
            if (expected > 0 && got >= expected) break;
            if (port_.bytesAvailable() == 0) {
                qint64 left = timeoutMs_ - timer.elapsed();
                if (expected <= 0 && got > 0 && left > kGapMs) left = kGapMs;
                if (left <= 0 || !port_.waitForReadyRead(int(left))) {
                    if (port_.error() == QSerialPort::ResourceError) {
                        Fail();
                    } else if (expected > 0) {
                        Emit(LinkEvent::Timeout);
                        afterTimeout_ = true;
                    }
                    break;
                }
            }
            const qint64 n = port_.read(buf + got, kMaxAnswer - got);
            if (n < 0) {
                Fail();
                break;
            }
            if (n > 0) Emit(LinkEvent::BytesReceived, buf + got, int(n));
            got += int(n);
            if (got >= kMaxAnswer) break;
        }
        if (expected > 0 && got >= expected && timing_.guardMs > 0 && port_.isOpen()) {
            // Whatever comes within the guard interval after a complete answer (the answer
            // sent twice, or an earlier one that was late) makes the bytes taken for the
            // answer untrustworthy: they go on together, too long for the driver's length
            // check, so that the request fails and is sent again.
            const int answerBytes = got;
            QElapsedTimer limit;
            limit.start();
            while (got < kMaxAnswer && (port_.bytesAvailable() > 0 ||
                                        port_.waitForReadyRead(timing_.guardMs))) {
                const qint64 n = port_.read(buf + got, kMaxAnswer - got);
                if (n <= 0) break;
                Emit(LinkEvent::LateDiscarded, buf + got, int(n));
                got += int(n);
                if (limit.elapsed() > timeoutMs_ + timing_.guardMs) break;
            }
            if (got > answerBytes) CountLateExchange();
        }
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
            Emit(LinkEvent::Lost);
            nextOpen_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        } else {
            afterTimeout_ = true; // what the line does next is not known: wait for quiet
        }
    }

    // Throws away what is waiting, and what comes until the line has been quiet for
    // `quietMs`; a peer that never stops costs a timeout and the quiet interval at most.
    void DiscardUntilQuiet(int quietMs) {
        QElapsedTimer limit;
        limit.start();
        char scrap[4096];
        for (;;) {
            if (port_.bytesAvailable() == 0 && (quietMs <= 0 || !port_.waitForReadyRead(quietMs)))
                break;
            const qint64 n = port_.read(scrap, sizeof scrap);
            if (n <= 0) break;
            Emit(LinkEvent::LateDiscarded, scrap, int(n));
            if (limit.elapsed() >= timeoutMs_ + quietMs) break;
        }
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
    LinkTiming timing_;
    int timeoutMs_;
    QSerialPort port_;
    std::vector<char> buffer_ = std::vector<char>(size_t(kMaxAnswer));
    bool afterTimeout_ = false; // the last answer timed out
    int reopens_ = 0;
    std::chrono::steady_clock::time_point nextOpen_{};
};

} // namespace

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming& timing) {
    return std::make_unique<SerialLink>(settings, timing);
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

std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming&) {
    return std::make_unique<NoSerialLink>(settings.device);
}

} // namespace talvek::host

#endif
