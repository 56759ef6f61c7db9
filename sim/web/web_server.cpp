// The web consoles' HTTP server: cpp-httplib, page files from the binary, the access gate.
#include "web_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>

namespace talvek {
namespace web {

namespace {

// A string shorter than the prefix does not match: compare then takes what there is of s and finds
// it unequal, so callers need no length check of their own.
bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Compares without an early exit, so that the time taken says nothing about the token.
bool SameSecret(const std::string& a, const std::string& b) {
    // Past this line both strings have the same length, which is what lets the loop index b by a's
    // size. Two empty strings compare equal, so callers rule out an empty token or cookie first.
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
    // An IPv6 address is full of colons, so the brackets delimit it rather than the first colon.
    // For "[::1]:80" close is 4 and substr(1, 3) gives "::1". A bracket left open yields an empty
    // host, which IsLoopbackHost refuses.
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

// Walks the header item by item between semicolons and returns the first match, or an empty
// string. The "=" is part of the key, so "talvek_session_80" does not match a cookie named
// "talvek_session_8080". In "a=1; k=v" the second item starts with a space, which Trim removes
// before the comparison.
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
    std::string h = "127.0.0.1", p = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    }
    if (h.empty() || p.empty() || p.size() > 5) return false;
    for (const char c : p)
        if (c < '0' || c > '9') return false;
    // At most five digits get here, so the value is no more than 99999 and atoi cannot overflow;
    // the next check refuses 65536 and above.
    const int n = std::atoi(p.c_str());
    if (n > 65535) return false;
    host = h;
    port = n;
    return true;
}

// Sixteen random bytes become 32 lower-case hex digits. An empty string means the bytes could not
// be read, and callers must check for it, since an empty token elsewhere means that no token is
// needed. Session ids are made here too.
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

// The first source that applies wins: the token file, then the environment variable, then no token
// at all on a loopback host, and last a fresh random one. A file that was named but cannot be used
// is an error and does not fall through to the next source, whereas a blank variable does.
// generated is true only for a token made here; error must point to a string.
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

// The blank line ends the event. data must be a single line: a line break in it would end the data
// field, and the client would read the rest as another field.
std::string SseEvent(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

// Who may come in: with a token, a request needs it as a bearer header or the session cookie
// the login page hands out; on loopback the Host header must name a loopback address too, so
// that a page from elsewhere cannot reach the console through a name that resolves to us.
struct WebServer::Gate {
    std::string token;
    bool loopback = true;
    // Cookies do not tell ports apart: each console has its own name, so that logging in to
    // one on a host does not log out of another.
    std::string cookie = "talvek_session";
    // Guards sessions, which the server's workers read and change at once. The other members are
    // not locked: they are set in the constructor and in Start, before the listening thread
    // exists.
    std::mutex mutex;
    std::deque<std::string> sessions; // oldest first

    // An empty token lets every request in. A bearer header that does not match is not final: the
    // session cookie is still tried.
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
    // Sessions carry no expiry time. One lasts until logout, until newer logins push it out at
    // kMaxSessions, or until the server object goes away. A failed GenerateToken stores nothing,
    // so the list holds no empty id that an absent cookie could match.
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
    : options_(std::move(options)), assets_(assets), assetCount_(assetCount),
      http_(new httplib::Server), gate_(new Gate) {
    gate_->token = options_.token;
    gate_->loopback = IsLoopbackHost(options_.host);
    // Every event stream holds a worker; the rest serve ordinary requests.
    http_->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 8); };
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second console
    // on a port in use would start and share the port with the first.
    http_->set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_->set_payload_max_length(64 * 1024);
    // An idle keep-alive connection holds a worker until this runs out, and so holds up Stop.
    http_->set_keep_alive_timeout(1);
    http_->set_read_timeout(10);
    http_->set_write_timeout(10);
    // The policy's default-src 'self' also blocks inline scripts and styles, so pages must load
    // theirs as files from this server.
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

    // Runs before any route, and the order of the checks counts. Host and origin come first, so
    // they hold for the login post too; the login page and its style sheet are then let through
    // without a token, or the redirect to /login would lead back to itself.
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
            if (StartsWith(req.path, "/api/")) {
                res.set_header("WWW-Authenticate", "Bearer");
                SendError(res, 401, "access token required");
            } else {
                res.status = 303;
                res.set_header("Location", "/login");
            }
            return HR::Handled;
        }
        // An HTML form cannot send this content type, and a script on another site needs the
        // browser's preflight request first. Matching the prefix admits "application/json;
        // charset=utf-8". /login and /logout are outside /api/ and are not held to it.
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
        // The library reads a route as a regular expression, so "/app.js" is registered as
        // "/app\.js". Only dots are escaped: asset paths must hold no other special character. The
        // handler keeps a pointer into the asset table, which must therefore outlive the server.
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

    const Asset* login = FindAsset(assets_, assetCount_, "/login.html");
    auto loginPage = [login](Response& res, const std::string& message) {
        std::string page =
            login ? std::string(reinterpret_cast<const char*>(login->data), login->size)
                  : std::string("<!doctype html><form method=post>"
                                "<input name=token type=password>"
                                "<!--message--><button>Log in</button></form>");
        // The marker is 14 characters long, the count that replace removes. message goes into the
        // page as HTML without escaping, so pass fixed text here, not anything from the request.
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
            // An empty id, from a console without a token or from a failed read of random bytes,
            // sets no cookie. In the second case the redirect to "/" ends at the login page again.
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
        // Ending the session here makes any copy of the cookie useless, while Max-Age=0 only tells
        // this browser to drop its own. A bearer client without a cookie passes an empty id, which
        // matches no session.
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
        // The slot is taken before the limit is checked, so two requests at once cannot both get
        // the last one. From here each way out must give it back exactly once: the two refusals do
        // so themselves, and an accepted stream does so in the release callback at the end.
        if (streams_.fetch_add(1) >= kMaxStreams) {
            --streams_;
            SendError(res, 503, "too many event streams open");
            return;
        }
        // Shared rather than unique because the library stores the provider in a std::function,
        // which needs a copyable callable.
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
                // The first round sends at once; later ones wait a period first. WaitTick returns
                // false as soon as the server stops, and returning false here ends the stream and
                // frees its worker.
                if (!state->first && !WaitTick(periodMs)) return false;
                std::string text = source->Next(state->first);
                if (state->first) text = "retry: 1000\n\n" + text;
                state->first = false;
                // A comment now and then finds a client that has gone away.
                if (text.empty()) {
                    // Returning true without writing asks for another round. With a period of 1000
                    // ms, four quiet rounds send nothing and the fifth reaches 5000 and writes the
                    // comment; a failed write then ends the stream.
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
    const std::string where =
        (options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host) +
        ":" + std::to_string(options_.port);
    if (options_.token.empty() && !IsLoopbackHost(options_.host)) {
        *error = "the web console on " + where + " needs an access token";
        return false;
    }
    // Cleared so that the message below does not quote an error left over from an earlier call.
    errno = 0;
    int port = -1;
    if (options_.port == 0)
        port = http_->bind_to_any_port(options_.host);
    else if (http_->bind_to_port(options_.host, options_.port))
        port = options_.port;
    if (port <= 0) {
        *error = "cannot listen on " + where +
                 (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // The port and the cookie name must be set before the thread starts, because handlers read the
    // name without a lock. With port 0 the real number is known only after binding.
    port_ = port;
    gate_->cookie = "talvek_session_" + std::to_string(port);
    started_ = true;
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // Stop must find the server running, or listen_after_bind would start after it and never end.
    for (int i = 0; i < 5000 && !http_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void WebServer::Stop() {
    {
        // The flag is set under the mutex that WaitTick holds while testing it, so a stream about
        // to wait cannot miss the wake-up. Streams must be woken before the join below, which
        // waits for the workers to finish. A second call, as from the destructor after an explicit
        // Stop, finds started_ false and skips the rest.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (started_) {
        http_->stop();
        if (thread_.joinable()) thread_.join();
        started_ = false;
    }
}

std::string WebServer::Url() const {
    const std::string host =
        options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

void WebServer::SendJson(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void WebServer::SendError(httplib::Response& res, int status, const std::string& message) {
    SendJson(res, status, "{\"error\":" + JsonString(message) + "}");
}

// On false the 400 answer is already in res, and the caller just returns. The third argument of
// parse turns exceptions off, so bad or empty input comes back as a discarded value; valid JSON
// that is not an object, such as [1], is refused as well.
bool WebServer::JsonBody(const httplib::Request& req, httplib::Response& res,
                         nlohmann::json& body) {
    body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SendError(res, 400, "the body is not a JSON object");
        return false;
    }
    return true;
}

// Same contract as JsonBody: on false the response is complete and the handler must return without
// changing anything.
bool WebServer::WritesAllowed(httplib::Response& res) const {
    if (options_.writes) return true;
    SendError(res, 403, "writes are disabled (start the console with writes enabled)");
    return false;
}

} // namespace web
} // namespace talvek
