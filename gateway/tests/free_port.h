// A loopback port that nobody listens on right now, for a server a test or benchmark starts.
#ifndef TALVEK_GATEWAY_TESTS_FREE_PORT_H
#define TALVEK_GATEWAY_TESTS_FREE_PORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

// True when a listener could bind `port` on 127.0.0.1 now (0: any; `*bound` says which).
inline bool CanBind(int port, int* bound = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    if (ok && bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        *bound = ntohs(a.sin_port);
    ::close(fd);
    return ok;
}

// A port nobody listens on right now. It is taken below the range the system hands out to
// outgoing connections and to listeners on port 0, so that between now and the moment the
// server binds it no other test's client or server is given it.
inline int FreePort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2) low = a;
        std::fclose(f);
    }
    if (low > 11000) {
        std::random_device seed;
        std::mt19937 pick(seed());
        std::uniform_int_distribution<int> port(10000, low - 1);
        for (int attempt = 0; attempt < 50; ++attempt) {
            const int p = port(pick);
            if (CanBind(p)) return p;
        }
    }
    int bound = 0;
    return CanBind(0, &bound) ? bound : 0;
}

#endif
