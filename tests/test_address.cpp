// The address converter: the address text of each register type as a bit or word number.
#include "protocol/address.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    int regType;
    const char* text;
    int expected;
};

class AddressConversion : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressConversion, Converts) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(ConvertAddress(c.regType, QString::fromLatin1(c.text)), c.expected)
        << "type " << c.regType << " text '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    RegisterTypes, AddressConversion,
    ::testing::Values(
        // word digits + hex bit digit (types 0..5)
        AddressCase{0, "0", 0}, AddressCase{0, "F", 15}, AddressCase{0, "A", 10},
        AddressCase{0, "10", 16}, AddressCase{0, "100A", 1610}, AddressCase{0, "1F", 31},
        AddressCase{1, "23", 35}, AddressCase{2, "127F", 2047}, AddressCase{4, "00", 0},
        AddressCase{0, "", -1}, AddressCase{3, "", -1}, AddressCase{5, "", -1},
        AddressCase{5, "12G", 192},                               // bit digit does not convert: 0
        AddressCase{3, "X5", 5},                                  // word part does not convert: 0
        AddressCase{0, "-1F", -1},                                // word -1, bit 15
        AddressCase{0, "-5", 5},                                  // word part is a lone minus sign
        AddressCase{0, "G", 0}, AddressCase{5, "32767F", 524287}, // last bit of the largest area
        // 32-bit arithmetic: the word part times 16 wraps like the device's arithmetic
        AddressCase{0, "2147483647F", -1},
        // decimal notation (types 6..16 and every type outside 0..5)
        AddressCase{6, "35", 35}, AddressCase{6, "1F", 0}, AddressCase{7, "", 0},
        AddressCase{8, "100", 100}, AddressCase{8, "1A", 0}, AddressCase{8, "", 0},
        AddressCase{13, "-5", -5}, AddressCase{16, "127", 127}, AddressCase{17, "42", 42},
        AddressCase{-1, "42", 42}, AddressCase{-1, "F", 0}, AddressCase{12, " 7", 7},
        AddressCase{9, "99999999999", 0})); // does not fit an int: does not convert

// The driver's data paths take only texts that can be an address: at most a sign, the ten
// digits of a 32-bit number and a bit digit, padding included. A longer text is refused before
// any of it is read, however long it is; shorter ones convert as above.
TEST(HostAddressText, LongerThanAnyAddressIsRefused) {
    const struct {
        int regType;
        QString text;
        int expected;
    } rows[] = {
        {0, QStringLiteral("-2147483648F"), 15}, // word -2^31 times 16 wraps to 0, bit 15
        {5, QStringLiteral("2147483647F"), -1},
        {8, QStringLiteral("+02147483647"), 2147483647},
        {17, QStringLiteral("   000000042"), 42},
        {8, QStringLiteral("0000000000042"), -1},
        {0, QStringLiteral("0000000000042"), -1},
        {-1, QStringLiteral("             "), -1},
        {8, QString(10000000, QLatin1Char('0')), -1},
        {8, QString(), 0},
        {0, QString(), -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ConvertHostAddress(r.regType, r.text), r.expected)
            << "type " << r.regType << " text of " << r.text.size() << " '"
            << r.text.left(20).toStdString() << "'";
}

} // namespace
