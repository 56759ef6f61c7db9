// TCP link on plain sockets: one blocking request/answer exchange at a time, Nagle off, and
// reconnection with a bounded exponential backoff when the connection is lost.
#include "timed_link.h"

#include "net/host_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#define TALVEK_POLL WSAPoll
#define TALVEK_CLOSE closesocket
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
#define TALVEK_POLL ::poll
#define TALVEK_CLOSE ::close
#endif

namespace talvek::runtime {

namespace {

using Clock = std::chrono::steady_clock;
#if !defined(_WIN32)
const timespec kZero{0, 0};
#endif

// Waits up to `us` for `p` to become ready: to the microsecond where the system can.
int PollFor(pollfd* p, int64_t us) {
#if defined(_WIN32)
    return TALVEK_POLL(p, 1, int(us <= 0 ? 0 : (us + 999) / 1000));
#else
    const timespec t{time_t(us / 1000000), long(us % 1000000) * 1000};
    return ::ppoll(p, 1, us <= 0 ? &kZero : &t, nullptr);
#endif
}

bool WouldBlock() {
#if defined(_WIN32)
    return WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

bool Interrupted() {
#if defined(_WIN32)
    return false;
#else
    return errno == EINTR;
#endif
}

void SetNonBlocking(SocketHandle s, bool on) {
#if defined(_WIN32)
    u_long mode = on ? 1 : 0;
    ioctlsocket(s, FIONBIO, &mode);
#else
    const int flags = fcntl(s, F_GETFL, 0);
    fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
#endif
}

class TcpLink final : public TimedLink {
public:
    TcpLink(QString host, int port, const LinkTiming& timing)
        : TimedLink(timing, timing.line), host_(std::move(host)), port_(port) {
#if defined(_WIN32)
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
    }
    ~TcpLink() override {
        Close();
    }

    bool Open(QString* error) override {
        return Connect(error);
    }

    QString Describe() const override {
        return QStringLiteral("tcp ") + HostPortText(host_, port_);
    }
    int Reconnects() const override {
        return reconnects_;
    }

private:
    bool Ready() override { return sock_ != kNoSocket || Reconnect(); }
    bool LineOpen() const override { return sock_ != kNoSocket; }

    // The last answer timed out and may still be on its way: wait for a quiet line, then start
    // afresh on a new connection, on which no answer to an earlier request can come from a
    // device that answers on TCP itself. A serial device server keeps its line across
    // connections: the answer window holds there.
    bool AfterTimeout() override {
        const int timeoutMs = int(LastTimeoutUs() / 1000);
        DiscardUntilQuiet(int64_t(timing().QuietMs(std::max(kGapMs, timeoutMs / 2))) * 1000);
        CloseSocket();
        if (!Connect(nullptr)) {
            LoseConnection();
            return false;
        }
        return true;
    }

    // Milliseconds to wait for a connection: the answer timeout, and at least a second.
    int ConnectWaitMs() const {
        return std::max(1000, int(LastTimeoutUs() / 1000));
    }

    bool Connect(QString* error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const QByteArray host = host_.toUtf8();
        const QByteArray port = QByteArray::number(port_);
        const int rc = getaddrinfo(host.constData(), port.constData(), &hints, &found);
        if (rc != 0) {
            if (error)
                *error = QStringLiteral("cannot resolve %1: %2")
                             .arg(host_, QString::fromLocal8Bit(gai_strerror(rc)));
            return false;
        }
        QString lastError = QStringLiteral("no address");
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            SocketHandle s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (s == kNoSocket) continue;
            // Connect without blocking so that an unreachable peer costs one timeout at most.
            SetNonBlocking(s, true);
            int r = ::connect(s, ai->ai_addr, int(ai->ai_addrlen));
            bool connected = r == 0;
            if (!connected) {
                pollfd p{};
                p.fd = s;
                p.events = POLLOUT;
                if (TALVEK_POLL(&p, 1, ConnectWaitMs()) == 1) {
                    int soError = 0;
                    socklen_t len = sizeof soError;
                    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
                    connected = soError == 0;
                    if (!connected) lastError = QString::fromLocal8Bit(std::strerror(soError));
                } else {
                    lastError = QStringLiteral("connection timed out");
                }
            }
            if (!connected) {
                TALVEK_CLOSE(s);
                continue;
            }
            // Every wait is a poll: the socket stays non-blocking.
            int one = 1;
#if defined(SO_TIMESTAMPNS) && !defined(_WIN32)
            setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
#endif
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
            sock_ = s;
            SetUp(true);
            Emit(LinkEvent::Connected);
            freeaddrinfo(found);
            return true;
        }
        freeaddrinfo(found);
        SetUp(false);
        if (error)
            *error = QStringLiteral("cannot connect to %1: %2")
                         .arg(HostPortText(host_, port_), lastError);
        return false;
    }

    // Down: try again once the backoff has passed; meanwhile the request meets silence, paced
    // like an answer that never came.
    bool Reconnect() {
        const auto now = Clock::now();
        if (now < nextAttempt_) {
            // Until the attempt is due, or for an answer timeout: never less, or every request
            // in the last millisecond before the attempt would return at once.
            std::this_thread::sleep_until(
                std::min(nextAttempt_, now + std::chrono::microseconds(LastTimeoutUs())));
            if (Clock::now() < nextAttempt_) return false;
        }
        if (Connect(nullptr)) {
            ++reconnects_;
            backoffMs_ = kFirstBackoffMs;
            return true;
        }
        nextAttempt_ = Clock::now() + std::chrono::milliseconds(backoffMs_);
        backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
        return false;
    }

    void LoseConnection() {
        Close();
        Emit(LinkEvent::Lost);
        // The first attempt to reconnect goes out at once, the later ones after the backoff.
        nextAttempt_ = Clock::now();
    }

    void CloseSocket() {
        if (sock_ != kNoSocket) TALVEK_CLOSE(sock_);
        sock_ = kNoSocket;
    }
    void Close() {
        CloseSocket();
        SetUp(false);
    }

    bool Send(const char* data, int size) override {
        if (SendAll(data, size)) return true;
        LoseConnection();
        return false;
    }

    bool SendAll(const char* data, int size) {
        int sent = 0;
        while (sent < size) {
#if defined(MSG_NOSIGNAL)
            const int flags = MSG_NOSIGNAL;
#else
            const int flags = 0;
#endif
            const int n = int(::send(sock_, data + sent, size_t(size - sent), flags));
            if (n < 0 && Interrupted()) continue;
            if (n < 0 && WouldBlock()) {
                // A full send buffer: wait for room, as long as an answer would be waited for.
                pollfd p{};
                p.fd = sock_;
                p.events = POLLOUT;
                if (PollFor(&p, LastTimeoutUs()) == 1) continue;
                return false;
            }
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    int ReadWithin(int64_t us, char* buf, int size) override {
        if (sock_ == kNoSocket) return -1;
        for (;;) {
            pollfd p{};
            p.fd = sock_;
            p.events = POLLIN;
            const int r = PollFor(&p, us);
            if (r < 0 && Interrupted()) continue;
            if (r <= 0) return 0;
            const int n = Recv(buf, size);
            if (n < 0 && (Interrupted() || WouldBlock())) continue;
            if (n <= 0) {
                LoseConnection();
                return -1;
            }
            return n;
        }
    }

    // The system's own time of arrival of what the last read returned: the device's answer
    // time is learned without this thread's own wake-up delay in it.
    Clock::time_point ArrivalOfLastRead() const override { return arrival_; }

    // When the first byte waiting now arrived, if any is waiting: peeked, so that the stamp is
    // the first byte's own.
    bool FirstQueuedArrival(Clock::time_point* at, bool* known) override {
#if defined(SO_TIMESTAMPNS) && !defined(_WIN32)
        *known = true;
        if (sock_ == kNoSocket) return false;
        char one;
        if (Recv(&one, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return false;
        *at = arrival_;
        return true;
#else
        return TimedLink::FirstQueuedArrival(at, known);
#endif
    }

    int Recv(char* buf, int size, int flags = 0) {
#if defined(SO_TIMESTAMPNS) && !defined(_WIN32)
        iovec io{buf, size_t(size)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const int n = int(::recvmsg(sock_, &m, flags));
        arrival_ = Clock::now();
        if (n <= 0) return n;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            // The stamp is wall-clock time: its age moves the steady time back. A stamp from
            // the future (the wall clock was set back) is ignored.
            const int64_t ageNs = (int64_t(now.tv_sec) - at.tv_sec) * 1000000000 +
                                  (now.tv_nsec - at.tv_nsec);
            if (ageNs >= 0 && ageNs < 1000000000)
                arrival_ -= std::chrono::duration_cast<Clock::duration>(
                    std::chrono::nanoseconds(ageNs));
        }
        return n;
#else
        const int n = int(::recv(sock_, buf, size_t(size), flags));
        arrival_ = Clock::now();
        return n;
#endif
    }

    static constexpr int kFirstBackoffMs = 100;
    // At most a second between attempts: a device that comes back is read again within
    // about a second, and a refused or unanswered attempt costs little.
    static constexpr int kMaxBackoffMs = 1000;
    static constexpr int kGapMs = 5;

    QString host_;
    int port_;
    SocketHandle sock_ = kNoSocket;
    Clock::time_point arrival_{};
    int backoffMs_ = kFirstBackoffMs;
    int reconnects_ = 0;
    Clock::time_point nextAttempt_{};
};

} // namespace

std::unique_ptr<Link> MakeTcpLink(const QString& host, int port, const LinkTiming& timing) {
    return std::make_unique<TcpLink>(host, port, timing);
}

QString HostPortText(const QString& host, int port) {
    return QString::fromStdString(net::HostPort(host.toStdString(), port));
}

} // namespace talvek::runtime
