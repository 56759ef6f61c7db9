// Running the talvek-sim program in tests: start it, read its output lines, talk to it over
// TCP or a terminal, stop it. Every wait is bounded, and the program is stopped (SIGTERM, then
// SIGKILL) whatever happens.
#pragma once

#include "sim_test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace simtest {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Reads up to `want` bytes (or until the timeout) from a file descriptor.
inline Bytes ReadFor(int fd, size_t want, int timeoutMs) {
    Bytes out;
    const auto start = Clock::now();
    while (out.size() < want) {
        const int left = timeoutMs - int(MsSince(start));
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

class SimProcess {
public:
    ~SimProcess() { Stop(); }

    // Starts the program (talvek-sim unless another is named) with its standard output on a
    // pipe that ReadLine reads, and its standard error on a pipe that ErrorText reads.
    bool Start(const std::vector<std::string>& args, const char* program = TALVEK_SIM_PROGRAM) {
        int pipeFd[2], errFd[2];
        if (::pipe(pipeFd) != 0) return false;
        if (::pipe(errFd) != 0) {
            ::close(pipeFd[0]);
            ::close(pipeFd[1]);
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeFd[1], 1);
            ::dup2(errFd[1], 2);
            ::close(pipeFd[0]);
            ::close(pipeFd[1]);
            ::close(errFd[0]);
            ::close(errFd[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program, argv.data());
            ::_exit(127);
        }
        ::close(pipeFd[1]);
        ::close(errFd[1]);
        out_ = pipeFd[0];
        err_ = errFd[0];
        return pid_ > 0;
    }

    // Everything the program wrote to standard error so far (call after it has exited to
    // get all of it).
    std::string ErrorText() {
        if (err_ >= 0) {
            for (;;) {
                const Bytes b = ReadFor(err_, 4096, pid_ > 0 ? 50 : 2000);
                if (b.empty()) break;
                error_.append(b.begin(), b.end());
            }
        }
        return error_;
    }

    // Everything the program wrote to standard output and has not been read, once it has
    // exited.
    std::string RestOfOutput() {
        std::string all = buffered_;
        buffered_.clear();
        if (out_ >= 0) {
            for (;;) {
                const Bytes b = ReadFor(out_, 4096, 2000);
                if (b.empty()) break;
                all.append(b.begin(), b.end());
            }
        }
        return all;
    }

    // Waits for the program to end by itself (SIGKILL after timeoutMs); its exit code, -1
    // when it did not exit normally.
    int Wait(int timeoutMs) {
        int status = -1;
        const auto start = Clock::now();
        while (pid_ > 0) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                break;
            }
            if (MsSince(start) > timeoutMs) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            ::usleep(5000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // One line of the program's output, without the newline ("" on timeout).
    std::string ReadLine(int timeoutMs = 5000) {
        const auto start = Clock::now();
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            const Bytes b = ReadFor(out_, 1, timeoutMs - int(MsSince(start)));
            if (b.empty()) return "";
            buffered_ += char(b[0]);
        }
    }

    // Sends SIGTERM and returns everything the program printed until it exited.
    std::string Terminate(int* exitCode = nullptr) {
        if (pid_ <= 0) return "";
        ::kill(pid_, SIGTERM);
        std::string all = buffered_;
        buffered_.clear();
        for (;;) {
            const Bytes b = ReadFor(out_, 4096, 5000);
            if (b.empty()) break;
            all.append(b.begin(), b.end());
        }
        const int status = Reap();
        if (exitCode) *exitCode = status;
        return all;
    }

    int Reap() {
        const int code = Wait(5000);
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return code;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
        out_ = err_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string error_;
    std::string buffered_;
};

inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline int PortOf(const std::string& line) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) return -1;
    return std::atoi(line.c_str() + prefix.size());
}

inline void SendAll(int fd, const Bytes& b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size()));
}

} // namespace simtest
