// talvek-host with data types against the real talvek-sim over TCP: engineering values in the
// table and the JSON, --raw words, the link's order, writes encoded and refused, load-time
// messages, the sample log with its deadband and rotation, and the settings file.
#include "sim_process.h"
#include "tool_runner.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace talvek::host::test;

namespace {

const QString kExamples = QString::fromUtf8(TALVEK_EXAMPLES_DIR);
QString Example(const char* name) {
    return kExamples + QLatin1Char('/') + QString::fromLatin1(name);
}

QStringList L(std::initializer_list<const char*> items) {
    QStringList l;
    for (const char* i : items) l << QString::fromUtf8(i);
    return l;
}

// Returns the first entry of that name, or an empty object when there is none. A field read from
// the empty object is undefined, so a lookup that finds nothing fails the caller's comparison
// instead of crashing the test.
QJsonObject Var(const QJsonObject& root, const char* name) {
    for (const QJsonValue& v : root[QStringLiteral("variables")].toArray())
        if (v.toObject()[QStringLiteral("name")].toString() == QLatin1String(name)) return v.toObject();
    return {};
}

// A file that cannot be opened reads as an empty string. The rotation test relies on this: it
// keeps calling this while the log does not exist yet.
QString ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Takes the array itself, so the same lookup serves both the "variables" of a read and the
// "writes" of a write.
QJsonObject FindVar(const QJsonArray& list, const char* name) {
    for (const QJsonValue& v : list)
        if (v.toObject()[QStringLiteral("name")].toString() == QLatin1String(name)) return v.toObject();
    return {};
}

// Gives each test its own temporary directory and, once the test calls StartSim, its own
// simulator. sim_ is declared after dir_ and so is destroyed first, while the directory still
// exists.
class TypedTags : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the tests need no checks
    // of their own for the driver, the simulator or the directory.
    void SetUp() override {
        if (!DriverComplete(TALVEK_REAL_DRIVER)) GTEST_SKIP() << "driver incomplete";
        if (QByteArray(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim";
        ASSERT_TRUE(dir_.isValid());
    }
    void StartSim(const QStringList& extra = {}) {
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The
        // address actually in use comes from where(), which Link() passes to the tool. The extra
        // options follow the fixed ones.
        sim_ = std::make_unique<SimProcess>(
            QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--memory"), Example("typed-memory.txt")} +
            extra);
        ASSERT_FALSE(sim_->where().isEmpty());
    }
    // Needs StartSim first, because it dereferences sim_ for the address. Whole() and Typed()
    // build on this list and share that condition.
    QStringList Link() const {
        return {QStringLiteral("--driver"), QString::fromUtf8(TALVEK_REAL_DRIVER),
                QStringLiteral("--tcp"), sim_->where(), QStringLiteral("--timeout-ms"),
                QStringLiteral("500")};
    }
    // A float64 and a text of 200 words, longer than one ASCII read request (127 words).
    QStringList Whole() const {
        // d covers words 110 to 113. s covers 200 to 399, two characters to a word, so its 400
        // characters take 200 words and are read as 127 + 73 in two requests.
        return Link() + QStringList{QStringLiteral("--var"), QStringLiteral("d,h:word,110,4,float64"),
                                    QStringLiteral("--var"), QStringLiteral("s,h:word,200,200,string:400")};
    }
    QStringList Typed() const { return Link() + QStringList{QStringLiteral("--tags"), Example("typed.csv")}; }

    QTemporaryDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(TypedTags, EngineeringValuesRawWordsAndTheLinkOrder) {
    StartSim();
    ToolRun r = RunTool(Typed() + L({"read", "--json"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    const QJsonObject root = r.json();
    const struct {
        const char* name;
        QJsonValue value;
        const char* unit;
    } expected[] = {
        {"speed", 1500.5, "rpm"},
        {"level", 11.11, "m"},
        {"flow", 123.456, "m³/h"},
        {"total", -2, ""},
        {"energy", 2.5, "kWh"},
        {"batch", QStringLiteral("LOT-0042"), ""},
        {"code", 1234, ""},
        {"temp", 21.5, "°C"},
        {"door_open", 1, ""},
    };
    for (const auto& e : expected) {
        const QJsonObject v = Var(root, e.name);
        EXPECT_EQ(v[QStringLiteral("state")].toString(), QStringLiteral("good")) << e.name;
        // The whole array is compared, so a tag that returned a second value would fail even if
        // the first one were right.
        EXPECT_EQ(v[QStringLiteral("values")].toArray(), QJsonArray{e.value}) << e.name;
        // An empty unit in the table means the unit is not checked for that tag, not that it has
        // to be absent.
        if (*e.unit) {
            EXPECT_EQ(v[QStringLiteral("unit")].toString(), QString::fromUtf8(e.unit)) << e.name;
        }
    }
    // The words beside the value they came from.
    EXPECT_EQ(Var(root, "speed")[QStringLiteral("words")].toArray(), (QJsonArray{0x9000, 0x44BB}));
    EXPECT_EQ(Var(root, "speed")[QStringLiteral("dataType")].toString(), QStringLiteral("float32"));

    // The table shows the value with its unit and the words in hex.
    r = RunTool(Typed() + L({"read"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The pattern spans a full line from newline to newline, with runs of blanks between the
    // columns so that their widths may change. 0x0267 is 615, and the tag's scaling makes it 615 *
    // 0.1 - 40 = 21.5.
    EXPECT_TRUE(r.out.contains(QRegularExpression(QStringLiteral(
        "\\ntemp +h:word/int16 +131 +1 +good +21.5 °C +0x0267\\n"))))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("LOT-0042"))) << r.out.toStdString();

    // --raw: the words, as a tag without a data type shows them.
    r = RunTool(Typed() + L({"read", "--json", "--raw"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // As a float32, 1500.5 is 0x44BB9000. The low word 0x9000 stands first, so these are the words
    // in the order they have on the device, not in the order of the number.
    EXPECT_EQ(Var(r.json(), "speed")[QStringLiteral("values")].toArray(), (QJsonArray{0x9000, 0x44BB}));

    // A tag that names no order takes the link's: flow's words are 0x0001 0xE240.
    const QStringList flow = Link() + L({"read", "--json", "--var", "f,h:word,104,2,uint32"});
    // Without --order the second word is the high one: 0xE2400001 is 3795845121. With ABCD the
    // first word is the high one: 0x0001E240 is 123456. The larger number is written as a double
    // because it does not fit an int.
    r = RunTool(flow);
    EXPECT_EQ(Var(r.json(), "f")[QStringLiteral("values")].toArray(), QJsonArray{3795845121.0}) << r.err.toStdString();
    r = RunTool(flow + L({"--order", "ABCD"}));
    EXPECT_EQ(Var(r.json(), "f")[QStringLiteral("values")].toArray(), QJsonArray{123456}) << r.err.toStdString();
}

TEST_F(TypedTags, InvalidWordsAreNeverShownAsANumber) {
    StartSim();
    // The code word holds 0x12A4 after this raw write: no BCD value.
    ToolRun r = RunTool(Link() + L({"write", "h:word@130=0x12A4"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    r = RunTool(Typed() + L({"read", "--json"}));
    const QJsonObject code = Var(r.json(), "code");
    EXPECT_EQ(code[QStringLiteral("state")].toString(), QStringLiteral("invalid"));
    // Only an explicit JSON null passes. A key that is absent would be undefined, for which
    // isNull() is false.
    EXPECT_TRUE(code[QStringLiteral("values")].isNull());
    EXPECT_TRUE(code[QStringLiteral("detail")].toString().contains(QStringLiteral("digit 0xA is above 9")))
        << code[QStringLiteral("detail")].toString().toStdString();
}

TEST_F(TypedTags, WritesAreEncodedCheckedAndReadBack) {
    StartSim();
    // The comma in batch=AB,C belongs to the text, while in speed=1,2 further down it separates
    // two values. The number for total is the lowest a signed 64-bit integer can hold.
    ToolRun r = RunTool(Typed() + L({"write", "temp=25.3", "speed=-0.5", "batch=AB,C", "total=-9223372036854775808"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("temp = 25.3 °C [0x028D]: ok"))) << r.out.toStdString();
    r = RunTool(Typed() + L({"read", "--json"}));
    const QJsonObject root = r.json();
    EXPECT_EQ(Var(root, "temp")[QStringLiteral("words")].toArray(), QJsonArray{0x028D});
    EXPECT_EQ(Var(root, "speed")[QStringLiteral("values")].toArray(), QJsonArray{-0.5});
    EXPECT_EQ(Var(root, "batch")[QStringLiteral("values")].toArray(), QJsonArray{QStringLiteral("AB,C")});
    // This value comes back as a JSON string, whereas the -2 of the first test is a plain number.
    // A reader that keeps JSON numbers as doubles has exact integers only up to 2^53.
    EXPECT_EQ(Var(root, "total")[QStringLiteral("values")].toArray(),
              QJsonArray{QStringLiteral("-9223372036854775808")});

    // A typed reference: the words of its values, in the link's order.
    r = RunTool(Link() + L({"write", "h:word@200/int32=-70000,5"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    // The same four words are read twice, once bare and once as int32. The count after the second
    // colon is in words, so :4 gives two int32 values.
    r = RunTool(Link() + L({"once", "--json", "h:word@200:4", "h:word@200:4/int32"}));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonArray vars = r.json()[QStringLiteral("variables")].toArray();
    ASSERT_EQ(vars.size(), 2);
    // -70000 is 0xFFFEEE90 in two's complement. The link's order puts the low word first, hence
    // 0xEE90, 0xFFFE, and then 5, 0 for the second value.
    EXPECT_EQ(vars[0].toObject()[QStringLiteral("values")].toArray(), (QJsonArray{0xEE90, 0xFFFE, 5, 0}));
    EXPECT_EQ(vars[1].toObject()[QStringLiteral("values")].toArray(), (QJsonArray{-70000, 5}));

    // Refused before anything is sent.
    const struct {
        const char* arg;
        // A fragment of the message expected on stderr; the text around it is left open.
        const char* says;
    } refused[] = {
        {"temp=3300", "'temp' (int16): '3300' does not fit int16 (-32768 to 32767) (raw 33400"},
        {"temp=21.55", "falls between two steps of int16"},
        {"speed=nan", "NaN cannot be written"},
        {"speed=1e39", "beyond the range of float32"},
        {"speed=fast", "'fast' is not a number for float32"},
        {"code=10000", "does not fit bcd16 (0 to 9999)"},
        {"batch=ELEVEN-CHARS", "has 12 characters, string:10 holds 10"},
        {"speed=1,2", "2 values given, the tag holds 1"},
    };
    // Each argument gets its own run, so one refusal cannot hide another. For temp the raw number
    // is (value + 40) * 10: 3300 gives 33400, above the int16 limit of 32767, and 21.55 gives
    // 615.5, which no whole step can hold.
    for (const auto& c : refused) {
        r = RunTool(Typed() + L({"write", c.arg}));
        EXPECT_EQ(r.exitCode, 2) << c.arg;
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << c.arg << ": " << r.err.toStdString();
    }
}

TEST_F(TypedTags, TagFileMistakesNameTheirLine) {
    const QString file = WriteFile(dir_, QStringLiteral("bad.csv"),
                                   QStringLiteral("name,type,address,count\n"
                                                  "ok,h:word,0,2,float32\n"
                                                  "short,h:word,10,1,float32\n"));
    const ToolRun r = RunTool(L({"read", "--tags"}) + QStringList{file});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(file + QStringLiteral(":3: float32 needs 2 words, the count gives 1")))
        << r.err.toStdString();
}

TEST_F(TypedTags, SampleLogWithDeadbandAndRotation) {
    // level climbs by 0.01 m every 20 ms; its deadband is 0.05 m.
    StartSim(L({"--live", "counter:h:102:1@20ms"}));
    const QString log = dir_.filePath(QStringLiteral("plant.log"));
    // 1.5 s at 50 ms allows about 30 passes, in which level climbs by roughly 0.75 m. That is many
    // times its deadband, so several records are due even on a slow machine.
    ToolRun r = RunTool(Typed() + L({"poll", "--duration", "1.5", "--interval-ms", "50",
                                     "--log-refresh", "0", "--log"}) +
                        QStringList{log});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = ReadAll(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GT(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("time,name,value,unit,state"));
    // Value and unit may be empty, the name may not. The pattern ends after the state, so a record
    // with a sixth column fails; the requests column belongs only to logs with a variable that
    // takes several requests.
    const QRegularExpression record(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z,([^,]+),([^,]*),([^,]*),([a-z-]+)$"));
    // Per tag, the last record: two good records in a row differ by more than the deadband
    // (speed never changes: it is written once, unless its state changes in between).
    QHash<QString, QString> lastState, lastValue;
    int speedGood = 0, levelSteps = 0;
    for (int i = 1; i < int(lines.size()); ++i) {
        const QRegularExpressionMatch m = record.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        const QString name = m.captured(1), value = m.captured(2), state = m.captured(4);
        if (state != QStringLiteral("good")) {
            EXPECT_TRUE(value.isEmpty()) << "a value that is not good: " << lines[i].toStdString();
        } else if (lastState.value(name) == QStringLiteral("good")) {
            EXPECT_NE(name, QStringLiteral("speed")) << "unchanged, written again: " << lines[i].toStdString();
            if (name == QStringLiteral("level")) {
                // The difference is signed, so a fall in level would fail as well. The 1e-9
                // absorbs the rounding of decimal fractions in doubles: a step of exactly 0.05 may
                // come out slightly below it.
                EXPECT_GT(value.toDouble() - lastValue.value(name).toDouble(), 0.05 - 1e-9) << lines[i].toStdString();
                ++levelSteps;
            }
        }
        if (name == QStringLiteral("speed") && state == QStringLiteral("good")) {
            ++speedGood;
            EXPECT_EQ(value, QStringLiteral("1500.5"));
            EXPECT_EQ(m.captured(3), QStringLiteral("rpm"));
        }
        // Updated for every record, good or not. After a good, a bad and another good record, the
        // last one is not compared, since a tag may be written again when its state has changed.
        lastState[name] = state;
        lastValue[name] = value;
    }
    EXPECT_GE(speedGood, 1);
    EXPECT_GE(levelSteps, 1) << "level climbed past its deadband at least once";

    // Rotation: rename the log, SIGHUP, and the next records go to a new file of that name.
    const QString jsonLog = dir_.filePath(QStringLiteral("plant.jsonl"));
    LiveTool poll(Typed() + L({"poll", "--interval-ms", "50", "--log-every", "--log-format",
                               "json", "--log"}) +
                  QStringList{jsonLog});
    // Tries the condition every 20 ms for up to 10 s, then evaluates it once more, so a condition
    // met right at the deadline still counts.
    auto waitFor = [](auto condition) {
        QElapsedTimer t;
        t.start();
        while (!condition() && t.elapsed() < 10000) QThread::msleep(20);
        return condition();
    };
    // Wait for a good record before renaming; otherwise the rotated file could be empty and the
    // check of its first characters would fail.
    ASSERT_TRUE(waitFor([&] { return ReadAll(jsonLog).contains(QStringLiteral("\"good\"")); }));
    ASSERT_TRUE(QFile::rename(jsonLog, jsonLog + QStringLiteral(".1")));
    // The old name has to be free before the signal, so that whatever the next wait finds there
    // was written to a newly created file.
    ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(jsonLog); }));
    poll.Signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return ReadAll(jsonLog).contains(QStringLiteral("\"good\"")); }));
    r = poll.Interrupt();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString first = ReadAll(jsonLog + QStringLiteral(".1"));
    EXPECT_TRUE(first.startsWith(QStringLiteral("{\""))) << first.left(200).toStdString();
    // 21.5 °C is the temp tag, so the new file holds complete records. The fragment also pins the
    // order of the last keys and the closing brace.
    EXPECT_TRUE(ReadAll(jsonLog).contains(QStringLiteral("\"unit\":\"°C\",\"value\":21.5,\"version\":1}")));
}

TEST_F(TypedTags, SettingsFileUnderTheCommandLine) {
    StartSim();
    // The three values go into one arg() call, which replaces all markers in a single pass; a
    // percent sign and digit inside a path would not be taken for another marker. The var line is
    // quoted because its value contains commas.
    const QString ini = WriteFile(dir_, QStringLiteral("line2.ini"),
                                  QStringLiteral("# line 2\n"
                                                 "tcp = %1\n"
                                                 "driver = %2\n"
                                                 "json = true\n"
                                                 "[tags]\n"
                                                 "tags = %3\n"
                                                 "var = \"f,h:word,104,2,uint32\"\n"
                                                 "order = ABCD\n")
                                      .arg(sim_->where(), QString::fromUtf8(TALVEK_REAL_DRIVER),
                                           Example("typed.csv")));
    ToolRun r = RunTool(QStringList{QStringLiteral("read"), QStringLiteral("--config"), ini});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Var(r.json(), "f")[QStringLiteral("values")].toArray(), QJsonArray{123456});
    EXPECT_EQ(Var(r.json(), "temp")[QStringLiteral("values")].toArray(), QJsonArray{21.5});
    // The command line's option replaces the file's.
    r = RunTool(QStringList{QStringLiteral("read"), QStringLiteral("--config"), ini,
                            QStringLiteral("--order"), QStringLiteral("CDAB")});
    // The same words as above in the opposite order: the file's ABCD gave 123456, and CDAB makes
    // 0xE2400001 out of them.
    EXPECT_EQ(Var(r.json(), "f")[QStringLiteral("values")].toArray(), QJsonArray{3795845121.0});

    const QString bad = WriteFile(dir_, QStringLiteral("bad.ini"),
                                  QStringLiteral("tcp = 127.0.0.1:1\nspeed = 3\n"));
    r = RunTool(QStringList{QStringLiteral("read"), QStringLiteral("--config"), bad});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(bad + QStringLiteral(":2: unknown option 'speed'"))) << r.err.toStdString();
}

// Values of several words are read whole: the block size is raised for them and said at the
// start, a variable longer than one request is marked as read in several requests (table,
// JSON, sample log), and a cut write whose second request is lost is partly written (exit 1).
TEST_F(TypedTags, RaisedBlockAndSeveralRequestsAreShown) {
    StartSim();
    // One word is smaller than either variable, so the tool has to raise it. It stops at 127, the
    // most a single request carries, although s would need 200.
    const QStringList block{QStringLiteral("--block-words"), QStringLiteral("1")};
    ToolRun table = RunTool(Whole() + QStringList{QStringLiteral("read")} + block);
    ASSERT_EQ(table.exitCode, 0) << table.err.toStdString();
    EXPECT_TRUE(table.err.contains(QStringLiteral("block size raised from 1 to 127 words")))
        << table.err.toStdString();
    EXPECT_TRUE(table.err.contains(
        QStringLiteral("longer than one read request of the ASCII framing carries (127 words)")))
        << table.err.toStdString();
    EXPECT_TRUE(table.out.contains(QStringLiteral(" good* ")));
    EXPECT_TRUE(table.out.contains(QStringLiteral("* read in several requests, back to back in "
                                                  "one pass (longer than one request): s (2)")))
        << table.out.toStdString();

    ToolRun json = RunTool(Whole() + QStringList{QStringLiteral("read"), QStringLiteral("--json")} + block);
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject root = json.json();
    EXPECT_EQ(root[QStringLiteral("blockWords")].toInt(), 127);
    EXPECT_TRUE(root[QStringLiteral("blockNote")].toString().contains(QStringLiteral("raised")));
    const QJsonArray vars = root[QStringLiteral("variables")].toArray();
    // d has four words and fits one request even though s does not: the count is kept per
    // variable, not per pass.
    EXPECT_EQ(FindVar(vars, "d")[QStringLiteral("requests")].toInt(), 1);
    EXPECT_EQ(FindVar(vars, "s")[QStringLiteral("requests")].toInt(), 2);

    // The sample log of a poll has the requests column; the long text's records say 2.
    const QString log = dir_.filePath(QStringLiteral("whole.csv"));
    ToolRun poll = RunTool(Whole() + QStringList{QStringLiteral("poll"), QStringLiteral("--duration"),
                                                      QStringLiteral("0.5"), QStringLiteral("--log"), log});
    ASSERT_EQ(poll.exitCode, 0) << poll.err.toStdString();
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The header and at least one record each for d and s.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("time,name,value,unit,state,requests"));
    int longGood = 0;
    // Matches on the name column and on the end of the line, so the text value in between does not
    // matter.
    for (const QString& l : lines.mid(1))
        if (l.contains(QStringLiteral(",s,")) && l.endsWith(QStringLiteral(",good,2"))) ++longGood;
    EXPECT_GE(longGood, 1);
}

TEST_F(TypedTags, ACutWriteWithItsSecondRequestLostIsPartlyWritten) {
    // The device carries out the second request but its answer is lost.
    StartSim({QStringLiteral("--faults"), QStringLiteral("drop:2")});
    // With no retries the lost answer is final; a repeat could be answered and turn the result
    // into a success. The 300 characters fill only 150 words, yet the write covers all 200 words
    // of the tag, so it still needs two requests.
    ToolRun r = RunTool(Whole() + QStringList{QStringLiteral("write"), QStringLiteral("--retries"),
                                               QStringLiteral("0"), QStringLiteral("--json"),
                                               QStringLiteral("s=") + QString(300, QLatin1Char('x'))});
    // Exit code 1 stands for a write that went out and was not fully confirmed, unlike the 2 of a
    // value refused before sending.
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QJsonObject w = FindVar(r.json()[QStringLiteral("writes")].toArray(), "s");
    EXPECT_EQ(w[QStringLiteral("result")].toString(), QStringLiteral("partly written"));
    // The first request carries 127 words, 200 to 326, and the second the other 73, 327 to 399.
    // The second part is called "not confirmed" rather than "not written" because without an
    // answer the tool cannot tell whether the device carried it out.
    EXPECT_EQ(w[QStringLiteral("detail")].toString(),
              QStringLiteral("words h:200..h:326 reached the device, h:327..h:399 not confirmed "
                             "(abandoned: no answer, code 41)"));
}

} // namespace
