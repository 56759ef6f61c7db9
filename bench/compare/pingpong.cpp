// The floor of one-at-a-time polling: a raw TCP ping-pong with fixed request and answer sizes.
//   pingpong server PORT REQUEST_BYTES ANSWER_BYTES
//   pingpong client PORT REQUEST_BYTES ANSWER_BYTES SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// TCP is a byte stream, so one read may return only part of a message: with n = 100 and 60 bytes
// received, the next pass asks for the other 40. False means the peer closed or the read failed,
// and buf may then be partly filled.
bool ReadFull(int fd, char* buf, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

// Turns off Nagle's algorithm, which could hold back a small write until earlier data is
// acknowledged and so distort the round trip.
void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s server|client PORT REQUEST_BYTES ANSWER_BYTES [SECONDS]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const size_t req = size_t(std::atoi(argv[3])), ans = size_t(std::atoi(argv[4]));
    // Both buffers take the larger size because the roles use them in opposite directions: the
    // server reads req and writes ans, the client the reverse.
    std::vector<char> in(req > ans ? req : ans), out(ans > req ? ans : req, 'A');
    if (std::strcmp(argv[1], "server") == 0) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Loopback(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(s, 1) < 0) {
            std::perror("bind");
            return 1;
        }
        std::printf("listening\n");
        // Output to a pipe is block-buffered, so without the flush a waiting launcher would not
        // see the line while the server loops.
        std::fflush(stdout);
        for (;;) {
            const int c = accept(s, nullptr, nullptr);
            if (c < 0) return 1;
            NoDelay(c);
            // Serves one client until it disconnects or a write falls short, then goes back to
            // accept.
            while (ReadFull(c, in.data(), req))
                if (write(c, out.data(), ans) != ssize_t(ans)) break;
            close(c);
        }
    }
    // Every first argument other than "server" ends up here as the client.
    const double seconds = argc > 5 ? std::atof(argv[5]) : 2.0;
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    for (int attempt = 0; connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0; ++attempt) {
        if (attempt > 100) return 1;
        usleep(20000);
    }
    NoDelay(c);
    long requests = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    while (now < end) {
        // The deadline is checked only after 64 round trips; the last clock reading includes the
        // overrun, so the rate stays right.
        for (int i = 0; i < 64; ++i) {
            if (write(c, out.data(), req) != ssize_t(req) || !ReadFull(c, in.data(), ans)) return 1;
            ++requests;
        }
        now = std::chrono::steady_clock::now();
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    std::printf("%.0f requests/s (%ld requests)\n", requests / elapsed, requests);
    return 0;
}
