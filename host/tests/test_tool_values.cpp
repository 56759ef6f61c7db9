// talvek-host against the real talvek-sim over TCP, at the edges of its values: scaled values on
// their step in the table, the JSON, a write's read-back and the log's deadband; integers just
// beyond 2^53; words of a tag that is no value of its type; the log's stale records of a down
// station; write errors that name their file; a settings file with tcp and baud.
#include "sim_process.h"
#include "tool_runner.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace talvek::host::test;

namespace {

// Arguments as a reader types them: words separated by spaces.
QStringList L(const char* words) {
    return QString::fromUtf8(words).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A variable of a read or once document, by name (an empty object when there is none).
QJsonObject Var(const QJsonObject& root, const char* name) {
    const QJsonArray vars = root[QStringLiteral("variables")].toArray();
    const auto it = std::find_if(vars.begin(), vars.end(), [&](const QJsonValue& v) {
        return v.toObject()[QStringLiteral("name")].toString() == QLatin1String(name);
    });
    return it == vars.end() ? QJsonObject() : (*it).toObject();
}

QStringList Lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The tags of examples/typed.csv that matter here, at its addresses.
const char kTags[] = "name,type,address,count,station,datatype,order,scale,offset,unit,deadband\n"
                     "level,h:word,102,1,,int16,,0.01,,m,0.05\n"
                     "total,h:word,106,4,int64\n"
                     "utotal,h:word,140,4,uint64\n"
                     "code,h:word,130,1,bcd16\n"
                     "temp,h:word,131,1,int16,,0.1,-40,°C,0.5\n";

// temp 399 × 0.1 − 40 = −0.1 °C; total and utotal 2^53 + 1 (CDAB); code 0x12A4 is no BCD.
const char kMemory[] = "h:102 = 12\n"
                       "h:106 = 1 0 0 0x20\n"
                       "h:140 = 1 0 0 0x20\n"
                       "h:130 = 0x12A4\n"
                       "h:131 = 399\n";

class ToolValues : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DriverComplete(TALVEK_REAL_DRIVER)) GTEST_SKIP() << "driver incomplete";
        if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
        ASSERT_TRUE(dir_.isValid());
    }
    void StartSim(const char* memory, const QStringList& extra = {}) {
        sim_ = std::make_unique<SimProcess>(
            QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--memory"),
                        WriteFile(dir_, QStringLiteral("memory.txt"), QString::fromUtf8(memory))} +
            extra);
        ASSERT_FALSE(sim_->where().isEmpty());
    }
    QStringList Link() const {
        return {QStringLiteral("--driver"),     QString::fromUtf8(TALVEK_REAL_DRIVER),
                QStringLiteral("--tcp"),        sim_->where(),
                QStringLiteral("--timeout-ms"), QStringLiteral("500")};
    }
    QStringList Tags(const char* text = kTags) {
        return Link() +
               QStringList{QStringLiteral("--tags"),
                           WriteFile(dir_, QStringLiteral("tags.csv"), QString::fromUtf8(text))};
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(ToolValues, ScaledValuesAreShownOnTheirStep) {
    StartSim(kMemory);
    ToolRun r = RunTool(Tags() + L("read"));
    EXPECT_TRUE(r.out.contains(QRegularExpression(
        QStringLiteral("\\ntemp +h:word/int16 +131 +1 +good +-0.1 °C +0x018F\\n"))))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains(QRegularExpression(QStringLiteral("\\nlevel +\\S+ +102 +1 +good +0.12 m "))))
        << r.out.toStdString();
    r = RunTool(Tags() + L("read --json"));
    EXPECT_TRUE(r.out.contains(QStringLiteral("-0.1\n"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("0.0999"))) << r.out.toStdString();
    EXPECT_EQ(Var(r.json(), "temp")[QStringLiteral("values")].toArray(), QJsonArray{-0.1});

    for (const char* value : {"0.7", "0.1"}) {
        r = RunTool(Tags() + QStringList{QStringLiteral("write"),
                                         QStringLiteral("temp=") + QLatin1String(value)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("temp = %1 °C").arg(QLatin1String(value))))
            << r.out.toStdString();
        EXPECT_FALSE(r.out.contains(QRegularExpression(QStringLiteral("\\d{6}"))))
            << r.out.toStdString();
    }
}

TEST_F(ToolValues, IntegersBeyond2Pow53StayExactInJsonAndWrites) {
    StartSim(kMemory);
    ToolRun r = RunTool(Tags() + L("read --json"));
    EXPECT_EQ(Var(r.json(), "total")[QStringLiteral("values")].toArray(),
              QJsonArray{QStringLiteral("9007199254740993")});
    EXPECT_EQ(Var(r.json(), "utotal")[QStringLiteral("values")].toArray(),
              QJsonArray{QStringLiteral("9007199254740993")});

    const QStringList scaled = Link() + L("--var q,h:word,150,4,int64,,2");
    r = RunTool(scaled + L("write q=18014398509481986"));
    EXPECT_EQ(r.exitCode, 2) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("beyond ±2^53"))) << r.err.toStdString();
    r = RunTool(scaled + L("once --json q"));
    EXPECT_EQ(Var(r.json(), "q")[QStringLiteral("values")].toArray(), QJsonArray{0})
        << "nothing was written";
}

TEST_F(ToolValues, WordsThatAreNoValueAreCarriedAndTheReadIsNotComplete) {
    StartSim(kMemory);
    for (const char* command : {"read", "once"}) {
        QStringList args =
            Tags() + QStringList{QString::fromLatin1(command), QStringLiteral("--json")};
        if (QByteArray(command) == "once") args << QStringLiteral("code") << QStringLiteral("temp");
        const ToolRun r = RunTool(args);
        const QJsonObject code = Var(r.json(), "code");
        EXPECT_EQ(code[QStringLiteral("state")].toString(), QStringLiteral("invalid")) << command;
        EXPECT_TRUE(code[QStringLiteral("values")].isNull()) << command;
        EXPECT_EQ(code[QStringLiteral("words")].toArray(), QJsonArray{0x12A4}) << command;
        EXPECT_EQ(Var(r.json(), "temp")[QStringLiteral("words")].toArray(), QJsonArray{399})
            << command;
        EXPECT_EQ(r.json()[QStringLiteral("complete")], QJsonValue(false))
            << command << r.out.toStdString();
    }
}

TEST_F(ToolValues, LogDeadbandCountsStepsAndDownStationsLogNoValue) {
    // level climbs a step of 0.01 m every 20 ms (deadband 0.05 m). Station 3 answers its first
    // requests and then no more; station 4 never answers.
    StartSim("h:102 = 12\nstation 3\ni:0 = 11 12 13 14\n",
             L("--live counter:h:102:1@20ms --faults offline:3:12-1000000,offline:4:1-1000000"));
    const QString log = dir_.filePath(QStringLiteral("plant.log"));
    const char tags[] = "level,h:word,102,1,1,int16,,0.01,,m,0.05\n"
                        "t3,i:word,0,4,3\n"
                        "t4,i:word,0,1,4\n";
    const ToolRun r = RunTool(Tags(tags) +
                                  L("poll --per-station --binary --retries 0 --timeout-ms 100 "
                                    "--duration 4 --interval-ms 50 --log-refresh 0 --log") +
                                  QStringList{log},
                              30000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = Lines(log);
    ASSERT_GT(lines.size(), 3);
    QStringList t3, t4;
    double lastLevel = -1;
    int levelRecords = 0;
    for (const QString& line : lines) {
        const QStringList f = line.split(QLatin1Char(','));
        ASSERT_EQ(f.size(), 5) << line.toStdString();
        if (f[1] == QStringLiteral("t3")) t3 << f[4] + QLatin1Char(' ') + f[2];
        if (f[1] == QStringLiteral("t4")) t4 << f[4] + QLatin1Char(' ') + f[2];
        if (f[1] == QStringLiteral("level") && f[4] == QStringLiteral("good")) {
            // Two decimals, as the step; more than 5 steps from the last record.
            EXPECT_TRUE(
                QRegularExpression(QStringLiteral("^\\d+\\.\\d\\d$")).match(f[2]).hasMatch())
                << line.toStdString();
            const double level = f[2].toDouble();
            if (lastLevel >= 0) {
                EXPECT_GE(std::lround((level - lastLevel) * 100), 6) << line.toStdString();
            }
            lastLevel = level;
            ++levelRecords;
        }
    }
    EXPECT_GT(levelRecords, 3);
    // The down station's tag: good while read, then failed with no value. Stale means a good
    // value not confirmed for longer than stale-after (10 s here), never "the last value
    // before a failure".
    EXPECT_TRUE(t3.contains(QStringLiteral("good 11 12 13 14")))
        << t3.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(t3.back(), QStringLiteral("failed ")) << t3.join(QLatin1Char('|')).toStdString();
    for (const QString& s : t3)
        EXPECT_FALSE(s.startsWith(QStringLiteral("stale"))) << s.toStdString();
    // One that was never read has no value: pending or failed, never stale.
    ASSERT_FALSE(t4.isEmpty());
    EXPECT_EQ(t4.front(), QStringLiteral("pending "));
    for (const QString& s : t4)
        EXPECT_FALSE(s.startsWith(QStringLiteral("stale"))) << s.toStdString();
}

TEST_F(ToolValues, WriteErrorsNameTheFileAndTheReason) {
    if (!QFile::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
    StartSim(kMemory);
    ToolRun r = RunTool(Tags() + L("read --trace-file /dev/full"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("--trace-file /dev/full: cannot write: No space left on device")))
        << r.err.toStdString();
    r = RunTool(Tags() + L("poll --duration 1 --log /dev/full"));
    EXPECT_EQ(r.err.trimmed(),
              QStringLiteral("talvek-host: /dev/full: cannot write: No space left on device"));
}

TEST_F(ToolValues, SettingsFileWithTcpAndBaud) {
    StartSim(kMemory);
    // The serial line's rate behind a serial device server: valid beside tcp, in the file too.
    const QString ini =
        WriteFile(dir_, QStringLiteral("line.ini"),
                  QStringLiteral("tcp = %1\nbaud = 19200\ntimeout-ms = 1000\n").arg(sim_->where()));
    const ToolRun r = RunTool(QStringList{QStringLiteral("read"), QStringLiteral("--driver"),
                                          QString::fromUtf8(TALVEK_REAL_DRIVER),
                                          QStringLiteral("--config"), ini} +
                              L("--var w,h:word,131,1"));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(
        r.out.contains(QRegularExpression(QStringLiteral("\\nw +h:word +131 +1 +good +399 "))))
        << r.out.toStdString();
}

// if_name of the first interface description block of a pcapng file.
QString InterfaceName(const QByteArray& file) {
    auto u32 = [&](int at) {
        return quint32(quint8(file[at])) | quint32(quint8(file[at + 1])) << 8 |
               quint32(quint8(file[at + 2])) << 16 | quint32(quint8(file[at + 3])) << 24;
    };
    auto u16 = [&](int at) { return quint16(quint8(file[at]) | quint8(file[at + 1]) << 8); };
    for (int at = 0; at + 12 <= int(file.size()) && u32(at + 4) >= 12; at += int(u32(at + 4))) {
        if (u32(at) != 1) continue;
        const int end = at + int(u32(at + 4)) - 4;
        for (int o = at + 16; o + 4 <= end && u16(o) != 0; o += 4 + (u16(o + 2) + 3) / 4 * 4)
            if (u16(o) == 2) return QString::fromUtf8(file.mid(o + 4, u16(o + 2)));
    }
    return {};
}

TEST(CaptureNames, TheBuiltInSimulatorIsNamedAsTheGuideNamesIt) {
    if (!DriverComplete(TALVEK_REAL_DRIVER)) GTEST_SKIP() << "driver incomplete";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sim.pcapng"));
    const ToolRun r = RunTool(QStringList{QStringLiteral("read"), QStringLiteral("--driver"),
                                          QString::fromUtf8(TALVEK_REAL_DRIVER)} +
                              L("--var w,h:word,0,1 --capture") + QStringList{file});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString name = InterfaceName(f.readAll());
    ASSERT_FALSE(name.isEmpty());
    QFile guide(QString::fromUtf8(TALVEK_EXAMPLES_DIR) + QStringLiteral("/../docs/capture.md"));
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(guide.readAll()).simplified();
    // The guide's list of interface names: "`if_name` the link (`tcp ...`, `serial ...`, `NAME`)".
    const QRegularExpression names(QStringLiteral("`if_name` the link \\(([^)]*)\\)"));
    const QRegularExpressionMatch m = names.match(text);
    ASSERT_TRUE(m.hasMatch());
    EXPECT_TRUE(m.captured(1).contains(QLatin1Char('`') + name + QLatin1Char('`')))
        << name.toStdString() << " is not among " << m.captured(1).toStdString();
}

} // namespace
