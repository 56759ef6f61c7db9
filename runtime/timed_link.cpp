#include "timed_link.h"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace talvek::runtime {

namespace {

// An answer of unknown length ends with a pause this long.
constexpr int64_t kAnyLengthGapUs = 5000;

uint64_t Fnv1a(const char* data, int size) {
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < size; ++i) {
        h ^= uint8_t(data[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

// The answer window is often a few tens of microseconds: the thread that transacts asks the
// system not to stretch its waits (Linux lets a timeout run 50 us late by default).
void PreciseTimers() {
#if defined(__linux__)
    thread_local bool done = false;
    if (!done) {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        done = true;
    }
#endif
}

} // namespace

TimedLink::TimedLink(const LinkTiming& timing, LineRate rate)
    : timing_(timing), window_(timing.timeoutMs, timing.guardMs, timing.window, rate),
      lastTimeoutUs_(window_.TimeoutUs(0, 0)) {}

int TimedLink::Transact(const QByteArray& frame, int expected, QByteArray* answer) {
    answer->resize(0);
    PreciseTimers();
    if (!Ready()) return 0;
    BeforeRequest();
    if (!LineOpen()) return 0;
    const int requestBytes = int(frame.size());
    if (!Send(frame.constData(), requestBytes)) return 0;
    // Every time of the exchange counts from here: the request is on its way.
    const Clock::time_point sent = Clock::now();
    Emit(LinkEvent::RequestSent, frame.constData(), requestBytes);
    if (watchRepeats_ > 0) --watchRepeats_;
    if (expected <= 0) return ReceiveAnyLength(sent, answer);
    return Receive(sent, frame, expected, answer);
}

void TimedLink::BeforeRequest() {
    const bool lastGood = lastGood_;
    followsGood_ = lastGood;
    lastGood_ = false;
    if (afterTimeout_) {
        // The last answer timed out and may still be on its way.
        afterTimeout_ = false;
        afterFailure_ = false;
        AfterTimeout();
        return;
    }
    if (afterFailure_) {
        // The last exchange failed on its timing: what it left on the line (its own answer, a
        // repeat) goes before the request is sent again.
        afterFailure_ = false;
        DiscardUntilQuiet(window_.QuietUs());
        return;
    }
    // After a good answer: a device known to repeat its answers is given the time to, and bytes
    // waiting now are the rest of an earlier answer.
    int64_t stray = 0;
    if (lastGood && window_.HoldoffUs() > 0)
        stray += DiscardUntil(lastAnswerEnd_ + std::chrono::microseconds(window_.HoldoffUs()));
    stray += DiscardUntilQuiet(0);
    if (!lastGood) return;
    // The gap is measured to when the stray bytes came, not to the end of the wait for them.
    if (stray > 0)
        window_.StrayAfterAnswer(
            std::chrono::duration_cast<std::chrono::microseconds>(strayAt_ - lastAnswerEnd_)
                .count());
    else
        window_.CleanExchange();
}

void TimedLink::Late(const char* data, int size) {
    Emit(LinkEvent::LateDiscarded, data, size);
    watchRepeats_ = kWatchRepeats;
}

bool TimedLink::RepeatOfAnother(uint64_t request, const char* answer, int size) const {
    const uint64_t h = Fnv1a(answer, size);
    for (const Recent& r : recent_)
        if (r.size == size && r.answer == h && r.request != request) return true;
    return false;
}

void TimedLink::Remember(uint64_t request, const char* answer, int size) {
    recent_[nextRecent_] = Recent{request, Fnv1a(answer, size), size};
    nextRecent_ = (nextRecent_ + 1) % kRecent;
}

int TimedLink::Receive(Clock::time_point sent, const QByteArray& frame, int expected,
                       QByteArray* answer) {
    const int requestBytes = int(frame.size());
    char* buf = buffer_.data();
    const int64_t timeoutUs = window_.TimeoutUs(requestBytes, expected);
    lastTimeoutUs_ = timeoutUs;
    const int64_t earliestUs = window_.EarliestUs();
    int got = 0;
    int64_t firstUs = -1;
    bool suspect = false;
    while (got < expected) {
        const int64_t left = timeoutUs - Since(sent);
        if (left <= 0) break;
        const int n = ReadWithin(left, buf + got, kMaxAnswer - got);
        if (n <= 0) break; // nothing in time, or the line was lost
        if (firstUs < 0) {
            firstUs = std::max<int64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(ArrivalOfLastRead() - sent)
                    .count(),
                0);
            // Before the own answer could have begun: an earlier request's answer.
            if (firstUs < earliestUs) {
                Late(buf, n);
                if (followsGood_) {
                    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                        sent - lastAnswerEnd_);
                    window_.StrayAfterAnswer(since.count() + firstUs);
                }
                return Untrusted(n, answer);
            }
        }
        // Bytes beyond the answer's length came with it: the answer and more.
        const int own = std::min(n, expected - got);
        Emit(LinkEvent::BytesReceived, buf + got, own);
        if (n > own) {
            Late(buf + got + own, n - own);
            suspect = true;
        }
        got += n;
    }
    if (got < expected) {
        if (LineOpen()) {
            Emit(LinkEvent::Timeout);
            afterTimeout_ = true;
        }
        answer->resize(got);
        if (got > 0) std::memcpy(answer->data(), buf, size_t(got));
        return got;
    }
    // Complete. Until the latest moment the own answer could have begun, more bytes show that
    // these may not be it. On a slow line that moment has passed already.
    if (!suspect) {
        const int64_t untilUs = window_.WatchUntilUs(requestBytes, firstUs, Since(sent));
        for (;;) {
            const int64_t left = untilUs - Since(sent);
            if (left <= 0) {
                // This thread may have come late: bytes waiting now that arrived within the
                // window count as if it had been watching. Without the system's arrival stamps
                // any bytes waiting now count so.
                Clock::time_point at;
                bool known = false;
                if (FirstQueuedArrival(&at, &known) &&
                    (!known ||
                     std::chrono::duration_cast<std::chrono::microseconds>(at - sent).count() <=
                         untilUs)) {
                    const int n = ReadWithin(0, buf + got, kMaxAnswer - got);
                    if (n > 0) {
                        Late(buf + got, n);
                        got += n;
                        suspect = true;
                    }
                }
                break;
            }
            const int n = ReadWithin(left, buf + got, kMaxAnswer - got);
            if (n <= 0) break;
            Late(buf + got, n);
            got += n;
            suspect = true;
            break;
        }
    }
    // On a line that repeats answers, an answer equal to another request's recent one is most
    // likely that one again: timing cannot always tell when the device's delays vary.
    const uint64_t request = Fnv1a(frame.constData(), requestBytes);
    if (!suspect && watchRepeats_ > 0 && !window_.AfterQuiet() &&
        RepeatOfAnother(request, buf, expected)) {
        Late(buf, got);
        suspect = true;
    }
    if (got == expected) Remember(request, buf, expected);
    if (suspect) {
        // After a quiet line the first bytes were the own answer's: its time is learned, so
        // that a device that repeats every answer gets a window of its own answer time.
        if (window_.AfterQuiet() && got >= expected) {
            window_.Learn(requestBytes, firstUs);
            SetAnswerTime(window_.AnswerTimeUs());
        }
        return Untrusted(got, answer);
    }
    window_.Learn(requestBytes, firstUs);
    SetAnswerTime(window_.AnswerTimeUs());
    lastGood_ = true;
    lastAnswerEnd_ = Clock::now();
    answer->resize(got);
    std::memcpy(answer->data(), buf, size_t(got));
    return got;
}

// The exchange fails: the bytes go into `answer` for a trace only, and the next request waits
// for a quiet line.
int TimedLink::Untrusted(int got, QByteArray* answer) {
    CountLateExchange();
    window_.Failed();
    afterFailure_ = true;
    answer->resize(got);
    if (got > 0) std::memcpy(answer->data(), buffer_.data(), size_t(got));
    return kUntrusted;
}

int TimedLink::ReceiveAnyLength(Clock::time_point sent, QByteArray* answer) {
    char* buf = buffer_.data();
    const int64_t timeoutUs = window_.TimeoutUs(0, 0);
    lastTimeoutUs_ = timeoutUs;
    int got = 0;
    while (got < kMaxAnswer) {
        int64_t wait = timeoutUs - Since(sent);
        if (got > 0) wait = std::min(wait, kAnyLengthGapUs);
        if (wait <= 0) break;
        const int n = ReadWithin(wait, buf + got, kMaxAnswer - got);
        if (n <= 0) break;
        Emit(LinkEvent::BytesReceived, buf + got, n);
        got += n;
    }
    answer->resize(got);
    if (got > 0) std::memcpy(answer->data(), buf, size_t(got));
    return got;
}

int64_t TimedLink::DiscardUntilQuiet(int64_t quietUs) {
    const Clock::time_point start = Clock::now();
    const int64_t limitUs = lastTimeoutUs_ + quietUs;
    char scrap[4096];
    int64_t thrown = 0;
    while (LineOpen()) {
        const int n = ReadWithin(quietUs, scrap, int(sizeof scrap));
        if (n <= 0) break;
        strayAt_ = ArrivalOfLastRead();
        Late(scrap, n);
        thrown += n;
        if (Since(start) >= limitUs) break;
    }
    return thrown;
}

int64_t TimedLink::DiscardUntil(Clock::time_point end) {
    char scrap[4096];
    int64_t thrown = 0;
    while (LineOpen()) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        const int n = ReadWithin(left, scrap, int(sizeof scrap));
        if (n < 0) break;
        if (n == 0) continue;
        strayAt_ = ArrivalOfLastRead();
        Late(scrap, n);
        thrown += n;
    }
    return thrown;
}

} // namespace talvek::runtime
