// The listening socket the TCP servers share: what the servers' poll loops rely on, and a port
// in use is an error that names the address, never a port shared with another server.
#include "tcp_listener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

using talvek::net::ListenTcp;
using talvek::net::LocalPort;

namespace {

TEST(TcpListener, ListensNonBlockingAndClosedOnExecAndAPortInUseFails) {
    struct Case {
        const char* host;
        const char* shown; // the address in a message
    };
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}}) {
        SCOPED_TRACE(c.host);
        std::string error;
        const int fd = ListenTcp(c.host, 0, 4, &error);
        if (fd < 0 && std::string(c.host) == "::1") {
            std::printf("no IPv6 loopback: %s\n", error.c_str());
            continue;
        }
        ASSERT_GE(fd, 0) << error;
        const int port = LocalPort(fd);
        EXPECT_GT(port, 0);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

        EXPECT_EQ(ListenTcp(c.host, port, 4, &error), -1);
        EXPECT_EQ(error, "cannot listen on " + std::string(c.shown) + ":" + std::to_string(port) +
                             ": Address already in use");
        ::close(fd);
    }
}

} // namespace
