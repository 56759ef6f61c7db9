#include "answer_window.h"

#include <algorithm>
#include <cstdlib>

namespace talvek::runtime {

namespace {

// The early check needs a few trusted exchanges, and a device whose answers begin late enough
// to tell from a computer's own scheduling noise: below that only the latest moment counts.
constexpr int kSamplesForEarliest = 8;
constexpr int64_t kLeastEarliestUs = 500;
// Before anything was learned the line is watched for four times the answer's own first-byte
// time, and at least 1 ms.
constexpr int64_t kFirstWatchUs = 1000;
// Beyond the margin: scheduling noise of the order of a few microseconds.
constexpr int64_t kSlackUs = 5;

} // namespace

bool ParseWindowSetting(const std::string& text, WindowSetting* setting) {
    if (text == "auto") {
        *setting = WindowSetting{};
        return true;
    }
    if (text == "off") {
        *setting = WindowSetting{WindowSetting::Off, 0};
        return true;
    }
    if (text.empty() || text.size() > 16) return false;
    char* end = nullptr;
    const double ms = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !(ms >= 0 && ms <= 60000)) return false;
    *setting = WindowSetting{WindowSetting::Fixed, int64_t(ms * 1000 + 0.5)};
    return true;
}

AnswerWindow::AnswerWindow(int timeoutMs, int guardMs, WindowSetting setting, LineRate rate)
    : timeoutMs_(timeoutMs), guardUs_(int64_t(std::max(guardMs, 0)) * 1000), setting_(setting),
      rate_(rate) {}

int64_t AnswerWindow::TimeoutUs(int requestBytes, int expected) const {
    if (timeoutMs_ >= 0) return int64_t(timeoutMs_) * 1000;
    // The device allowance covers a slow device's own answer time, learned or fixed, twice over.
    int64_t allowance = kAllowanceUs;
    if (setting_.mode == WindowSetting::Fixed) allowance = std::max(allowance, 2 * setting_.fixedUs);
    if (count_ > 0) allowance = std::max(allowance, 2 * latestDeviceUs_);
    const int64_t line = rate_.Us(int64_t(requestBytes) + std::max(expected, 0));
    return std::min<int64_t>(allowance + line + line / 4, 600LL * 1000 * 1000);
}

// Half the learned time, and the whole of it while fewer than half the kept answers are
// learned: a few answers tell little about a device's slowest.
// A fixed answer time is the user's word for the latest: it has no margin of its own.
int64_t AnswerWindow::Margin(int64_t deviceUs) const {
    if (setting_.mode == WindowSetting::Fixed) return 0;
    return count_ < kKept / 2 ? deviceUs : deviceUs / 2;
}

int64_t AnswerWindow::LatestDeviceUs() const {
    if (setting_.mode == WindowSetting::Fixed) return setting_.fixedUs;
    return count_ > 0 ? latestDeviceUs_ : -1;
}

int64_t AnswerWindow::EarliestUs() const {
    if (setting_.mode == WindowSetting::Off || afterQuiet_ || count_ < kSamplesForEarliest)
        return 0;
    const int64_t earliest = earliestFirstUs_ / 2;
    return earliest >= kLeastEarliestUs ? earliest : 0;
}

int64_t AnswerWindow::WatchUntilUs(int requestBytes, int64_t firstByteUs, int64_t answerEndUs) const {
    const int64_t guarded = guardUs_ > 0 ? answerEndUs + guardUs_ : 0;
    if (setting_.mode == WindowSetting::Off) return guarded;
    // A margin (Margin), two characters on the line and a little scheduling noise.
    const int64_t slack = kSlackUs + rate_.Us(2);
    const int64_t device = LatestDeviceUs();
    int64_t latest = device < 0 ? std::max(4 * firstByteUs, firstByteUs + kFirstWatchUs)
                                : rate_.Us(requestBytes) + device + Margin(device) + slack;
    // An answer that began later than the device ever begins one: the own answer, if this was
    // not it, would have begun within as long again the margin.
    if (firstByteUs > latest) latest = firstByteUs + Margin(firstByteUs) + slack;
    const int64_t limit = TimeoutUs(requestBytes, 0);
    return std::max(std::min(latest, limit), guarded);
}

void AnswerWindow::Learn(int requestBytes, int64_t firstByteUs) {
    afterQuiet_ = false;
    // A line rate set lower than the line's real one makes this negative: the window then
    // only grows for longer requests.
    const int64_t device = std::max<int64_t>(firstByteUs - rate_.Us(requestBytes), 0);
    device_[size_t(next_)] = device;
    next_ = (next_ + 1) % kKept;
    if (count_ < kKept) ++count_;
    // The second largest: one outlier (a computer's own scheduling hiccup) does not widen the
    // window; two of the last kKept do.
    int64_t first = 0, second = 0;
    for (int i = 0; i < count_; ++i) {
        const int64_t d = device_[size_t(i)];
        if (d > first) {
            second = first;
            first = d;
        } else if (d > second) {
            second = d;
        }
    }
    latestDeviceUs_ = count_ > 1 ? second : first;
    earliestFirstUs_ = count_ == 1 ? firstByteUs : std::min(earliestFirstUs_, firstByteUs);
}

void AnswerWindow::StrayAfterAnswer(int64_t sinceAnswerEndUs) {
    if (setting_.mode == WindowSetting::Off) return;
    // Twice the gap: a repeat's own delay varies as much as an answer's.
    const int64_t want = 2 * sinceAnswerEndUs + kSlackUs + rate_.Us(2);
    // A longer gap widens the wait at once; a shorter one lets it shrink by an eighth, so that
    // one slow moment of this computer does not hold every later exchange back. Never more
    // than an answer timeout: a line that never stops costs that much at most.
    const int64_t shrunk = holdoffUs_ - (holdoffUs_ - want) / 8;
    holdoffUs_ = std::min(want >= holdoffUs_ ? want : shrunk, TimeoutUs(0, 0));
    clean_ = 0;
}

void AnswerWindow::CleanExchange() {
    if (holdoffUs_ == 0 || ++clean_ < kCleanRun) return;
    clean_ = 0;
    holdoffUs_ /= 2;
    if (holdoffUs_ < 100) holdoffUs_ = 0;
}

int64_t AnswerWindow::QuietUs() const {
    const int64_t device = LatestDeviceUs();
    if (device < 0) return std::min<int64_t>(TimeoutUs(0, 0) / 2, 100000);
    const int64_t slack = kSlackUs + rate_.Us(2);
    return std::max<int64_t>(2 * (device + Margin(device) + slack), 1000 + rate_.Us(16));
}

} // namespace talvek::runtime
