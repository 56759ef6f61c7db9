// The exchange every byte-stream link shares (TCP, a serial port): send a request, take its
// answer within the request's own window, and fail the exchange when bytes come outside it.
// A link supplies the I/O; the timing rule lives here once, in AnswerWindow.
#ifndef TALVEK_RUNTIME_TIMED_LINK_H
#define TALVEK_RUNTIME_TIMED_LINK_H

#include "link.h"

#include <chrono>
#include <vector>

namespace talvek::runtime {

class TimedLink : public Link {
public:
    int Transact(const QByteArray& frame, int expected, QByteArray* answer) final;

protected:
    using Clock = std::chrono::steady_clock;
    TimedLink(const LinkTiming& timing, LineRate rate);

    // Makes the line ready for a request (opens it again after a loss); false: not now.
    virtual bool Ready() = 0;
    // True while the line is open.
    virtual bool LineOpen() const = 0;
    // Sends the whole frame; false when the line failed (the link handles the loss).
    virtual bool Send(const char* data, int size) = 0;
    // Waits up to `us` for bytes and reads what is there, at most `size`. Returns the bytes
    // read, 0 when none came in time, -1 when the line was lost.
    virtual int ReadWithin(int64_t us, char* buf, int size) = 0;
    // When the bytes of the last ReadWithin arrived: by default, when it returned.
    virtual Clock::time_point ArrivalOfLastRead() const { return Clock::now(); }
    // Whether bytes are waiting, and when the first of them arrived. A link without the system's
    // arrival stamps does not know: it says so with `known` false.
    virtual bool FirstQueuedArrival(Clock::time_point* at, bool* known) {
        (void)at;
        *known = false;
        return true; // perhaps: the caller reads to see
    }
    // After a timeout, before the next request: waits for a quiet line (and TCP opens a new
    // connection). False: the line is not usable now.
    virtual bool AfterTimeout() = 0;

    // Throws away what is waiting, and what comes until the line has been quiet for
    // `quietUs`; a peer that never stops costs a timeout and the quiet interval at most.
    // Returns the bytes thrown away.
    int64_t DiscardUntilQuiet(int64_t quietUs);

    const LinkTiming& timing() const { return timing_; }
    // The answer timeout of the last exchange.
    int64_t LastTimeoutUs() const { return lastTimeoutUs_; }

private:
    int Receive(Clock::time_point sent, const QByteArray& frame, int expected, QByteArray* answer);
    // Bytes thrown away; a line that has shown them is watched for repeats for a while.
    void Late(const char* data, int size);
    bool RepeatOfAnother(uint64_t request, const char* answer, int size) const;
    void Remember(uint64_t request, const char* answer, int size);
    int ReceiveAnyLength(Clock::time_point sent, QByteArray* answer);
    int Untrusted(int got, QByteArray* answer);
    void BeforeRequest();
    int64_t DiscardUntil(Clock::time_point end);
    static int64_t Since(Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
    }

    LinkTiming timing_;
    AnswerWindow window_;
    std::vector<char> buffer_ = std::vector<char>(size_t(kMaxAnswer));
    int64_t lastTimeoutUs_;
    bool afterTimeout_ = false; // the last answer timed out: it may still come
    bool afterFailure_ = false; // the last exchange failed on its timing: wait for quiet
    // The end of the last answer, while the last exchange was good.
    bool lastGood_ = false;
    // The last answers taken, by their bytes and their request's. While late bytes have been
    // seen lately (kWatchRepeats exchanges), an answer equal to another request's recent one is
    // taken for a repeat of it, unless it came after a quiet line.
    struct Recent {
        uint64_t request = 0, answer = 0;
        int size = -1;
    };
    static constexpr int kRecent = 4;
    static constexpr int kWatchRepeats = 256;
    Recent recent_[kRecent];
    int nextRecent_ = 0;
    int watchRepeats_ = 0;
    bool followsGood_ = false; // this exchange came right after a good one
    Clock::time_point strayAt_{}; // when the last bytes thrown away before a request arrived
    Clock::time_point lastAnswerEnd_{};
};

} // namespace talvek::runtime

#endif
