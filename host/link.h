// The links the host tool drives: a TCP connection, a serial line, or the simulator in process.
// One request at a time: send a frame, collect the answer until it has the expected length or
// the answer timeout has passed.
//
// Answers carry no address and no sequence number, so an answer that comes late, or twice,
// would pass for the answer to the next request of the same length. The links guard against
// it (see LinkTiming): nothing that arrives outside a request's own window is ever handed on
// as its answer.
#ifndef TALVEK_HOST_LINK_H
#define TALVEK_HOST_LINK_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace talvek::host {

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
    int timeoutMs = 200; // answer timeout: silence this long after the request is no answer
    // After every answer the line must stay quiet this long: bytes that come within it (a
    // duplicated or late answer) make the exchange fail, so that it is sent again. 0: off.
    int guardMs = 5;
    // After a timeout the line must be quiet this long before the next request: a late answer
    // that comes meanwhile is thrown away (and counted). -1: the link's default, `fallback`.
    // A serial line has no other defence, so its default is twice the answer timeout; TCP
    // starts a new connection after a timeout as well, and waits half a timeout.
    int quietMs = -1;
    int QuietMs(int fallback) const { return quietMs >= 0 ? quietMs : fallback; }
};

class Link {
public:
    virtual ~Link() = default;
    // Opens the link once; false with a message when it cannot be opened.
    virtual bool Open(QString* error) = 0;
    // Sends `frame` and receives into `answer` (resized to the bytes received, its storage kept
    // from call to call). Returns the number of bytes received: 0 when nothing came in time.
    // `expected` < 0 accepts an answer of any length, ended by a short pause.
    virtual int Transact(const QByteArray& frame, int expected, QByteArray* answer) = 0;
    // False while the link is down (a dropped connection waiting to be made again). Any
    // thread.
    bool Up() const { return up_.load(std::memory_order_relaxed); }
    // What the link is, for messages: "tcp 127.0.0.1:5020", "serial /dev/ttyUSB0 9600 8E1".
    virtual QString Describe() const = 0;
    // Reconnections made after the link was lost.
    virtual int Reconnects() const { return 0; }

    // Bytes thrown away because they came outside a request's window, and the exchanges
    // failed because more came after the answer. Any thread.
    int64_t LateBytes() const { return lateBytes_.load(std::memory_order_relaxed); }
    int64_t LateExchanges() const { return lateExchanges_.load(std::memory_order_relaxed); }

    // At most one observer; null detaches it.
    void SetObserver(LinkObserver* observer) { observer_ = observer; }

protected:
    void SetUp(bool up) { up_.store(up, std::memory_order_relaxed); }
    void Emit(LinkEvent::Kind kind, const char* data = nullptr, int size = 0) {
        if (kind == LinkEvent::LateDiscarded) lateBytes_.fetch_add(size, std::memory_order_relaxed);
        if (observer_) observer_->OnLinkEvent({kind, std::chrono::steady_clock::now(), data, size});
    }
    void CountLateExchange() { lateExchanges_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<bool> up_{true};
    std::atomic<int64_t> lateBytes_{0};
    std::atomic<int64_t> lateExchanges_{0};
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
};

std::unique_ptr<Link> MakeTcpLink(const QString& host, int port, const LinkTiming& timing);
std::unique_ptr<Link> MakeSerialLink(const SerialSettings& settings, const LinkTiming& timing);

// "host:port", with an IPv6 literal in brackets.
QString HostPortText(const QString& host, int port);

} // namespace talvek::host

#endif
