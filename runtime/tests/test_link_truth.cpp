// A hostile line in front of the real talvek-sim: a proxy that delays, repeats and splits the
// device's answers, over TCP and over a pseudo-terminal, in both framings. Answers carry no
// request number, so a repeated or late answer passes every check of another request of the
// same length. Whatever the line does, every value the session shows as good must be the
// device's value for that address, and one repeat must cost only the exchanges it touches.
#include "hostile_line.h"
#include "sim_process.h"
#include "driver_api.h"
#include "link.h"
#include "session.h"
#include "tags.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace talvek::runtime;
using talvek::runtime::test::HostileLine;
using talvek::runtime::test::LineFaults;

namespace {

constexpr int kWords = 64; // four blocks of 16 words: every answer has the same length
constexpr int kBlock = 16;
int DeviceWord(int w) {
    return 0x1000 * (1 + w / kBlock) + w;
}

struct TruthCase {
    const char* label;
    LineFaults faults;
    int requests;   // exchanges to run
    int timeoutMs;  // -1: derived
    int minGood;    // good answers at least
    bool expectLate; // bytes were thrown away as late
    int maxFailed;  // failed exchanges at most (-1: any)
};

class LinkTruth : public ::testing::TestWithParam<std::tuple<TruthCase, bool, bool>> {};

TEST_P(LinkTruth, EveryGoodValueIsTheDevicesAndTheLinkStaysInStep) {
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    const TruthCase& c = std::get<0>(GetParam());
    const bool pty = std::get<1>(GetParam());
    const bool binary = std::get<2>(GetParam());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile memory(dir.filePath(QStringLiteral("memory.txt")));
    ASSERT_TRUE(memory.open(QIODevice::WriteOnly));
    for (int w = 0; w < kWords; ++w)
        memory.write(QStringLiteral("h:%1 = %2\n").arg(w).arg(DeviceWord(w)).toUtf8());
    memory.close();
    // Each run loads its own copy of the driver, so that it starts from a fresh state.
    const QString copy = dir.filePath(QStringLiteral("libTalvek_CPU_truth.so"));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy));
    DriverLibrary library;
    QString error;
    ASSERT_TRUE(library.Load(copy, QString(), &error)) << error.toStdString();

    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    memory.fileName()});
    ASSERT_NE(sim.port(), 0);
    HostileLine line(sim.port(), c.faults, pty);
    ASSERT_FALSE(line.where().isEmpty());

    LinkTiming timing;
    timing.timeoutMs = c.timeoutMs;
    std::unique_ptr<Link> link;
    if (pty) {
        SerialSettings s;
        s.device = line.where();
        s.baud = 115200;
        link = MakeSerialLink(s, timing);
    } else {
        link = MakeTcpLink(QStringLiteral("127.0.0.1"), line.port(), timing);
    }
    ASSERT_TRUE(link->Open(&error)) << error.toStdString();
    std::vector<Tag> tags(1);
    QString reason;
    ASSERT_TRUE(ParseTagDefinition(QStringLiteral("all,h:word,0,%1").arg(kWords), false, &tags[0],
                                   &reason));
    HostSettings settings;
    settings.blockWords = kBlock;
    settings.retries = 3;
    settings.binary = binary;
    Session session(library.api(), link.get(), settings, tags);
    session.Start(true);

    QByteArray values;
    int wrong = 0;
    QElapsedTimer clock;
    clock.start();
    // Bounded by progress, with a wide time limit for a loaded machine (inside ctest's 60 s).
    while (session.stats().requests.load() < c.requests && clock.elapsed() < 40000) {
        session.Step();
        ASSERT_TRUE(session.Values(0, &values));
        for (int w = 0; w < kWords; ++w) {
            const int v = uint8_t(values.at(2 * w)) | uint8_t(values.at(2 * w + 1)) << 8;
            if (v != 0 && v != DeviceWord(w) && ++wrong <= 3)
                ADD_FAILURE() << "word " << w << " shows 0x" << std::hex << v << std::dec
                              << " after " << session.stats().requests.load() << " requests";
        }
    }
    const int64_t good = session.stats().good.load();
    const int64_t failed = session.stats().requests.load() - good;
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(session.stats().requests.load(), c.requests);
    EXPECT_GE(good, c.minGood) << failed << " failed, " << link->LateExchanges() << " late";
    if (c.maxFailed >= 0) {
        EXPECT_LE(failed, c.maxFailed);
    }
    if (c.expectLate) {
        EXPECT_GT(link->LateBytes(), 0);
    }
}

// A device answering in 10 ms; the old fixed guard waited 5 ms after each answer. The bounds on
// good and failed exchanges leave room for a loaded machine (or a sanitizer) whose own delays
// fail exchanges too; wrong values have no such room.
const TruthCase kTruthCases[] = {
    // One answer repeated 12 ms after it ended: caught, and the link is back in step at once
    // (the exchange it touches fails, and the one whose answer it displaced).
    {"one_repeat_after_the_old_guard", {10, 5, -1, 12, 0, 0, 0, 1}, 60, -1, 48, true, 12},
    // Every answer repeated, at delays across and beyond the old 5 ms window.
    // Within the device's own answer time a repeat cannot be told from a displaced answer: those
    // exchanges all fail. Later ones are waited for after each answer once seen, and thrown away.
    {"every_answer_repeated_2ms", {10, -1, 2, 0, 0, 0, 0, 1}, 40, -1, 0, true, -1},
    {"every_answer_repeated_8ms", {10, -1, 8, 0, 0, 0, 0, 1}, 60, -1, 1, true, -1},
    {"every_answer_repeated_15ms", {10, -1, 15, 0, 0, 0, 0, 1}, 60, -1, 1, true, -1},
    {"every_answer_repeated_40ms", {10, -1, 40, 0, 0, 0, 0, 1}, 60, -1, 1, true, -1},
    // Behind a serial device server: every fifth answer comes 360 to 600 ms late, past the
    // timeout and the quiet wait, and a new connection does not clear the device's side.
    {"late_behind_a_shared_serial_side", {1, -1, -1, 0, 5, 360, 600, 1}, 60, 200, 20, true, -1},
    // Answers cut into three pieces, and one of them repeated.
    {"split_answers_and_a_repeat", {5, 8, -1, 3, 0, 0, 0, 3}, 40, -1, 32, true, 8},
};

INSTANTIATE_TEST_SUITE_P(
    Line, LinkTruth,
    ::testing::Combine(::testing::ValuesIn(kTruthCases), ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) +
               (std::get<1>(info.param) ? "_pty" : "_tcp") +
               (std::get<2>(info.param) ? "_binary" : "_ascii");
    });

} // namespace

namespace {

// The largest block a request can ask for, on a slow line, with the default timeout: it follows
// from the line, so the answer (527 bytes on the line: 549 ms at 9,600 baud) is waited for.
TEST(LinkTimeout, TheLargestBlockIsReadAtLowBaudByDefault) {
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    for (const bool pty : {true, false}) {
        SCOPED_TRACE(pty ? "pty" : "tcp to a serial device server");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString copy = dir.filePath(QStringLiteral("libTalvek_CPU_slow.so"));
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy));
        DriverLibrary library;
        QString error;
        ASSERT_TRUE(library.Load(copy, QString(), &error)) << error.toStdString();
        SimProcess sim({pty ? QStringLiteral("--pty") : QStringLiteral("--tcp"),
                        pty ? QStringLiteral("--idle-ms=2000") : QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--baud"), QStringLiteral("9600")});
        ASSERT_FALSE(sim.where().isEmpty());
        SerialSettings line;
        line.baud = 9600;
        LinkTiming timing;
        timing.line = line.Rate();
        std::unique_ptr<Link> link;
        if (pty) {
            line.device = sim.pty();
            link = MakeSerialLink(line, timing);
        } else {
            link = MakeTcpLink(QStringLiteral("127.0.0.1"), sim.port(), timing);
        }
        ASSERT_TRUE(link->Open(&error)) << error.toStdString();
        std::vector<Tag> tags(1);
        QString reason;
        ASSERT_TRUE(ParseTagDefinition(QStringLiteral("big,h:word,0,127"), false, &tags[0], &reason));
        HostSettings settings;
        settings.blockWords = 127;
        settings.retries = 0;
        Session session(library.api(), link.get(), settings, tags);
        session.Start(true);
        while (session.stats().requests.load() < 2) session.Step();
        EXPECT_EQ(session.stats().good.load(), 2);
    }
}

} // namespace

namespace {

// A pseudo-terminal takes no line settings: the link does not claim the ones it was given.
TEST(SerialLinkDescribe, APseudoTerminalClaimsNoLineSettings) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    SerialSettings s;
    s.device = QString::fromLocal8Bit(name);
    s.parity = 'E';
    const std::unique_ptr<Link> link = MakeSerialLink(s, LinkTiming{});
    EXPECT_EQ(link->Describe(), QStringLiteral("serial %1 (pseudo-terminal, no line settings)").arg(s.device));
    ::close(slave);
    ::close(master);
}

// Any other device is described by the line it was given.
TEST(SerialLinkDescribe, APortNamesItsLineSettings) {
    SerialSettings s;
    s.device = QStringLiteral("/dev/ttyTalvekNone");
    s.baud = 19200;
    s.parity = 'O';
    s.dataBits = 7;
    s.stopBits = 2;
    EXPECT_EQ(MakeSerialLink(s, LinkTiming{})->Describe(),
              QStringLiteral("serial /dev/ttyTalvekNone 19200 7O2"));
}

} // namespace

namespace {

// While a TCP device is away, requests meet silence paced like answers that never came: never
// a burst of requests that return at once while the next connection attempt is due.
TEST(TcpLinkDown, RequestsWhileDownArePacedLikeTimeouts) {
    int port = 0;
    {
        SimProcess gone({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")});
        port = gone.port();
    }
    ASSERT_NE(port, 0);
    const std::unique_ptr<Link> link =
        MakeTcpLink(QStringLiteral("127.0.0.1"), port, LinkTiming::WithTimeout(50));
    QString error;
    EXPECT_FALSE(link->Open(&error));
    const QByteArray frame("\x02rh0000000258\x03", 14);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    int requests = 0;
    while (clock.elapsed() < 1500) {
        EXPECT_EQ(link->Transact(frame, 13, &answer), 0);
        ++requests;
    }
    // Attempts after 0.1, 0.2, 0.4 and 0.8 s, and a wait of up to 50 ms for each request
    // between them: a few dozen requests, where the burst made thousands.
    EXPECT_LE(requests, 60);
}

} // namespace

namespace {

// A pseudo-terminal whose far end goes away (the simulator exits) is a lost port: the link goes
// down, requests meet silence paced like answers that never came, not thousands of failures at
// once, and the port is opened again once it is back (here under the same name, a link to the
// new simulator's pseudo-terminal).
TEST(SerialLinkLost, AGonePseudoTerminalTakesTheLinkDownAndItsRequestsArePaced) {
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString device = dir.filePath(QStringLiteral("ttyTalvek"));
    auto sim = std::make_unique<SimProcess>(QStringList{QStringLiteral("--pty")});
    ASSERT_FALSE(sim->pty().isEmpty());
    ASSERT_TRUE(QFile::link(sim->pty(), device));
    SerialSettings s;
    s.device = device;
    s.baud = 115200;
    const std::unique_ptr<Link> link = MakeSerialLink(s, LinkTiming::WithTimeout(50));
    QString error;
    ASSERT_TRUE(link->Open(&error)) << error.toStdString();
    const QByteArray frame("\x02ri1400000464\x03", 14);
    QByteArray answer;
    const auto answered = [&] { return link->Transact(frame, 13, &answer) == 13; };
    ASSERT_TRUE(answered());
    ASSERT_TRUE(link->Up());

    // The name goes with it: the system may give the freed pseudo-terminal to another program.
    ASSERT_TRUE(QFile::remove(device));
    sim.reset();
    QElapsedTimer clock;
    clock.start();
    int requests = 0;
    while (link->Up() && clock.elapsed() < 5000) {
        link->Transact(frame, 13, &answer);
        ++requests;
    }
    EXPECT_FALSE(link->Up()) << requests << " requests in " << clock.elapsed() << " ms";
    clock.restart();
    requests = 0;
    while (clock.elapsed() < 1500) {
        EXPECT_LE(link->Transact(frame, 13, &answer), 0);
        ++requests;
    }
    // A wait of up to 50 ms for each request, and an attempt to open the port each second.
    EXPECT_LE(requests, 60);
    EXPECT_FALSE(link->Up());

    sim = std::make_unique<SimProcess>(QStringList{QStringLiteral("--pty")});
    ASSERT_FALSE(sim->pty().isEmpty());
    ASSERT_TRUE(QFile::link(sim->pty(), device));
    const int reopens = link->Reconnects();
    clock.restart();
    bool back = false;
    while (!back && clock.elapsed() < 10000) back = answered();
    EXPECT_TRUE(back);
    EXPECT_TRUE(link->Up());
    EXPECT_EQ(link->Reconnects(), reopens + 1);
}

} // namespace
