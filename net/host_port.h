// HOST:PORT as every program reads and writes it: talvek-host's --tcp, the gateway's links and
// listeners, talvek-sim's --tcp and --web. Header only and plain C++, so that the simulator and
// the HTTP server, built without Qt, read addresses exactly as the Qt tools do, and every build
// (the runtime's TCP link on Windows too) takes it.
#ifndef TALVEK_NET_HOST_PORT_H
#define TALVEK_NET_HOST_PORT_H

#include <string>

namespace talvek::net {

// Reads "HOST:PORT" or "[IPV6]:PORT"; with a `defaultHost`, a bare "PORT" too. The port is a
// decimal number from `minPort` to 65535 (0 for a listener lets the system pick one). An IPv6
// address must be in brackets: "::1:502" could be read two ways. False when the text is none
// of these; `host` and `port` are then left alone.
inline bool ParseHostPort(const std::string& text, std::string* host, int* port, int minPort = 1,
                          const char* defaultHost = nullptr) {
    std::string h, p;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        if (!defaultHost) return false;
        h = defaultHost;
        p = text;
    } else {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
            h = h.substr(1, h.size() - 2);
            if (h.find(':') == std::string::npos) return false; // brackets hold an IPv6 address
        } else if (h.find_first_of(":[]") != std::string::npos) {
            return false;
        }
    }
    if (h.empty() || p.empty() || p.size() > 5) return false;
    int n = 0;
    for (const char c : p) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < minPort || n > 65535) return false;
    *host = h;
    *port = n;
    return true;
}

// Writes "host:port", with an IPv6 literal in brackets.
inline std::string HostPort(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

} // namespace talvek::net

#endif
