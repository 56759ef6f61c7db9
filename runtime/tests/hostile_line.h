// A hostile line for tests: a proxy between a link and talvek-sim that delays, repeats, splits
// and holds back the device's answers, over TCP or a pseudo-terminal.
#ifndef TALVEK_RUNTIME_TESTS_HOSTILE_LINE_H
#define TALVEK_RUNTIME_TESTS_HOSTILE_LINE_H

#include <QtCore/QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace talvek::runtime::test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<char>;

// What the line does to the device's answers. Times in milliseconds.
struct LineFaults {
    int answerMs = 0;       // every answer leaves this long after the request reached the device
    int repeatAnswer = -1;  // this answer (0-based) is sent once more ...
    int repeatEveryMs = -1; // ... or every answer is: this long after it ended
    int repeatAfterMs = 0;
    int lateEvery = 0;      // every Nth answer is held back lateMinMs .. lateMaxMs
    int lateMinMs = 0;
    int lateMaxMs = 0;
    int splitPieces = 1;    // answers in this many pieces, 1 ms apart
};

// Between the link and talvek-sim. One connection to the simulator serves every connection of
// the link, as the serial line of a serial device server does: a new connection does not clear
// what the device still sends. Answers leave in order, each when its time has come.
class HostileLine {
public:
    HostileLine(int simPort, const LineFaults& faults, bool pty) : faults_(faults) {
        upstream_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(simPort));
        int one = 1;
        setsockopt(upstream_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(upstream_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        if (pty) {
            int slave = -1;
            char name[256] = {};
            if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
            termios t{};
            tcgetattr(slave, &t);
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            // The slave stays open here too, so that the master never sees a hang-up while the
            // link opens and closes its end.
            slave_ = slave;
            where_ = QString::fromLocal8Bit(name);
            downstream_ = master_;
        } else {
            listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            a.sin_port = 0;
            ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listen_, 4);
            socklen_t len = sizeof a;
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
            where_ = QStringLiteral("127.0.0.1:%1").arg(port_);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~HostileLine() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {upstream_, listen_, slave_, master_})
            if (fd >= 0) ::close(fd);
        if (downstream_ >= 0 && downstream_ != master_) ::close(downstream_);
    }
    const QString& where() const { return where_; }
    int port() const { return port_; }
    int answers() const { return answers_.load(); }

private:
    void Run() {
        Bytes pending; // the device's bytes of an answer not yet complete
        char buf[4096];
        while (!stop_) {
            std::vector<pollfd> fds{{upstream_, POLLIN, 0}};
            if (listen_ >= 0) fds.push_back({listen_, POLLIN, 0});
            if (downstream_ >= 0) fds.push_back({downstream_, POLLIN, 0});
            int wait = 20;
            if (!queue_.empty()) {
                const auto due = queue_.begin()->first;
                wait = int(std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now())
                           .count()));
                wait = std::min(wait, 20);
            }
            ::poll(fds.data(), nfds_t(fds.size()), wait);
            for (const pollfd& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (p.fd == listen_) {
                    const int c = ::accept(listen_, nullptr, nullptr);
                    if (c < 0) continue;
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    if (downstream_ >= 0) ::close(downstream_);
                    downstream_ = c;
                } else if (p.fd == upstream_) {
                    const ssize_t n = ::read(upstream_, buf, sizeof buf);
                    if (n <= 0) return;
                    for (ssize_t i = 0; i < n; ++i) {
                        pending.push_back(buf[i]);
                        if (buf[i] == '\x03') { // the last byte of an answer
                            Schedule(pending);
                            pending.clear();
                        }
                    }
                } else if (p.fd == downstream_) {
                    const ssize_t n = ::read(downstream_, buf, sizeof buf);
                    if (n > 0) {
                        requestAt_ = Clock::now();
                        Write(upstream_, buf, size_t(n));
                    } else if (downstream_ != master_) {
                        ::close(downstream_);
                        downstream_ = -1;
                    }
                }
            }
            // Everything due now leaves, in order.
            while (!queue_.empty() && queue_.begin()->first <= Clock::now()) {
                const Bytes b = queue_.begin()->second;
                queue_.erase(queue_.begin());
                if (downstream_ >= 0) Write(downstream_, b.data(), b.size());
            }
        }
    }

    // A socket whose peer went away must not end the test with SIGPIPE; the pty master is
    // written with write(), which raises no such signal.
    void Write(int fd, const char* data, size_t size) const {
        while (size > 0) {
            const ssize_t n = fd == master_ ? ::write(fd, data, size)
                                            : ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return;
            data += n;
            size -= size_t(n);
        }
    }

    void At(Clock::time_point t, Bytes b) {
        // A line keeps its order: nothing overtakes what was sent before it.
        if (t < lastDue_) t = lastDue_;
        lastDue_ = t;
        queue_.emplace(t, std::move(b));
    }

    void Schedule(const Bytes& answer) {
        const int index = answers_++;
        using std::chrono::milliseconds;
        auto due = std::max(Clock::now(), requestAt_ + milliseconds(faults_.answerMs));
        if (faults_.lateEvery > 0 && index % faults_.lateEvery == faults_.lateEvery - 1) {
            const int span = faults_.lateMaxMs - faults_.lateMinMs;
            const int late = faults_.lateMinMs + (span > 0 ? (index * 37) % (span + 1) : 0);
            due = Clock::now() + milliseconds(late);
        }
        const int pieces = std::max(1, std::min(faults_.splitPieces, int(answer.size())));
        const size_t step = (answer.size() + size_t(pieces) - 1) / size_t(pieces);
        for (size_t at = 0, k = 0; at < answer.size(); at += step, ++k)
            At(due + milliseconds(k),
               Bytes(answer.begin() + long(at),
                     answer.begin() + long(std::min(answer.size(), at + step))));
        const auto end = due + milliseconds(pieces - 1);
        if (index == faults_.repeatAnswer)
            At(end + milliseconds(faults_.repeatAfterMs), answer);
        if (faults_.repeatEveryMs >= 0) At(end + milliseconds(faults_.repeatEveryMs), answer);
    }

    LineFaults faults_;
    int upstream_ = -1, listen_ = -1, downstream_ = -1, master_ = -1, slave_ = -1;
    int port_ = 0;
    QString where_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::multimap<Clock::time_point, Bytes> queue_;
    Clock::time_point lastDue_{};
    Clock::time_point requestAt_{};
};

} // namespace talvek::runtime::test

#endif
