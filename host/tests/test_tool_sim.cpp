// talvek-host against the simulator: talvek-sim over loopback TCP and over a pseudo-terminal,
// and the simulator built into the tool, in both framings, single-station and per-station,
// with injected faults.
#include "sim_process.h"
#include "tool_runner.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

using namespace talvek::host::test;

namespace {

// Runs talvek-host as a separate program and checks its exit code, output and error text against a
// simulated device. The parameterized tests run once per framing: the fixture supplies the common
// options, each test appends its command and its link, and the result is judged from the captured
// run. A simulator started by a test must outlive the tool runs that use its address, because that
// address is known only once it is up. The reads of the example plant share one set of expected
// values, so the built-in simulator, TCP and the pseudo-terminal must all give the same answer.
const QString kExamples = QString::fromUtf8(TALVEK_EXAMPLES_DIR);
// The slash is added here, so callers pass a bare file name such as "plant.csv".
QString Example(const char* name) {
    return kExamples + QLatin1Char('/') + QString::fromLatin1(name);
}

// One variant of the suite: label becomes the end of the test name, driver is the library to load,
// and binary chooses between --binary and --ascii.
struct Param {
    const char* label;
    const char* driver;
    bool binary;
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it, test listings and failures would show the raw bytes of the struct.
void PrintTo(const Param& p, std::ostream* os) {
    *os << p.label;
}

class ToolWithSim : public ::testing::TestWithParam<Param> {
protected:
    // A skip in SetUp keeps the test body from running, so the tests below need no driver check of
    // their own.
    void SetUp() override {
        if (!DriverComplete(GetParam().driver)) GTEST_SKIP() << "driver incomplete";
    }
    // Options that go before the command word in every parameterized test. Tests that need a
    // shorter answer timeout append a --timeout-ms of their own after these.
    QStringList Common() const {
        return {QStringLiteral("--driver"), QString::fromUtf8(GetParam().driver),
                GetParam().binary ? QStringLiteral("--binary") : QStringLiteral("--ascii"),
                QStringLiteral("--timeout-ms"), QStringLiteral("100")};
    }
    // Tests that talk to talvek-sim need the program.
    bool HaveSim() const { return QByteArray(TALVEK_SIM_EXE).size() > 0; }
};

// Returns the first entry with that name, or an empty object if there is none. A missing variable
// therefore shows up as an empty value list and a failed comparison, not as a crash.
QJsonObject VarByName(const QJsonObject& root, const QString& name) {
    for (const QJsonValue& v : root[QStringLiteral("variables")].toArray())
        if (v.toObject()[QStringLiteral("name")].toString() == name) return v.toObject();
    return {};
}

// An absent variable gives an empty array. Reading an element of it with at(n).toInt() yields 0,
// so the single elements checked below all have nonzero expected values.
QJsonArray ValuesOf(const QJsonObject& root, const QString& name) {
    return VarByName(root, name)[QStringLiteral("values")].toArray();
}

// The example plant as examples/plant-memory.txt sets it up.
void ExpectPlant(const ToolRun& r) {
    // A failed ASSERT returns from this helper only. The calling test carries on with its next
    // step.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    const QJsonObject o = r.json();
    EXPECT_TRUE(o[QStringLiteral("complete")].toBool());
    EXPECT_EQ(ValuesOf(o, QStringLiteral("line_speed")).at(0).toInt(), 1500);
    // Comparing whole arrays checks the number and order of the values too. The outer parentheses
    // keep the preprocessor from splitting the macro arguments at the commas inside the braces.
    EXPECT_EQ(ValuesOf(o, QStringLiteral("line_state")), (QJsonArray{1, 0, 1, 0}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("oven_temps")).at(7).toInt(), 214);
    EXPECT_EQ(ValuesOf(o, QStringLiteral("recipe")).at(15).toInt(), 0x80);
    EXPECT_EQ(ValuesOf(o, QStringLiteral("pump_run")), (QJsonArray{1}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("batch_count")), (QJsonArray{4711}));
    // Only the top bit of a 16-bit word is set, so this also shows that words come out unsigned:
    // 32768, not -32768.
    EXPECT_EQ(ValuesOf(o, QStringLiteral("alarms")).at(7).toInt(), 0x8000);
    EXPECT_EQ(ValuesOf(o, QStringLiteral("door_open")), (QJsonArray{0, 1, 0}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("fan_on")), (QJsonArray{0, 1, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("totals")), (QJsonArray{0x1234, 0x5678}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("status_word")), (QJsonArray{0xFF}));
    // Covers every variable in the answer, including those whose values are checked only in part
    // above.
    for (const QJsonValue& v : o[QStringLiteral("variables")].toArray())
        EXPECT_EQ(v.toObject()[QStringLiteral("state")].toString(), QStringLiteral("good"))
            << v.toObject()[QStringLiteral("name")].toString().toStdString();
}

// The simulator runs inside the tool here, so this test needs neither a link option nor the
// talvek-sim program.
TEST_P(ToolWithSim, ReadsThePlantFromTheBuiltInSimulator) {
    ExpectPlant(RunTool(Common() + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                               QStringLiteral("--tags"), Example("plant.csv"),
                                               QStringLiteral("--sim-memory"),
                                               Example("plant-memory.txt")}));
}

TEST_P(ToolWithSim, ReadsThePlantOverTcpAndAPseudoTerminal) {
    if (!HaveSim()) GTEST_SKIP() << "no talvek-sim";
    {
        // Port 0 lets the system pick a free port, so test runs side by side do not collide.
        // where() then gives the address the tool must connect to.
        SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--memory"), Example("plant-memory.txt")});
        ASSERT_FALSE(sim.where().isEmpty());
        ExpectPlant(RunTool(Common() + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                                   QStringLiteral("--tags"), Example("plant.csv"),
                                                   QStringLiteral("--tcp"), sim.where()}));
    }
    {
        // The block above has ended the TCP simulator's scope, so this is a fresh one, loaded from
        // the same memory file and reached through a serial device path.
        SimProcess sim(
            {QStringLiteral("--pty"), QStringLiteral("--memory"), Example("plant-memory.txt")});
        ASSERT_FALSE(sim.where().isEmpty());
        ExpectPlant(
            RunTool(Common() + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                           QStringLiteral("--tags"), Example("plant.csv"),
                                           QStringLiteral("--serial"), sim.where(),
                                           QStringLiteral("--baud"), QStringLiteral("115200")}));
    }
}

TEST_P(ToolWithSim, WritesAreAcknowledgedAndReadBack) {
    if (!HaveSim()) GTEST_SKIP() << "no talvek-sim";
    // This one instance serves both the write and the later read. A second simulator would not
    // hold the written values.
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")});
    ASSERT_FALSE(sim.where().isEmpty());
    const QStringList link{QStringLiteral("--tcp"), sim.where(), QStringLiteral("--tags"),
                           Example("plant.csv")};
    // Mixes names from the tag file with a register address spelled out in the command. The -2 has
    // to fit a 16-bit word: 65536 - 2 = 65534, which is 0xFFFE.
    ToolRun r =
        RunTool(Common() + link +
                QStringList{QStringLiteral("write"), QStringLiteral("setpoints=1,2,3,0xFFFF"),
                            QStringLiteral("door_open=1,1,0"), QStringLiteral("h:word@7=-2")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    // Words are printed in decimal and again in hex within brackets; bits, as in door_open, have
    // no hex part.
    EXPECT_TRUE(
        r.out.contains(QStringLiteral("setpoints = 1 2 3 65535 [0x0001 0x0002 0x0003 0xFFFF]: ok")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("door_open = 1 1 0: ok"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("h:word@7 = 65534 [0xFFFE]: ok")))
        << r.out.toStdString();
    // What the device holds now, through a one-shot read.
    r = RunTool(Common() + link +
                QStringList{QStringLiteral("once"), QStringLiteral("--json"),
                            QStringLiteral("setpoints"), QStringLiteral("door_open"),
                            QStringLiteral("h:word@7")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(ValuesOf(r.json(), QStringLiteral("setpoints")), (QJsonArray{1, 2, 3, 0xFFFF}));
    EXPECT_EQ(ValuesOf(r.json(), QStringLiteral("door_open")), (QJsonArray{1, 1, 0}));
    // A variable given by address is listed under that same text, so it can be looked up like a
    // named one.
    EXPECT_EQ(ValuesOf(r.json(), QStringLiteral("h:word@7")), (QJsonArray{0xFFFE}));
}

// The corrupted, truncated and garbage answers fall on requests 10, 12 and 14, with an undisturbed
// one after each, so one resend gets past each. The silent stretch covers 31 requests, more than
// the three sendings that two retries allow, so some requests must be abandoned.
TEST_P(ToolWithSim, FaultsAreReportedAndPollingGoesOn) {
    if (!HaveSim()) GTEST_SKIP() << "no talvek-sim";
    // The station is silent for requests 30..60 and a counter moves on every request.
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                    QStringLiteral("--faults"),
                    QStringLiteral("offline:1:30-60,corrupt:10,truncate:12,garbage:14"),
                    QStringLiteral("--live"), QStringLiteral("counter:h:100")});
    ASSERT_FALSE(sim.where().isEmpty());
    // A poll line ends in name, state and value, as in "... speed good 61", and section(' ', 3)
    // takes everything from the fourth field on. That converts to a number only because the
    // variable holds a single word. Waiting for a value above 60 ties the success to the end of
    // the silent stretch.
    LiveTool tool(Common() + QStringList{QStringLiteral("poll"), QStringLiteral("--interval-ms"),
                                         QStringLiteral("20"), QStringLiteral("--retries"),
                                         QStringLiteral("2"), QStringLiteral("--timeout-ms"),
                                         QStringLiteral("20"), QStringLiteral("--tcp"), sim.where(),
                                         QStringLiteral("--var"),
                                         QStringLiteral("speed,h:word,100,1")});
    // The values keep coming after the silent stretch.
    ASSERT_TRUE(tool.WaitForLine(
        [](const QString& line) { return line.section(QLatin1Char(' '), 3).toInt() > 60; },
        30000))
        << tool.Diagnostics().toStdString();
    // The summary checked below is written when the poll ends, so the tool has to be interrupted
    // first. A poll stopped this way counts as a success.
    const ToolRun r = tool.Interrupt();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("abandoned: no answer"))) << r.err.toStdString();
    // The summary counts the retries and the abandoned requests.
    EXPECT_TRUE(r.err.contains(QRegularExpression(QStringLiteral("[1-9][0-9]* retries"))))
        << r.err.toStdString();
    // The leading [1-9] rejects a count of zero, so the word alone in the summary is not enough.
    EXPECT_TRUE(r.err.contains(QRegularExpression(QStringLiteral("[1-9][0-9]* abandoned"))))
        << r.err.toStdString();
}

// Stations are addressed in the binary framing only (ASCII requests carry none), so the
// per-station plan is tested there, with the real driver.
TEST(ToolWithSimStations, PerStationPlanKeepsStationsApart) {
    // This test is outside the parameterized fixture, so it repeats the skip checks itself.
    if (!DriverComplete(TALVEK_REAL_DRIVER)) GTEST_SKIP() << "driver incomplete";
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    // Station 2 goes silent for a while: only its variables fail, the others are read. Their
    // answers must come within the timeout, twice at most: room for a loaded machine.
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                    QStringLiteral("--memory"), Example("plant-memory.txt"),
                    QStringLiteral("--faults"), QStringLiteral("offline:2:1-100000")});
    ASSERT_FALSE(sim.where().isEmpty());
    // With one retry, a request to the silent station costs two waits of 250 ms before it is given
    // up.
    const ToolRun r =
        RunTool(QStringList{QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER),
                            QStringLiteral("--binary")} +
                QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                            QStringLiteral("--per-station"), QStringLiteral("--retries"),
                            QStringLiteral("1"), QStringLiteral("--timeout-ms"),
                            QStringLiteral("250"), QStringLiteral("--tags"), Example("stations.csv"),
                            QStringLiteral("--tcp"), sim.where()});
    // Exit code 1 means the run went through but some variables were not read. The JSON is still
    // printed and holds the good ones.
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QJsonObject o = r.json();
    EXPECT_EQ(ValuesOf(o, QStringLiteral("press1_speed")), (QJsonArray{1500, 0}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("dryer_temps")), (QJsonArray{80, 82, 81, 79}));
    EXPECT_EQ(ValuesOf(o, QStringLiteral("dryer_alarm")), (QJsonArray{1}));
    EXPECT_EQ(VarByName(o, QStringLiteral("press1_run"))[QStringLiteral("state")].toString(),
              QStringLiteral("good"));
    EXPECT_EQ(VarByName(o, QStringLiteral("press2_speed"))[QStringLiteral("state")].toString(),
              QStringLiteral("failed"));
    EXPECT_EQ(VarByName(o, QStringLiteral("press2_run"))[QStringLiteral("state")].toString(),
              QStringLiteral("failed"));
    // The six are the variables checked above: two of press1, two of the dryer and the two of
    // press2 that fail.
    EXPECT_TRUE(r.err.contains(QStringLiteral("2 of 6 variables not read"))) << r.err.toStdString();
}

TEST_P(ToolWithSim, BuiltInSimulatorWithFaultsAndOnceReads) {
    // One request in three is dropped: every read still completes through the retries.
    ToolRun r =
        RunTool(Common() + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                       QStringLiteral("--retries"), QStringLiteral("10"),
                                       QStringLiteral("--timeout-ms"), QStringLiteral("5"),
                                       QStringLiteral("--tags"), Example("plant.csv"),
                                       QStringLiteral("--sim-memory"), Example("plant-memory.txt"),
                                       QStringLiteral("--sim-fault"), QStringLiteral("drop=0.3"),
                                       QStringLiteral("--sim-fault"), QStringLiteral("seed=7")});
    // Ten retries allow eleven sendings. At a drop rate of 0.3, all eleven are lost about twice in
    // a million (0.3 to the 11th power), so a complete plant is expected.
    ExpectPlant(r);
    // Shows that requests really were dropped; without this, a run that ignored --sim-fault would
    // pass as well.
    EXPECT_GT(r.json()[QStringLiteral("stats")].toObject()[QStringLiteral("retries")].toInt(), 0);

    r = RunTool(Common() + QStringList{QStringLiteral("once"), QStringLiteral("--tags"),
                                       Example("plant.csv"), QStringLiteral("--sim-memory"),
                                       Example("plant-memory.txt"), QStringLiteral("totals"),
                                       QStringLiteral("m:bit@0:8")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The same totals as in the JSON check, now as decimal text: 0x1234 is 4660 and 0x5678 is
    // 22136.
    EXPECT_TRUE(r.out.contains(QStringLiteral("4660 22136"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("0 1 0 0 1 0 0 0"))) << r.out.toStdString();

    // A drop rate is a share of the requests, so 2 is out of range. The tool must refuse it as a
    // usage error, with exit code 2, and quote the option in its message.
    r = RunTool(Common() + QStringList{QStringLiteral("read"), QStringLiteral("--var"),
                                       QStringLiteral("x,h:word,0,1"),
                                       QStringLiteral("--sim-fault"), QStringLiteral("drop=2")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("--sim-fault 'drop=2'"))) << r.err.toStdString();
}

// Both variants load the same driver library and differ only in framing. The labels end up in the
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, ToolWithSim,
                         ::testing::Values(Param{"real_ascii", TALVEK_REAL_DRIVER, false},
                                           Param{"real_binary", TALVEK_REAL_DRIVER, true}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
