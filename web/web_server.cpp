// The web consoles' HTTP server: cpp-httplib, page files from the binary, the access gate.
#include "web_server.h"
#include "tcp_listener.h"


#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace talvek {
namespace web {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Compares without an early exit, so that the time taken says nothing about the token.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i]) ^ uint8_t(b[i]);
    return diff == 0;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1".
std::string HostOfHeader(const std::string& header) {
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

std::string CookieValue(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    const std::string key = name + "=";
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        const std::string item = Trim(header.substr(pos, end - pos));
        if (StartsWith(item, key.c_str())) return item.substr(key.size());
        pos = end + 1;
    }
    return std::string();
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (uint8_t(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(uint8_t(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

} // namespace

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
    return net::ParseHostPort(text, &host, &port, 0, "127.0.0.1");
}

std::string GenerateToken() {
    std::ifstream in("/dev/urandom", std::ios::binary);
    unsigned char bytes[16];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool ResolveToken(const std::string& tokenFile, const std::string& host, std::string& token,
                  bool& generated, std::string* error) {
    generated = false;
    if (!tokenFile.empty()) {
        std::ifstream in(tokenFile);
        if (!in) {
            *error = "--web-token-file " + tokenFile + ": " + std::strerror(errno);
            return false;
        }
        std::string line;
        std::getline(in, line);
        token = Trim(line);
        if (token.empty()) {
            *error = "--web-token-file " + tokenFile + ": no token on its first line";
            return false;
        }
        return true;
    }
    const char* env = std::getenv("TALVEK_WEB_TOKEN");
    if (env && *env) {
        token = Trim(env);
        if (!token.empty()) return true;
    }
    token.clear();
    if (IsLoopbackHost(host)) return true;
    token = GenerateToken();
    if (token.empty()) {
        *error = "cannot make an access token: /dev/urandom cannot be read";
        return false;
    }
    generated = true;
    return true;
}

std::string SseEvent(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
}

// The value of a header in a raw request head ("" when absent), the name matched without case.
std::string HeadValue(const std::string& head, const char* name) {
    const std::string want = Lower(name) + ":";
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t begin = pos + 2;
        const size_t end = head.find("\r\n", begin);
        const std::string line =
            head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (Lower(line.substr(0, want.size())) == want) return Trim(line.substr(want.size()));
        pos = end;
    }
    return std::string();
}

std::string AddressText(const sockaddr_storage& a, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        if (port) *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (port) *port = ntohs(v6->sin6_port);
    }
    return text;
}

// cpp-httplib's handling of one request (routing, the handlers, the answer), on a stream of
// ours.
class Engine : public httplib::Server {
public:
    // httplib ends its streamed answers once it sees no listening socket: it is told of ours.
    void Listening(int fd) { svr_sock_ = fd; }
    bool Handle(httplib::Stream& stream, bool closeConnection, bool& closed) {
        return process_request(stream, closeConnection, closed, nullptr);
    }
};

// One connection: the bytes gathered for its next request, and the deadlines it is held to.
struct Conn {
    int fd = -1;
    std::string peer;
    std::string in;         // received, from the start of the request being gathered
    size_t used = 0;        // of `in`, read by the request handling
    int64_t sinceMs = 0;    // since when its next request is awaited
    int64_t headMs = 0;     // when its head was whole (0: not yet)
    size_t need = 0;        // head and body, once the head is whole
    bool continued = false; // "100 Continue" sent for its body
    int served = 0;
};

// The request gathered, served to httplib from memory; answers go to the socket.
class ConnStream : public httplib::Stream {
public:
    ConnStream(Conn& c, const std::atomic<bool>& stopping) : c_(c), stopping_(stopping) {}
    bool is_readable() const override { return c_.used < c_.in.size(); }
    bool is_writable() const override {
        return !stopping_.load() && Wait(POLLOUT, kWriteTimeoutMs);
    }
    ssize_t read(char* ptr, size_t size) override {
        // Never past what was gathered: the request is whole in memory by now.
        const size_t n = std::min(size, c_.in.size() - c_.used);
        std::memcpy(ptr, c_.in.data() + c_.used, n);
        c_.used += n;
        return ssize_t(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &len);
        ip = AddressText(a, &port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len);
        ip = AddressText(a, &port);
    }
    socket_t socket() const override { return c_.fd; }

private:
    static constexpr int kWriteTimeoutMs = 10000;
    bool Wait(short events, int ms) const {
        pollfd p{c_.fd, events, 0};
        return ::poll(&p, 1, ms) > 0 && (p.revents & events);
    }
    Conn& c_;
    const std::atomic<bool>& stopping_;
};

// Requests this large are refused before they are read whole.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr int kMaxRequestsPerConnection = 100;
constexpr int kWorkers = WebServer::kMaxStreams + 8; // every event stream holds one

} // namespace

// The accepting and gathering thread, and the workers that run whole requests.
struct WebServer::Front {
    Engine& engine;
    int listenFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread gatherer;
    std::vector<std::thread> workers;

    // Owned by the gatherer thread.
    std::vector<std::unique_ptr<Conn>> waiting; // connections gathering a request
    std::map<std::string, int> perPeer;         // connections (waiting and served) per peer

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Conn>> toServe; // whole requests, for the workers
    std::deque<std::unique_ptr<Conn>> served;  // back from the workers: to go on, or closed
    std::set<int> serving;                     // sockets on a worker now

    explicit Front(Engine& e) : engine(e) {}
    ~Front() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void Wake() {
        const uint64_t one = 1;
        // A full counter wakes the thread as well: nothing to do when it is.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void Start() {
        for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { Work(); });
        gatherer = std::thread([this] { Gather(); });
    }

    void Stop() {
        stopping.store(true);
        engine.Listening(INVALID_SOCKET);
        Wake();
        if (gatherer.joinable()) gatherer.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Answers being written end at once rather than after their write timeout.
            for (const int fd : serving) ::shutdown(fd, SHUT_RDWR);
        }
        ready.notify_all();
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
        for (auto& c : waiting) ::close(c->fd);
        for (auto& c : toServe) ::close(c->fd);
        for (auto& c : served) ::close(c->fd);
        waiting.clear();
        toServe.clear();
        served.clear();
    }

    void Close(std::unique_ptr<Conn>& c, const char* answer = nullptr) {
        if (answer) {
            const std::string text = std::string("HTTP/1.1 ") + answer +
                                     "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            // Best effort: the connection is closed whether the client reads it or not.
            [[maybe_unused]] const ssize_t n =
                ::send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(c->fd);
        if (--perPeer[c->peer] <= 0) perPeer.erase(c->peer);
        c.reset();
    }

    // The connection of `peer` (any peer when empty) that has waited longest for a request.
    std::unique_ptr<Conn>* Longest(const std::string& peer) {
        std::unique_ptr<Conn>* found = nullptr;
        for (auto& c : waiting)
            if (c && (peer.empty() || c->peer == peer) &&
                (!found || c->sinceMs < (*found)->sinceMs))
                found = &c;
        return found;
    }

    void Accept() {
        for (;;) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->peer = AddressText(a, nullptr);
            c->sinceMs = NowMs();
            // Room is made by closing the connection that has waited longest without sending
            // a whole request: of the same peer when that peer is at its bound, of any when
            // all are. When the peer's connections are all being served, the new one goes.
            std::unique_ptr<Conn>* evict = nullptr;
            if (perPeer[c->peer] >= kMaxPerPeer) {
                evict = Longest(c->peer);
                if (!evict) {
                    ::close(fd);
                    if (perPeer[c->peer] <= 0) perPeer.erase(c->peer);
                    continue;
                }
            } else if (int(waiting.size()) >= kMaxConnections) {
                evict = Longest(std::string());
            }
            if (evict) Close(*evict);
            ++perPeer[c->peer];
            waiting.push_back(std::move(c));
            Prune();
        }
    }

    void Prune() {
        waiting.erase(std::remove(waiting.begin(), waiting.end(), nullptr), waiting.end());
    }

    // Reads what came; false when the connection is to be closed (with *answer to send, if
    // any). True with the request handed on when it is whole.
    bool Read(std::unique_ptr<Conn>& c, const char** answer) {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c->in.append(buf, size_t(n));
            if (!Examine(c, answer)) return false;
            if (!c) return true;
            if (c->in.size() >= kMaxHead + kMaxBody) return true; // the rest waits in the socket
        }
    }

    // Looks at what a connection has gathered: hands a whole request to the workers (and
    // resets c), answers what cannot be served. False to close.
    bool Examine(std::unique_ptr<Conn>& c, const char** answer) {
        if (!c->headMs) {
            const size_t end = c->in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c->in.size() <= kMaxHead) return true;
                *answer = "431 Request Header Fields Too Large";
                return false;
            }
            const std::string head = c->in.substr(0, end + 2);
            c->headMs = NowMs();
            if (!HeadValue(head, "Transfer-Encoding").empty()) {
                // Chunked bodies have no length known in advance: the consoles' pages send
                // Content-Length.
                *answer = "411 Length Required";
                return false;
            }
            const std::string length = HeadValue(head, "Content-Length");
            size_t body = 0;
            if (!length.empty()) {
                if (length.find_first_not_of("0123456789") != std::string::npos ||
                    length.size() > 9) {
                    *answer = "400 Bad Request";
                    return false;
                }
                body = size_t(std::atoll(length.c_str()));
            }
            if (body > kMaxBody) {
                *answer = "413 Payload Too Large";
                return false;
            }
            c->need = end + 4 + body;
            if (c->in.size() < c->need && !c->continued &&
                Lower(HeadValue(head, "Expect")) == "100-continue") {
                c->continued = true;
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                [[maybe_unused]] const ssize_t n =
                    ::send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        if (c->in.size() < c->need) return true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            serving.insert(c->fd);
            toServe.push_back(std::move(c));
        }
        ready.notify_one();
        return true;
    }

    void Gather() {
        std::vector<pollfd> fds;
        while (!stopping.load()) {
            // Connections back from the workers: their next request may be buffered already.
            std::deque<std::unique_ptr<Conn>> back;
            {
                std::lock_guard<std::mutex> lock(mutex);
                back.swap(served);
            }
            for (auto& c : back) {
                if (c->fd < 0) {
                    if (--perPeer[c->peer] <= 0) perPeer.erase(c->peer);
                    continue;
                }
                c->in.erase(0, c->used);
                c->used = 0;
                c->headMs = 0;
                c->need = 0;
                c->continued = false;
                c->sinceMs = NowMs();
                const char* answer = nullptr;
                if (!c->in.empty() && !Examine(c, &answer)) {
                    Close(c, answer);
                    continue;
                }
                if (c) waiting.push_back(std::move(c));
            }
            // Deadlines.
            const int64_t now = NowMs();
            int timeoutMs = 250;
            for (auto& c : waiting) {
                const int64_t due =
                    c->headMs ? c->headMs + kBodyTimeoutMs : c->sinceMs + kHeadTimeoutMs;
                if (now >= due) {
                    Close(c, c->in.empty() ? nullptr : "408 Request Timeout");
                    continue;
                }
                timeoutMs = int(std::min<int64_t>(timeoutMs, due - now));
            }
            Prune();

            fds.clear();
            fds.push_back(pollfd{wakeFd, POLLIN, 0});
            fds.push_back(pollfd{listenFd, POLLIN, 0});
            for (const auto& c : waiting) fds.push_back(pollfd{c->fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), timeoutMs);
            if (fds[0].revents & POLLIN) {
                uint64_t n = 0;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd, &n, sizeof n);
            }
            const size_t count = waiting.size();
            for (size_t i = 0; i < count; ++i) {
                if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                std::unique_ptr<Conn>& c = waiting[i];
                const char* answer = nullptr;
                if (!Read(c, &answer)) Close(c, answer);
            }
            Prune();
            if (fds[1].revents & POLLIN) Accept();
        }
    }

    void Work() {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [this] { return stopping.load() || !toServe.empty(); });
                if (stopping.load()) return;
                c = std::move(toServe.front());
                toServe.pop_front();
            }
            ConnStream stream(*c, stopping);
            bool closed = false;
            const bool last = ++c->served >= kMaxRequestsPerConnection;
            const bool ok = engine.Handle(stream, last, closed);
            {
                std::lock_guard<std::mutex> lock(mutex);
                serving.erase(c->fd);
                if (!ok || closed || last || stopping.load()) {
                    ::shutdown(c->fd, SHUT_RDWR);
                    ::close(c->fd);
                    c->fd = -1;
                }
                served.push_back(std::move(c));
            }
            Wake();
        }
    }
};

// Who may come in: with a token, a request needs it as a bearer header or the session cookie
// the login page hands out; on loopback the Host header must name a loopback address too, so
// that a page from elsewhere cannot reach the console through a name that resolves to us.
struct WebServer::Gate {
    std::string token;
    bool loopback = true;
    // Cookies do not tell ports apart: each console has its own name, so that logging in to
    // one on a host does not log out of another.
    std::string cookie = "talvek_session";
    std::mutex mutex;
    std::deque<std::string> sessions; // oldest first

    bool Authorized(const httplib::Request& req) {
        if (token.empty()) return true;
        const std::string auth = req.get_header_value("Authorization");
        if (StartsWith(auth, "Bearer ") && SameSecret(Trim(auth.substr(7)), token)) return true;
        const std::string presented = CookieValue(req, cookie);
        if (presented.empty()) return false;
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& s : sessions)
            if (SameSecret(s, presented)) return true;
        return false;
    }
    std::string NewSession() {
        std::string id = GenerateToken();
        if (id.empty()) return id;
        std::lock_guard<std::mutex> lock(mutex);
        if (sessions.size() >= kMaxSessions) sessions.pop_front();
        sessions.push_back(id);
        return id;
    }
    void EndSession(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
            if (SameSecret(*it, id)) {
                sessions.erase(it);
                return;
            }
    }
};

WebServer::WebServer(WebOptions options, const Asset* assets, size_t assetCount)
    : options_(std::move(options)), assets_(assets), assetCount_(assetCount), http_(new Engine),
      gate_(new Gate) {
    gate_->token = options_.token;
    gate_->loopback = IsLoopbackHost(options_.host);
    http_->set_payload_max_length(kMaxBody);
    http_->set_default_headers(
        {{"Cache-Control", "no-store"},
         {"X-Content-Type-Options", "nosniff"},
         {"Referrer-Policy", "same-origin"},
         {"Content-Security-Policy",
          "default-src 'self'; frame-ancestors 'none'; form-action 'self'"}});
    InstallRoutes();
}

WebServer::~WebServer() {
    Stop();
}

static const Asset* FindAsset(const Asset* assets, size_t count, const std::string& path) {
    for (size_t i = 0; i < count; ++i)
        if (path == assets[i].path) return &assets[i];
    return nullptr;
}

void WebServer::InstallRoutes() {
    using httplib::Request;
    using httplib::Response;
    using HR = httplib::Server::HandlerResponse;

    http_->set_pre_routing_handler([this](const Request& req, Response& res) {
        if (gate_->loopback && !IsLoopbackHost(HostOfHeader(req.get_header_value("Host")))) {
            SendError(res, 403, "this console answers to loopback names only");
            return HR::Handled;
        }
        const bool changes = req.method != "GET" && req.method != "HEAD";
        // A form or script on another site may send requests here through the browser (a
        // browser sends "Origin: null" when it hides the origin: refused too):
        // changes come only from our own pages.
        const std::string origin = req.get_header_value("Origin");
        if (changes && !origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            SendError(res, 403, "cross-origin request refused");
            return HR::Handled;
        }
        if (req.path == "/login" || req.path == "/style.css") return HR::Unhandled;
        if (!gate_->Authorized(req)) {
            // Scripts and scrapers are told; a browser on a page is sent to the login.
            if (assetCount_ == 0 || StartsWith(req.path, "/api/") || req.path == "/metrics") {
                res.set_header("WWW-Authenticate", "Bearer");
                SendError(res, 401, "access token required");
            } else {
                res.status = 303;
                res.set_header("Location", "/login");
            }
            return HR::Handled;
        }
        if (changes && StartsWith(req.path, "/api/") &&
            !StartsWith(req.get_header_value("Content-Type"), "application/json")) {
            SendError(res, 415, "send JSON (Content-Type: application/json)");
            return HR::Handled;
        }
        return HR::Unhandled;
    });

    for (size_t i = 0; i < assetCount_; ++i) {
        const Asset* a = &assets_[i];
        if (std::strcmp(a->path, "/login.html") == 0) continue;
        std::string pattern;
        for (const char* p = a->path; *p; ++p) {
            if (*p == '.') pattern += '\\';
            pattern += *p;
        }
        auto serve = [a](const Request&, Response& res) {
            res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->mime);
        };
        http_->Get(pattern, serve);
        if (std::strcmp(a->path, "/index.html") == 0) http_->Get("/", serve);
    }

    // A server without a page (a plain listener for scripts) has no login either: its clients
    // send the token with every request.
    if (assetCount_ == 0) return;
    const Asset* login = FindAsset(assets_, assetCount_, "/login.html");
    auto loginPage = [login](Response& res, const std::string& message) {
        std::string page =
            login ? std::string(reinterpret_cast<const char*>(login->data), login->size)
                  : std::string("<!doctype html><form method=post>"
                                "<input name=token type=password>"
                                "<!--message--><button>Log in</button></form>");
        const size_t at = page.find("<!--message-->");
        if (at != std::string::npos && !message.empty())
            page.replace(at, 14, "<p class=\"error\">" + message + "</p>");
        res.set_content(page, "text/html; charset=utf-8");
    };
    http_->Get("/login", [this, loginPage](const Request&, Response& res) {
        if (gate_->token.empty()) {
            res.status = 303;
            res.set_header("Location", "/");
            return;
        }
        loginPage(res, std::string());
    });
    // The token comes in the body of a form post, never in a URL, and is swapped for a
    // session cookie.
    http_->Post("/login", [this, loginPage](const Request& req, Response& res) {
        if (gate_->token.empty() ||
            (req.has_param("token") &&
             SameSecret(Trim(req.get_param_value("token")), gate_->token))) {
            const std::string id = gate_->token.empty() ? std::string() : gate_->NewSession();
            if (!id.empty())
                res.set_header("Set-Cookie",
                               gate_->cookie + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
            res.status = 303;
            res.set_header("Location", "/");
            return;
        }
        res.status = 403;
        loginPage(res, "That is not the access token.");
    });
    http_->Post("/logout", [this](const Request& req, Response& res) {
        gate_->EndSession(CookieValue(req, gate_->cookie));
        res.set_header("Set-Cookie",
                       gate_->cookie + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        SendJson(res, 200, "{\"ok\":true}");
    });
}

void WebServer::EventStream(
    const std::string& path,
    std::function<std::unique_ptr<EventSource>(const httplib::Request&)> make, int periodMs) {
    http_->Get(path, [this, make, periodMs](const httplib::Request& req, httplib::Response& res) {
        if (streams_.fetch_add(1) >= kMaxStreams) {
            --streams_;
            SendError(res, 503, "too many event streams open");
            return;
        }
        std::shared_ptr<EventSource> source(make(req));
        if (!source) {
            --streams_;
            SendError(res, 400, "bad query");
            return;
        }
        struct State {
            bool first = true;
            int quietMs = 0;
        };
        auto state = std::make_shared<State>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, source, state, periodMs](size_t, httplib::DataSink& sink) {
                if (!state->first && !WaitTick(periodMs)) return false;
                std::string text = source->Next(state->first);
                if (state->first) text = "retry: 1000\n\n" + text;
                state->first = false;
                // A comment now and then finds a client that has gone away.
                if (text.empty()) {
                    state->quietMs += periodMs;
                    if (state->quietMs < 5000) return true;
                    text = ": idle\n\n";
                }
                state->quietMs = 0;
                return sink.write(text.data(), text.size());
            },
            [this](bool) { --streams_; });
    });
}

bool WebServer::WaitTick(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    return !stopping_;
}

bool WebServer::Start(std::string* error) {
    if (options_.token.empty() && !IsLoopbackHost(options_.host)) {
        *error = "the web console on " + net::HostPort(options_.host, options_.port) +
                 " needs an access token";
        return false;
    }
    const int fd = net::ListenTcp(options_.host, options_.port, 64, error);
    if (fd < 0) return false;
    port_ = net::LocalPort(fd);
    gate_->cookie = "talvek_session_" + std::to_string(port_);
    front_.reset(new Front(static_cast<Engine&>(*http_)));
    front_->listenFd = fd;
    static_cast<Engine&>(*http_).Listening(fd);
    front_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    front_->Start();
    started_ = true;
    return true;
}

void WebServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (started_) {
        front_->Stop();
        started_ = false;
    }
}

std::string WebServer::Url() const {
    return "http://" + net::HostPort(options_.host, port_) + "/";
}

void WebServer::SendJson(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void WebServer::SendError(httplib::Response& res, int status, const std::string& message) {
    SendJson(res, status, "{\"error\":" + JsonString(message) + "}");
}

bool WebServer::JsonBody(const httplib::Request& req, httplib::Response& res,
                         nlohmann::json& body) {
    body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SendError(res, 400, "the body is not a JSON object");
        return false;
    }
    return true;
}

bool WebServer::WritesAllowed(httplib::Response& res) const {
    if (options_.writes) return true;
    SendError(res, 403, "writes are disabled (start the console with writes enabled)");
    return false;
}

} // namespace web
} // namespace talvek
