// The talvek-sim program on loopback TCP and on a pseudo-terminal. Every wait is bounded, and
// the program is stopped (SIGTERM, then SIGKILL) whatever happens.
#include "sim_test_util.h"

#include <gtest/gtest.h>

#ifdef TALVEK_SIM_PROGRAM

#include "sim_program.h"

#include <fstream>

using namespace simtest;

namespace {

// Reap sends no signal, so each program has to end by itself within 5 seconds. One that kept
// running would be killed and give -1, not the expected code.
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

TEST(Program, TcpClientsOneAfterAnotherShareMemoryAndSummary) {
    const std::string memory = ::testing::TempDir() + "talvek_sim_memory.txt";
    {
        // The inner block closes the stream, so the line is on disk before the program starts and
        // loads it.
        std::ofstream f(memory);
        f << "h:100 = 0x1234\n";
    }
    SimProcess p;
    ASSERT_TRUE(p.Start({"--tcp", "127.0.0.1:0", "--memory", memory, "--faults", "drop:3"}));
    // Port 0 lets the system choose a free port. Waiting for the line that names it also ensures
    // the program is listening before the first connect.
    const int port = PortOf(p.ReadLine());
    ASSERT_GT(port, 0);

    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // The ASCII read in two pieces.
    const Bytes read = Stx("rhC80000147A");
    // The frame is 14 bytes, split 6 and 8. The pause lets the first part be read alone, so the
    // program has to keep it until the rest arrives.
    SendAll(fd, Bytes(read.begin(), read.begin() + 6));
    ::usleep(20000);
    SendAll(fd, Bytes(read.begin() + 6, read.end()));
    // Address C800 is low byte first, 0x00C8 = 200 bytes, which is word 100. Length 14 hex is 20
    // bytes, so 40 digits come back, plus start, letter, two checksum digits and end: 45 bytes.
    // 0x1234 reads as 3412.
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
    // A program that waited for this client to leave would hold its output open and break the 2
    // second limit below.
    const std::string summary = p.Terminate(&code);
    EXPECT_LT(MsSince(stopAt), 2000);
    ::close(fd);
    EXPECT_EQ(code, 0);
    // The counts span both connections. The dropped read is still a request, which makes three
    // reads and one write but only three answers.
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
    // Below the 300 ms delay, so the write's answer cannot have queued behind the delayed read.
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
    // Byte address 0400 is 4, hence word 2, and mask 0800 is 0x0008, the values the trace shows.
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
    // Raw mode is needed because a terminal's defaults would hold input until a newline, take the
    // closing 03 as the interrupt character and expand the 0A inside the binary request.
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    // The first byte is the frame's length, 0x16 = 22, and the last is the low byte of the sum of
    // the others. Unlike the ASCII form, this one counts in words: 64 is word 100 and 0A is ten
    // words.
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
