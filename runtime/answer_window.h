// When a request's own answer can arrive, learned per link.
//
// Answers carry no request number: an answer that comes late, or twice, passes every check of
// the next request of the same length. Only time tells them apart. A device begins its answer
// within its answer time after the request went out (the request's time on the line, then the
// device's own turnaround). So, measured from the send:
//   - bytes that begin before the earliest moment the own answer could begin are not it;
//   - bytes that come after the answer, up to the latest moment the own answer could have
//     begun, show that the bytes taken may not be the own answer: the own answer may be the
//     bytes that came after them.
// Either way the exchange fails and is sent again once the line is quiet. The latest moment is
// learned from the time to the first byte of trusted answers; on a serial line it has usually
// passed before a long answer has ended, so watching for it costs nothing there.
//
// Pure: times in microseconds, no clock and no I/O.
#ifndef TALVEK_RUNTIME_ANSWER_WINDOW_H
#define TALVEK_RUNTIME_ANSWER_WINDOW_H

#include <array>
#include <cstdint>
#include <string>

namespace talvek::runtime {

// The serial line a device answers on (a serial port, or the line behind a serial device
// server). A baud rate of 0: none is known, bytes take no time.
struct LineRate {
    int baud = 0;
    int bitsPerChar = 10; // start bit, data bits, parity bit, stop bits
    // Time on the line of `bytes` bytes, rounded up.
    int64_t Us(int64_t bytes) const {
        return baud > 0 ? (bytes * bitsPerChar * 1000000 + baud - 1) / baud : 0;
    }
};

// How the window is set: learned (the default), a fixed latest answer time, or no check.
struct WindowSetting {
    enum Mode { Learned, Fixed, Off };
    Mode mode = Learned;
    int64_t fixedUs = 0; // Fixed: the latest a device begins its answer after the request
};

// "auto" (learned), "off", or the latest answer time in milliseconds ("20", "0.5"). False for
// anything else.
bool ParseWindowSetting(const std::string& text, WindowSetting* setting);

class AnswerWindow {
public:
    // `timeoutMs` < 0: the timeout follows from the line (see TimeoutUs).
    AnswerWindow(int timeoutMs, int guardMs, WindowSetting setting, LineRate rate);

    // Answer timeout of one exchange: the given timeout, or else the device allowance plus
    // 5/4 of the line time of the request and of the expected answer.
    int64_t TimeoutUs(int requestBytes, int expected) const;

    // From the send: the own answer cannot begin before EarliestUs (0: anything may come at
    // once), and after the answer the line is watched until WatchUntilUs: bytes until then fail
    // the exchange. `firstByteUs` is when this answer began, `answerEndUs` when it was complete.
    int64_t EarliestUs() const;
    int64_t WatchUntilUs(int requestBytes, int64_t firstByteUs, int64_t answerEndUs) const;

    // A trusted exchange: its answer began `firstByteUs` after the send.
    void Learn(int requestBytes, int64_t firstByteUs);
    // The exchange failed on its timing; the next one follows a quiet line, and its answer is
    // trusted to begin whenever it begins (so a device that became faster is learned again).
    void Failed() { afterQuiet_ = true; }
    // True while the next exchange follows a quiet line (at the start, and after a failure).
    bool AfterQuiet() const { return afterQuiet_; }

    // A device that repeats its answers later than its answer time: bytes came between a good
    // answer's end and the next request (or just after it), `sinceAnswerEndUs` after that end.
    // The next requests then wait twice that long after each answer, so that a repeat is thrown
    // away before it can meet a request. Halved after every kCleanRun
    // exchanges without such bytes.
    void StrayAfterAnswer(int64_t sinceAnswerEndUs);
    void CleanExchange();
    int64_t HoldoffUs() const { return holdoffUs_; }
    // How long the line must stay quiet after a failed exchange before the next request.
    int64_t QuietUs() const;
    // The learned latest answer time of the device, beyond the request's line time; -1 before
    // the first trusted answer.
    int64_t AnswerTimeUs() const { return count_ > 0 ? latestDeviceUs_ : -1; }

    // The device allowance of a derived timeout, and its share of the line time.
    static constexpr int64_t kAllowanceUs = 200000;

private:
    int64_t LatestDeviceUs() const;
    int64_t Margin(int64_t deviceUs) const;

    int timeoutMs_;
    int64_t guardUs_;
    WindowSetting setting_;
    LineRate rate_;
    // The device's answer times (first byte after the request's line time) of the last trusted
    // exchanges, and their maximum: the latest moment is that maximum with a margin, so that one
    // slow outlier widens the window for as many exchanges only.
    static constexpr int kKept = 32;
    std::array<int64_t, kKept> device_{};
    int next_ = 0;
    int count_ = 0;
    int64_t latestDeviceUs_ = 0;
    // The earliest first byte seen, as measured from the send.
    int64_t earliestFirstUs_ = 0;
    bool afterQuiet_ = true;
    static constexpr int kCleanRun = 64;
    int64_t holdoffUs_ = 0;
    int clean_ = 0;
};

} // namespace talvek::runtime

#endif
