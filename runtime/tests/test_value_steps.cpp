// Values at the edges of what a double holds: integers around ±2^53 in JSON and in writes,
// scaled values on their step (text, JSON, read back, deadband), the log's records of stale
// and pending tags, and tag-file lines that are no tag lines (line ends, length of names).
#include "sample_log.h"
#include "tags.h"
#include "value_types.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace talvek::runtime;

namespace {

ValueSpec Typed(DataType type, double scale = 1, double offset = 0) {
    ValueSpec s;
    s.type = type;
    s.typeGiven = true;
    s.scale = scale;
    s.offset = offset;
    return s;
}

// One value of `valueSpec` from its raw integer, through the words as the device holds them.
Value FromRaw(const ValueSpec& valueSpec, int64_t raw) {
    std::vector<uint16_t> words;
    QString error;
    EXPECT_TRUE(EncodeValue(Typed(valueSpec.type), QString::number(raw), &words, &error))
        << error.toStdString();
    Value v;
    EXPECT_TRUE(DecodeValue(valueSpec, words.data(), int(words.size()), &v, &error))
        << error.toStdString();
    return v;
}

// JSON text of one value, as a reader sees it.
QString JsonText(const Value& v) {
    const QByteArray a = QJsonDocument(QJsonArray{ValueJson(v)}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

TEST(ExactIntegers, JsonNumbersUpTo2Pow53AndStringsBeyond) {
    const int64_t p53 = int64_t(1) << 53;
    struct Case {
        DataType type;
        int64_t raw;
        const char* json;
    } cases[] = {
        {DataType::Int64, p53, "9007199254740992"},
        {DataType::Int64, -p53, "-9007199254740992"},
        {DataType::Int64, p53 + 1, "\"9007199254740993\""},
        {DataType::Int64, -p53 - 1, "\"-9007199254740993\""},
        {DataType::Int64, p53 + 2, "\"9007199254740994\""},
        {DataType::UInt64, p53, "9007199254740992"},
        {DataType::UInt64, p53 + 1, "\"9007199254740993\""},
    };
    for (const Case& c : cases) {
        const Value v = FromRaw(Typed(c.type), c.raw);
        EXPECT_EQ(JsonText(v), QString::fromUtf8(c.json)) << c.raw;
    }
}

TEST(ExactIntegers, ScaledWritesBeyond2Pow53AreRefused) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"18014398509481986", false}, // raw 2^53 + 1: parsed as a double it would be 2^53
        {"1.8014398509481986e16", false}, {"-18014398509481986", false},
        {"18014398509481988", false}, // raw 2^53 + 2: beyond
        {"18014398509481984", true},  // raw 2^53, exactly
        {"1.8014398509481984e16", true},  {"18014398509481984.0", true},
        {"9007199254740990", true},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> words;
        QString error;
        const bool ok =
            EncodeValue(Typed(DataType::Int64, 2), QString::fromUtf8(c.text), &words, &error);
        EXPECT_EQ(ok, c.accepted) << c.text << ": " << error.toStdString();
        if (!c.accepted) {
            EXPECT_TRUE(error.contains(QStringLiteral("beyond ±2^53"))) << error.toStdString();
        }
    }
    // An unscaled decimal form is held to the same rule; the plain integer stays exact.
    std::vector<uint16_t> words;
    QString error;
    EXPECT_FALSE(
        EncodeValue(Typed(DataType::Int64), QStringLiteral("9007199254740993.0"), &words, &error));
    EXPECT_TRUE(
        EncodeValue(Typed(DataType::Int64), QStringLiteral("9007199254740993"), &words, &error));
}

TEST(ScaledSteps, ValuesShowTheirStepWithItsDecimals) {
    const ValueSpec temp = Typed(DataType::Int16, 0.1, -40); // the shipped temp tag
    struct Case {
        ValueSpec valueSpec;
        int64_t raw;
        const char* text;
        double json;
    } cases[] = {
        {temp, 399, "-0.1", -0.1},
        {temp, 401, "0.1", 0.1},
        {temp, 400, "0.0", 0},
        {temp, 407, "0.7", 0.7},
        {temp, -32768, "-3316.8", -3316.8},
        {Typed(DataType::Int16, 0.01), 12, "0.12", 0.12},
        {Typed(DataType::UInt16, 0.001), 65535, "65.535", 65.535},
        {Typed(DataType::Int32, 2, 0.5), 3, "6.5", 6.5},
        {Typed(DataType::Int16, 5), -3, "-15", -15},
        {Typed(DataType::Bcd16, 0.1), 1234, "123.4", 123.4},
    };
    for (const Case& c : cases) {
        const Value v = FromRaw(c.valueSpec, c.raw);
        EXPECT_EQ(ValueText(v), QString::fromUtf8(c.text)) << c.raw;
        EXPECT_EQ(ValueJson(v).toDouble(), c.json) << c.raw;
    }
    // The gateway's figure is the same.
    int decimals = 0;
    EXPECT_EQ(ScaledValue(temp, 407, &decimals), 0.7);
    EXPECT_EQ(decimals, 1);
    // A step with more decimals than a double holds keeps 15 significant digits.
    EXPECT_EQ(ValueText(FromRaw(Typed(DataType::Int16, 1.0 / 3), 3)), QStringLiteral("1"));
}

TEST(ScaledSteps, FloatsAreNotRoundedToTheScale) {
    std::vector<uint16_t> words;
    QString error;
    ASSERT_TRUE(EncodeValue(Typed(DataType::Float32), QStringLiteral("1.25"), &words, &error));
    Value v;
    ASSERT_TRUE(DecodeValue(Typed(DataType::Float32, 0.1), words.data(), 2, &v, &error));
    EXPECT_EQ(ValueText(v), QStringLiteral("0.125"));
}

TEST(ScaledSteps, WrittenValueReadsBackAsWritten) {
    const ValueSpec temp = Typed(DataType::Int16, 0.1, -40);
    for (const char* text : {"0.7", "-0.1", "21.5", "-40.0"}) {
        std::vector<uint16_t> words;
        QString error;
        ASSERT_TRUE(EncodeValue(temp, QString::fromUtf8(text), &words, &error))
            << error.toStdString();
        Value v;
        ASSERT_TRUE(DecodeValue(temp, words.data(), 1, &v, &error));
        EXPECT_EQ(ValueText(v).toDouble(), QString::fromUtf8(text).toDouble()) << text;
        EXPECT_EQ(ValueText(v).size(),
                  QString::number(QString::fromUtf8(text).toDouble(), 'f', 1).size());
    }
}

TEST(ScaledSteps, DeadbandIsCountedInSteps) {
    const ValueSpec level = Typed(DataType::Int16, 0.01);
    struct Case {
        int64_t from, to;
        double deadband;
        bool differs;
    } cases[] = {
        {12, 17, 0.05, false}, // 0.12 to 0.17: exactly the deadband
        {17, 12, 0.05, false},  {12, 18, 0.05, true},
        {12, 13, 0.005, true}, // a deadband finer than the step: any step is more
        {12, 12, 0.005, false}, {-29, 1, 0.3, false}, // across zero
        {-29, 2, 0.3, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValuesDiffer({FromRaw(level, c.from)}, {FromRaw(level, c.to)}, c.deadband),
                  c.differs)
            << c.from << " to " << c.to << " with " << c.deadband;
    // The same in the log's filter: the change of exactly the deadband writes no record.
    LogFilter filter(false, 0);
    LogSample s;
    s.name = QStringLiteral("level");
    s.state = SampleState::Good;
    s.values = {FromRaw(level, 12)};
    EXPECT_TRUE(filter.Decide(s, 0.05, 0));
    s.values = {FromRaw(level, 17)};
    EXPECT_FALSE(filter.Decide(s, 0.05, 1));
}

TEST(LogRecords, StaleCarriesItsValueAndNoScalarIsAnEmptyArray) {
    LogSample s;
    s.name = QStringLiteral("temp");
    s.unit = QStringLiteral("°C");
    s.state = SampleState::Stale;
    s.values = {FromRaw(Typed(DataType::Int16, 0.1, -40), 615)};
    const int64_t t = 1798623667250;
    EXPECT_EQ(FormatRecord(LogFormat::Csv, s, t),
              QStringLiteral("2026-12-30T09:41:07.250Z,temp,21.5,°C,stale\n"));
    EXPECT_TRUE(
        FormatRecord(LogFormat::JsonLines, s, t).contains(QStringLiteral("\"value\":21.5")));
    // A record without values has null, never [].
    s.values.clear();
    EXPECT_TRUE(
        FormatRecord(LogFormat::JsonLines, s, t).contains(QStringLiteral("\"value\":null")));
    s.state = SampleState::Pending;
    EXPECT_EQ(FormatRecord(LogFormat::Csv, s, t),
              QStringLiteral("2026-12-30T09:41:07.250Z,temp,,°C,pending\n"));
}

TEST(TagLines, LineEndsOfEveryKind) {
    for (const char* end : {"\n", "\r\n", "\r"}) {
        const QString e = QString::fromLatin1(end);
        const TagFileResult r = ParseTags(
            QStringLiteral("# plant") + e + QStringLiteral("a,h:word,1,2") + e +
                QStringLiteral("b,l:bit,3,1") + e + e + QStringLiteral("c,h:word,9,1,bad"),
            QStringLiteral("plant.csv"), false);
        // The last line is wrong on purpose: its number shows how the lines were counted.
        EXPECT_EQ(
            r.error,
            QStringLiteral("plant.csv:5: 'bad' is neither a station (0 to 255) nor a data type"))
            << QByteArray(end).toHex().constData();
    }
}

TEST(TagLines, LongNamesAndLinesAreRefusedWithTheirLine) {
    struct Case {
        QString line;
        const char* message;
    } cases[] = {
        {QString(256, QLatin1Char('n')) + QStringLiteral(",h:word,1,1"), nullptr},
        {QString(257, QLatin1Char('n')) + QStringLiteral(",h:word,1,1"),
         "plant.csv:2: name 'nnnnnnnnnnnnnnnn...' is 257 bytes long; names are at most 256"},
        {QString(128, QChar(0xE9)) + QStringLiteral("x,h:word,1,1"),
         "plant.csv:2: name "
         "'\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
         "\u00e9\u00e9...' is 257 bytes long; names are at most 256"},
        {QString(70000, QLatin1Char('n')) + QStringLiteral(",h:word,1,1"),
         "plant.csv:2: the line is 70011 characters long; a tag line holds at most 65536"},
    };
    for (const Case& c : cases) {
        const TagFileResult r = ParseTags(QStringLiteral("ok,h:word,0,1\n") + c.line,
                                          QStringLiteral("plant.csv"), false);
        EXPECT_EQ(r.error, c.message ? QString::fromUtf8(c.message) : QString()) << c.line.size();
    }
    // From a file, a line beyond what any tag line could be is refused before it is decoded.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.csv"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("ok,h:word,0,1\r" + QByteArray(300000, 'n') + ",h:word,1,1\r");
    f.close();
    EXPECT_EQ(
        ReadTagFile(path, false).error,
        path + QStringLiteral(
                   ":2: the line is 300011 bytes long; a tag line holds at most 65536 characters"));
    Tag tag;
    QString reason;
    EXPECT_FALSE(ParseTagDefinition(QString(300, QLatin1Char('v')) + QStringLiteral(",h:word,1,1"),
                                    false, &tag, &reason));
    EXPECT_TRUE(reason.contains(QStringLiteral("300 bytes long"))) << reason.toStdString();
}

} // namespace
