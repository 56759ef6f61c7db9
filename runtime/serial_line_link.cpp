/*
 * Paces a serial port's recovery: Lost sets the earliest time for the next open, and Reopen, which
 * the derived links call from Ready, keeps to it and sleeps through requests that find the port
 * down.
 */
#include "serial_line_link.h"

#include <thread>
#include <utility>

namespace talvek::runtime {

namespace {

constexpr std::chrono::seconds kReopenEvery{1};

} // namespace

QString SerialSettings::Format() const {
    return QStringLiteral("%1%2%3").arg(dataBits).arg(QLatin1Char(parity)).arg(stopBits);
}

QString SerialSettings::Describe() const {
    return QStringLiteral("serial %1 %2 %3").arg(device).arg(baud).arg(Format());
}

// The base is initialised before settings_, so Rate() is read before the settings are moved from.
SerialLineLink::SerialLineLink(SerialSettings settings, const LinkTiming& timing)
    : TimedLink(timing, settings.Rate()), settings_(std::move(settings)) {}

bool SerialLineLink::AfterTimeout() {
    const int timeoutMs = int(LastTimeoutUs() / 1000);
    // After a timeout of 250000 us, QuietMs gets 500.
    DiscardUntilQuiet(int64_t(timing().QuietMs(2 * timeoutMs)) * 1000);
    return LineOpen();
}

void SerialLineLink::Lost() {
    SetUp(false);
    Emit(LinkEvent::Lost);
    nextOpen_ = Clock::now() + kReopenEvery;
}

bool SerialLineLink::Reopen() {
    const auto now = Clock::now();
    const auto pause = std::chrono::microseconds(LastTimeoutUs());
    if (now < nextOpen_) {
        // Without this sleep, requests to a closed port would fail instantly and the polling loop
        // could spin.
        std::this_thread::sleep_for(pause);
        return false;
    }
    QString error;
    if (Open(&error)) {
        ++reopens_;
        return true;
    }
    // Counted from before Open, so a slow attempt uses up part of the second.
    nextOpen_ = now + kReopenEvery;
    std::this_thread::sleep_for(pause);
    return false;
}

QString SerialLineLink::SetUpError(const QString& why) const {
    return QStringLiteral("cannot set up serial port %1 (%2 baud, %3): %4")
        .arg(settings_.device)
        .arg(settings_.baud)
        .arg(settings_.Format(), why);
}

} // namespace talvek::runtime
