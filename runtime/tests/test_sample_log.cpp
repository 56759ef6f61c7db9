// The sample log: record layout, which samples become records, and log rotation.
#include "sample_log.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>

using namespace talvek::runtime;

namespace {

Value Int(int64_t i) {
    Value v;
    v.kind = Value::Int;
    v.i = i;
    return v;
}

// Unlike Int and Text, this helper also sets scaled, so the value stands for one in engineering
// form rather than a plain integer.
Value Real(double d) {
    Value v;
    v.kind = Value::Real;
    v.d = d;
    v.scaled = true;
    return v;
}

Value Text(const QString& t) {
    Value v;
    v.kind = Value::Text;
    v.text = t;
    return v;
}

// The defaults build a sample with no values and no unit, which is how the tests offer a tag that
// was never read. Name and unit are decoded as UTF-8, so a unit such as "°C" keeps its degree
// sign.
LogSample Make(const char* name, SampleState state, std::vector<Value> values = {},
            const char* unit = "") {
    LogSample s;
    s.name = QString::fromUtf8(name);
    s.state = state;
    s.values = std::move(values);
    s.unit = QString::fromUtf8(unit);
    return s;
}

// Opens the file afresh, so it sees only what the log has already handed to the system, not what
// still sits in a buffer. A file that cannot be opened gives a marker text, which no expected
// content equals and which shows up in the failure message.
QString ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<cannot open>");
    return QString::fromUtf8(f.readAll());
}

// 2026-12-30T09:41:07.250Z
constexpr int64_t kT = 1798623667250;

TEST(SampleLog, Timestamps) {
    EXPECT_EQ(IsoTimestamp(0), QStringLiteral("1970-01-01T00:00:00.000Z"));
    EXPECT_EQ(IsoTimestamp(kT), QStringLiteral("2026-12-30T09:41:07.250Z"));
    // A leap day in a century year: 2000 divides by 400, so February has 29 days. The last digit
    // checks that a single millisecond is padded to 001.
    EXPECT_EQ(IsoTimestamp(951782400001), QStringLiteral("2000-02-29T00:00:00.001Z"));
    // Times before 1970 must round down, not toward zero: -1 ms is second -1 plus 999 ms, not
    // second 0 minus 1 ms.
    EXPECT_EQ(IsoTimestamp(-1), QStringLiteral("1969-12-31T23:59:59.999Z"));
}

TEST(SampleLog, RecordsInBothFormats) {
    const LogSample good = Make("temp", SampleState::Good, {Real(21.5)}, "°C");
    const LogSample stale = Make("temp", SampleState::Stale, {Real(21.5)}, "°C");
    const LogSample failed = Make("temp", SampleState::Failed, {Real(21.5)}, "°C");
    const LogSample never = Make("count", SampleState::Pending, {Int(0)});
    const LogSample invalid = Make("bcd", SampleState::Invalid, {Int(7)});
    // Commas and quotes in both name and value: CSV wraps such a field in quotes and doubles the
    // inner ones, while JSON escapes them with a backslash.
    const LogSample text = Make("recipe, \"A\"", SampleState::Good, {Text(QStringLiteral("x,y"))});
    // CSV joins the elements with a space, so the array stays one field. In JSON -1 is a number
    // but INT64_MIN is a string, since many readers keep numbers as doubles, which hold every
    // integer exactly only up to 2^53.
    const LogSample array = Make("pair", SampleState::Good, {Int(-1), Int(INT64_MIN)});
    // JSON has no NaN number, so the record carries the string "nan".
    const LogSample nan = Make("f", SampleState::Good, {Real(NAN)});
    const struct {
        // A reference, so the samples must be named variables that outlive the table.
        const LogSample& sample;
        const char* csv;
        const char* json;
    } cases[] = {
        {good, "2026-12-30T09:41:07.250Z,temp,21.5,°C,good",
         R"({"name":"temp","state":"good","time":"2026-12-30T09:41:07.250Z","unit":"°C","value":21.5,"version":1})"},
        {stale, "2026-12-30T09:41:07.250Z,temp,21.5,°C,stale",
         R"({"name":"temp","state":"stale","time":"2026-12-30T09:41:07.250Z","unit":"°C","value":21.5,"version":1})"},
        // The value of a failed, never read or invalid tag is never written as a number.
        {failed, "2026-12-30T09:41:07.250Z,temp,,°C,failed",
         R"({"name":"temp","state":"failed","time":"2026-12-30T09:41:07.250Z","unit":"°C","value":null,"version":1})"},
        {never, "2026-12-30T09:41:07.250Z,count,,,pending",
         R"({"name":"count","state":"pending","time":"2026-12-30T09:41:07.250Z","unit":"","value":null,"version":1})"},
        {invalid, "2026-12-30T09:41:07.250Z,bcd,,,invalid",
         R"({"name":"bcd","state":"invalid","time":"2026-12-30T09:41:07.250Z","unit":"","value":null,"version":1})"},
        {text, R"(2026-12-30T09:41:07.250Z,"recipe, ""A""","x,y",,good)",
         R"({"name":"recipe, \"A\"","state":"good","time":"2026-12-30T09:41:07.250Z","unit":"","value":"x,y","version":1})"},
        {array, "2026-12-30T09:41:07.250Z,pair,-1 -9223372036854775808,,good",
         R"({"name":"pair","state":"good","time":"2026-12-30T09:41:07.250Z","unit":"","value":[-1,"-9223372036854775808"],"version":1})"},
        {nan, "2026-12-30T09:41:07.250Z,f,nan,,good",
         R"({"name":"f","state":"good","time":"2026-12-30T09:41:07.250Z","unit":"","value":"nan","version":1})"},
    };
    for (const auto& c : cases) {
        // The line end belongs to the record. Whole strings are compared, so the order of the JSON
        // keys and the lack of spaces are checked too.
        EXPECT_EQ(FormatRecord(LogFormat::Csv, c.sample, kT), QString::fromUtf8(c.csv) + QLatin1Char('\n'));
        EXPECT_EQ(FormatRecord(LogFormat::JsonLines, c.sample, kT),
                  QString::fromUtf8(c.json) + QLatin1Char('\n'));
    }
}

TEST(SampleLog, DeadbandAndRefreshDecide) {
    // One tag with a deadband of 0.5 and a refresh of 10 s; each step is a sample offered.
    LogFilter filter(false, 10000);
    // The order matters, because each decision depends on the last record written, not the last
    // sample offered. At 600 ms, 20.6 is only 0.4 from the sample before it but 0.6 from the
    // recorded 20.0, so it is written. At 400 ms the difference is exactly 0.5, as both numbers
    // are exact in binary. The record of 1000 ms is 9999 ms old at 10999 and due at 11000.
    const struct {
        int64_t ms;
        SampleState state;
        double value;
        bool written;
        const char* why;
    } steps[] = {
        {0, SampleState::Pending, 0, true, "first sample of the tag"},
        {100, SampleState::Pending, 0, false, "nothing changed"},
        {200, SampleState::Good, 20.0, true, "state changed"},
        {300, SampleState::Good, 20.4, false, "within the deadband"},
        {400, SampleState::Good, 20.5, false, "exactly the deadband is no change"},
        {500, SampleState::Good, 20.2, false, "back within"},
        {600, SampleState::Good, 20.6, true, "drifted past the deadband from the last record"},
        {700, SampleState::Good, 20.2, false, "0.4 from the last record (20.6)"},
        {800, SampleState::Failed, 20.2, true, "state changed"},
        {900, SampleState::Failed, 99.0, false, "a failed tag has no value to compare"},
        {1000, SampleState::Good, 20.6, true, "state changed back"},
        {10999, SampleState::Good, 20.6, false, "record not yet 10 s old"},
        {11000, SampleState::Good, 20.6, true, "refresh: the record is 10 s old"},
        {11100, SampleState::Good, NAN, true, "NaN differs from a number"},
        {11200, SampleState::Good, NAN, false, "NaN equals NaN"},
        {11300, SampleState::Good, INFINITY, true, "infinity differs from NaN"},
        {11400, SampleState::Stale, INFINITY, true, "stale is a state of its own"},
    };
    for (const auto& s : steps) {
        // The name is the same at each step, so all of them share one filter entry.
        EXPECT_EQ(filter.Decide(Make("t", s.state, {Real(s.value)}), 0.5, s.ms), s.written)
            << s.ms << ": " << s.why;
    }
    // Tags are decided one by one; a deadband of 0 writes any change, exactly for integers.
    EXPECT_TRUE(filter.Decide(Make("u", SampleState::Good, {Int(INT64_MAX)}), 0, 0));
    EXPECT_FALSE(filter.Decide(Make("u", SampleState::Good, {Int(INT64_MAX)}), 0, 1));
    // As doubles, INT64_MAX and INT64_MAX - 1 both round to 2^63, so a comparison in floating
    // point would miss this change.
    EXPECT_TRUE(filter.Decide(Make("u", SampleState::Good, {Int(INT64_MAX - 1)}), 0, 2));
    EXPECT_TRUE(filter.Decide(Make("s", SampleState::Good, {Text(QStringLiteral("a"))}), 5, 0));
    // Text has no distance to measure against the deadband of 5, so a different text is written.
    EXPECT_TRUE(filter.Decide(Make("s", SampleState::Good, {Text(QStringLiteral("b"))}), 5, 1));
    // Every sample, when asked.
    LogFilter every(true, 0);
    EXPECT_TRUE(every.Decide(Make("t", SampleState::Good, {Int(1)}), 0, 0));
    // Same state and value as a millisecond before, yet written: the first constructor argument
    // overrides the comparison.
    EXPECT_TRUE(every.Decide(Make("t", SampleState::Good, {Int(1)}), 0, 1));
}

TEST(SampleLog, FlushedLinesAndReopenAfterRename) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("plant.csv"));
    SampleLog::Settings settings;
    settings.path = path;
    // Zero turns the refresh off; it does not mean that every record is due at once, or the
    // unchanged sample below would be written.
    settings.refreshMs = 0;
    SampleLog log(settings);
    QString error;
    ASSERT_TRUE(log.Open(&error)) << error.toStdString();
    ASSERT_TRUE(log.Offer(Make("a", SampleState::Good, {Int(1)}), 0, kT, &error));
    // Offer returns true for a sample it leaves out as well: false is kept for errors.
    ASSERT_TRUE(log.Offer(Make("a", SampleState::Good, {Int(1)}), 0, kT + 1, &error)); // unchanged
    // On disk at once, without closing the log.
    EXPECT_EQ(ReadAll(path), QStringLiteral("time,name,value,unit,state\n"
                                            "2026-12-30T09:41:07.250Z,a,1,,good\n"));

    // Rotation: the file is renamed, SIGHUP asks for a reopen, the next record goes to a new
    // file under the old name.
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".1")));
    // The handler must be in place before the raise, since SIGHUP ends a process by default. raise
    // returns after the handler has run, so the request is waiting when the next sample is
    // offered. The previous handler is then put back for the rest of the test program.
    void (*previous)(int) = std::signal(SIGHUP, SampleLog::OnSignal);
    std::raise(SIGHUP);
    std::signal(SIGHUP, previous);
    ASSERT_TRUE(log.Offer(Make("a", SampleState::Good, {Int(2)}), 0, kT + 2, &error)) << error.toStdString();
    EXPECT_EQ(ReadAll(path), QStringLiteral("time,name,value,unit,state\n"
                                            "2026-12-30T09:41:07.252Z,a,2,,good\n"));
    // A rename does not redirect an open file, so without the reopen the second record would have
    // landed here.
    EXPECT_EQ(ReadAll(path + QStringLiteral(".1")),
              QStringLiteral("time,name,value,unit,state\n"
                             "2026-12-30T09:41:07.250Z,a,1,,good\n"));
    // Counts records written, across both files: the unchanged sample is left out, and the reopen
    // does not reset the count.
    EXPECT_EQ(log.records(), 2);

    // An existing log is appended to, without a second header; JSON lines have none.
    SampleLog again(settings);
    ASSERT_TRUE(again.Open(&error));
    ASSERT_TRUE(again.Offer(Make("b", SampleState::Failed), 0, kT + 3, &error));
    // The new record directly follows the old one's line end, which rules out a header between
    // them. With no values and no unit, both fields stay empty.
    EXPECT_TRUE(ReadAll(path).endsWith(QStringLiteral("good\n2026-12-30T09:41:07.253Z,b,,,failed\n")));
    settings.path = dir.filePath(QStringLiteral("plant.jsonl"));
    settings.format = LogFormat::JsonLines;
    SampleLog json(settings);
    ASSERT_TRUE(json.Open(&error));
    ASSERT_TRUE(json.Offer(Make("b", SampleState::Pending), 0, kT, &error));
    EXPECT_TRUE(ReadAll(settings.path).startsWith(QStringLiteral("{\"name\":\"b\"")));

    // A log that cannot be opened says where and why.
    settings.path = dir.filePath(QStringLiteral("missing/dir/log.csv"));
    // The parent directory does not exist, and Open is expected to fail rather than create it.
    SampleLog bad(settings);
    EXPECT_FALSE(bad.Open(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("cannot open for writing"))) << error.toStdString();
}

} // namespace
