// POSIX transport: one poll() loop over the listener (or the pty master), the connection and
// a self-pipe for signals. Answers without a delay are written at once from a reused buffer;
// delayed answers wait in a small queue and are sent when their time comes. While a TCP client
// has nothing pending (no delayed answer, no partial frame, no unsent bytes) the loop reads it
// with a plain blocking recv(), which saves a poll() per request.
#include "sim_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <deque>

namespace talvek {
namespace sim {

namespace {

int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stop = 0;
// The connection a blocking read may be waiting on; the signal handler shuts it down so that
// the read returns even when the signal came just before it started.
volatile std::sig_atomic_t g_blockingFd = -1;

extern "C" void OnSignal(int) {
    const int saved = errno;
    const char c = 1;
    g_stop = 1;
    if (g_signalPipe[1] >= 0) {
        ssize_t r = ::write(g_signalPipe[1], &c, 1);
        (void)r;
    }
    if (g_blockingFd >= 0) ::shutdown(g_blockingFd, SHUT_RD);
    errno = saved;
}

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int64_t NowMs() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

struct Delayed {
    int64_t due;
    std::vector<uint8_t> bytes;
};

class Connection {
public:
    explicit Connection(bool socket) : socket_(socket) {}
    int fd = -1;

    // Writes what it can now; the rest waits for POLLOUT. False when the peer is gone.
    bool Send(const uint8_t* data, size_t size) {
        if (!pending_.empty()) {
            pending_.insert(pending_.end(), data, data + size);
            return true;
        }
        while (size > 0) {
            const ssize_t n =
                socket_ ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR && !g_stop) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Keep at most 1 MiB for a peer that does not read.
                if (pending_.size() + size <= (1u << 20))
                    pending_.insert(pending_.end(), data, data + size);
                return true;
            }
            return false;
        }
        return true;
    }
    bool Flush() {
        std::vector<uint8_t> rest;
        rest.swap(pending_);
        return Send(rest.data(), rest.size());
    }
    bool WantsWrite() const { return !pending_.empty(); }
    void Clear() { pending_.clear(); }

private:
    bool socket_;
    std::vector<uint8_t> pending_;
};

int OpenListener(const ServerConfig& config, std::FILE* out, std::FILE* err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(config.port);
    const int rc = ::getaddrinfo(config.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        std::fprintf(err, "talvek-sim: cannot resolve %s: %s\n", config.host.c_str(),
                     gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        std::fprintf(err, "talvek-sim: cannot listen on %s:%d: %s\n", config.host.c_str(),
                     config.port, std::strerror(errno));
        return -1;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    if (addr.ss_family == AF_INET6)
        std::fprintf(out, "listening on [%s]:%s\n", host, serv);
    else
        std::fprintf(out, "listening on %s:%s\n", host, serv);
    std::fflush(out);
    SetNonBlocking(fd);
    return fd;
}

// Opens a pseudo-terminal in raw mode. The program keeps the slave side open as well, so the
// master never reports a hang-up between two clients of the device path.
int OpenPty(int& slave, std::FILE* out, std::FILE* err) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(err, "talvek-sim: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        if (master >= 0) ::close(master);
        return -1;
    }
    const char* name = ::ptsname(master);
    if (!name) {
        std::fprintf(err, "talvek-sim: ptsname failed: %s\n", std::strerror(errno));
        ::close(master);
        return -1;
    }
    const std::string path = name;
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t{};
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
    }
    termios m{};
    if (::tcgetattr(master, &m) == 0) {
        ::cfmakeraw(&m);
        ::tcsetattr(master, TCSANOW, &m);
    }
    SetNonBlocking(master);
    std::fprintf(out, "pty %s\n", path.c_str());
    std::fflush(out);
    return master;
}

} // namespace

int RunServer(Device& device, const ServerConfig& config, std::FILE* out, std::FILE* err) {
    if (::pipe(g_signalPipe) != 0) {
        std::fprintf(err, "talvek-sim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    SetNonBlocking(g_signalPipe[0]);
    SetNonBlocking(g_signalPipe[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (config.verbose)
        device.SetTrace([out](const std::string& line) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fflush(out);
        });

    int listener = -1, ptySlave = -1;
    Connection conn(!config.pty);
    if (config.pty) {
        conn.fd = OpenPty(ptySlave, out, err);
        if (conn.fd < 0) return 1;
    } else {
        listener = OpenListener(config, out, err);
        if (listener < 0) return 1;
    }

    std::vector<Reply> replies;
    replies.reserve(16);
    std::deque<Delayed> delayed; // sorted by due time
    std::vector<uint8_t> input(64 * 1024);
    int64_t lastInput = NowMs();
    bool running = true;

    auto dispatch = [&](size_t count) -> bool {
        bool alive = true;
        const int64_t now = NowMs();
        for (size_t i = 0; i < count; ++i) {
            Reply& r = replies[i];
            if (r.delayMs <= 0) {
                if (alive) alive = conn.Send(r.bytes.data(), r.bytes.size());
                continue;
            }
            Delayed d{now + r.delayMs, r.bytes};
            auto it = delayed.begin();
            while (it != delayed.end() && it->due <= d.due) ++it;
            delayed.insert(it, std::move(d));
        }
        return alive;
    };
    auto dropConnection = [&]() {
        if (config.pty) return; // the terminal stays; a new client simply opens it again
        if (config.verbose) std::fprintf(out, "client disconnected\n");
        ::close(conn.fd);
        conn.fd = -1;
        conn.Clear();
        delayed.clear();
        device.ResetStream();
    };

    while (running && !g_stop) {
        // Fast path for the common case, one request at a time over TCP with nothing waiting:
        // a blocking read, without a poll() per request.
        if (!config.pty && conn.fd >= 0 && delayed.empty() && !device.HasPartial() &&
            !conn.WantsWrite()) {
            g_blockingFd = conn.fd;
            const ssize_t n = g_stop ? 0 : ::recv(conn.fd, input.data(), input.size(), 0);
            g_blockingFd = -1;
            if (g_stop) break;
            if (n > 0) {
                const int64_t now = NowMs();
                lastInput = now;
                device.SetTimeMs(now);
                size_t count = 0;
                device.Feed(input.data(), size_t(n), replies, count);
                if (!dispatch(count)) dropConnection();
            } else if (n == 0 || errno != EINTR) {
                dropConnection();
            }
            continue;
        }
        pollfd fds[3];
        nfds_t nfds = 0;
        fds[nfds++] = pollfd{g_signalPipe[0], POLLIN, 0};
        int connIndex = -1, listenIndex = -1;
        if (conn.fd >= 0) {
            connIndex = int(nfds);
            fds[nfds++] = pollfd{conn.fd, short(POLLIN | (conn.WantsWrite() ? POLLOUT : 0)), 0};
        } else if (listener >= 0) {
            // One client at a time: further clients wait in the backlog until this one leaves.
            listenIndex = int(nfds);
            fds[nfds++] = pollfd{listener, POLLIN, 0};
        }
        int64_t now = NowMs();
        int timeout = -1;
        if (!delayed.empty()) timeout = int(std::max<int64_t>(0, delayed.front().due - now));
        if (device.HasPartial()) {
            const int idle = int(std::max<int64_t>(0, lastInput + config.idleMs - now));
            timeout = timeout < 0 ? idle : std::min(timeout, idle);
        }
        const int rc = ::poll(fds, nfds, timeout);
        if (rc < 0 && errno != EINTR) {
            std::fprintf(err, "talvek-sim: poll: %s\n", std::strerror(errno));
            break;
        }
        now = NowMs();
        if (rc > 0 && (fds[0].revents & POLLIN)) break;

        if (listenIndex >= 0 && (fds[listenIndex].revents & POLLIN)) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
            if (fd >= 0) {
                const int one = 1;
                // One small request and one small answer at a time: never wait to coalesce.
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // The connection stays blocking: reads happen only when poll() says there is
                // input or on the fast path, and answers are small.
                conn.fd = fd;
                device.ResetStream();
                lastInput = now;
                if (config.verbose) {
                    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
                    ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv,
                                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
                    std::fprintf(out, "client connected from %s:%s\n", host, serv);
                    std::fflush(out);
                }
            }
            continue;
        }

        if (connIndex >= 0) {
            const short ev = fds[connIndex].revents;
            if ((ev & POLLOUT) && !conn.Flush()) {
                dropConnection();
                continue;
            }
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(conn.fd, input.data(), input.size());
                if (n > 0) {
                    lastInput = now;
                    device.SetTimeMs(now);
                    size_t count = 0;
                    device.Feed(input.data(), size_t(n), replies, count);
                    if (!dispatch(count)) {
                        dropConnection();
                        continue;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
                    if (config.pty) {
                        // No client has the terminal open: wait a little instead of spinning.
                        ::poll(nullptr, 0, 20);
                    } else {
                        dropConnection();
                        continue;
                    }
                }
            }
        }

        // Delayed answers whose time has come, then a partial frame left behind by a quiet line.
        while (!delayed.empty() && delayed.front().due <= now) {
            if (conn.fd >= 0 &&
                !conn.Send(delayed.front().bytes.data(), delayed.front().bytes.size())) {
                delayed.pop_front();
                dropConnection();
                break;
            }
            delayed.pop_front();
        }
        if (conn.fd >= 0 && device.HasPartial() && now - lastInput >= config.idleMs) {
            size_t count = 0;
            device.SetTimeMs(now);
            device.Idle(replies, count);
            if (!dispatch(count)) dropConnection();
        }
    }

    if (conn.fd >= 0) ::close(conn.fd);
    if (listener >= 0) ::close(listener);
    if (ptySlave >= 0) ::close(ptySlave);
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
    return 0;
}

} // namespace sim
} // namespace talvek
