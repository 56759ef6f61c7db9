// The links the host tool drives: a TCP connection, a serial line, or the simulator in process.
// One request at a time: send a frame, collect the answer until it has the expected length or
// the answer timeout has passed.
//
// Answers carry no address and no sequence number, so an answer that comes late, or twice,
// would pass for the answer to the next request of the same length. The links guard against
// it (see AnswerWindow): nothing that arrives outside a request's own window is ever handed on
// as its answer.
#ifndef TALVEK_RUNTIME_LINK_H
#define TALVEK_RUNTIME_LINK_H

#include "answer_window.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace talvek::runtime {

// What a link did, as it happened: for a frame trace or a packet capture.
struct LinkEvent {
    enum Kind {
        RequestSent,   // `data` holds the request frame
        BytesReceived, // `data` holds bytes received in the request's window
        Timeout,       // the answer timeout passed with fewer bytes than expected
        LateDiscarded, // `data` holds bytes that came outside any request's window: thrown away
        Connected,     // the link was (re)opened
        Lost,          // the link was lost
    };
    Kind kind;
    std::chrono::steady_clock::time_point time; // monotonic
    const char* data = nullptr;
    int size = 0;
};

// Receives the events of a link, on the thread that transacts. Must not call back into the
// link.
class LinkObserver {
public:
    virtual ~LinkObserver() = default;
    virtual void OnLinkEvent(const LinkEvent& event) = 0;
};

// The timing of a link.
struct LinkTiming {
    // Answer timeout: silence this long after the request is no answer. -1: derived for each
    // exchange from the line (AnswerWindow::TimeoutUs): 200 ms, plus 5/4 of the line time of the
    // request and the expected answer when the line's rate is known.
    int timeoutMs = -1;
    // After every answer the line must moreover stay quiet this long (0: only the answer
    // window counts): for a device known to repeat answers later than its answer time.
    int guardMs = 0;
    // After a timeout the line must be quiet this long before the next request: a late answer
    // that comes meanwhile is thrown away (and counted). -1: the link's default, `fallback`.
    // A serial line has no other defence, so its default is twice the answer timeout; TCP
    // starts a new connection after a timeout as well, and waits half a timeout.
    int quietMs = -1;
    // When an answer may begin: learned from the device (the default), fixed, or not checked.
    WindowSetting window;
    // The serial line the device answers on: a serial port's own settings, or the line behind
    // a serial device server when one is given with TCP. Baud 0: not known.
    LineRate line;
    int QuietMs(int fallback) const { return quietMs >= 0 ? quietMs : fallback; }
    static LinkTiming WithTimeout(int ms) {
        LinkTiming t;
        t.timeoutMs = ms;
        return t;
    }
};

// Transact's result for an exchange whose bytes cannot be trusted to be the request's own
// answer. The driver takes a negative length as an answer of the wrong length, so the request
// is sent again.
constexpr int kUntrusted = -1;

class Link {
public:
    virtual ~Link() = default;
    // Opens the link once; false with a message when it cannot be opened.
    virtual bool Open(QString* error) = 0;
    // Sends `frame` and receives into `answer` (resized to the bytes received, its storage kept
    // from call to call). Returns the number of bytes received: 0 when nothing came in time,
    // kUntrusted when bytes came outside the request's own window (they stay in `answer`, for
    // a trace). `expected` < 0 accepts an answer of any length, ended by a short pause.
    virtual int Transact(const QByteArray& frame, int expected, QByteArray* answer) = 0;
    // False while the link is down (a dropped connection waiting to be made again). Any
    // thread.
    bool Up() const { return up_.load(std::memory_order_relaxed); }
    // What the link is, for messages: "tcp 127.0.0.1:5020", "serial /dev/ttyUSB0 9600 8E1".
    virtual QString Describe() const = 0;
    // Reconnections made after the link was lost.
    virtual int Reconnects() const { return 0; }

    // Bytes thrown away because they came outside a request's window, and the exchanges
    // failed because of them. Any thread.
    int64_t LateBytes() const { return lateBytes_.load(std::memory_order_relaxed); }
    int64_t LateExchanges() const { return lateExchanges_.load(std::memory_order_relaxed); }
    // The device's learned answer time (first byte, beyond the request's line time), in
    // microseconds; -1 while nothing is learned or the link learns none. Any thread.
    int64_t AnswerTimeUs() const { return answerTimeUs_.load(std::memory_order_relaxed); }

    // At most one observer; null detaches it.
    void SetObserver(LinkObserver* observer) { observer_ = observer; }

protected:
    void SetUp(bool up) { up_.store(up, std::memory_order_relaxed); }
    void Emit(LinkEvent::Kind kind, const char* data = nullptr, int size = 0) {
        if (kind == LinkEvent::LateDiscarded) lateBytes_.fetch_add(size, std::memory_order_relaxed);
        if (observer_) observer_->OnLinkEvent({kind, std::chrono::steady_clock::now(), data, size});
    }
    void CountLateExchange() { lateExchanges_.fetch_add(1, std::memory_order_relaxed); }
    void SetAnswerTime(int64_t us) { answerTimeUs_.store(us, std::memory_order_relaxed); }

private:
    std::atomic<bool> up_{true};
    std::atomic<int64_t> lateBytes_{0};
    std::atomic<int64_t> lateExchanges_{0};
    std::atomic<int64_t> answerTimeUs_{-1};
    LinkObserver* observer_ = nullptr;
};

// Largest answer the links collect; longer ones are cut here and fail their length check.
constexpr int kMaxAnswer = 65536;

struct SerialSettings {
    QString device;
    int baud = 9600;
    char parity = 'N'; // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
    LineRate Rate() const {
        return LineRate{baud, 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits};
    }
    // The character format: "8E1".
    QString Format() const;
    // The line, for messages: "serial /dev/ttyUSB0 9600 8E1".
    QString Describe() const;
};

std::unique_ptr<Link> MakeTcpLink(const QString& host, int port, const LinkTiming& timing);
std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming& timing);

// "host:port", with an IPv6 literal in brackets.
QString HostPortText(const QString& host, int port);

} // namespace talvek::runtime

#endif
