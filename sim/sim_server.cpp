// POSIX transport: one ppoll() loop over the TCP listener, every TCP connection, the
// pseudo-terminal master, the serial line and a self-pipe for signals. Each connection has its
// own stream (framer), queue of delayed answers and unsent bytes; all share the device. Answers
// due now are written at once; delayed or paced answers wait in the connection's queue until
// their time. A paced answer leaves in pieces, each when a serial line would have delivered its
// last byte, so the first byte comes one character time after the answer starts on the line.
#include "sim_server.h"
#include "tcp_listener.h"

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
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <deque>
#include <memory>

namespace talvek {
namespace sim {

namespace {

int g_signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnSignal(int) {
    const int saved = errno;
    const char c = 1;
    g_stop = 1;
    if (g_signalPipe[1] >= 0) {
        ssize_t r = ::write(g_signalPipe[1], &c, 1);
        (void)r;
    }
    errno = saved;
}

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int64_t NowUs() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - start).count();
}

struct Speed {
    int baud;
    speed_t code;
};
const Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

enum class LinkKind { Tcp, Pty, Serial };

// An answer waiting in a connection's queue. Unpaced it goes out whole at startUs; paced
// (trickle) its first n bytes go out once the line has carried them, at startUs + line time of
// n bytes, in pieces of about a millisecond of line time.
struct Delayed {
    int64_t startUs; // unpaced: when it is due; paced: when its first bit goes on the line
    std::vector<uint8_t> bytes;
    bool trickle = false;
    size_t sent = 0; // bytes already handed to the peer
};

struct Conn {
    Conn(LinkKind k, int f, uint64_t id, std::string name)
        : kind(k), fd(f), stream(id, std::move(name)) {}
    LinkKind kind;
    int fd;
    Stream stream;
    std::deque<Delayed> delayed;  // sorted by start time; only the front one is under way
    std::vector<uint8_t> pending; // bytes the peer has not taken yet
    int64_t lastInputUs = 0;
    int64_t lineFreeUs = 0;   // pacing: when the simulated line has sent its last answer
    int64_t quietUntilUs = 0; // pty / serial after a read error: not polled until then
    bool dead = false;
};

// Writes what the peer takes now; the rest waits for POLLOUT. False when the peer is gone.
bool Send(Conn& c, const uint8_t* data, size_t size) {
    if (!c.pending.empty()) {
        if (c.pending.size() + size <= (1u << 20))
            c.pending.insert(c.pending.end(), data, data + size);
        return true;
    }
    while (size > 0) {
        const ssize_t n = c.kind == LinkKind::Tcp ? ::send(c.fd, data, size, MSG_NOSIGNAL)
                                                  : ::write(c.fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR && !g_stop) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep at most 1 MiB for a peer that does not read.
            if (size <= (1u << 20)) c.pending.insert(c.pending.end(), data, data + size);
            return true;
        }
        return false;
    }
    return true;
}

bool Flush(Conn& c) {
    std::vector<uint8_t> rest;
    rest.swap(c.pending);
    return Send(c, rest.data(), rest.size());
}

std::string Endpoint(const sockaddr* addr, socklen_t len) {
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    ::getnameinfo(addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    if (addr->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
    return std::string(host) + ":" + serv;
}

int OpenListener(const ServerConfig& config, std::string& where, std::string& error) {
    const int fd = net::ListenTcp(config.host, config.port, 16, &error);
    if (fd < 0) return -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    where = Endpoint(reinterpret_cast<sockaddr*>(&addr), len);
    return fd;
}

// Opens a pseudo-terminal in raw mode. The program keeps the slave side open as well, so the
// master never reports a hang-up between two clients of the device path.
int OpenPty(int& slave, std::string& path, std::string& error) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    const char* name = nullptr;
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        !(name = ::ptsname(master))) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return -1;
    }
    path = name;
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
    return master;
}

// What of the line settings the device did not take, read back after setting them ("" when
// it took them all). A pseudo-terminal, for one, keeps 8 data bits and no parity.
std::string NotTaken(const termios& want, const termios& got, const LineSettings& line) {
    std::string missing;
    auto add = [&](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
    if (::cfgetospeed(&got) != ::cfgetospeed(&want)) add(std::to_string(line.baud) + " baud");
    if ((got.c_cflag & CSIZE) != (want.c_cflag & CSIZE))
        add(std::to_string(line.dataBits) + " data bits");
    if ((got.c_cflag & (PARENB | PARODD)) != (want.c_cflag & (PARENB | PARODD)))
        add(std::string("parity ") + (line.parity == 'N'   ? "none"
                                      : line.parity == 'E' ? "even"
                                                           : "odd"));
    if ((got.c_cflag & CSTOPB) != (want.c_cflag & CSTOPB))
        add(std::to_string(line.stopBits) + " stop bits");
    return missing;
}

// Opens a serial device raw, with the line settings, no flow control, not as the controlling
// terminal. Settings the device does not take are named in warning.
int OpenSerial(const std::string& path, const LineSettings& line, std::string& error,
               std::string& warning) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open serial " + path + ": " + std::strerror(errno);
        return -1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        error = "serial " + path + ": not a terminal: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    speed_t speed = B9600;
    for (const Speed& s : kSpeeds)
        if (s.baud == line.baud) speed = s.code;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag |= line.dataBits == 5   ? CS5
                 : line.dataBits == 6 ? CS6
                 : line.dataBits == 7 ? CS7
                                      : CS8;
    if (line.parity != 'N') t.c_cflag |= PARENB | (line.parity == 'O' ? PARODD : 0);
    if (line.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "serial " + path + ": cannot set " + line.Describe() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    termios got{};
    warning.clear();
    if (::tcgetattr(fd, &got) == 0) {
        const std::string missing = NotTaken(t, got, line);
        if (!missing.empty())
            warning = "serial " + path + " does not take " + missing + "; serving it as it is";
    }
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

// Waits for the descriptors' events until wakeUs (-1: no limit). ppoll wakes to the
// microsecond (poll only to whole milliseconds, which would make every paced answer late).
int WaitEvents(std::vector<pollfd>& fds, int64_t wakeUs, int64_t nowUs) {
    const int64_t us = wakeUs < 0 ? -1 : std::max<int64_t>(wakeUs - nowUs, 0);
#ifdef __APPLE__
    const int ms = us < 0 ? -1 : int(std::min<int64_t>((us + 999) / 1000, 1 << 30));
    return ::poll(fds.data(), nfds_t(fds.size()), ms);
#else
    timespec ts{};
    ts.tv_sec = time_t(us / 1000000);
    ts.tv_nsec = long(us % 1000000) * 1000;
    return ::ppoll(fds.data(), nfds_t(fds.size()), us < 0 ? nullptr : &ts, nullptr);
#endif
}

} // namespace

std::string LineSettings::Describe() const {
    return std::to_string(baud) + " " + std::to_string(dataBits) + parity +
           std::to_string(stopBits);
}

bool SerialSpeedSupported(int baud) {
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) return true;
    return false;
}

int RunServer(Device& device, const ServerConfig& config, std::FILE* out, std::FILE* err,
              bool* started) {
    *started = false;
    std::vector<std::unique_ptr<Conn>> conns;
    uint64_t nextId = 1;
    int listener = -1, ptySlave = -1;
    std::string error, warning, tcpWhere, ptyPath;
    auto closeAll = [&]() {
        for (auto& c : conns)
            if (c->fd >= 0) ::close(c->fd);
        conns.clear();
        if (listener >= 0) ::close(listener);
        if (ptySlave >= 0) ::close(ptySlave);
        listener = ptySlave = -1;
    };
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "talvek-sim: %s\n", message.c_str());
        closeAll();
        return 1;
    };

    // Every link is set up before anything is printed: a failure is one line and no summary.
    if (!config.serial.empty()) {
        const int fd = OpenSerial(config.serial, config.line, error, warning);
        if (fd < 0) return fail(error);
        if (!warning.empty()) std::fprintf(err, "talvek-sim: %s\n", warning.c_str());
        conns.emplace_back(new Conn(LinkKind::Serial, fd, nextId++, "serial " + config.serial));
    }
    if (config.tcp && (listener = OpenListener(config, tcpWhere, error)) < 0) return fail(error);
    if (config.pty) {
        const int fd = OpenPty(ptySlave, ptyPath, error);
        if (fd < 0) return fail(error);
        conns.emplace_back(new Conn(LinkKind::Pty, fd, nextId++, "pty " + ptyPath));
    }
    if (::pipe(g_signalPipe) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    SetNonBlocking(g_signalPipe[0]);
    SetNonBlocking(g_signalPipe[1]);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (config.tcp) std::fprintf(out, "listening on %s\n", tcpWhere.c_str());
    if (config.pty) std::fprintf(out, "pty %s\n", ptyPath.c_str());
    if (!config.serial.empty())
        std::fprintf(out, "serial %s %s\n", config.serial.c_str(), config.line.Describe().c_str());
    for (const std::string& line : config.moreLines) std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    *started = true;

    if (config.verbose)
        device.SetTrace([out](const std::string& line) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fflush(out);
        });

    // Answers on TCP and the pty leave as a serial line of config.line would send them; a
    // real serial line paces itself.
    const bool paced = config.line.baud > 0;
    const int64_t bitsPerChar = config.line.BitsPerChar();
    // No line (TCP or the pty without --baud): bytes take no time.
    auto lineUs = [&](size_t bytes) {
        return paced ? int64_t(bytes) * bitsPerChar * 1000000 / config.line.baud : int64_t(0);
    };
    // Bytes the line has delivered in elapsedUs: the most n with lineUs(n) <= elapsedUs.
    auto carried = [&](int64_t elapsedUs, size_t most) {
        if (elapsedUs <= 0) return size_t(0);
        size_t n = size_t(elapsedUs * config.line.baud / (bitsPerChar * 1000000));
        while (n < most && lineUs(n + 1) <= elapsedUs) ++n;
        return std::min(n, most);
    };
    // A paced answer leaves in pieces of what the line carries in about a millisecond
    // (at least a byte); its first byte goes alone, when the line would have delivered it.
    const size_t pieceBytes =
        paced ? std::max<size_t>(1, size_t(config.line.baud / (bitsPerChar * 1000))) : 0;
    auto dueUs = [&](const Delayed& d) {
        if (!d.trickle) return d.startUs;
        return d.startUs + lineUs(std::min(d.bytes.size(), d.sent == 0 ? 1 : d.sent + pieceBytes));
    };
    // The first and the last byte of a paced answer are the times a host measures. A timer
    // wakes a sleeping process some tens of microseconds late, and ppoll's own slack is 0.1 %
    // of its timeout (125 us before the first byte of an answer at 1200 baud), so the last
    // stretch before them is waited out awake, round the loop with a zero timeout. Pieces
    // between them sleep all the way.
    const int64_t kAwakeUs = 50;
    auto wakeFor = [&](const Delayed& d, int64_t now) {
        const int64_t due = dueUs(d);
        if (!d.trickle || (d.sent > 0 && d.sent + pieceBytes < d.bytes.size())) return due;
        return std::max(now, due - kAwakeUs - (due - now) / 1000);
    };
#ifdef __linux__
    // The default 50 us of timer slack would be most of the lateness left.
    if (paced) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::vector<Reply> replies;
    replies.reserve(16);
    std::vector<uint8_t> input(64 * 1024);
    int64_t serialRetryUs = -1; // the serial line was lost: when to open it again
    int rc = 0;

    auto dispatch = [&](Conn& c, size_t count, int64_t now) {
        for (size_t i = 0; i < count && !c.dead; ++i) {
            const Reply& r = replies[i];
            Delayed d{now + int64_t(r.delayMs) * 1000, r.bytes};
            if (paced && c.kind != LinkKind::Serial) {
                // The request takes its line time to arrive, counted from its last byte (it
                // came now), and the answer starts once the line is free of the previous one.
                // A fault delay comes on top and does not hold the line.
                const int64_t start = std::max(now + lineUs(r.requestSize), c.lineFreeUs);
                c.lineFreeUs = start + lineUs(d.bytes.size());
                d.startUs += start - now;
                d.trickle = true;
            } else if (d.startUs <= now) {
                if (!Send(c, d.bytes.data(), d.bytes.size())) c.dead = true;
                continue;
            }
            // By start time, behind the answer already under way.
            auto it = c.delayed.begin();
            if (it != c.delayed.end() && it->sent > 0) ++it;
            while (it != c.delayed.end() && it->startUs <= d.startUs) ++it;
            c.delayed.insert(it, std::move(d));
        }
    };

    // The device reads the time itself, counted from here: when it serves a request, and when
    // a reader such as the web console reaches its memory between requests.
    NowUs();
    device.SetClock(NowUs);

    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    while (!g_stop) {
        int64_t now = NowUs();
        fds.clear();
        polled.clear();
        fds.push_back(pollfd{g_signalPipe[0], POLLIN, 0});
        size_t tcpCount = 0;
        for (auto& c : conns) tcpCount += c->kind == LinkKind::Tcp;
        const bool listening = listener >= 0 && tcpCount < size_t(config.maxClients);
        if (listening) fds.push_back(pollfd{listener, POLLIN, 0});
        int64_t wake = -1;
        auto wakeAt = [&](int64_t t) { wake = wake < 0 ? t : std::min(wake, t); };
        for (auto& c : conns) {
            if (!c->delayed.empty()) wakeAt(wakeFor(c->delayed.front(), now));
            if (c->stream.HasPartial()) wakeAt(c->lastInputUs + int64_t(config.idleMs) * 1000);
            if (c->quietUntilUs > now) {
                wakeAt(c->quietUntilUs);
                continue;
            }
            fds.push_back(pollfd{c->fd, short(POLLIN | (c->pending.empty() ? 0 : POLLOUT)), 0});
            polled.push_back(c.get());
        }
        if (serialRetryUs >= 0) wakeAt(serialRetryUs);
        const int n = WaitEvents(fds, wake, now);
        if (n < 0 && errno != EINTR) {
            std::fprintf(err, "talvek-sim: poll: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        now = NowUs();
        if (n > 0 && (fds[0].revents & POLLIN)) break;
        const size_t first = listening ? 2 : 1;

        if (listening && (fds[1].revents & POLLIN)) {
            for (;;) {
                if (tcpCount >= size_t(config.maxClients)) break;
                sockaddr_storage peer{};
                socklen_t len = sizeof peer;
                const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
                if (fd < 0) break;
                const int one = 1;
                // One small request and one small answer at a time: never wait to coalesce.
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                SetNonBlocking(fd);
                const std::string from = Endpoint(reinterpret_cast<sockaddr*>(&peer), len);
                conns.emplace_back(new Conn(LinkKind::Tcp, fd, nextId, "tcp " + from));
                conns.back()->lastInputUs = now;
                ++tcpCount;
                if (config.verbose) {
                    std::fprintf(out, "connection %llu from %s\n", (unsigned long long)nextId,
                                 from.c_str());
                    std::fflush(out);
                }
                ++nextId;
            }
        }

        for (size_t k = first; k < fds.size(); ++k) {
            Conn& c = *polled[k - first];
            const short ev = fds[k].revents;
            if ((ev & POLLOUT) && !Flush(c)) c.dead = true;
            if (c.dead || !(ev & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(c.fd, input.data(), input.size());
            if (got > 0) {
                c.lastInputUs = now;
                size_t count = 0;
                device.Feed(c.stream, input.data(), size_t(got), replies, count);
                dispatch(c, count, now);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK)) continue;
            if (c.kind == LinkKind::Pty) {
                // No client has the terminal open: look again a little later.
                c.quietUntilUs = now + 20000;
            } else {
                c.dead = true;
            }
        }

        // Answers (or pieces of them) whose time has come, then partial frames left behind
        // by a quiet line.
        for (auto& cp : conns) {
            Conn& c = *cp;
            while (!c.dead && !c.delayed.empty() && dueUs(c.delayed.front()) <= now) {
                Delayed& d = c.delayed.front();
                const size_t upTo =
                    d.trickle ? carried(now - d.startUs, d.bytes.size()) : d.bytes.size();
                if (!Send(c, d.bytes.data() + d.sent, upTo - d.sent)) c.dead = true;
                d.sent = upTo;
                if (upTo < d.bytes.size()) break;
                const bool trickle = d.trickle;
                const int64_t endUs = d.startUs + lineUs(d.bytes.size());
                c.delayed.pop_front();
                // An answer held back by a fault delay may have come due while this one was on
                // the line: it starts when this one has ended, so the two never mix.
                if (trickle && !c.delayed.empty())
                    c.delayed.front().startUs = std::max(c.delayed.front().startUs, endUs);
            }
            if (!c.dead && c.stream.HasPartial() &&
                now - c.lastInputUs >= int64_t(config.idleMs) * 1000) {
                size_t count = 0;
                device.Idle(c.stream, replies, count);
                dispatch(c, count, now);
            }
        }

        // Closed connections go; a lost serial line is opened again once a second.
        for (auto it = conns.begin(); it != conns.end();) {
            Conn& c = **it;
            if (!c.dead) {
                ++it;
                continue;
            }
            if (c.kind == LinkKind::Serial) {
                std::fprintf(err, "talvek-sim: serial %s lost; opening it again every second\n",
                             config.serial.c_str());
                serialRetryUs = now + 1000000;
            } else if (config.verbose) {
                std::fprintf(out, "connection %llu closed\n", (unsigned long long)c.stream.Id());
                std::fflush(out);
            }
            ::close(c.fd);
            it = conns.erase(it);
        }
        if (serialRetryUs >= 0 && now >= serialRetryUs) {
            const int fd = OpenSerial(config.serial, config.line, error, warning);
            if (fd >= 0) {
                conns.emplace_back(
                    new Conn(LinkKind::Serial, fd, nextId++, "serial " + config.serial));
                std::fprintf(err, "talvek-sim: serial %s open again\n", config.serial.c_str());
                serialRetryUs = -1;
            } else {
                serialRetryUs = now + 1000000;
            }
        }
    }

    closeAll();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
    return rc;
}

} // namespace sim
} // namespace talvek
