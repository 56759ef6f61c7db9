// The Sparkplug B payload code without a broker: commands from literal wire bytes, read as the
// tags take them, refused where they do not fit; a held payload stamped again.
#include "sparkplug_codec.h"

#include "tags.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace {

using namespace talvek::gateway;

// Builds the tag a case is read against. Without a type the value spec keeps its defaults; with
// one, the type is parsed first, because CheckCount works on the spec it fills in. The outcome of
// neither call is looked at, so a case must name a type that fits its count.
talvek::runtime::Tag MakeTag(int regType, int count, const char* type = nullptr) {
    talvek::runtime::Tag t;
    t.name = QStringLiteral("t");
    t.regType = regType;
    t.count = count;
    if (type) {
        talvek::runtime::ParseDataType(QLatin1String(type), &t.valueSpec.type, &t.valueSpec.stringLength);
        t.valueSpec.typeGiven = true;
        QString why;
        talvek::runtime::CheckCount(&t.valueSpec, talvek::runtime::IsBitType(regType), count, &why);
    }
    return t;
}

// Wraps one Metric as field 2 of a Payload: key 0x12, length, bytes. The length is a single varint
// byte, so a metric must stay below 128 bytes.
std::string Payload(const std::string& metric) { return std::string("\x12", 1) + char(metric.size()) + metric; }

TEST(SparkplugCodec, CommandValuesAreReadAsTheTagsTypeAndRefusedWhereTheyDoNotFit) {
    const int word = 8, bit = 6; // h:word, l:bit
    struct Case {
        const char* what;
        talvek::runtime::Tag tag;
        std::string metric; // the Metric's wire bytes
        const char* json;   // the value as JSON, or null for a refusal
    };
    // Lengths are passed explicitly because many literals contain zero bytes. Each metric starts
    // with its name, 0a 01 't'; the next key is field number * 8 + wire type, so 0x50 is field 10
    // as a varint, and c1 02 gives 0x41 + 2 * 128 = 321. Array elements are little-endian; a
    // BooleanArray has a 4-byte count, then bits from the highest down: count 3 and a0 (1010 0000)
    // give 1, 0, 1.
    const Case cases[] = {
        {"uint16", MakeTag(word, 1), std::string("\x0a\x01t\x20\x06\x50\xc1\x02", 8), "[321]"},
        {"int16 -2 as 32-bit two's complement", MakeTag(word, 1, "int16"),
         std::string("\x0a\x01t\x50\xfe\xff\xff\xff\x0f", 9), "[-2]"},
        {"int64 beyond 2^53 as text", MakeTag(word, 4, "int64"),
         std::string("\x0a\x01t\x58\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 13), "[\"9223372036854775807\"]"},
        {"double", MakeTag(word, 4, "float64"), std::string("\x0a\x01t\x69\0\0\0\0\0\0\xf8\x3f", 12), "[1.5]"},
        {"boolean", MakeTag(bit, 1), std::string("\x0a\x01t\x70\x01", 5), "[1]"},
        {"string", MakeTag(word, 2, "string"), std::string("\x0a\x01t\x7a\x02hi", 7), "[\"hi\"]"},
        {"UInt16Array", MakeTag(word, 3), std::string("\x0a\x01t\x82\x01\x04\x01\x00\x02\x00", 10), "[[1,2]]"},
        {"BooleanArray", MakeTag(bit, 4), std::string("\x0a\x01t\x82\x01\x05\x03\0\0\0\xa0", 11), "[[1,0,1]]"},
        {"null", MakeTag(word, 1), std::string("\x0a\x01t\x38\x01", 5), nullptr},
        {"no value", MakeTag(word, 1), std::string("\x0a\x01t", 3), nullptr},
        {"an array for one value", MakeTag(word, 1), std::string("\x0a\x01t\x82\x01\x02\x01\x00", 8), nullptr},
        {"one value for an array", MakeTag(word, 3), std::string("\x0a\x01t\x50\x01", 5), nullptr},
        {"array longer than the tag", MakeTag(word, 1 + 1), std::string("\x0a\x01t\x82\x01\x06\x01\0\x02\0\x03\0", 12), nullptr},
        {"odd array bytes", MakeTag(word, 3), std::string("\x0a\x01t\x82\x01\x03\x01\0\x02", 9), nullptr},
        {"BooleanArray count past its bytes", MakeTag(bit, 16), std::string("\x0a\x01t\x82\x01\x05\x10\0\0\0\xa0", 11), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sparkplug::CommandMetric> metrics;
        QString why;
        // Decoding must succeed for the refused cases too: their bytes are well formed, and it is
        // CommandValue that turns them down against the tag.
        ASSERT_TRUE(sparkplug::DecodeCommand(QByteArray::fromStdString(Payload(c.metric)), &metrics, &why))
            << why.toStdString();
        ASSERT_EQ(metrics.size(), 1u);
        QJsonValue v;
        const bool ok = sparkplug::CommandValue(metrics[0], c.tag, &v, &why);
        if (!c.json) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        ASSERT_TRUE(ok) << why.toStdString();
        // A QJsonDocument holds only an array or object at the top, so the value is wrapped in an
        // array; hence the outer brackets in every expected text, and two pairs for array tags.
        EXPECT_EQ(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString(), c.json);
    }
}

TEST(SparkplugCodec, MalformedAndOversizedCommandsAreRefused) {
    // In the first entry ff 01 is the varint 255 with no bytes after it; in the second the name
    // claims 5 bytes where its metric has one left.
    const QByteArray bad[] = {
        QByteArray("\x12\xff\x01", 3),                                // a length past the end
        QByteArray("\x12\x03\x0a\x05t", 5),                           // a name past its metric
        QByteArray("\x0f", 1),                                        // wire type 7
        QByteArray(int(sparkplug::kMaxCommandBytes) + 1, '\0'),       // too large
    };
    for (const QByteArray& b : bad) {
        std::vector<sparkplug::CommandMetric> metrics;
        QString why;
        // Only the first 8 bytes are printed, which keeps the oversized entry from flooding the
        // output.
        EXPECT_FALSE(sparkplug::DecodeCommand(b, &metrics, &why)) << b.left(8).toHex().toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
}

TEST(SparkplugCodec, RestampGivesAHeldPayloadItsNewSeqAndMarksItHistorical) {
    // Payload{timestamp 1, metrics [Metric{name "t", int_value 5}], seq 7}
    const QByteArray held("\x08\x01\x12\x05\x0a\x01t\x50\x05\x18\x07", 11);
    QByteArray out;
    // The metric's length grows from 5 to 7 for the two added bytes, and seq 200 needs two varint
    // bytes: c8 01 is 0x48 + 1 * 128.
    ASSERT_TRUE(sparkplug::Restamp(held, 200, true, &out));
    // Fields in number order: timestamp, the metric with is_historical (5) added, seq 200.
    EXPECT_EQ(out.toHex().toStdString(), QByteArray("\x08\x01\x12\x07\x0a\x01t\x28\x01\x50\x05\x18\xc8\x01", 14)
                                             .toHex()
                                             .toStdString());
    // The length byte ff announces a further varint byte that never comes, so the restamp must
    // report failure.
    EXPECT_FALSE(sparkplug::Restamp(QByteArray("\x12\xff", 2), 1, true, &out));
}

} // namespace
