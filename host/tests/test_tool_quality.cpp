// What a field test of talvek-host found, held by tests against the real talvek-sim: a value
// shown as good is the device's value for that address, whatever the line does (late answers,
// answers sent twice, offline stretches, a closed port), and the tool says when it has none.
#include "hostile_line.h"
#include "sim_process.h"
#include "tool_runner.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace talvek::host::test;
using talvek::runtime::test::HostileLine;
using talvek::runtime::test::LineFaults;

namespace {

const QString kExamples = QString::fromUtf8(TALVEK_EXAMPLES_DIR);
QString Example(const char* name) {
    return kExamples + QLatin1Char('/') + QString::fromLatin1(name);
}
bool HaveSim() {
    return QByteArray(TALVEK_SIM_EXE).size() > 0;
}
const QStringList kDriver{QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER)};

QJsonObject VarByName(const QJsonObject& root, const QString& name) {
    for (const QJsonValue& v : root[QStringLiteral("variables")].toArray())
        if (v.toObject()[QStringLiteral("name")].toString() == name) return v.toObject();
    return {};
}

// Every variable that `faulty` shows as good holds the values of the clean read; returns how
// many were good.
int ExpectGoodValuesTrue(const QJsonObject& clean, const QJsonObject& faulty) {
    int good = 0;
    for (const QJsonValue& v : faulty[QStringLiteral("variables")].toArray()) {
        const QJsonObject o = v.toObject();
        const QString name = o[QStringLiteral("name")].toString();
        if (o[QStringLiteral("state")].toString() != QStringLiteral("good")) {
            EXPECT_TRUE(o[QStringLiteral("values")].isNull()) << name.toStdString();
            continue;
        }
        ++good;
        EXPECT_EQ(o[QStringLiteral("values")].toArray(),
                  VarByName(clean, name)[QStringLiteral("values")].toArray())
            << name.toStdString() << " shown as good with another block's values";
    }
    return good;
}

struct LateCase {
    const char* label;
    bool pty;
    int delayMs; // of every other answer; the answer timeout is 100 ms
    bool repeat; // every answer sent twice, 2 ms apart
    bool expectLateCounted;
};

class LateAnswers : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateAnswers, AreNeverTakenForTheNextAnswer) {
    if (!HaveSim()) GTEST_SKIP() << "no talvek-sim";
    if (!DriverComplete(TALVEK_REAL_DRIVER)) GTEST_SKIP() << "driver incomplete";
    const LateCase& c = GetParam();
    const QStringList read{QStringLiteral("read"), QStringLiteral("--json"),
                           QStringLiteral("--tags"), Example("plant.csv"),
                           QStringLiteral("--timeout-ms"), QStringLiteral("100")};
    QStringList simArgs{c.pty ? QStringLiteral("--pty") : QStringLiteral("--tcp"),
                        QStringLiteral("--memory"), Example("plant-memory.txt")};
    if (!c.pty) simArgs.insert(1, QStringLiteral("127.0.0.1:0"));
    SimProcess clean(simArgs);
    ASSERT_FALSE(clean.where().isEmpty());
    const QStringList cleanLink = c.pty ? QStringList{QStringLiteral("--serial"), clean.where()}
                                        : QStringList{QStringLiteral("--tcp"), clean.where()};
    const ToolRun reference = RunTool(kDriver + read + cleanLink);
    ASSERT_EQ(reference.exitCode, 0) << reference.err.toStdString();

    if (c.delayMs > 0)
        simArgs << QStringLiteral("--delay") << QStringLiteral("0.5") << QStringLiteral("--delay-ms")
                << QString::number(c.delayMs) << QStringLiteral("--seed") << QStringLiteral("3");
    SimProcess sim(simArgs);
    ASSERT_FALSE(sim.where().isEmpty());
    // Every answer sent twice, 2 ms apart.
    LineFaults twice;
    twice.repeatEveryMs = 2;
    std::unique_ptr<HostileLine> line;
    if (c.repeat) {
        line = std::make_unique<HostileLine>(sim.port(), twice, false);
        ASSERT_FALSE(line->where().isEmpty());
    }
    const QStringList link =
        c.pty      ? QStringList{QStringLiteral("--serial"), sim.where()}
        : c.repeat ? QStringList{QStringLiteral("--tcp"), line->where()}
                   : QStringList{QStringLiteral("--tcp"), sim.where()};
    const ToolRun r =
        RunTool(kDriver + read + link + QStringList{QStringLiteral("--retries"), QStringLiteral("5")},
                60000);
    ASSERT_GE(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject o = r.json();
    ASSERT_FALSE(o.isEmpty()) << r.out.toStdString() << r.err.toStdString();
    const int good = ExpectGoodValuesTrue(reference.json(), o);
    EXPECT_EQ(o[QStringLiteral("complete")].toBool(), r.exitCode == 0);
    const QJsonObject stats = o[QStringLiteral("stats")].toObject();
    if (c.expectLateCounted) {
        EXPECT_GT(stats[QStringLiteral("lateBytes")].toInt(), 0) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("raise --timeout-ms"))) << r.err.toStdString();
    }
    // Every answer followed by its copy: an exchange whose copy comes within the guard fails
    // (the copy is seen); none may show another block's values.
    if (c.repeat)
        EXPECT_GT(stats[QStringLiteral("lateAnswers")].toInt(), 0);
    else
        EXPECT_GT(good, 0) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Line, LateAnswers,
    // Timeout 100 ms. 130 ms: the late answer comes while the link waits for quiet (caught
    // and counted); 160 ms: past the timeout and half a timeout more, it used to land in the
    // next request's window; 300 ms: three timeouts, past every quiet wait (TCP's new
    // connection holds it off). Over the pseudo-terminal the quiet wait of two timeouts
    // catches 160 ms.
    ::testing::Values(LateCase{"tcp_delay_in_quiet_wait", false, 130, false, true},
                      LateCase{"tcp_delay_past_quiet_wait", false, 160, false, false},
                      LateCase{"tcp_delay_3x_timeout", false, 300, false, false},
                      LateCase{"pty_delay_past_timeout", true, 160, false, true},
                      LateCase{"tcp_every_answer_twice", false, 0, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// --retries is a limit per request: failures of earlier requests, each mended by its resend,
// do not add up to an abandonment.
TEST(ToolRetries, CountPerRequest) {
    const ToolRun r = RunTool(
        kDriver + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                              QStringLiteral("--var"), QStringLiteral("big,h:word,0,640"),
                              QStringLiteral("--retries"), QStringLiteral("1"),
                              QStringLiteral("--timeout-ms"), QStringLiteral("20"),
                              QStringLiteral("--sim-fault"),
                              QStringLiteral("drop:1,drop:3,drop:5,drop:7,drop:9")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    const QJsonObject stats = r.json()[QStringLiteral("stats")].toObject();
    EXPECT_EQ(stats[QStringLiteral("retries")].toInt(), 5);
    EXPECT_EQ(stats[QStringLiteral("abandoned")].toInt(), 0);
}

// poll to a pipe: every line carries the state, a change of state is a line of its own, a
// value never read is never printed as a number, and every abandonment reaches stderr.
TEST(ToolPollLines, CarryTheStateAndNeverInventValues) {
    // A closed port: nothing is ever read.
    int port = 0;
    {
        SimProcess s({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")});
        port = s.port();
    }
    ASSERT_NE(port, 0);
    ToolRun r = RunTool(
        kDriver + QStringList{QStringLiteral("poll"), QStringLiteral("--tcp"),
                              QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--var"),
                              QStringLiteral("x,h:word,0,2"), QStringLiteral("--retries"),
                              QStringLiteral("0"), QStringLiteral("--timeout-ms"),
                              QStringLiteral("20"), QStringLiteral("--interval-ms"),
                              QStringLiteral("20"), QStringLiteral("--duration"),
                              QStringLiteral("1.5")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty()) << r.err.toStdString();
    for (const QString& l : lines)
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\S+ x failed$")).match(l).hasMatch())
            << l.toStdString();

    // An offline stretch of the station: good, then failed, then good again, each change a
    // line; values only with "good". Each stretch lasts a second: long enough to be shown at
    // least once when the machine is slow to run the tool.
    r = RunTool(kDriver +
                QStringList{QStringLiteral("poll"), QStringLiteral("--json"),
                            QStringLiteral("--var"), QStringLiteral("x,h:word,0,2"),
                            QStringLiteral("--retries"), QStringLiteral("0"),
                            QStringLiteral("--timeout-ms"), QStringLiteral("10"),
                            QStringLiteral("--interval-ms"), QStringLiteral("20"),
                            QStringLiteral("--duration"), QStringLiteral("3"),
                            QStringLiteral("--sim-fault"), QStringLiteral("offline:1:1000ms-2000ms")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList states;
    for (const QString& l : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
        EXPECT_EQ(o[QStringLiteral("version")].toInt(), 1) << l.toStdString();
        const QString state = o[QStringLiteral("state")].toString();
        EXPECT_EQ(o[QStringLiteral("values")].isArray(), state == QStringLiteral("good"))
            << l.toStdString();
        if (states.isEmpty() || states.last() != state) states << state;
    }
    EXPECT_EQ(states.join(QLatin1Char(' ')), QStringLiteral("good failed good")) << r.out.toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("(\\d+) abandoned\\)")).match(r.err);
    ASSERT_TRUE(m.hasMatch()) << r.err.toStdString();
    EXPECT_GT(m.captured(1).toInt(), 1);
    EXPECT_EQ(int(r.err.count(QStringLiteral(" abandoned: no answer"))), m.captured(1).toInt())
        << r.err.toStdString();
}

// A closed standard output (poll | head) ends the poll at once, with a status that says so.
TEST(ToolPollLines, EndWhenTheReaderGoes) {
    for (const QString& json : {QString(), QStringLiteral("--json")}) {
        QProcess p;
        p.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("\"$0\" \"$@\" | head -2 >/dev/null; echo \"status ${PIPESTATUS[0]}\""),
                 QString::fromUtf8(TALVEK_HOST_EXE), QStringLiteral("poll"), kDriver.at(0),
                 kDriver.at(1), QStringLiteral("--var"), QStringLiteral("x,h:word,0,1"),
                 QStringLiteral("--interval-ms"), QStringLiteral("20"), QStringLiteral("--sim-live"),
                 QStringLiteral("counter:h:0"), json.isEmpty() ? QStringLiteral("--signed") : json});
        ASSERT_TRUE(p.waitForFinished(20000)) << "poll did not end when its reader went";
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardOutput()).contains(QStringLiteral("status 141")));
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError())
                        .contains(QStringLiteral("standard output was closed")));
    }
}

// Usage errors found in the field: each refused with exit code 2 and a message that says why,
// before anything is polled.
TEST(ToolUsage, RefusedWithAReason) {
    QTemporaryDir dir;
    const QString latin1 = dir.filePath(QStringLiteral("latin1.csv"));
    {
        QFile f(latin1);
        f.open(QIODevice::WriteOnly);
        f.write("name,type,address,count\nn\xe4,h:word,1,1\nn\xf6,h:word,2,1\n");
    }
    const QString empty = WriteFile(dir, QStringLiteral("empty.csv"), QStringLiteral("# none\n"));
    const QString plant = Example("plant.csv");
    const QString stations = Example("stations.csv");
    const QString v = QStringLiteral("--var");
    const QString x = QStringLiteral("x,h:word,1,1");
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{QStringLiteral("read"), QStringLiteral("--per-station"), QStringLiteral("--tags"), stations},
         "--per-station needs --binary"},
        {{QStringLiteral("write"), QStringLiteral("--per-station"), QStringLiteral("--tags"), stations,
          QStringLiteral("press2_speed=99")},
         "--per-station needs --binary"},
        {{QStringLiteral("read"), QStringLiteral("--tags"), stations},
         "stations.csv:7: 'press2_speed' is on station 2, but without --per-station --binary"},
        {{QStringLiteral("read"), QStringLiteral("--per-station"), QStringLiteral("--binary"), v,
          QStringLiteral("a,h:word,0,65536,1")},
         "h:word 0 x 65536 ends past the 'h' area"},
        {{QStringLiteral("write"), QStringLiteral("h:word@2047=1,2")},
         "h:word 2047 x 2 ends past the 'h' area"},
        {{QStringLiteral("read"), QStringLiteral("--tags"), latin1}, "latin1.csv:2: the text is not UTF-8"},
        {{QStringLiteral("read"), v, QStringLiteral("a b,h:word,1,1")}, "name 'a b' holds a space"},
        {{QStringLiteral("read"), v, QStringLiteral("a\x1b[2J,h:word,1,1")}, "control character"},
        {{QStringLiteral("help"), QStringLiteral("nosuch")}, "unknown command 'nosuch'"},
        {{QStringLiteral("read"), QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:1"),
          QStringLiteral("--serial"), QStringLiteral("/dev/null"), v, x},
         "--tcp and --serial name different links"},
        {{QStringLiteral("read"), QStringLiteral("--json=1"), v, x}, "--json takes no value"},
        {{QStringLiteral("read"), QStringLiteral("--duration"), QStringLiteral("5"), v, x},
         "--duration does not go with read"},
        {{QStringLiteral("read"), QStringLiteral("--wait"), QStringLiteral("3"), v, x},
         "--wait does not go with read"},
        {{QStringLiteral("read"), QStringLiteral("--driver"), QString(), v, x},
         "invalid value '' for --driver"},
        {{QStringLiteral("read"), QStringLiteral("--tags"), empty}, "empty.csv: no variables in the file"},
        {{QStringLiteral("read"), QStringLiteral("--tags"), plant, QStringLiteral("--tags"), plant},
         "plant.csv:6: duplicate name 'line_speed' (first in "},
        {{QStringLiteral("write"), QStringLiteral("--tags"), plant, QStringLiteral("line_speed=1,,2")},
         "value 2 of '1,,2' for 'line_speed' is empty"},
        {{QStringLiteral("read"), v, x, QStringLiteral("--sim-fault"),
          QStringLiteral("offline-requests=5,offline=x")},
         "offline wants a probability from 0 to 1, not 'x'"},
    };
    for (const auto& c : cases) {
        const ToolRun r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message)))
            << c.args.join(QLatin1Char(' ')).toStdString() << " -> " << r.err.toStdString();
    }
    // The comma form of --sim-fault is the simulator's own.
    ToolRun r = RunTool(kDriver + QStringList{QStringLiteral("read"), v, x, QStringLiteral("--sim-fault"),
                                              QStringLiteral("drop=0.2,corrupt=0.2,seed=5"),
                                              QStringLiteral("--retries"), QStringLiteral("20"),
                                              QStringLiteral("--timeout-ms"), QStringLiteral("5")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // A driver path that names nothing says so, as given.
    r = RunTool({QStringLiteral("read"), v, x, QStringLiteral("--driver"),
                 QStringLiteral("/nonexistent.so")});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("/nonexistent.so: no such file"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("//lib"))) << r.err.toStdString();
    // IPv6 literals are taken and shown in brackets.
    r = RunTool(kDriver + QStringList{QStringLiteral("read"), v, x, QStringLiteral("--tcp"),
                                      QStringLiteral("[::1]:1")});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_TRUE(r.err.contains(QStringLiteral("cannot connect to [::1]:1"))) << r.err.toStdString();
}

// bench --duration ends on time against a device that never answers.
TEST(ToolBench, EndsOnTimeAgainstASilentDevice) {
    QElapsedTimer t;
    t.start();
    const ToolRun r = RunTool(kDriver + QStringList{QStringLiteral("bench"), QStringLiteral("--duration"),
                                                    QStringLiteral("1"), QStringLiteral("--timeout-ms"),
                                                    QStringLiteral("1000"), QStringLiteral("--sim-fault"),
                                                    QStringLiteral("drop=1")},
                              60000);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // Sixteen timeouts (16 s) when the clock was read every sixteen requests; one at most now,
    // which ends it after 2 s and the tool's start, however slow that is on a loaded machine.
    EXPECT_LT(t.elapsed(), 8000);
}

// An interrupted write says what became of each value; a failed read says "not complete".
TEST(ToolInterrupted, WriteSaysWhatWasDone) {
    LiveTool tool(kDriver + QStringList{QStringLiteral("write"), QStringLiteral("h:word@5=1"),
                                        QStringLiteral("--retries"), QStringLiteral("1000"),
                                        QStringLiteral("--timeout-ms"), QStringLiteral("10"),
                                        QStringLiteral("--sim-fault"), QStringLiteral("drop=1")});
    // Ctrl-C once the tool catches it, while the write is being retried.
    ASSERT_TRUE(tool.WaitUntilCatching(SIGINT)) << tool.Diagnostics().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ToolRun r = tool.Interrupt();
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_TRUE(r.out.contains(QStringLiteral("h:word@5 = 1 [0x0001]: failed (interrupted: not "
                                              "acknowledged")))
        << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("interrupted: 0 of 1 writes confirmed")))
        << r.err.toStdString();

    const ToolRun read = RunTool(kDriver + QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                                       QStringLiteral("--var"), QStringLiteral("x,h:word,0,1"),
                                                       QStringLiteral("--retries"), QStringLiteral("0"),
                                                       QStringLiteral("--timeout-ms"), QStringLiteral("5"),
                                                       QStringLiteral("--sim-fault"), QStringLiteral("drop=1")});
    EXPECT_EQ(read.exitCode, 1);
    EXPECT_FALSE(read.json()[QStringLiteral("complete")].toBool());
    EXPECT_EQ(read.json()[QStringLiteral("version")].toInt(), 1);
    EXPECT_TRUE(VarByName(read.json(), QStringLiteral("x"))[QStringLiteral("values")].isNull());
}

} // namespace
