// TCP link on plain sockets: one blocking request/answer exchange at a time, Nagle off, and
// reconnection with a bounded exponential backoff when the connection is lost.
#include "link.h"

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
#include <unistd.h>
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
#define TALVEK_POLL ::poll
#define TALVEK_CLOSE ::close
#endif

namespace talvek::host {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

// A receive that ran into the socket's receive timeout.
bool TimedOut() {
#if defined(_WIN32)
    return WSAGetLastError() == WSAETIMEDOUT;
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

class TcpLink final : public Link {
public:
    TcpLink(QString host, int port, const LinkTiming& timing)
        : host_(std::move(host)), port_(port), timing_(timing), timeoutMs_(timing.timeoutMs) {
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

    int Transact(const QByteArray& frame, int expected, QByteArray* answer) override {
        answer->resize(0);
        if (sock_ == kNoSocket && !Reconnect()) return 0;
        if (afterTimeout_) {
            // The last answer timed out and may still be on its way: wait for a quiet line,
            // then start afresh on a new connection, on which no answer to an earlier request
            // can ever come.
            afterTimeout_ = false;
            DiscardUntilQuiet(timing_.QuietMs(std::max(kGapMs, timeoutMs_ / 2)));
            CloseSocket();
            if (!Connect(nullptr)) {
                LoseConnection();
                return 0;
            }
        } else {
            DiscardUntilQuiet(0);
        }
        if (sock_ == kNoSocket) return 0;
        if (!SendAll(frame.constData(), int(frame.size()))) {
            LoseConnection();
            return 0;
        }
        Emit(LinkEvent::RequestSent, frame.constData(), int(frame.size()));
        int got = Receive(buffer_.data(), expected);
        if (got > 0) Emit(LinkEvent::BytesReceived, buffer_.data(), got);
        if (expected > 0 && got < expected && sock_ != kNoSocket) {
            Emit(LinkEvent::Timeout);
            afterTimeout_ = true; // the answer may still come, late
        } else if (expected > 0 && got >= expected && timing_.guardMs > 0) {
            got = GuardAfterAnswer(got);
        }
        // Copied out of the link's own buffer: the answer array stays small and is reused.
        answer->resize(got);
        if (got > 0) std::memcpy(answer->data(), buffer_.data(), size_t(got));
        return got;
    }

    QString Describe() const override {
        return QStringLiteral("tcp ") + HostPortText(host_, port_);
    }
    int Reconnects() const override {
        return reconnects_;
    }

private:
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
                const int wait = timeoutMs_ < 1000 ? 1000 : timeoutMs_;
                if (TALVEK_POLL(&p, 1, wait) == 1) {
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
            SetNonBlocking(s, false);
#if defined(_WIN32)
            const DWORD wait = DWORD(timeoutMs_);
#else
            timeval wait{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
#endif
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                       sizeof wait);
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
            sock_ = s;
            afterTimeout_ = false;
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
            const int wait = std::min(MsLeft(nextAttempt_), timeoutMs_);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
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
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    }

    // Waits up to `ms` for bytes; reads them into `buf`. Returns the bytes read, 0 when none
    // came, -1 when the connection was lost.
    int ReadWithin(int ms, char* buf, int size) {
        for (;;) {
            pollfd p{};
            p.fd = sock_;
            p.events = POLLIN;
            const int r = TALVEK_POLL(&p, 1, ms);
            if (r < 0 && Interrupted()) continue;
            if (r <= 0) return 0;
            const int n = int(::recv(sock_, buf, size_t(size), 0));
            if (n < 0 && Interrupted()) continue;
            if (n <= 0) {
                LoseConnection();
                return -1;
            }
            return n;
        }
    }

    // Bytes waiting before a request are the rest of an earlier answer; they are thrown away
    // until the line has been quiet for `quietMs` (0: what is already there). A peer that
    // never stops sending costs a timeout and the quiet interval at most.
    void DiscardUntilQuiet(int quietMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_ + quietMs);
        char scrap[4096];
        while (sock_ != kNoSocket) {
            const int n = ReadWithin(quietMs, scrap, int(sizeof scrap));
            if (n <= 0) break;
            Emit(LinkEvent::LateDiscarded, scrap, n);
            if (Clock::now() >= deadline) break;
        }
    }

    // The answer is complete; whatever comes within the guard interval after it (the same
    // answer sent twice, or the answer to an earlier request that was late) means that the
    // bytes taken for the answer cannot be trusted. They are handed on together, too long for
    // the driver's length check, so that the request fails and is sent again.
    int GuardAfterAnswer(int got) {
        const int answer = got;
        const auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs_ + timing_.guardMs);
        while (sock_ != kNoSocket && got < kMaxAnswer) {
            const int n = ReadWithin(timing_.guardMs, buffer_.data() + got, kMaxAnswer - got);
            if (n <= 0) break;
            Emit(LinkEvent::LateDiscarded, buffer_.data() + got, n);
            got += n;
            if (Clock::now() >= limit) break;
        }
        if (got > answer) CountLateExchange();
        return got;
    }

    int Receive(char* buf, int expected) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        int got = 0;
        if (expected > 0) {
            // The usual case costs one call: a receive that blocks for at most the answer
            // timeout (set on the socket). Only a split or late answer goes on to wait below.
            const int n = int(::recv(sock_, buf, size_t(kMaxAnswer), 0));
            if (n == 0) {
                LoseConnection();
                return 0;
            }
            if (n < 0 && TimedOut()) return 0;
            if (n < 0 && !Interrupted()) {
                LoseConnection();
                return 0;
            }
            if (n > 0) got = n;
        }
        for (;;) {
            if (expected > 0 && got >= expected) break;
            int wait = MsLeft(deadline);
            // An answer of unknown length ends with a pause of a few milliseconds.
            if (expected <= 0 && got > 0 && wait > kGapMs) wait = kGapMs;
            pollfd p{};
            p.fd = sock_;
            p.events = POLLIN;
            const int r = TALVEK_POLL(&p, 1, wait);
            if (r < 0 && Interrupted()) {
                if (MsLeft(deadline) == 0) break;
                continue;
            }
            if (r <= 0) break; // timed out: what came so far is the answer
            const int n = int(::recv(sock_, buf + got, size_t(kMaxAnswer - got), 0));
            if (n < 0 && Interrupted()) continue;
            if (n <= 0) {
                LoseConnection();
                break;
            }
            got += n;
            if (got >= kMaxAnswer) break;
        }
        return got;
    }

    static constexpr int kFirstBackoffMs = 100;
    static constexpr int kMaxBackoffMs = 5000;
    static constexpr int kGapMs = 5;

    QString host_;
    int port_;
    LinkTiming timing_;
    int timeoutMs_;
    std::vector<char> buffer_ = std::vector<char>(size_t(kMaxAnswer));
    SocketHandle sock_ = kNoSocket;
    bool afterTimeout_ = false; // the last answer timed out
    int backoffMs_ = kFirstBackoffMs;
    int reconnects_ = 0;
    Clock::time_point nextAttempt_{};
};

} // namespace

std::unique_ptr<Link> MakeTcpLink(const QString& host, int port, const LinkTiming& timing) {
    return std::make_unique<TcpLink>(host, port, timing);
}

QString HostPortText(const QString& host, int port) {
    if (host.contains(QLatin1Char(':'))) return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace talvek::host
