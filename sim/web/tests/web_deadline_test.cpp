// The consoles' HTTP server against slow and idle clients, over real sockets on loopback: a
// request is answered at once while many clients trickle their requests in, a head or a body
// that does not come in time ends its connection, and one peer's connections are bounded.
#include "sim_console.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using talvek::sim::Device;
using talvek::sim::Options;
using talvek::sim::SimConsole;
using talvek::web::WebOptions;
using talvek::web::WebServer;
using Clock = std::chrono::steady_clock;

namespace {

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A connection from a loopback address of its own (127.0.0.0/8 is all this host's).
class Peer {
public:
    Peer(int port, const char* from = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    bool Send(const std::string& s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // True when the server has closed the connection (what it said before is kept in `said`).
    bool Closed(int waitMs = 0) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) return false;
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return true;
            said.append(buf, size_t(n));
        }
    }
    std::string said;

private:
    int fd_;
    bool connected_ = false;
};

// A request head, sent a byte at a time by Trickle.
const std::string kHead = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n";

// Sends the next byte of kHead on every peer every periodMs, until stopped.
class Trickle {
public:
    Trickle(std::vector<std::unique_ptr<Peer>>& peers, int periodMs)
        : thread_([this, &peers, periodMs] {
              for (size_t i = 0; !stop_.load() && i < kHead.size(); ++i) {
                  for (auto& p : peers) p->Send(kHead.substr(i, 1));
                  for (int waited = 0; waited < periodMs && !stop_.load(); waited += 20)
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Trickle() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Console {
    explicit Console(const std::string& token = std::string()) {
        WebOptions w;
        w.token = token;
        console.reset(new SimConsole(device, w));
        std::string error;
        EXPECT_TRUE(console->Start(&error)) << error;
    }
    int Port() const { return console->Port(); }
    Device device{Options()};
    std::unique_ptr<SimConsole> console;
};

// Forty clients, each from an address of its own and sending a byte every 2 s, hold no worker:
// a request is answered at once, and so is a request without the token.
TEST(WebDeadlines, SlowClientsDelayNoOtherRequest) {
    struct Case {
        const char* token;
        const char* authorization;
        int status;
    } cases[] = {{"", "", 200}, {"s3cret", "Bearer s3cret", 200}, {"s3cret", "", 401}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("token '") + k.token + "', authorization '" + k.authorization +
                     "'");
        Console c(k.token);
        std::vector<std::unique_ptr<Peer>> slow;
        for (int i = 0; i < 40; ++i) {
            const std::string from = "127.0.1." + std::to_string(i + 1);
            slow.push_back(std::make_unique<Peer>(c.Port(), from.c_str()));
            ASSERT_TRUE(slow.back()->connected());
        }
        Trickle trickle(slow, 2000);
        // Every slow client has sent a part of its head by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        httplib::Client client("127.0.0.1", c.Port());
        client.set_read_timeout(20);
        httplib::Headers headers;
        if (*k.authorization) headers.emplace("Authorization", k.authorization);
        const auto start = Clock::now();
        auto r = client.Get("/api/info", headers);
        const int64_t ms = MsSince(start);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        // Answered in milliseconds; the bound leaves room for a loaded machine, far below the
        // time the slow heads take (two minutes).
        EXPECT_LT(ms, 3000);
    }
}

// A head not whole within kHeadTimeoutMs of the connection, or a body not whole within
// kBodyTimeoutMs of its head, ends the connection with 408, however steadily its bytes come.
TEST(WebDeadlines, AHeadOrABodyThatComesTooSlowlyEndsItsConnection) {
    Console c;
    Peer head(c.Port()), body(c.Port());
    ASSERT_TRUE(head.connected() && body.connected());
    const std::string post =
        "POST /api/words HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 40\r\n\r\n";
    ASSERT_TRUE(body.Send(post));
    const auto start = Clock::now();
    int64_t headClosed = -1, bodyClosed = -1;
    for (size_t i = 0; MsSince(start) < 40000 && (headClosed < 0 || bodyClosed < 0); ++i) {
        if (headClosed < 0) {
            head.Send(kHead.substr(i % 20, 1));
            if (head.Closed(500)) headClosed = MsSince(start);
        }
        if (bodyClosed < 0) {
            body.Send(" ");
            if (body.Closed(500)) bodyClosed = MsSince(start);
        }
    }
    EXPECT_GE(headClosed, WebServer::kHeadTimeoutMs - 500);
    EXPECT_LT(headClosed, WebServer::kHeadTimeoutMs + 15000);
    EXPECT_EQ(head.said.compare(0, 12, "HTTP/1.1 408"), 0) << head.said;
    EXPECT_GE(bodyClosed, WebServer::kBodyTimeoutMs - 500);
    EXPECT_LT(bodyClosed, WebServer::kBodyTimeoutMs + 15000);
    EXPECT_EQ(body.said.compare(0, 12, "HTTP/1.1 408"), 0) << body.said;
}

// One peer's connections are bounded: those that have waited longest with half a head make
// room, and a request from that peer is answered at once, on a connection kept alive across
// requests.
TEST(WebDeadlines, OnePeersConnectionsAreBounded) {
    Console c;
    std::vector<std::unique_ptr<Peer>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<Peer>(c.Port()));
        ASSERT_TRUE(slow.back()->connected() && slow.back()->Send("G"));
    }
    httplib::Client client("127.0.0.1", c.Port());
    client.set_read_timeout(20);
    client.set_keep_alive(true);
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        auto r = client.Get("/api/info");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_LT(MsSince(start), 3000);
    // The first connected are closed, down to the bound with the client's connection.
    EXPECT_TRUE(slow.front()->Closed(3000));
    int closed = 0;
    for (auto& p : slow) closed += p->Closed() ? 1 : 0;
    EXPECT_GE(closed, 40 - WebServer::kMaxPerPeer + 1);
}

} // namespace
