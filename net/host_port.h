// How the programs write an address: "host:port", with an IPv6 literal in brackets. Header
// only: plain C++, for every build (the runtime's TCP link on Windows as well).
#ifndef TALVEK_NET_HOST_PORT_H
#define TALVEK_NET_HOST_PORT_H

#include <string>

namespace talvek::net {

inline std::string HostPort(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

} // namespace talvek::net

#endif
