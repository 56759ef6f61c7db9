// Dead stations in station mode: a station whose requests keep being abandoned is marked down,
// leaves the read plan, is probed with backoff and rejoins; its tags are never shown as good
// meanwhile, and writes to it are refused. Against the real talvek-sim and the real driver.
#include "session.h"
#include "sim_process.h"
#include "station_health.h"
#include "tool_runner.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace talvek::host;
using namespace talvek::runtime;
using namespace talvek::host::test;

namespace {

TEST(StationHealthRules, DownAfterAbandonmentsProbedWithBackoffUpAtFirstAnswer) {
    StationHealth h;
    h.Reset(0, {1, 3});
    EXPECT_EQ(h.Get(3).state, StationState::Unknown);
    // A good answer between two abandonments starts the count again.
    EXPECT_FALSE(h.Abandoned(3, 10));
    EXPECT_FALSE(h.Answered(3, 20));
    EXPECT_EQ(h.Get(3).state, StationState::Up);
    EXPECT_FALSE(h.Abandoned(3, 30));
    // Station 1 answers meanwhile: the line works, station 3 does not.
    EXPECT_FALSE(h.Answered(1, 35));
    EXPECT_TRUE(h.Abandoned(3, 40));
    EXPECT_EQ(h.Get(3).state, StationState::Down);
    EXPECT_EQ(h.Get(3).sinceMs, 40);
    EXPECT_EQ(h.DownCount(), 1);
    EXPECT_FALSE(h.Abandoned(3, 50)) << "already down";

    // Each failed probe doubles the wait, up to 30 s; only one probe is out at a time.
    int64_t now = 40;
    const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int64_t wait : waits) {
        EXPECT_EQ(h.DueProbe(now + wait - 1), -1) << "wait " << wait;
        now += wait;
        ASSERT_EQ(h.DueProbe(now), 3) << "wait " << wait;
        h.ProbeSent(3);
        EXPECT_EQ(h.DueProbe(now + 100000), -1);
        h.ProbeFailed(3, now);
    }
    EXPECT_EQ(h.Get(3).probes, 7);
    EXPECT_TRUE(h.Answered(3, now + 5));
    EXPECT_EQ(h.Get(3).state, StationState::Up);
    EXPECT_EQ(h.Get(3).sinceMs, now + 5);
    EXPECT_EQ(h.DownCount(), 0);
    EXPECT_EQ(h.DueProbe(now + 100000), -1);
    // Down again: the backoff starts from a second again.
    h.Abandoned(3, now + 10);
    h.Answered(1, now + 15);
    h.Abandoned(3, now + 20);
    EXPECT_EQ(h.DueProbe(now + 20 + 1000), 3);
    // Stations outside 0..255 are ignored.
    EXPECT_FALSE(h.Abandoned(256, 0));
    EXPECT_FALSE(h.Abandoned(-1, 0));
    EXPECT_EQ(h.Get(999).state, StationState::Unknown);
}

// Which stations a line outage leaves down: none. A run of abandonments is charged to a
// station only once another station showed that the line works.
TEST(StationHealthRules, AnOutageOfTheLineMarksNoStationDown) {
    struct Case {
        const char* what;
        bool linkDown;         // the link says it lost its connection
        int failing;           // stations 1..failing fail twice each, in plan order
        int answersAfter;      // the station whose answer ends the stretch
        std::vector<int> down; // stations down afterwards
    };
    const Case cases[] = {
        {"every station silent (a pulled cable)", false, 3, 1, {}},
        {"a dropped connection", true, 3, 1, {}},
        {"two of three silent, the third answers", false, 2, 3, {1, 2}},
        {"one of three silent", false, 1, 2, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StationHealth h;
        h.Reset(0, {1, 2, 3});
        for (int st = 1; st <= 3; ++st) h.Answered(st, 1);
        int64_t t = 10;
        for (int round = 0; round < 2; ++round)
            for (int st = 1; st <= c.failing; ++st) EXPECT_FALSE(h.Abandoned(st, t++, c.linkDown));
        std::vector<int> wentDown;
        h.Answered(c.answersAfter, t, &wentDown);
        EXPECT_EQ(wentDown, c.down);
        for (int st = 1; st <= 3; ++st) {
            const bool down = std::find(c.down.begin(), c.down.end(), st) != c.down.end();
            EXPECT_EQ(h.IsDown(st), down) << "station " << st;
        }
    }
    // A station that was down before the outage is probed at once when the line answers
    // again, or when the link reconnects, however far its backoff had gone.
    StationHealth h;
    h.Reset(0, {1, 2});
    h.Answered(1, 1);
    h.Abandoned(2, 2);
    h.Abandoned(2, 3);
    h.Answered(1, 4);
    ASSERT_TRUE(h.IsDown(2));
    int64_t now = 4;
    for (int i = 0; i < 5; ++i) {
        now += h.ProbeIntervalMs(2);
        ASSERT_EQ(h.DueProbe(now), 2);
        h.ProbeSent(2);
        h.ProbeFailed(2, now);
    }
    EXPECT_EQ(h.DueProbe(now + 1000), -1) << "backed off";
    h.Abandoned(1, now + 1);
    h.Abandoned(1, now + 2);
    h.Answered(1, now + 3);
    EXPECT_EQ(h.DueProbe(now + 3), 2) << "the line answered again";
    h.ProbeSent(2);
    h.ProbeFailed(2, now + 4);
    EXPECT_EQ(h.DueProbe(now + 5), -1);
    h.LinkBack(now + 5);
    EXPECT_EQ(h.DueProbe(now + 5), 2) << "the link reconnected";
}

bool HaveSimAndDriver() {
    return !QByteArray(TALVEK_SIM_EXE).isEmpty() && DriverComplete(TALVEK_REAL_DRIVER);
}

const char kStations[] = "name,type,address,count,station\n"
                         "speed1,h:word,100,2,1\n"
                         "speed2,h:word,100,2,2\n"
                         "temps3,i:word,0,4,3\n"
                         "alarm3,l:bit,16,1,3\n";

// Station 3 silent for the simulator's first 20 requests, stations 1 and 2 count up. The first
// pass sends 4 requests, 2 of them to station 3, which marks it down; its first probe comes a
// second later, after far more than 20 requests to the others. A window in requests, not in
// time: how long the tool takes to start on a loaded machine does not move it.
QStringList SimArgs(const QString& memory) {
    return {QStringLiteral("--tcp"),    QStringLiteral("127.0.0.1:0"),
            QStringLiteral("--memory"), memory,
            QStringLiteral("--live"),   QStringLiteral("counter:h:100@20ms"),
            QStringLiteral("--live"),   QStringLiteral("counter:h:100@20ms#2"),
            QStringLiteral("--faults"), QStringLiteral("offline:3:1-20")};
}

const char kMemory[] = "station 3\ni:0 = 11 12 13 14\nl:16 = 1\n";

TEST(DeadStation, LeavesThePlanIsNeverGoodWhileDownAndRejoins) {
    if (!HaveSimAndDriver()) GTEST_SKIP() << "no talvek-sim or driver incomplete";
    QTemporaryDir dir;
    SimProcess sim(
        SimArgs(WriteFile(dir, QStringLiteral("memory.txt"), QString::fromUtf8(kMemory))));
    ASSERT_FALSE(sim.where().isEmpty());
    const QString tags =
        WriteFile(dir, QStringLiteral("stations.csv"), QString::fromUtf8(kStations));
    LiveTool tool(
        {QStringLiteral("poll"), QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER),
         QStringLiteral("--tcp"), sim.where(), QStringLiteral("--per-station"),
         QStringLiteral("--binary"), QStringLiteral("--tags"), tags, QStringLiteral("--json"),
         QStringLiteral("--timeout-ms"), QStringLiteral("100"), QStringLiteral("--retries"),
         QStringLiteral("0"), QStringLiteral("--interval-ms"), QStringLiteral("50")});
    auto obj = [](const QString& line) { return QJsonDocument::fromJson(line.toUtf8()).object(); };
    auto name = [&](const QString& line) {
        return obj(line).value(QStringLiteral("name")).toString();
    };

    // Down: both tags of station 3 failed, without values, with the station's state.
    int downLines = 0;
    QStringList seen;
    ASSERT_TRUE(tool.WaitForLine(
        [&](const QString& line) {
            seen << line;
            const QJsonObject o = obj(line);
            if (!name(line).endsWith(QLatin1Char('3'))) return false;
            EXPECT_NE(o.value(QStringLiteral("state")).toString(), QStringLiteral("good"))
                << line.toStdString();
            if (o.value(QStringLiteral("stationState")).toString() == QStringLiteral("down")) {
                EXPECT_EQ(o.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
                EXPECT_TRUE(o.value(QStringLiteral("values")).isNull());
                EXPECT_FALSE(o.value(QStringLiteral("stationSince")).toString().isEmpty());
                ++downLines;
            }
            return downLines == 2;
        },
        20000))
        << seen.join(QLatin1Char('\n')).toStdString() << "\n"
        << tool.Diagnostics().toStdString();

    // While it is down the healthy stations keep being read: their counters move. The first
    // good line of station 3 comes after it rejoined, with the device's values.
    QMap<QString, int> changes;
    bool rejoined = false;
    ASSERT_TRUE(tool.WaitForLine(
        [&](const QString& line) {
            seen << line;
            const QJsonObject o = obj(line);
            const QString n = name(line);
            const bool good = o.value(QStringLiteral("state")).toString() == QStringLiteral("good");
            if (!n.endsWith(QLatin1Char('3'))) {
                if (good) ++changes[n];
                return false;
            }
            if (!good) return false;
            EXPECT_EQ(o.value(QStringLiteral("stationState")).toString(), QStringLiteral("up"));
            const QJsonArray v = o.value(QStringLiteral("values")).toArray();
            if (n == QStringLiteral("temps3")) {
                EXPECT_EQ(v, QJsonArray({11, 12, 13, 14})) << line.toStdString();
                rejoined = true;
            }
            return rejoined;
        },
        30000))
        << seen.join(QLatin1Char('\n')).toStdString() << "\n"
        << tool.Diagnostics().toStdString();
    EXPECT_GE(changes.value(QStringLiteral("speed1")), 3)
        << seen.join(QLatin1Char('\n')).toStdString();
    EXPECT_GE(changes.value(QStringLiteral("speed2")), 3);

    const ToolRun r = tool.Interrupt();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(
        QRegularExpression(QStringLiteral("station 3 down: 2 requests to it abandoned in a "
                                          "row.*its 2 variables leave the read plan"))))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("station 3 up again")));
    EXPECT_TRUE(r.err.contains(QRegularExpression(QStringLiteral(
        "stations down 0 \\(stations: 1 up since \\S+; 2 up since \\S+; 3 up since"))))
        << r.err.toStdString();
}

// The Session itself: writes and one-shot reads to a station that is down are refused with
// the reason; those to a healthy station go through; the station's tags are failed.
TEST(DeadStation, WritesToItAreRefusedWithAReason) {
    if (!HaveSimAndDriver()) GTEST_SKIP() << "no talvek-sim or driver incomplete";
    QTemporaryDir dir;
    // The driver is one object per loaded library: a copy of its own for this test.
    const QString copy = dir.filePath(QStringLiteral("libTalvek_CPU_stations.so"));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(TALVEK_REAL_DRIVER), copy));
    DriverLibrary library;
    QString error;
    ASSERT_TRUE(library.Load(copy, QString(), &error)) << error.toStdString();
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                    QStringLiteral("--faults"), QStringLiteral("offline:3:0ms-600000ms")});
    ASSERT_NE(sim.port(), 0);
    LinkTiming timing;
    timing.timeoutMs = 100;
    std::unique_ptr<Link> link = MakeTcpLink(QStringLiteral("127.0.0.1"), sim.port(), timing);
    ASSERT_TRUE(link->Open(&error)) << error.toStdString();
    TagFileResult parsed = ParseTags(QString::fromUtf8(kStations), QStringLiteral("t.csv"), true);
    ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
    HostSettings settings;
    settings.perStation = true;
    settings.binary = true;
    settings.retries = 0;
    Session s(library.api(), link.get(), settings, parsed.tags);
    s.Start(true);
    QElapsedTimer clock;
    clock.start();
    while (s.Station(3).state != StationState::Down && clock.elapsed() < 20000) s.Step();
    ASSERT_EQ(s.Station(3).state, StationState::Down);
    EXPECT_EQ(s.stats().stationsDown.load(), 1);
    EXPECT_EQ(s.State(2), TagState::Failed);
    EXPECT_EQ(s.State(3), TagState::Failed);

    const int down = s.Write(2, QByteArray("\x01\x00", 2), 1);
    EXPECT_EQ(s.Op(down).state, Operation::Failed);
    EXPECT_TRUE(s.Op(down).reason.startsWith(QStringLiteral("refused: station 3 is down since")))
        << s.Op(down).reason.toStdString();
    const int once = s.ReadOnce(3);
    ASSERT_GE(once, 0);
    EXPECT_EQ(s.Op(once).state, Operation::Failed);
    const int healthy = s.Write(0, QByteArray("\x07\x00\x08\x00", 4), 2);
    clock.restart();
    while (s.Op(healthy).state == Operation::Pending && clock.elapsed() < 20000) s.Step();
    EXPECT_EQ(s.Op(healthy).state, Operation::Done) << s.Op(healthy).reason.toStdString();
    // Nothing was sent to station 3 after it went down but probes.
    const int64_t probes = s.Station(3).probes;
    EXPECT_GE(s.Station(3).abandoned, 2 + probes - 1); // one probe may still be out
    EXPECT_LE(s.Station(3).abandoned, 2 + probes);
    EXPECT_GT(s.Station(1).good, 0);
    // Passes of the rebuilt plan are counted again.
    const int64_t passes = s.stats().passes.load();
    clock.restart();
    while (s.stats().passes.load() < passes + 2 && clock.elapsed() < 20000) s.Step();
    EXPECT_GE(s.stats().passes.load(), passes + 2);
}

} // namespace

namespace {

// The memory of three stations, each holding `base` + its station number at h:100.
QString OutageMemory(int base) {
    QString m;
    for (int st = 1; st <= 3; ++st)
        m += QStringLiteral("station %1\nh:100 = %2\n").arg(st).arg(base + st);
    return m;
}

// A link outage of 20 s in station mode: the simulator is stopped and started again on its
// port. No station is marked down for it, and every station's new value is shown well within
// a few seconds of the device's return.
TEST(LinkOutage, EveryStationIsReadAgainSoonAfterTheDeviceReturns) {
    if (!HaveSimAndDriver()) GTEST_SKIP() << "no talvek-sim or driver incomplete";
    QTemporaryDir dir;
    const QString tags = WriteFile(dir, QStringLiteral("three.csv"),
                                   QStringLiteral("name,type,address,count,station\n"
                                                  "s1,h:word,100,1,1\ns2,h:word,100,1,2\n"
                                                  "s3,h:word,100,1,3\n"));
    auto sim = std::make_unique<SimProcess>(QStringList{
        QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
        WriteFile(dir, QStringLiteral("before.txt"), OutageMemory(10))});
    ASSERT_FALSE(sim->where().isEmpty());
    const QString where = sim->where();
    LiveTool tool({QStringLiteral("poll"), QStringLiteral("--driver"),
                   QString::fromUtf8(TALVEK_REAL_DRIVER), QStringLiteral("--tcp"), where,
                   QStringLiteral("--per-station"), QStringLiteral("--binary"),
                   QStringLiteral("--tags"), tags, QStringLiteral("--interval-ms"),
                   QStringLiteral("20")});
    auto shows = [](int value) {
        return [value](const QString& line) {
            return line.endsWith(QStringLiteral(" good %1").arg(value));
        };
    };
    for (int st = 1; st <= 3; ++st)
        ASSERT_TRUE(tool.WaitForLine(shows(10 + st), 20000)) << tool.Diagnostics().toStdString();
    sim.reset();
    ASSERT_TRUE(tool.WaitForError(QStringLiteral("link down"), 1, 20000))
        << tool.Diagnostics().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    QElapsedTimer back;
    sim = std::make_unique<SimProcess>(QStringList{
        QStringLiteral("--tcp"), where, QStringLiteral("--memory"),
        WriteFile(dir, QStringLiteral("after.txt"), OutageMemory(20))});
    back.start();
    ASSERT_FALSE(sim->where().isEmpty());
    for (int st = 1; st <= 3; ++st)
        ASSERT_TRUE(tool.WaitForLine(shows(20 + st), 20000)) << tool.Diagnostics().toStdString();
    const qint64 ms = back.elapsed();
    RecordProperty("values_after_return_ms", int(ms));
    std::printf("values of every station good %lld ms after the device returned\n",
                static_cast<long long>(ms));
    EXPECT_LT(ms, 4000) << tool.Diagnostics().toStdString();
    const ToolRun r = tool.Interrupt();
    EXPECT_FALSE(r.err.contains(QStringLiteral(" down: "))) << "a station was marked down:\n"
                                                            << r.err.toStdString();
}

} // namespace
