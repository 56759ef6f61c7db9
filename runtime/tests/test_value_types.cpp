// Data types of tags: literal device words to engineering values and back, the orders, the
// edges of every type, and the optional tag-file columns.
#include "value_types.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace talvek::runtime;

namespace {

// Sets typeGiven and orderGiven, so a spec built here stands for a tag that names both its type
// and its order; the tests about columns and types left out start from a plain ValueSpec instead.
// The default order CDAB puts the least significant word first, so a case that names no order
// lists its low word first: int32 -2 is {0xFFFE, 0xFFFF}. The length counts characters, two to a
// word, so string:5 takes three words.
ValueSpec TypeSpec(DataType type, Order order = Order::CDAB, double scale = 1, double offset = 0,
               int length = 0) {
    ValueSpec s;
    s.type = type;
    s.typeGiven = true;
    s.order = order;
    s.orderGiven = true;
    s.scale = scale;
    s.offset = offset;
    s.stringLength = length;
    return s;
}

// One row of the decode table, which drives both directions. The text is compared character by
// character, so it also pins down the formatting: a raw -100 with scale 0.1 has to read "-10.0",
// not "-10".
struct DecodeCase {
    const char* what;
    ValueSpec valueSpec;
    std::vector<uint16_t> words; // device words in address order
    const char* text;            // nullptr: the words are no value of the type
    // False where decoding loses something or the way back is closed. NaN and the infinities
    // decode to text that EncodeValue refuses to write. Bytes after a NUL, or in the unused half
    // of the last word of an odd-length string, are dropped on reading: 0x584F ends string:5 with
    // 'O' and ignores the 0x58, which encoding would write as zero.
    bool roundTrip;              // encoding the text gives the words back
};

// GoogleTest prints a failing parameter through this operator, and would otherwise dump the bytes
// of the struct. The lookup goes by the argument's type, so the operator has to stay in the same
// namespace as DecodeCase.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.what;
}

using D = DataType;
using O = Order;

// The order letters name bytes from the most significant, A, to the least. For 305419896, which is
// 0x12345678, ABCD gives {0x1234, 0x5678}, CDAB swaps the words, BADC swaps the bytes within each
// word, and DCBA does both. With 64 bits the word swap reverses all four words. A single word
// feels only the byte swap, so ABCD and CDAB read alike there. Strings are the special case: ABCD
// and CDAB both take the first character from the low byte (0x4548 is "HE"), while BADC takes it
// from the high byte.
const DecodeCase kDecodeCases[] = {
    {"int16 min", TypeSpec(D::Int16, O::ABCD), {0x8000}, "-32768", true},
    {"int16 min bytes swapped", TypeSpec(D::Int16, O::BADC), {0x0080}, "-32768", true},
    {"int16 -1", TypeSpec(D::Int16, O::CDAB), {0xFFFF}, "-1", true},
    {"uint16 max", TypeSpec(D::UInt16, O::CDAB), {0xFFFF}, "65535", true},
    {"uint16 DCBA swaps bytes", TypeSpec(D::UInt16, O::DCBA), {0x3412}, "4660", true},
    {"int32 ABCD", TypeSpec(D::Int32, O::ABCD), {0x1234, 0x5678}, "305419896", true},
    {"int32 CDAB", TypeSpec(D::Int32, O::CDAB), {0x5678, 0x1234}, "305419896", true},
    {"int32 BADC", TypeSpec(D::Int32, O::BADC), {0x3412, 0x7856}, "305419896", true},
    {"int32 DCBA", TypeSpec(D::Int32, O::DCBA), {0x7856, 0x3412}, "305419896", true},
    {"int32 min CDAB", TypeSpec(D::Int32, O::CDAB), {0x0000, 0x8000}, "-2147483648", true},
    {"int32 min ABCD", TypeSpec(D::Int32, O::ABCD), {0x8000, 0x0000}, "-2147483648", true},
    {"int32 -1", TypeSpec(D::Int32, O::DCBA), {0xFFFF, 0xFFFF}, "-1", true},
    {"uint32 max", TypeSpec(D::UInt32, O::CDAB), {0xFFFF, 0xFFFF}, "4294967295", true},
    {"uint32 high bit", TypeSpec(D::UInt32, O::ABCD), {0x8000, 0x0001}, "2147483649", true},
    {"int64 ABCD", TypeSpec(D::Int64, O::ABCD), {0x0102, 0x0304, 0x0506, 0x0708}, "72623859790382856", true},
    {"int64 CDAB", TypeSpec(D::Int64, O::CDAB), {0x0708, 0x0506, 0x0304, 0x0102}, "72623859790382856", true},
    {"int64 BADC", TypeSpec(D::Int64, O::BADC), {0x0201, 0x0403, 0x0605, 0x0807}, "72623859790382856", true},
    {"int64 DCBA", TypeSpec(D::Int64, O::DCBA), {0x0807, 0x0605, 0x0403, 0x0201}, "72623859790382856", true},
    {"int64 min ABCD", TypeSpec(D::Int64, O::ABCD), {0x8000, 0, 0, 0}, "-9223372036854775808", true},
    {"int64 min CDAB", TypeSpec(D::Int64, O::CDAB), {0, 0, 0, 0x8000}, "-9223372036854775808", true},
    {"int64 max DCBA", TypeSpec(D::Int64, O::DCBA), {0xFFFF, 0xFFFF, 0xFFFF, 0xFF7F}, "9223372036854775807", true},
    {"uint64 max", TypeSpec(D::UInt64, O::ABCD), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615", true},
    {"uint64 2^63", TypeSpec(D::UInt64, O::CDAB), {0, 0, 0, 0x8000}, "9223372036854775808", true},
    {"float32 ABCD", TypeSpec(D::Float32, O::ABCD), {0x3FC0, 0x0000}, "1.5", true},
    {"float32 CDAB", TypeSpec(D::Float32, O::CDAB), {0x0000, 0x3FC0}, "1.5", true},
    {"float32 BADC", TypeSpec(D::Float32, O::BADC), {0xC03F, 0x0000}, "1.5", true},
    {"float32 DCBA", TypeSpec(D::Float32, O::DCBA), {0x0000, 0xC03F}, "1.5", true},
    {"float32 0.1 in float precision", TypeSpec(D::Float32, O::ABCD), {0x3DCC, 0xCCCD}, "0.1", true},
    {"float32 -0", TypeSpec(D::Float32, O::CDAB), {0x0000, 0x8000}, "-0", true},
    {"float32 +0", TypeSpec(D::Float32, O::CDAB), {0x0000, 0x0000}, "0", true},
    {"float32 NaN", TypeSpec(D::Float32, O::ABCD), {0x7FC0, 0x0000}, "nan", false},
    {"float32 +inf", TypeSpec(D::Float32, O::ABCD), {0x7F80, 0x0000}, "inf", false},
    {"float32 -inf", TypeSpec(D::Float32, O::CDAB), {0x0000, 0xFF80}, "-inf", false},
    {"float32 max", TypeSpec(D::Float32, O::ABCD), {0x7F7F, 0xFFFF}, "3.4028235e+38", true},
    {"float32 smallest subnormal", TypeSpec(D::Float32, O::ABCD), {0x0000, 0x0001}, "1e-45", true},
    {"float64 ABCD", TypeSpec(D::Float64, O::ABCD), {0x3FF0, 0, 0, 0}, "1", true},
    {"float64 CDAB", TypeSpec(D::Float64, O::CDAB), {0, 0, 0, 0x3FF0}, "1", true},
    {"float64 BADC", TypeSpec(D::Float64, O::BADC), {0xF03F, 0, 0, 0}, "1", true},
    {"float64 DCBA", TypeSpec(D::Float64, O::DCBA), {0, 0, 0, 0xF03F}, "1", true},
    {"float64 0.1", TypeSpec(D::Float64, O::ABCD), {0x3FB9, 0x9999, 0x9999, 0x999A}, "0.1", true},
    {"float64 -0", TypeSpec(D::Float64, O::ABCD), {0x8000, 0, 0, 0}, "-0", true},
    {"float64 NaN", TypeSpec(D::Float64, O::CDAB), {0, 0, 0, 0x7FF8}, "nan", false},
    {"float64 -inf", TypeSpec(D::Float64, O::ABCD), {0xFFF0, 0, 0, 0}, "-inf", false},
    {"bcd16 9999", TypeSpec(D::Bcd16, O::CDAB), {0x9999}, "9999", true},
    {"bcd16 bytes swapped", TypeSpec(D::Bcd16, O::BADC), {0x3412}, "1234", true},
    {"bcd16 0", TypeSpec(D::Bcd16, O::CDAB), {0x0000}, "0", true},
    {"bcd16 bad low nibble", TypeSpec(D::Bcd16, O::CDAB), {0x12A4}, nullptr, false},
    {"bcd16 bad top nibble", TypeSpec(D::Bcd16, O::CDAB), {0xF000}, nullptr, false},
    {"bcd32 CDAB", TypeSpec(D::Bcd32, O::CDAB), {0x5678, 0x1234}, "12345678", true},
    {"bcd32 ABCD 99999999", TypeSpec(D::Bcd32, O::ABCD), {0x9999, 0x9999}, "99999999", true},
    {"bcd32 bad nibble in the second word", TypeSpec(D::Bcd32, O::ABCD), {0x0000, 0x000B}, nullptr, false},
    {"string:5 first character in the low byte", TypeSpec(D::String, O::CDAB, 1, 0, 5), {0x4548, 0x4C4C, 0x004F}, "HELLO", true},
    {"string:5 ABCD as CDAB", TypeSpec(D::String, O::ABCD, 1, 0, 5), {0x4548, 0x4C4C, 0x004F}, "HELLO", true},
    {"string:5 BADC: first character in the high byte", TypeSpec(D::String, O::BADC, 1, 0, 5), {0x4845, 0x4C4C, 0x4F00}, "HELLO", true},
    {"string:5 padding byte ignored", TypeSpec(D::String, O::CDAB, 1, 0, 5), {0x4548, 0x4C4C, 0x584F}, "HELLO", false},
    {"string:4 ends at NUL", TypeSpec(D::String, O::CDAB, 1, 0, 4), {0x4241, 0x0000}, "AB", true},
    {"string:4 nothing after NUL", TypeSpec(D::String, O::CDAB, 1, 0, 4), {0x0041, 0x4443}, "A", false},
    {"string:2 control and backslash escaped", TypeSpec(D::String, O::CDAB, 1, 0, 2), {0x0A5C}, "\\\\\\x0A", true},
    {"string:2 Latin-1", TypeSpec(D::String, O::CDAB, 1, 0, 2), {0x00E9}, "\xc3\xa9", true},
    {"int16 scaled", TypeSpec(D::Int16, O::CDAB, 0.1), {0xFF9C}, "-10.0", true},
    {"uint16 scale and offset", TypeSpec(D::UInt16, O::CDAB, 0.1, -40), {0x0001}, "-39.9", true},
    {"int32 milli", TypeSpec(D::Int32, O::CDAB, 0.001), {0xCD15, 0x075B}, "123456.789", true},
    {"uint16 step three tenths", TypeSpec(D::UInt16, O::CDAB, 0.1), {0x0003}, "0.3", true},
    {"float32 scaled", TypeSpec(D::Float32, O::ABCD, 2, 1), {0x3FC0, 0x0000}, "4", true},
    {"bcd16 scaled", TypeSpec(D::Bcd16, O::CDAB, 0.01), {0x1234}, "12.34", true},
    {"bit", TypeSpec(D::Bit), {1}, "1", true},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Decodes the words, compares the text, then encodes that same text with the same spec and expects
// the original words. The return trip catches a decoder and an encoder that disagree about an
// order or a scale, and the fixed text catches the two being wrong in the same way.
TEST_P(Decode, WordsToValueAndBack) {
    const DecodeCase& c = GetParam();
    Value v;
    QString error;
    const bool ok = DecodeValue(c.valueSpec, c.words.data(), int(c.words.size()), &v, &error);
    // A row without text must fail because of a BCD nibble, since the message is checked for
    // "above 9" whatever the row. A row whose words are refused for another reason would need its
    // own expected message. The return is needed because the checks below build a QString from the
    // text and expect success.
    if (!c.text) {
        EXPECT_FALSE(ok) << ValueText(v).toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("above 9"))) << error.toStdString();
        // The same words are refused on the way in too: no value of the type encodes to them.
        return;
    }
    // An assertion rather than an expectation: after a failed decode the value means nothing, and
    // comparing its text would only add a second, misleading failure.
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(ValueText(v), QString::fromUtf8(c.text));
    if (c.roundTrip) {
        std::vector<uint16_t> back;
        ASSERT_TRUE(EncodeValue(c.valueSpec, QString::fromUtf8(c.text), &back, &error))
            << error.toStdString();
        // Whole vectors are compared, so the number of words counts as well: string:4 holding "AB"
        // has to come back as two words, the second one zero, not as one.
        EXPECT_EQ(back, c.words);
    }
}

// The prefix makes this suite "Types/Decode". That keeps it apart from the plain TEST(Decode, ...)
// cases below, which use the default fixture; GoogleTest does not allow two fixture classes within
// one suite name.
INSTANTIATE_TEST_SUITE_P(Types, Decode, ::testing::ValuesIn(kDecodeCases));

// Looks at the Value itself and its JSON form, which the table above does not: the kind, the
// integer or double member, and whether JSON gets a number or a string.
TEST(Decode, ExactIntegersAndJson) {
    // Integers beyond ±2^53 stay exact: as text in JSON, where a double would round them.
    const std::vector<uint16_t> min64{0, 0, 0, 0x8000}, one{0x3FC0, 0};
    Value v;
    QString error;
    ASSERT_TRUE(DecodeValue(TypeSpec(D::Int64), min64.data(), 4, &v, &error));
    // The kind has to be Int, because a value carried as a double would already have lost its low
    // digits beyond 2^53, before any text was made from it.
    EXPECT_EQ(v.kind, Value::Int);
    EXPECT_EQ(v.i, INT64_MIN);
    // QJsonValue compares types too, so a JSON number would fail here. A double could hold -2^63
    // exactly, as it is a power of two; the string comes from the ±2^53 limit, not from a test of
    // whether this particular integer would survive.
    EXPECT_EQ(ValueJson(v), QJsonValue(QStringLiteral("-9223372036854775808")));
    ASSERT_TRUE(DecodeValue(TypeSpec(D::Float32, O::ABCD), one.data(), 2, &v, &error));
    EXPECT_EQ(ValueJson(v), QJsonValue(1.5));
    const std::vector<uint16_t> nan{0x7FC0, 0};
    ASSERT_TRUE(DecodeValue(TypeSpec(D::Float32, O::ABCD), nan.data(), 2, &v, &error));
    // NaN is unequal even to itself, so EXPECT_EQ could never pass here. JSON has no number for it
    // either, which is why the next check expects the text "nan".
    EXPECT_TRUE(std::isnan(v.d));
    EXPECT_EQ(ValueJson(v), QJsonValue(QStringLiteral("nan")));
    // Too few words is refused, not read past.
    EXPECT_FALSE(DecodeValue(TypeSpec(D::Float64), one.data(), 2, &v, &error));
}

// The number of values follows from the number of words: four words of int32 make two values. Each
// pair is put in order by itself, so {0x0002, 0x0000} is 2 in CDAB, and the pairs keep their
// address order.
TEST(Decode, ArraysOfValues) {
    std::vector<Value> values;
    QString error;
    ASSERT_TRUE(DecodeValues(TypeSpec(D::Int32, O::CDAB), {0xFFFF, 0xFFFF, 0x0002, 0x0000}, &values, &error));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(ValueText(values[0]), QStringLiteral("-1"));
    EXPECT_EQ(ValueText(values[1]), QStringLiteral("2"));
    // The first word is valid BCD and the second is not. One bad value fails the whole call, so a
    // caller has to check the result before using the vector.
    EXPECT_FALSE(DecodeValues(TypeSpec(D::Bcd16), {0x0001, 0x000A}, &values, &error));
}

// The expected message is only a fragment, matched anywhere in the error. Rows can therefore check
// the part that matters, such as the type's range or the computed raw value, without fixing the
// full wording.
struct Rejection {
    ValueSpec valueSpec;
    const char* text;
    const char* says;
};

// Scaled rows show how the raw value is found: subtract the offset, then divide by the scale. With
// offset -40, "-41" gives raw -1, which uint16 cannot hold. With scale 0.1, "3276.8" gives 32768,
// one above int16, and "1.25" gives 12.5, which lies between two steps and is refused rather than
// rounded. With scale 2, "1e17" gives 5e16, past 2^53.
TEST(Encode, RejectsWithAClearMessage) {
    // For float32 the limit is applied after rounding. 3.4028235677973366e38 lies halfway between
    // the largest float and 2^128 and would round up to infinity, so it is refused; the accepted
    // forms further down hold a value just short of that point. At the other end, 1e-50 is far
    // below half the smallest subnormal and would turn into 0 unnoticed. A scale can also push a
    // harmless value out: 1e30 over 1e-10 is a raw 1e40.
    const Rejection cases[] = {
        {TypeSpec(D::Int16), "32768", "does not fit int16 (-32768 to 32767)"},
        {TypeSpec(D::Int16), "-32769", "does not fit int16"},
        {TypeSpec(D::UInt16), "-1", "does not fit uint16 (0 to 65535)"},
        {TypeSpec(D::UInt16), "65536", "does not fit uint16"},
        {TypeSpec(D::Int32), "2147483648", "does not fit int32 (-2147483648 to 2147483647)"},
        {TypeSpec(D::UInt64), "18446744073709551616", "does not fit uint64"},
        {TypeSpec(D::Int64), "-9223372036854775809", "does not fit int64"},
        {TypeSpec(D::Int16), "nan", "NaN cannot be written"},
        {TypeSpec(D::Float32), "NaN", "NaN cannot be written"},
        {TypeSpec(D::Float32), "-inf", "not finite"},
        {TypeSpec(D::Float64), "infinity", "not finite"},
        {TypeSpec(D::Float32), "1e39", "beyond the range of float32"},
        {TypeSpec(D::Float32), "3.4028235677973366e38", "beyond the range of float32"},
        {TypeSpec(D::Float32, O::CDAB, 1e-10), "1e30", "beyond the range of float32 (±3.40282e+38) (raw 1e+40"},
        {TypeSpec(D::Float32), "1e-50", "too small for the range of float32"},
        {TypeSpec(D::Float64), "1e400", "out of range for float64"},
        {TypeSpec(D::Float64, O::CDAB, 1e-300), "1e300", "does not fit float64"},
        {TypeSpec(D::Int16), "12.5", "not a whole number"},
        {TypeSpec(D::Int16, O::CDAB, 0.1), "1.25", "falls between two steps of int16 (raw 12.5"},
        {TypeSpec(D::Int16, O::CDAB, 0.1), "3276.8", "does not fit int16 (-32768 to 32767) (raw 32768"},
        {TypeSpec(D::UInt16, O::CDAB, 1, -40), "-41", "does not fit uint16 (0 to 65535) (raw -1"},
        {TypeSpec(D::Int64, O::CDAB, 2), "1e17", "beyond ±2^53"},
        {TypeSpec(D::UInt16), "abc", "not a number for uint16"},
        {TypeSpec(D::UInt16), "", "not a number"},
        {TypeSpec(D::UInt16), "1 2", "not a number"},
        {TypeSpec(D::UInt16), "0x", "not a number"},
        {TypeSpec(D::Int16), "0x10000", "does not fit the 16 bits of int16"},
        {TypeSpec(D::Float32), "0x3FC00000", "hex values go with unscaled integer types"},
        {TypeSpec(D::Int16, O::CDAB, 0.5), "0x10", "with a scale or offset"},
        {TypeSpec(D::Bcd16), "10000", "does not fit bcd16 (0 to 9999)"},
        {TypeSpec(D::Bcd16), "-1", "does not fit bcd16"},
        {TypeSpec(D::Bcd32), "100000000", "does not fit bcd32 (0 to 99999999)"},
        {TypeSpec(D::Bcd16), "0x1234", "hex values go with unscaled integer types"},
        {TypeSpec(D::String, O::CDAB, 1, 0, 3), "ABCD", "has 4 characters, string:3 holds 3"},
        {TypeSpec(D::String, O::CDAB, 1, 0, 4), "\xe2\x82\xac", "not Latin-1"},
        {TypeSpec(D::String, O::CDAB, 1, 0, 4), "a\\q", "a backslash starts"},
        {TypeSpec(D::String, O::CDAB, 1, 0, 4), "a\\x4", "a backslash starts"},
        {TypeSpec(D::Bit), "2", "not 0 or 1"},
    };
    for (const Rejection& c : cases) {
        // Declared inside the loop so that each row starts with an empty error; a message left by
        // the previous row could otherwise satisfy the next check.
        std::vector<uint16_t> units;
        QString error;
        EXPECT_FALSE(EncodeValue(c.valueSpec, QString::fromUtf8(c.text), &units, &error))
            << c.text << " gave " << units.size() << " units";
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says)))
            << c.text << ": '" << error.toStdString() << "'";
    }
}

// The counterpart of the rejections. Hex is taken as a bit pattern, so 0xFFFF fits int16 as -1
// although decimal 65535 would not. Decimal and exponent forms pass for integers when the result
// is whole, as "1.2e1" is 12. An escape takes exactly two hex digits, so "\x00B" is a NUL followed
// by 'B', giving 0x4200 with the first character in the low byte. Short strings are filled with
// NUL up to the full word count.
TEST(Encode, FormsThatAreAccepted) {
    struct Case {
        ValueSpec valueSpec;
        const char* text;
        std::vector<uint16_t> words;
    } cases[] = {
        {TypeSpec(D::Int16), "0xFFFF", {0xFFFF}}, // a hex bit pattern: -1
        {TypeSpec(D::Int32, O::CDAB), "-2", {0xFFFE, 0xFFFF}},
        {TypeSpec(D::Int32, O::ABCD), " +7 ", {0x0000, 0x0007}},
        {TypeSpec(D::Int16), "12.0", {0x000C}},
        {TypeSpec(D::Int16), "1.2e1", {0x000C}},
        {TypeSpec(D::UInt16), "-0", {0x0000}},
        {TypeSpec(D::UInt64), "0xFFFFFFFFFFFFFFFF", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {TypeSpec(D::Float32, O::ABCD), "0.1", {0x3DCC, 0xCCCD}},   // nearest float
        {TypeSpec(D::Float32, O::ABCD), "-.5", {0xBF00, 0x0000}},
        {TypeSpec(D::Float32, O::ABCD), "-3.4028235677973362e38", {0xFF7F, 0xFFFF}}, // rounds to -max
        {TypeSpec(D::Int16, O::CDAB, 0.1), "23.5", {0x00EB}},        // 235 steps of 0.1
        {TypeSpec(D::String, O::CDAB, 1, 0, 3), "A", {0x0041, 0x0000}}, // padded with NUL
        {TypeSpec(D::String, O::CDAB, 1, 0, 2), "\\x00B", {0x4200}},
        {TypeSpec(D::Bcd32, O::CDAB), "1", {0x0001, 0x0000}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> units;
        QString error;
        ASSERT_TRUE(EncodeValue(c.valueSpec, QString::fromUtf8(c.text), &units, &error))
            << c.text << ": " << error.toStdString();
        EXPECT_EQ(units, c.words) << c.text;
    }
}

// Follows values through the list form and the byte form. The 2 passed to EncodeValues counts
// values, not words: two float32 values come out as four words.
TEST(Encode, SeveralValuesAndHostBytes) {
    std::vector<uint16_t> units;
    QString error;
    ASSERT_TRUE(EncodeValues(TypeSpec(D::Float32, O::ABCD), QStringLiteral("1.5, -0"), 2, &units, &error));
    // Negative zero keeps its sign, which in ABCD is the top bit of the first word, 0x8000.
    // Comparing the decoded numbers would miss a lost sign, because -0 equals 0.
    EXPECT_EQ(units, (std::vector<uint16_t>{0x3FC0, 0x0000, 0x8000, 0x0000}));
    EXPECT_FALSE(EncodeValues(TypeSpec(D::Int32), QStringLiteral("1,2,3"), 2, &units, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("3 values given, the tag holds 2")));
    // A string takes the whole text, commas and all.
    ASSERT_TRUE(EncodeValues(TypeSpec(D::String, O::CDAB, 1, 0, 4), QStringLiteral("a,b"), 1, &units, &error));
    EXPECT_EQ(units, (std::vector<uint16_t>{0x2C61, 0x0062}));
    // The host's byte arrays: words low byte first, bits one byte each.
    const QByteArray wordBytes = BytesFromUnits(false, {0x1234, 0xABCD});
    // The explicit length matters for these byte literals: where one contains \x00, a QByteArray
    // built from the pointer alone would stop at that byte.
    EXPECT_EQ(wordBytes, QByteArray("\x34\x12\xCD\xAB", 4));
    EXPECT_EQ(UnitsFromBytes(false, wordBytes), (std::vector<uint16_t>{0x1234, 0xABCD}));
    EXPECT_EQ(UnitsFromBytes(true, QByteArray("\x01\x00\x01", 3)), (std::vector<uint16_t>{1, 0, 1}));
    // A scaled int32 pair from GetRegisterData's bytes, and a write of it back.
    ValueSpec valueSpec = TypeSpec(D::Int32, O::CDAB, 0.5);
    valueSpec.unit = QStringLiteral("bar");
    std::vector<Value> values;
    // Eight bytes become the words 0xFFFF, 0xFFFF, 0x0003, 0x0000, and in CDAB the raw integers -1
    // and 3. The scale of 0.5 turns them into -0.5 and 1.5; the text then joins the values with a
    // space and names the unit once, at the end.
    ASSERT_TRUE(DecodeBytes(valueSpec, false, QByteArray("\xFF\xFF\xFF\xFF\x03\x00\x00\x00", 8), &values, &error));
    EXPECT_EQ(ValuesText(values, valueSpec.unit), QStringLiteral("-0.5 1.5 bar"));
    QByteArray bytes;
    int count = 0;
    ASSERT_TRUE(EncodeBytes(valueSpec, false, QStringLiteral("-0.5"), 2, &bytes, &count, &error));
    EXPECT_EQ(bytes, QByteArray("\xFF\xFF\xFF\xFF", 4));
    // The count is in words: the single int32 written here takes four bytes, which are two words.
    EXPECT_EQ(count, 2);
}

// The count is in words for a word register and in bits for a bit register. Number types may
// repeat, so 6 words of float32 are 3 values, but 6 words of float64 leave a rest and are refused.
// A string is one value and has to match its length exactly: string:5 takes 3 words, no fewer and
// no more.
TEST(TagCount, AgainstTheDataType) {
    struct Case {
        bool bitRegister;
        const char* type; // "" : none given
        int count;
        const char* says; // nullptr: accepted
        int values;
    } cases[] = {
        {false, "", 3, nullptr, 3},
        {false, "float32", 2, nullptr, 1},
        {false, "float32", 6, nullptr, 3},
        {false, "float32", 1, "float32 needs 2 words, the count gives 1", 0},
        {false, "float64", 6, "count 6 is not a multiple of the 4 words of float64", 0},
        {false, "int64", 3, "int64 needs 4 words, the count gives 3", 0},
        {false, "string:5", 3, nullptr, 1},
        {false, "string:5", 2, "string:5 needs 3 words, the count gives 2", 0},
        {false, "string:5", 6, "string:5 takes 3 words, the count gives 6", 0},
        {false, "string", 4, nullptr, 1}, // eight characters
        {false, "bit", 1, "bit goes with a bit register type", 0},
        {true, "", 16, nullptr, 16},
        {true, "bit", 2, nullptr, 2},
        {true, "int16", 16, "int16 needs a word register type", 0},
    };
    for (const Case& c : cases) {
        ValueSpec valueSpec;
        // With no type named, typeGiven stays false, and the register kind alone decides what a
        // value is: one word or one bit each, so the number of values equals the count.
        if (*c.type) {
            ASSERT_TRUE(ParseDataType(QString::fromLatin1(c.type), &valueSpec.type, &valueSpec.stringLength));
            valueSpec.typeGiven = true;
        }
        QString reason;
        // Takes the spec by pointer because it may complete it, as with a string that has no
        // length. ValueCount below therefore has to see the spec as this call leaves it, and only
        // once the count has been accepted.
        const bool ok = CheckCount(&valueSpec, c.bitRegister, c.count, &reason);
        EXPECT_EQ(ok, c.says == nullptr) << c.type << " x " << c.count << ": " << reason.toStdString();
        if (ok) {
            EXPECT_EQ(ValueCount(valueSpec, c.count), c.values) << c.type;
        } else {
            EXPECT_TRUE(reason.contains(QString::fromLatin1(c.says))) << reason.toStdString();
        }
    }
    ValueSpec s;
    s.type = DataType::String;
    QString reason;
    ASSERT_TRUE(CheckCount(&s, false, 4, &reason));
    // A string without a length takes all the words of the count, at two characters each: 4 words
    // give 8.
    EXPECT_EQ(s.stringLength, 8);
    // A bit tag with a scale (the data type left out) has nothing to scale.
    ValueSpec bit;
    bit.scale = 2;
    EXPECT_FALSE(CheckCount(&bit, true, 1, &reason));
    EXPECT_TRUE(reason.contains(QStringLiteral("bits take no order, scale"))) << reason.toStdString();
}

// The station may be left out altogether. A first field that names a data type is read as the
// type, and the fields after it move up by one, as in the °C row. An empty field keeps its place
// and leaves the default, such as scale 1. Names are accepted in either case and reported in one
// form, so "cdab" comes back as "CDAB".
TEST(TagColumns, OptionalColumnsAfterTheCount) {
    struct Case {
        QStringList fields; // from column 5 on
        const char* station;
        const char* type;
        const char* order; // "" : not given
        double scale, offset;
        const char* unit;
        double deadband;
    } cases[] = {
        {{}, "", "uint16", "", 1, 0, "", 0},
        {{QStringLiteral("3")}, "3", "uint16", "", 1, 0, "", 0},
        {{QStringLiteral("float32"), QStringLiteral("cdab"), QStringLiteral("0.1"),
          QStringLiteral("0"), QStringLiteral("°C")},
         "", "float32", "CDAB", 0.1, 0, "°C", 0},
        {{QStringLiteral("7"), QStringLiteral("int32"), QStringLiteral("ABCD"), QString(),
          QStringLiteral("-5"), QStringLiteral("bar"), QStringLiteral("0.5")},
         "7", "int32", "ABCD", 1, -5, "bar", 0.5},
        {{QString(), QStringLiteral("String:12")}, "", "string:12", "", 1, 0, "", 0},
        {{QString(), QString(), QString(), QStringLiteral("2.5e-1")}, "", "uint16", "", 0.25, 0, "", 0},
    };
    for (const Case& c : cases) {
        QString station, reason;
        ValueSpec valueSpec;
        ASSERT_TRUE(ParseTagColumns(c.fields, &station, &valueSpec, &reason))
            << c.fields.join(QLatin1Char(',')).toStdString() << ": " << reason.toStdString();
        EXPECT_EQ(station, QString::fromLatin1(c.station));
        EXPECT_EQ(DataTypeName(valueSpec.type, valueSpec.stringLength), QString::fromLatin1(c.type));
        // An empty expected order begins with the terminating NUL, so this reads as "an order was
        // expected". Without one, the order itself is not compared; only the flag tells that the
        // column was left out.
        EXPECT_EQ(valueSpec.orderGiven, *c.order != 0);
        if (valueSpec.orderGiven) {
            EXPECT_EQ(OrderName(valueSpec.order), QString::fromLatin1(c.order));
        }
        // Exact comparison of doubles is right here: the text "0.1" and the literal 0.1 both stand
        // for the nearest double, so a difference would mean that parsing lost precision.
        EXPECT_EQ(valueSpec.scale, c.scale);
        EXPECT_EQ(valueSpec.offset, c.offset);
        EXPECT_EQ(valueSpec.unit, QString::fromUtf8(c.unit));
        EXPECT_EQ(valueSpec.deadband, c.deadband);
    }
    // Each row breaks one column and expects the message to name it. A scale of 0 is refused, as
    // no raw value could be found from a written one. The fields arrive already split, so "1,5"
    // tests a decimal comma inside one field. The columns are station, type, order, scale, offset,
    // unit and deadband, which makes the eighth field of the last row one too many.
    const struct {
        QStringList fields;
        const char* says;
    } bad[] = {
        {{QStringLiteral("abc")}, "'abc' is neither a station (0 to 255) nor a data type"},
        {{QString(), QStringLiteral("float16")}, "unknown data type 'float16'"},
        {{QString(), QStringLiteral("int32"), QStringLiteral("ACBD")}, "unknown order 'ACBD'"},
        {{QString(), QStringLiteral("int32"), QString(), QStringLiteral("x")}, "scale 'x' is not a number"},
        {{QString(), QStringLiteral("int32"), QString(), QStringLiteral("nan")}, "scale 'nan' is not a number"},
        {{QString(), QStringLiteral("int32"), QString(), QStringLiteral("0")}, "scale 0"},
        {{QString(), QStringLiteral("int32"), QString(), QString(), QStringLiteral("1,5")}, "offset '1,5'"},
        {{QString(), QStringLiteral("int32"), QString(), QString(), QString(), QString(), QStringLiteral("-1")}, "deadband '-1' is below 0"},
        {{QString(), QStringLiteral("string:4"), QString(), QStringLiteral("2")}, "go with number types, not string:4"},
        {{QString(), QStringLiteral("bit"), QStringLiteral("ABCD")}, "bits have no byte order"},
        {{QString(), QStringLiteral("int16"), QString(), QString(), QString(), QString(), QString(), QStringLiteral("x")}, "too many fields"},
    };
    for (const auto& c : bad) {
        QString station, reason;
        ValueSpec valueSpec;
        EXPECT_FALSE(ParseTagColumns(c.fields, &station, &valueSpec, &reason)) << c.says;
        EXPECT_TRUE(reason.contains(QString::fromUtf8(c.says))) << reason.toStdString();
    }
}

// The suffix starts at the first slash: what stands before it is returned unchanged, with its own
// count such as ":4", followed by the type and then, if given, the order. A slash with nothing
// after it is refused rather than read as "no type", and so is a third part.
TEST(TagColumns, TypeSuffixOfAReference) {
    const struct {
        const char* text;
        const char* base; // nullptr: refused
        const char* type;
        const char* order;
    } cases[] = {
        {"h:word@100:4", "h:word@100:4", "uint16", ""},
        {"h:word@100/float32", "h:word@100", "float32", ""},
        {"h:word@100:4/int32/abcd", "h:word@100:4", "int32", "ABCD"},
        {"8@7/string:5", "8@7", "string:5", ""},
        {"h:word@100/float99", nullptr, "", ""},
        {"h:word@100/int32/ABCD/x", nullptr, "", ""},
        {"h:word@100/", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        QString base, reason;
        ValueSpec valueSpec;
        const bool ok = SplitTypeSuffix(QString::fromLatin1(c.text), &base, &valueSpec, &reason);
        ASSERT_EQ(ok, c.base != nullptr) << c.text << ": " << reason.toStdString();
        // A refused reference has to give a reason. The remaining checks are skipped, because the
        // base and the spec have no expected content after a refusal.
        if (!ok) {
            EXPECT_FALSE(reason.isEmpty());
            continue;
        }
        EXPECT_EQ(base, QString::fromLatin1(c.base));
        EXPECT_EQ(DataTypeName(valueSpec.type, valueSpec.stringLength), QString::fromLatin1(c.type));
        EXPECT_EQ(valueSpec.orderGiven ? OrderName(valueSpec.order) : QString(), QString::fromLatin1(c.order));
    }
}

} // namespace
