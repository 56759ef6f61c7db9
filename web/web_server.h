// The HTTP side of the tools' web consoles (talvek-sim --web, and any other tool's page): the
// page's files served from the binary, access control (loopback by default, an access token
// otherwise, a login page that sets a session cookie), JSON helpers and server-sent event
// streams. Plain C++17, no Qt.
//
// Connections are accepted and read by one thread of our own, over non-blocking sockets: a
// request is handed to cpp-httplib's request handling, on a worker, only once its head and its
// body have arrived whole. A client that sends slowly holds a buffer, never a worker, and is
// closed when its head or body is not in by its deadline; each peer address has a bounded
// number of connections, its longest-waiting idle one making room for a new one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace talvek {
namespace web {

// One file of a page, embedded at build time (cmake/TalvekEmbedFiles.cmake).
struct Asset {
    const char* path; // URL path, "/index.html"
    const char* mime;
    const unsigned char* data;
    size_t size;
};

struct WebOptions {
    std::string host = "127.0.0.1";
    int port = 0;        // 0: the system picks one
    bool writes = false; // the page's controls that change anything, and their endpoints
    // Access token. Empty: none is asked for (only allowed on a loopback address). Set, every
    // request but the login page's needs it, as "Authorization: Bearer TOKEN" or as the
    // session cookie the login page sets.
    std::string token;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);
// "HOST:PORT", "[V6]:PORT" or "PORT" (host 127.0.0.1); false when malformed.
bool ParseHostPort(const std::string& text, std::string& host, int& port);
// 32 hex digits from the system's random source; empty when it cannot be read.
std::string GenerateToken();

// The access token of a console: the first line of tokenFile if one is given, else the
// environment variable TALVEK_WEB_TOKEN if set, else, when host is not a loopback address, a
// new one (generated true: the caller shows it once). Empty with a loopback host and neither.
// False with the reason when the file cannot be read or holds no token.
bool ResolveToken(const std::string& tokenFile, const std::string& host, std::string& token,
                  bool& generated, std::string* error);

// What an event stream sends: Next is called on the stream's thread, first with first=true,
// then about every period; it returns the text of zero or more events ("event: x\ndata: {...}
// \n\n"), or an empty string when nothing changed.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual std::string Next(bool first) = 0;
};

// One server-sent event: "event: NAME\ndata: DATA\n\n" (DATA holds no newline: JSON).
std::string SseEvent(const std::string& name, const std::string& data);

class WebServer {
public:
    // The assets are served at their paths, "/" as "/index.html". Those in publicPaths (the
    // login page and its style sheet) are served without the token. With no assets there is
    // no page and no login: a request without the token is answered 401.
    WebServer(WebOptions options, const Asset* assets, size_t assetCount);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Routes are added before Start.
    httplib::Server& Http() { return *http_; }
    const WebOptions& Options() const { return options_; }

    // An event stream at path; make builds a source for each client (from its query). At most
    // kMaxStreams streams are open at once; more get 503.
    void EventStream(const std::string& path,
                     std::function<std::unique_ptr<EventSource>(const httplib::Request&)> make,
                     int periodMs);

    // Binds and serves on a thread of its own. False with the reason (address in use, ...).
    bool Start(std::string* error);
    // Ends every stream and stops serving; called by the destructor too.
    void Stop();
    int Port() const { return port_; }
    // "http://HOST:PORT/" (IPv6 in brackets).
    std::string Url() const;

    // Handlers' replies: JSON text with a status, and {"error": message}.
    static void SendJson(httplib::Response& res, int status, const std::string& json);
    static void SendError(httplib::Response& res, int status, const std::string& message);
    // The request's body as a JSON object; false (and a 400 sent) when it is not one.
    static bool JsonBody(const httplib::Request& req, httplib::Response& res, nlohmann::json& body);
    // Refuses a request that would change something when writes are off (403); true when it
    // may go on.
    bool WritesAllowed(httplib::Response& res) const;

    static constexpr int kMaxStreams = 16;
    static constexpr size_t kMaxSessions = 64;
    // A request's head must be whole this long after the connection opened (or after the
    // answer before it on a kept-alive connection), its body this long after the head.
    static constexpr int kHeadTimeoutMs = 5000;
    static constexpr int kBodyTimeoutMs = 10000;
    static constexpr int kMaxPerPeer = 32;      // connections of one peer address
    static constexpr int kMaxConnections = 512; // connections waiting for a request, all peers

private:
    struct Gate;
    struct Front;
    void InstallRoutes();
    bool WaitTick(int ms);

    WebOptions options_;
    const Asset* assets_;
    size_t assetCount_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<Gate> gate_;
    std::unique_ptr<Front> front_;
    int port_ = 0;
    std::atomic<int> streams_{0};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    bool started_ = false;
};

} // namespace web
} // namespace talvek
