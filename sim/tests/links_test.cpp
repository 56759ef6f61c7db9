// talvek-sim's links as a program: start-up errors, several TCP clients at once, TCP and a
// pseudo-terminal together, a serial line (over a socat pty pair), serial-line pacing, and
// two talvek-host processes polling one simulator at the same time.
#include "sim_test_util.h"

#include <gtest/gtest.h>

#ifdef TALVEK_SIM_PROGRAM

#include "sim_program.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

using namespace simtest;

namespace {

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "talvek_sim_links_" + std::to_string(::getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A program on the PATH, or "".
std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t colon = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, colon - from) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = colon + 1;
    }
    return "";
}

// A raw terminal opened for reading and writing.
int OpenRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// A listening socket on a free loopback port: the port is then busy.
struct BusyPort {
    int fd = -1;
    int port = 0;
    BusyPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~BusyPort() { ::close(fd); }
};

// ---- Start-up errors: one line on stderr, nothing on stdout (no summary), the exit code ----

struct StartCase {
    const char* label;
    std::vector<std::string> args; // "PORT" stands for a busy port, "BADMEM" for a bad file
    int exitCode;
    const char* message; // part of the one line on stderr
};

TEST(ProgramStart, ErrorsAreOneLineWithTheirExitCode) {
    BusyPort busy;
    ASSERT_GT(busy.port, 0);
    const std::string badMemory = TempPath("bad_memory.txt");
    WriteFile(badMemory, "h:0 = 1\nq:5 = 2\n");
    const StartCase cases[] = {
        {"busy port", {"--tcp", "PORT"}, 1, "Address already in use"},
        {"missing memory file",
         {"--tcp", "0", "--memory", "/nonexistent/mem.txt"},
         2,
         "--memory /nonexistent/mem.txt: No such file or directory"},
        {"bad memory file", {"--tcp", "0", "--memory", "BADMEM"}, 2, "line 2: unknown area 'q'"},
        {"missing serial device",
         {"--serial", "/nonexistent/tty"},
         1,
         "cannot open serial /nonexistent/tty"},
        {"no link", {"--station", "2"}, 2, "give a link"},
        {"tcp twice", {"--tcp", "0", "--tcp", "0"}, 2, "--tcp given twice"},
        {"pty twice", {"--pty", "--pty"}, 2, "--pty given twice"},
        {"flag with a value", {"--pty=1"}, 2, "--pty takes no value"},
        {"parity with nothing to apply to",
         {"--tcp", "0", "--parity", "even"},
         2,
         "need --serial or --baud"},
        {"odd serial rate",
         {"--serial", "/dev/null", "--baud", "12345"},
         2,
         "not a rate a serial line can be set to"},
        {"bad probability", {"--tcp", "0", "--drop", "2"}, 2, "--drop wants a probability"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "PORT"     ? "127.0.0.1:" + std::to_string(busy.port)
                           : a == "BADMEM" ? badMemory
                                           : a);
        SimProcess p;
        ASSERT_TRUE(p.Start(args));
        EXPECT_EQ(p.Wait(5000), c.exitCode);
        EXPECT_EQ(p.RestOfOutput(), "");
        const std::string err = p.ErrorText();
        EXPECT_TRUE(Contains(err, c.message)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    std::remove(badMemory.c_str());
}

// ---- Several clients ----

TEST(ProgramLinks, TcpClientsAreServedAtOnceAndShareMemory) {
    SimProcess p;
    ASSERT_TRUE(p.Start({"--tcp", "127.0.0.1:0"}));
    const int port = PortOf(p.ReadLine());
    ASSERT_GT(port, 0);
    // Client A sends half a read and stays connected.
    const int a = ConnectLoopback(port);
    ASSERT_GE(a, 0);
    const Bytes readI10 = Stx("ri1400000464"); // i words 10, 11
    SendAll(a, Bytes(readI10.begin(), readI10.begin() + 5));
    // Client B is served meanwhile: its write and read are answered.
    const int b = ConnectLoopback(port);
    ASSERT_GE(b, 0);
    SendAll(b, Stx("wi14000004341278560D"));
    EXPECT_EQ(Text(ReadFor(b, 5, 3000)), Text(Stx("w77")));
    SendAll(b, readI10);
    EXPECT_EQ(Text(ReadFor(b, 13, 3000)), Text(Stx("r3412785616")));
    // A's frame completes on its own stream and sees B's write.
    SendAll(a, Bytes(readI10.begin() + 5, readI10.end()));
    EXPECT_EQ(Text(ReadFor(a, 13, 3000)), Text(Stx("r3412785616")));
    ::close(a);
    ::close(b);
    const std::string summary = p.Terminate();
    EXPECT_TRUE(Contains(summary, "requests: 3 ")) << summary;
    EXPECT_TRUE(Contains(summary, "skipped 0")) << summary;
}

TEST(ProgramLinks, TcpAndPseudoTerminalTogether) {
    SimProcess p;
    ASSERT_TRUE(p.Start({"--tcp", "127.0.0.1:0", "--pty"}));
    const int port = PortOf(p.ReadLine());
    ASSERT_GT(port, 0);
    const std::string ptyLine = p.ReadLine();
    ASSERT_EQ(ptyLine.compare(0, 4, "pty "), 0) << ptyLine;
    const int t = OpenRaw(ptyLine.substr(4));
    ASSERT_GE(t, 0);
    SendAll(t, Stx("wi14000004341278560D"));
    EXPECT_EQ(Text(ReadFor(t, 5, 3000)), Text(Stx("w77")));
    const int c = ConnectLoopback(port);
    ASSERT_GE(c, 0);
    SendAll(c, Stx("ri1400000464"));
    EXPECT_EQ(Text(ReadFor(c, 13, 3000)), Text(Stx("r3412785616")));
    ::close(c);
    ::close(t);
    p.Terminate();
}

// Waits until the program's standard error holds the text.
bool ErrorShows(SimProcess& p, const std::string& text, int timeoutMs = 10000) {
    const auto start = Clock::now();
    while (!Contains(p.ErrorText(), text))
        if (MsSince(start) > timeoutMs) return false;
    return true;
}

// Starts a socat pty pair linked at a and b and waits for both links.
bool StartPair(SimProcess& pair, const std::string& socat, const std::string& a,
               const std::string& b) {
    if (!pair.Start({"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, socat.c_str()))
        return false;
    struct stat st {};
    for (int i = 0; i < 500; ++i) {
        if (::stat(a.c_str(), &st) == 0 && ::stat(b.c_str(), &st) == 0) return true;
        ::usleep(10000);
    }
    return false;
}

// ---- A serial line: talvek-sim on one end of a socat pty pair, the test on the other ----

TEST(ProgramLinks, SerialLineWithItsSettings) {
    const std::string socat = FindProgram("socat");
    if (socat.empty()) GTEST_SKIP() << "no socat";
    const std::string a = TempPath("ttyA"), b = TempPath("ttyB");
    SimProcess pair;
    ASSERT_TRUE(StartPair(pair, socat, a, b)) << "socat made no pty pair";

    SimProcess p;
    ASSERT_TRUE(
        p.Start({"--serial", a, "--baud", "19200", "--parity", "even", "--stop-bits", "2"}));
    EXPECT_EQ(p.ReadLine(), "serial " + a + " 19200 8E2");
    // The line settings are the terminal's, as any program on that line sees them.
    termios t{};
    const int probe = ::open(a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(::tcgetattr(probe, &t), 0);
    ::close(probe);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    // A pseudo-terminal keeps 8 data bits and no parity whatever it is told: the program says
    // so instead of claiming a line it does not have.
    if (!(t.c_cflag & PARENB)) {
        EXPECT_TRUE(Contains(p.ErrorText(), "serial " + a + " does not take parity even"))
            << p.ErrorText();
    }

    const int line = OpenRaw(b);
    ASSERT_GE(line, 0);
    SendAll(line,
            Hex("1A 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78 56 48"));
    EXPECT_EQ(Text(ReadFor(line, 5, 3000)), Text(Stx("W57")));
    SendAll(line, Stx("ri1400000464"));
    EXPECT_EQ(Text(ReadFor(line, 13, 3000)), Text(Stx("r3412785616")));
    ::close(line);
    const std::string summary = p.Terminate();
    EXPECT_TRUE(Contains(summary, "answers: 2")) << summary;
    pair.Terminate();
}

TEST(ProgramLinks, SerialLineLostIsOpenedAgain) {
    const std::string socat = FindProgram("socat");
    if (socat.empty()) GTEST_SKIP() << "no socat";
    const std::string a = TempPath("ttyC"), b = TempPath("ttyD");
    auto pair = std::make_unique<SimProcess>();
    ASSERT_TRUE(StartPair(*pair, socat, a, b));
    SimProcess p;
    ASSERT_TRUE(p.Start({"--serial", a}));
    EXPECT_EQ(p.ReadLine(), "serial " + a + " 9600 8N1");
    // The far end goes away (an adapter pulled), then comes back under the same name.
    pair->Terminate();
    EXPECT_TRUE(ErrorShows(p, "serial " + a + " lost")) << p.ErrorText();
    pair = std::make_unique<SimProcess>();
    ASSERT_TRUE(StartPair(*pair, socat, a, b));
    EXPECT_TRUE(ErrorShows(p, "serial " + a + " open again")) << p.ErrorText();
    const int line = OpenRaw(b);
    ASSERT_GE(line, 0);
    SendAll(line, Stx("ri1400000464"));
    EXPECT_EQ(Text(ReadFor(line, 13, 3000)), Text(Stx("r00000000F2")));
    ::close(line);
    p.Terminate();
    pair->Terminate();
}

// ---- Pacing: answers leave as a serial line of the rate would send them ----

struct PaceCase {
    const char* label;
    std::vector<std::string> args;
    Bytes request;
    size_t answerBytes;
    double wireMs; // (request + answer bytes) x bits per character / baud
};

void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << c.label;
}

// Starts the program and opens the link it names first, a pty or a TCP port; -1 on failure.
int StartAndOpen(SimProcess& p, const std::vector<std::string>& args) {
    if (!p.Start(args)) return -1;
    const std::string where = p.ReadLine();
    if (where.compare(0, 4, "pty ") == 0) return OpenRaw(where.substr(4));
    const int port = PortOf(where);
    return port > 0 ? ConnectLoopback(port) : -1;
}

class ProgramPacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(ProgramPacing, AnswerTakesTheWireTime) {
    const PaceCase& c = GetParam();
    SimProcess p;
    const int fd = StartAndOpen(p, c.args);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    SendAll(fd, c.request);
    const Bytes answer = ReadFor(fd, c.answerBytes, 5000);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    EXPECT_EQ(answer.size(), c.answerBytes);
    EXPECT_TRUE(ChecksumOk(answer));
    // Never sooner than the line allows (a loaded machine may make it later).
    EXPECT_GE(double(us) / 1000.0, c.wireMs - 0.5);
    std::cout << "[ pacing   ] " << c.label << ": " << double(us) / 1000.0 << " ms (wire time "
              << c.wireMs << " ms)\n";
    ::close(fd);
    p.Terminate();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramPacing,
    ::testing::Values(
        // 64-word ASCII read: 14 request bytes, 261 answer bytes.
        PaceCase{"tcp_115200_8N1_read64",
                 {"--tcp", "127.0.0.1:0", "--baud", "115200"},
                 Stx("rh0000008062"),
                 261,
                 275 * 10 / 115.2},
        PaceCase{
            "tcp_115200_8E2_read64",
            {"--tcp", "127.0.0.1:0", "--baud", "115200", "--parity", "even", "--stop-bits", "2"},
            Stx("rh0000008062"),
            261,
            275 * 12 / 115.2},
        // Binary write of two words at 9600 on the pty: 26 request bytes, 5 answer bytes.
        PaceCase{"pty_9600_8N1_write2",
                 {"--pty", "--baud", "9600"},
                 Hex("1A 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78 56 "
                     "48"),
                 5,
                 31 * 10 / 9.6}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.label); });

// At a low rate a byte takes milliseconds on the line, far more than scheduling noise, so the
// arrival of every piece of an answer can be held to the line: at any time the client has at
// most the bytes a line could have delivered since the request was sent. Only lower bounds are
// exact; the upper bound is three times the line time.
struct PieceCase {
    const char* label;
    std::vector<std::string> args;
    Bytes request;
    std::vector<size_t> answers; // sizes of the answers, in order
    int baud;
    int bitsPerChar;
    size_t leadBytes; // request bytes on the line before the first answer starts
    int delayMs;      // fault delay on top
};

void PrintTo(const PieceCase& c, std::ostream* os) {
    *os << c.label;
}

struct Arrival {
    int64_t us;   // since just before the request was written
    size_t total; // bytes received so far
};

class ProgramPacedPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ProgramPacedPieces, NoByteBeforeTheLineDeliversIt) {
    const PieceCase& c = GetParam();
    SimProcess p;
    const int fd = StartAndOpen(p, c.args);
    ASSERT_GE(fd, 0);
    size_t want = 0;
    for (size_t n : c.answers) want += n;
    // The earliest a line can have carried this many bytes, request bytes first, delay included.
    const auto earliestUs = [&](size_t bytes) {
        return double(bytes) * c.bitsPerChar * 1e6 / c.baud + c.delayMs * 1000.0;
    };

    const auto start = Clock::now();
    SendAll(fd, c.request);
    Bytes got;
    std::vector<Arrival> arrivals;
    while (got.size() < want) {
        const Bytes piece = ReadFor(fd, 1, 5000);
        if (piece.empty()) break;
        got.insert(got.end(), piece.begin(), piece.end());
        // Whatever else is already there joins this piece.
        pollfd pf{fd, POLLIN, 0};
        while (got.size() < want && ::poll(&pf, 1, 0) > 0) {
            uint8_t buf[512];
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        arrivals.push_back(Arrival{
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(),
            got.size()});
    }
    ::close(fd);
    p.Terminate();

    ASSERT_EQ(got.size(), want);
    size_t at = 0;
    for (size_t n : c.answers) {
        EXPECT_TRUE(ChecksumOk(Bytes(got.begin() + long(at), got.begin() + long(at + n))));
        at += n;
    }
    // The answer trickles in: not all at once when its line time is over.
    EXPECT_GT(arrivals.size(), 1u);
    // The first byte comes one character after the request (and any delay), the last when
    // the line has carried every answer byte; 0.1 ms for rounding to the microsecond.
    for (const Arrival& a : arrivals)
        EXPECT_GE(double(a.us), earliestUs(c.leadBytes + a.total) - 100)
            << a.total << " bytes at " << a.us << " us";
    EXPECT_LE(double(arrivals.back().us), 3 * earliestUs(c.leadBytes + want));
    std::cout << "[ pieces   ] " << c.label << ": first byte at " << arrivals.front().us / 1000.0
              << " ms (line " << earliestUs(c.leadBytes + 1) / 1000.0 << "), all at "
              << arrivals.back().us / 1000.0 << " ms (line "
              << earliestUs(c.leadBytes + want) / 1000.0 << "), " << arrivals.size() << " pieces\n";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramPacedPieces,
    ::testing::Values(
        // 10-word read of h 0: 14 request bytes, 45 answer bytes; 492 ms at 1200 8N1.
        PieceCase{"pty_1200_8N1_read10",
                  {"--pty", "--baud", "1200"},
                  Hex("02 72 68 30 30 30 30 30 30 31 34 35 46 03"),
                  {45},
                  1200,
                  10,
                  14,
                  0},
        PieceCase{"tcp_2400_8E1_read10",
                  {"--tcp", "127.0.0.1:0", "--baud", "2400", "--parity", "even"},
                  Hex("02 72 68 30 30 30 30 30 30 31 34 35 46 03"),
                  {45},
                  2400,
                  11,
                  14,
                  0},
        // Two 2-word reads in one write: the second answer waits for the line to be free of
        // the first, so the two come as one stream at the line's rate.
        PieceCase{"tcp_2400_8N1_two_reads_at_once",
                  {"--tcp", "127.0.0.1:0", "--baud", "2400"},
                  Hex("02 72 68 30 30 30 30 30 30 30 34 35 45 03"
                      "02 72 68 30 30 30 30 30 30 30 34 35 45 03"),
                  {13, 13},
                  2400,
                  10,
                  14,
                  0},
        PieceCase{"pty_2400_8N1_delayed_300ms",
                  {"--pty", "--baud", "2400", "--faults", "delay:1@300"},
                  Hex("02 72 68 30 30 30 30 30 30 30 34 35 45 03"),
                  {13},
                  2400,
                  10,
                  14,
                  300}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.label); });

// ---- Two talvek-host processes polling one simulator at the same time ----

#ifdef TALVEK_HOST_PROGRAM
TEST(ProgramLinks, TwoHostsReadAtOnce) {
    if (::access(TALVEK_HOST_PROGRAM, X_OK) != 0) GTEST_SKIP() << "no talvek-host";
    const std::string memory = TempPath("hosts_memory.txt"), tags = TempPath("hosts_tags.csv");
    WriteFile(memory, "h:0 = 1 2 3\nh:100 = 4660\ni:500 = 0x7FFF\n");
    WriteFile(tags, "name,type,address,count\nfirst,h:word,0,3\nsecond,h:word,100,1\n"
                    "third,i:word,500,1\n");
    SimProcess sim;
    ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:0", "--memory", memory}));
    const int port = PortOf(sim.ReadLine());
    ASSERT_GT(port, 0);
    // A third client holds a connection with an unfinished frame all along.
    const int idle = ConnectLoopback(port);
    ASSERT_GE(idle, 0);
    SendAll(idle, Bytes{0x02, 'r', 'h'});

    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    SimProcess h1, h2;
    ASSERT_TRUE(h1.Start({"read", "--tcp", endpoint, "--tags", tags}, TALVEK_HOST_PROGRAM));
    ASSERT_TRUE(h2.Start({"read", "--tcp", endpoint, "--tags", tags}, TALVEK_HOST_PROGRAM));
    for (SimProcess* h : {&h1, &h2}) {
        EXPECT_EQ(h->Wait(20000), 0) << h->ErrorText();
        const std::string out = h->RestOfOutput();
        EXPECT_TRUE(Contains(out, "good   1 2 3")) << out;
        EXPECT_TRUE(Contains(out, "good   4660")) << out;
        EXPECT_TRUE(Contains(out, "good   32767")) << out;
        EXPECT_FALSE(Contains(out, "failed")) << out;
    }
    ::close(idle);
    sim.Terminate();
    std::remove(memory.c_str());
    std::remove(tags.c_str());
}
#endif

} // namespace

#endif
