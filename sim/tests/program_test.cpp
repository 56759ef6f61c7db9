// The talvek-sim program on loopback TCP and on a pseudo-terminal. Every wait is bounded, and
// the program is stopped (SIGTERM, then SIGKILL) whatever happens.
#include "sim_test_util.h"

#include <gtest/gtest.h>

#ifdef TALVEK_SIM_PROGRAM

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Reads up to `want` bytes (or until the timeout) from a file descriptor.
Bytes ReadFor(int fd, size_t want, int timeoutMs) {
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

    bool Start(const std::vector<std::string>& args) {
        int pipeFd[2];
        if (::pipe(pipeFd) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeFd[1], 1);
            ::close(pipeFd[0]);
            ::close(pipeFd[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(TALVEK_SIM_PROGRAM));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TALVEK_SIM_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(pipeFd[1]);
        out_ = pipeFd[0];
        return pid_ > 0;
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
        int status = -1;
        const auto start = Clock::now();
        while (pid_ > 0) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                break;
            }
            if (MsSince(start) > 5000) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                status = -1;
                break;
            }
            ::usleep(5000);
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

int ConnectLoopback(int port) {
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

int PortOf(const std::string& line) {
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) return -1;
    return std::atoi(line.c_str() + prefix.size());
}

void SendAll(int fd, const Bytes& b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size()));
}

TEST(Program, VersionAndBadOptions) {
    SimProcess p;
    ASSERT_TRUE(p.Start({"--version"}));
    EXPECT_EQ(p.ReadLine(), TALVEK_VERSION_STRING);
    EXPECT_EQ(p.Reap(), 0);
    SimProcess q;
    ASSERT_TRUE(q.Start({"--tcp", "127.0.0.1:0", "--drop", "2"}));
    EXPECT_EQ(q.Reap(), 2);
    SimProcess r;
    ASSERT_TRUE(r.Start({"--station", "1"})); // no transport
    EXPECT_EQ(r.Reap(), 2);
}

TEST(Program, TcpServesClientsInTurnAndPrintsSummary) {
    const std::string memory = ::testing::TempDir() + "talvek_sim_memory.txt";
    {
        std::ofstream f(memory);
        f << "h:100 = 0x1234\n";
    }
    SimProcess p;
    ASSERT_TRUE(p.Start({"--tcp", "127.0.0.1:0", "--memory", memory, "--faults", "drop:3"}));
    const int port = PortOf(p.ReadLine());
    ASSERT_GT(port, 0);

    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // The ASCII read in two pieces.
    const Bytes read = Stx("rhC80000147A");
    SendAll(fd, Bytes(read.begin(), read.begin() + 6));
    ::usleep(20000);
    SendAll(fd, Bytes(read.begin() + 6, read.end()));
    EXPECT_EQ(Text(ReadFor(fd, 45, 3000)),
              Text(Stx("r3412000000000000000000000000000000000000FC")));
    // Binary write of i words 10, 11.
    SendAll(fd,
            Hex("1A 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78 56 48"));
    EXPECT_EQ(Text(ReadFor(fd, 5, 3000)), Text(Stx("W57")));
    // Request 3 is dropped by the script: nothing comes back.
    SendAll(fd, read);
    EXPECT_TRUE(ReadFor(fd, 45, 300).empty());
    ::close(fd);

    // The next client sees the same memory.
    fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Stx("ri1400000464"));
    EXPECT_EQ(Text(ReadFor(fd, 13, 3000)), Text(Stx("r3412785616")));

    // SIGTERM while the client is connected and quiet still ends the program with a summary.
    int code = -1;
    const auto stopAt = Clock::now();
    const std::string summary = p.Terminate(&code);
    EXPECT_LT(MsSince(stopAt), 2000);
    ::close(fd);
    EXPECT_EQ(code, 0);
    EXPECT_NE(
        summary.find("requests: 4 (ascii read 3, bit set 0, bit reset 0, word write 0; binary "
                     "read 0, write 1)"),
        std::string::npos)
        << summary;
    EXPECT_NE(summary.find("answers: 3"), std::string::npos) << summary;
    EXPECT_NE(summary.find("drop 1"), std::string::npos) << summary;
    std::remove(memory.c_str());
}

TEST(Program, DelayedAnswerArrivesLater) {
    SimProcess p;
    ASSERT_TRUE(p.Start({"--tcp", "127.0.0.1:0", "--faults", "delay:1@300"}));
    const int port = PortOf(p.ReadLine());
    ASSERT_GT(port, 0);
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    SendAll(fd, Stx("rhC80000147A"));
    // The second request is answered at once, ahead of the delayed first.
    SendAll(fd, Stx("wi14000004341278560D"));
    EXPECT_EQ(Text(ReadFor(fd, 5, 3000)), Text(Stx("w77")));
    EXPECT_LT(MsSince(start), 250);
    EXPECT_EQ(ReadFor(fd, 45, 3000).size(), 45u);
    EXPECT_GE(MsSince(start), 280);
    ::close(fd);
    p.Terminate();
}

TEST(Program, VerboseTracesRequestsAndAnswers) {
    SimProcess p;
    ASSERT_TRUE(p.Start({"--tcp", "127.0.0.1:0", "--verbose"}));
    const int port = PortOf(p.ReadLine());
    ASSERT_GT(port, 0);
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, Stx("oi0400000800C4"));
    EXPECT_EQ(Text(ReadFor(fd, 5, 3000)), Text(Stx("o6F")));
    ::close(fd);
    const std::string out = p.Terminate();
    EXPECT_NE(out.find("#1 <- ascii 02 6F 69 30 34"), std::string::npos) << out;
    EXPECT_NE(out.find("bit set i word 2 mask 0008 -> 02 6F 36 46 03"), std::string::npos) << out;
}

TEST(Program, PseudoTerminal) {
    SimProcess p;
    ASSERT_TRUE(p.Start({"--pty"}));
    const std::string line = p.ReadLine();
    ASSERT_EQ(line.compare(0, 4, "pty "), 0) << line;
    const std::string path = line.substr(4);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    SendAll(fd, Hex("16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 90"));
    EXPECT_EQ(Text(ReadFor(fd, 45, 3000)),
              Text(Stx("R0000000000000000000000000000000000000000D2")));
    SendAll(fd, Stx("wi14000004341278560D"));
    EXPECT_EQ(Text(ReadFor(fd, 5, 3000)), Text(Stx("w77")));
    ::close(fd);
    const std::string summary = p.Terminate();
    EXPECT_NE(summary.find("answers: 2"), std::string::npos) << summary;
}

} // namespace

#endif
