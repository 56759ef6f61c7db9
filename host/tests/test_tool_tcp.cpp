// talvek-host run as a program with the real driver library: over loopback TCP and a
// pseudo-terminal against talvek-sim, and with its built-in simulator.
#include "sim_process.h"
#include "tool_runner.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <signal.h>
#include <thread>

using namespace talvek::host::test;

namespace {

class ToolOverTcp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DriverComplete(TALVEK_REAL_DRIVER))
            GTEST_SKIP() << "driver incomplete: " << TALVEK_REAL_DRIVER;
        if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    }
    // Starts talvek-sim with that memory (talvek-sim --memory lines) and more options.
    void StartSim(const QString& memory, const QStringList& more = {},
                  const QString& where = QStringLiteral("127.0.0.1:0")) {
        QStringList args{QStringLiteral("--tcp"), where};
        if (!memory.isEmpty())
            args << QStringLiteral("--memory")
                 << WriteFile(dir, QStringLiteral("memory%1.txt").arg(++files), memory);
        sim = std::make_unique<SimProcess>(args + more);
        ASSERT_FALSE(sim->where().isEmpty()) << "talvek-sim did not start";
    }
    // The answer timeout leaves room for a loaded machine: the counts of retries below hold
    // only if every answer the simulator sends is in time. Tests of timeouts set their own.
    QStringList Base(const QStringList& more) const {
        QStringList a{QStringLiteral("--driver"),     QString::fromUtf8(TALVEK_REAL_DRIVER),
                      QStringLiteral("--tcp"),        sim->where(),
                      QStringLiteral("--timeout-ms"), QStringLiteral("500")};
        return a + more;
    }
    QTemporaryDir dir;
    int files = 0;
    std::unique_ptr<SimProcess> sim;
};

TEST_F(ToolOverTcp, ReadPrintsEveryVariable) {
    // Bit 35 = word 2, bit 3.
    StartSim(QStringLiteral("h:100 = 0x1234 0xFFFF\nh:2 = 0x0008\nb:7 = 42\n"));
    const ToolRun r = RunTool(
        Base({QStringLiteral("read"), QStringLiteral("--var"), QStringLiteral("speed,h:word,100,2"),
              QStringLiteral("--var"), QStringLiteral("flag,h:bit,23,2"), QStringLiteral("--var"),
              QStringLiteral("count,b:word,7,1")}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << r.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("NAME")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("4660 65535")) &&
                lines[1].contains(QStringLiteral("0x1234 0xFFFF")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("good")) &&
                lines[2].endsWith(QStringLiteral("1 0")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[3].contains(QStringLiteral("42")) &&
                lines[3].contains(QStringLiteral("0x002A")));
}

TEST_F(ToolOverTcp, ReadJsonAndBothFramings) {
    StartSim(QStringLiteral("a:10 = 7 8\n"));
    for (const QString& framing : {QStringLiteral("--ascii"), QStringLiteral("--binary")}) {
        const ToolRun r = RunTool(Base({QStringLiteral("read"), QStringLiteral("--json"), framing,
                                        QStringLiteral("--var"), QStringLiteral("x,a:word,10,2")}));
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QJsonObject o = r.json();
        EXPECT_TRUE(o[QStringLiteral("complete")].toBool());
        const QJsonObject v = o[QStringLiteral("variables")].toArray().at(0).toObject();
        EXPECT_EQ(v[QStringLiteral("state")].toString(), QStringLiteral("good"));
        EXPECT_EQ(v[QStringLiteral("values")].toArray(), (QJsonArray{7, 8})) << r.out.toStdString();
    }
}

TEST_F(ToolOverTcp, FailedAnswersAreRetriedThenAbandoned) {
    // Two silent requests: resent, then good.
    StartSim(QStringLiteral("h:0 = 5\n"), {QStringLiteral("--faults"), QStringLiteral("drop:1-2")});
    ToolRun r = RunTool(
        Base({QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--retries"),
              QStringLiteral("3"), QStringLiteral("--var"), QStringLiteral("x,h:word,0,1")}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QJsonObject stats = r.json()[QStringLiteral("stats")].toObject();
    EXPECT_EQ(stats[QStringLiteral("retries")].toInt(), 2);
    EXPECT_EQ(stats[QStringLiteral("abandoned")].toInt(), 0);

    // A device that never answers: every request is abandoned after its retries and the tool
    // says which variables were not read.
    StartSim(QString(), {QStringLiteral("--faults"), QStringLiteral("drop:1-1000000")});
    r = RunTool(Base({QStringLiteral("read"), QStringLiteral("--retries"), QStringLiteral("1"),
                      QStringLiteral("--timeout-ms"), QStringLiteral("20"), QStringLiteral("--var"),
                      QStringLiteral("x,h:word,0,1"), QStringLiteral("--var"),
                      QStringLiteral("y,i:word,0,1")}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("2 of 2 variables not read"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("no answer (code 41)"))) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("failed")));

    // Bad checksums are counted as failures as well.
    StartSim(QStringLiteral("h:0 = 5\n"), {QStringLiteral("--faults"), QStringLiteral("corrupt:1")});
    r = RunTool(Base({QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--var"),
                      QStringLiteral("x,h:word,0,1")}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.json()[QStringLiteral("stats")].toObject()[QStringLiteral("retries")].toInt(), 1);
}

TEST_F(ToolOverTcp, WriteIsAcknowledgedAndReadBack) {
    for (const QString& framing : {QStringLiteral("--ascii"), QStringLiteral("--binary")}) {
        StartSim(QString());
        const ToolRun r =
            RunTool(Base({framing, QStringLiteral("write"), QStringLiteral("--var"),
                          QStringLiteral("setpoint,h:word,200,3"),
                          QStringLiteral("setpoint=0x1234,5"), QStringLiteral("l:bit@35=1")}));
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("setpoint = 4660 5 [0x1234 0x0005]: ok")))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("l:bit@35 = 1: ok"))) << r.out.toStdString();
        // What the device holds now, read by a command of its own.
        const ToolRun back = RunTool(Base({framing, QStringLiteral("once"), QStringLiteral("--json"),
                                           QStringLiteral("h:word@200:3"), QStringLiteral("l:bit@32:4")}));
        ASSERT_EQ(back.exitCode, 0) << back.err.toStdString();
        const QJsonArray vars = back.json()[QStringLiteral("variables")].toArray();
        EXPECT_EQ(vars[0].toObject()[QStringLiteral("values")].toArray(), (QJsonArray{0x1234, 5, 0}));
        EXPECT_EQ(vars[1].toObject()[QStringLiteral("values")].toArray(), (QJsonArray{0, 0, 0, 1}));
    }
}

TEST_F(ToolOverTcp, WriteThatIsNeverAnsweredFails) {
    StartSim(QString(), {QStringLiteral("--faults"), QStringLiteral("drop:1-1000000")});
    const ToolRun r =
        RunTool(Base({QStringLiteral("write"), QStringLiteral("--retries"), QStringLiteral("1"),
                      QStringLiteral("--timeout-ms"), QStringLiteral("20"),
                      QStringLiteral("h:word@5=1"), QStringLiteral("h:word@6=2")}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        r.out.contains(QStringLiteral("h:word@5 = 1 [0x0001]: failed (abandoned: no answer")))
        << r.out.toStdString();
    // The second write is dropped by the driver with the first.
    EXPECT_TRUE(r.out.contains(QStringLiteral("h:word@6 = 2 [0x0002]: failed (dropped")))
        << r.out.toStdString();
    // In JSON the abandoned write carries the library's code, name and text; the dropped one
    // has no code of its own.
    const ToolRun j = RunTool(
        Base({QStringLiteral("write"), QStringLiteral("--json"), QStringLiteral("--retries"),
              QStringLiteral("0"), QStringLiteral("--timeout-ms"), QStringLiteral("20"),
              QStringLiteral("h:word@5=1"), QStringLiteral("h:word@6=2")}));
    EXPECT_EQ(j.exitCode, 1);
    const QJsonArray writes = j.json()[QStringLiteral("writes")].toArray();
    ASSERT_EQ(writes.size(), 2) << j.out.toStdString();
    const QJsonObject abandoned = writes[0].toObject();
    EXPECT_EQ(abandoned[QStringLiteral("code")].toInt(), 41) << j.out.toStdString();
    EXPECT_EQ(abandoned[QStringLiteral("codeName")].toString(), QStringLiteral("no_answer"));
    EXPECT_EQ(abandoned[QStringLiteral("codeText")].toString(), QStringLiteral("no answer"));
    EXPECT_FALSE(writes[1].toObject().contains(QStringLiteral("code"))) << j.out.toStdString();
}

TEST_F(ToolOverTcp, OnceReadsThroughTheNotifyCallback) {
    StartSim(QStringLiteral("c:3 = 99\nj:0 = 0x00F0\n"));
    const ToolRun r = RunTool(Base({QStringLiteral("once"), QStringLiteral("--json"),
                                    QStringLiteral("c:word@3:2"), QStringLiteral("j:bit@4:4")}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonArray vars = r.json()[QStringLiteral("variables")].toArray();
    ASSERT_EQ(vars.size(), 2);
    EXPECT_EQ(vars[0].toObject()[QStringLiteral("values")].toArray(), (QJsonArray{99, 0}));
    EXPECT_EQ(vars[1].toObject()[QStringLiteral("values")].toArray(), (QJsonArray{1, 1, 1, 1}));
}

TEST_F(ToolOverTcp, PollPrintsChangesAndSurvivesADroppedConnection) {
    StartSim(QStringLiteral("h:50 = 1\n"));
    const QString where = sim->where();
    LiveTool tool(
        Base({QStringLiteral("poll"), QStringLiteral("--interval-ms"), QStringLiteral("20"),
              QStringLiteral("--var"), QStringLiteral("level,h:word,50,1")}));
    auto endsWith = [](const char* tail) {
        return [tail](const QString& line) { return line.endsWith(QString::fromLatin1(tail)); };
    };
    ASSERT_TRUE(tool.WaitForLine(endsWith(" level good 1")));
    // The device goes away under the tool, which says so, and comes back with new values on
    // the same port: the tool connects again, says so and goes on. The display samples the
    // link's state, so each state is held until the tool has said it.
    int rounds = 0;
    for (const char* value : {"2", "3"}) {
        ++rounds;
        sim.reset();
        ASSERT_TRUE(tool.WaitForError(QStringLiteral("link down"), rounds))
            << tool.Diagnostics().toStdString();
        StartSim(QStringLiteral("h:50 = %1\n").arg(QString::fromLatin1(value)), {}, where);
        ASSERT_TRUE(tool.WaitForLine(endsWith(value[0] == '2' ? " level good 2" : " level good 3")))
            << tool.Diagnostics().toStdString();
        ASSERT_TRUE(tool.WaitForError(QStringLiteral("link up again"), rounds))
            << tool.Diagnostics().toStdString();
    }
    const ToolRun r = tool.Interrupt();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" level good 1"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("requests in"))) << r.err.toStdString();
}

TEST_F(ToolOverTcp, BenchReportsRequestsPerSecond) {
    StartSim(QString());
    // A second each: a rate over a short run is a matter of how the machine schedules it.
    const ToolRun r =
        RunTool(Base({QStringLiteral("--bench"), QStringLiteral("1"), QStringLiteral("--json")}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject o = r.json();
    EXPECT_GT(o[QStringLiteral("requestsPerSecond")].toDouble(), 10.0);
    EXPECT_EQ(o[QStringLiteral("abandoned")].toInt(), 0);
    // Benchmark scripts read the figure as "N requests/s", also from a poll given --bench.
    const ToolRun text =
        RunTool(Base({QStringLiteral("poll"), QStringLiteral("--bench"), QStringLiteral("1"),
                      QStringLiteral("--var"), QStringLiteral("b,h:word,100,10")}));
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]* requests/s over tcp "))
                    .match(text.out)
                    .hasMatch())
        << text.out.toStdString();
}

// Errors a script can tell apart by the exit code.
TEST(ToolErrors, ExitCodesAndMessages) {
    QTemporaryDir dir;
    const QString tags =
        WriteFile(dir, QStringLiteral("plant.csv"),
                  QStringLiteral("name,type,address,count\nok,h:word,1,1\nbad,q:word,1,1\n"));
    ToolRun r = RunTool({QStringLiteral("read"), QStringLiteral("--tags"), tags,
                         QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER)});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("plant.csv:3: unknown register type 'q:word'")))
        << r.err.toStdString();

    // A library that loads but is no driver: the tool names the exports it lacks.
    r = RunTool({QStringLiteral("read"), QStringLiteral("--var"), QStringLiteral("x,h:word,1,1"),
                 QStringLiteral("--driver"), QString::fromUtf8(TALVEK_NOT_A_DRIVER)});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("lacks the exports SetComInfo, ")) &&
                r.err.contains(QStringLiteral(", DataCom, ")))
        << r.err.toStdString();

    r = RunTool({QStringLiteral("read"), QStringLiteral("--var"), QStringLiteral("x,h:word,1,1"),
                 QStringLiteral("--driver"), dir.filePath(QStringLiteral("missing.so"))});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("cannot load the driver library")))
        << r.err.toStdString();

    // Nobody listens on a port that was just closed.
    int port = 0;
    {
        SimProcess s({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")});
        port = s.port();
    }
    r = RunTool({QStringLiteral("read"), QStringLiteral("--var"), QStringLiteral("x,h:word,1,1"),
                 QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER),
                 QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(port)});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(r.err.contains(QStringLiteral("cannot connect to 127.0.0.1")))
        << r.err.toStdString();

    for (const QStringList& args :
         {QStringList{QStringLiteral("frobnicate")},
          QStringList{QStringLiteral("read"), QStringLiteral("--block-words"), QStringLiteral("0")},
          QStringList{QStringLiteral("read")},
          QStringList{QStringLiteral("read"), QStringLiteral("--bogus")},
          QStringList{QStringLiteral("write"), QStringLiteral("h:word@1=70000")},
          QStringList{QStringLiteral("write"), QStringLiteral("nosuch=1")},
          QStringList{QStringLiteral("write"), QStringLiteral("h:word@1=1"),
                      QStringLiteral("h:word@1=2")}}) {
        r = RunTool(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(r.err.isEmpty());
    }

    r = RunTool({QStringLiteral("--version")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QStringLiteral("talvek-host " TALVEK_VERSION_STRING "\n"));
    for (const char* cmd : {"read", "poll", "write", "once", "bench"}) {
        r = RunTool({QString::fromLatin1(cmd), QStringLiteral("--help")});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(
            r.out.startsWith(QStringLiteral("Usage: talvek-host ") + QString::fromLatin1(cmd)));
    }
    r = RunTool({QStringLiteral("--help")});
    EXPECT_TRUE(r.out.contains(QStringLiteral("Exit codes:")));
}

} // namespace

namespace {

// The same tool over a serial line: a pseudo-terminal with talvek-sim on its far side.
TEST(ToolOverSerial, ReadAndWriteInBothFramings) {
    if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
    QTemporaryDir dir;
    SimProcess pty({QStringLiteral("--pty"), QStringLiteral("--memory"),
                    WriteFile(dir, QStringLiteral("memory.txt"), QStringLiteral("i:20 = 0xBEEF\n"))});
    if (pty.pty().isEmpty()) GTEST_SKIP() << "no pseudo-terminal";
    for (const QString& framing : {QStringLiteral("--ascii"), QStringLiteral("--binary")}) {
        const QStringList base{QStringLiteral("--driver"),
                               QString::fromUtf8(TALVEK_REAL_DRIVER),
                               QStringLiteral("--serial"),
                               pty.pty(),
                               QStringLiteral("--baud"),
                               QStringLiteral("115200"),
                               QStringLiteral("--parity"),
                               QStringLiteral("even"),
                               framing};
        ToolRun r =
            RunTool(base + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                       QStringLiteral("--var"), QStringLiteral("x,i:word,20,1")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.json()[QStringLiteral("variables")]
                      .toArray()
                      .at(0)
                      .toObject()[QStringLiteral("values")]
                      .toArray(),
                  (QJsonArray{0xBEEF}));
        const QString value = framing == QStringLiteral("--ascii") ? QStringLiteral("77")
                                                                   : QStringLiteral("78");
        r = RunTool(base + QStringList{QStringLiteral("write"), QStringLiteral("i:word@21=") + value});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral(": ok (acknowledged, read back ") + value))
            << r.out.toStdString();
    }
    const ToolRun r =
        RunTool({QStringLiteral("read"), QStringLiteral("--var"), QStringLiteral("x,h:word,1,1"),
                 QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER),
                 QStringLiteral("--serial"), QStringLiteral("/dev/no-such-port")});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(r.err.contains(QStringLiteral("cannot open serial port /dev/no-such-port")))
        << r.err.toStdString();
}

} // namespace

namespace {

// Ctrl-C ends a poll with its summary and exit code 0; a read that has not finished ends
// with 130.
TEST(ToolSignals, PollEndsWithASummaryAndReadReportsTheInterruption) {
    const QStringList common{QStringLiteral("--driver"),      QString::fromUtf8(TALVEK_REAL_DRIVER),
                             QStringLiteral("--var"),         QStringLiteral("x,h:word,0,1"),
                             QStringLiteral("--timeout-ms"),  QStringLiteral("10")};
    for (int signal : {SIGINT, SIGTERM}) {
        LiveTool poll(QStringList{QStringLiteral("poll"), QStringLiteral("--interval-ms"),
                                  QStringLiteral("20")} +
                      common + QStringList{QStringLiteral("--sim-fault"), QStringLiteral("drop=0.5")});
        ASSERT_TRUE(poll.WaitForLine(
            [](const QString& line) { return line.endsWith(QStringLiteral(" x good 0")); }));
        const ToolRun r = poll.Interrupt(signal);
        EXPECT_EQ(r.exitCode, 0) << signal;
        EXPECT_TRUE(r.err.contains(QStringLiteral("requests in"))) << r.err.toStdString();
    }
    // A read that meets nothing but silence retries for ever; Ctrl-C ends it. The signal is
    // sent once the tool catches it (before that it would end the tool whatever the tool does),
    // and after a pause in which the read, if it did not retry for ever, would have ended.
    LiveTool read(QStringList{QStringLiteral("read")} + common +
                  QStringList{QStringLiteral("--sim-fault"), QStringLiteral("drop=1"),
                              QStringLiteral("--retries"), QStringLiteral("1000"),
                              QStringLiteral("--max-requests"), QStringLiteral("100000000")});
    ASSERT_TRUE(read.WaitUntilCatching(SIGINT)) << read.Diagnostics().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(read.Interrupt().exitCode, 130);
}

} // namespace

namespace {

// --cycle-ms paces the passes of the plan: a one-entry plan polled for two seconds with a
// 200 ms cycle makes about ten requests, not thousands. A loaded machine can only make fewer:
// the lower bound leaves room for that.
TEST(ToolPacing, CycleMsPacesThePasses) {
    const ToolRun r =
        RunTool({QStringLiteral("poll"), QStringLiteral("--json"), QStringLiteral("--driver"),
                 QString::fromUtf8(TALVEK_REAL_DRIVER), QStringLiteral("--var"),
                 QStringLiteral("x,h:word,0,1"), QStringLiteral("--duration"), QStringLiteral("2"),
                 QStringLiteral("--cycle-ms"), QStringLiteral("200")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("(\\d+) requests in")).match(r.err);
    ASSERT_TRUE(m.hasMatch()) << r.err.toStdString();
    EXPECT_GE(m.captured(1).toInt(), 3);
    EXPECT_LE(m.captured(1).toInt(), 22);
}

} // namespace
