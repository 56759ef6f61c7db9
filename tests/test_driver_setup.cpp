// The driver object's start state, the setup calls and the address converter.
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(DriverObject, StartsEmptyWithItsStartValues) {
    auto d = std::make_unique<Talvek_CPU>();
    EXPECT_EQ(Probe(d).comInfo, nullptr);
    EXPECT_TRUE(Probe(d).readList.isEmpty());
    EXPECT_TRUE(Probe(d).writeList.isEmpty());
    EXPECT_TRUE(Probe(d).onceReadList.isEmpty());
    EXPECT_TRUE(Probe(d).requestQueue.empty());
    EXPECT_EQ(Probe(d).image.BlockCount(), 0);
    EXPECT_EQ(Probe(d).notifyCallback, nullptr);
    EXPECT_EQ(Probe(d).listCallback, nullptr);
    EXPECT_EQ(Probe(d).currentSource, 100);
    EXPECT_EQ(Probe(d).writeBurst, 0);
    EXPECT_EQ(Probe(d).onceBurst, 0);
    EXPECT_EQ(Probe(d).readCursor, 0);
    EXPECT_EQ(Probe(d).errorFlag, 0);
    EXPECT_EQ(Probe(d).current.status, 0);
    EXPECT_TRUE(Probe(d).current.name.isEmpty());
    EXPECT_TRUE(Probe(d).current.data.isEmpty());
    // Every byte of every area starts at zero.
    for (int type = 0; type <= 16; ++type) {
        const RegisterImage::Area area = Probe(d).image.AreaFor(type);
        ASSERT_NE(area.bytes, nullptr) << type;
        for (int i = 0; i < area.size; ++i) ASSERT_EQ(area.bytes[i], 0) << type << " " << i;
    }
}

TEST(DriverObject, CurrentSourceDirectlyFollowsTheCurrentRecord) {
    auto d = std::make_unique<Talvek_CPU>();
    const char* record = reinterpret_cast<const char*>(&Probe(d).current);
    EXPECT_EQ(reinterpret_cast<const char*>(&Probe(d).currentSource), record + sizeof(VarInfo));
    // A host reads it through the record pointer.
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(&Probe(d).current + 1), 100);
}

TEST(DriverSetup, SetComInfoKeepsThePointerAndZeroesTheSetupMembers) {
    auto d = std::make_unique<Talvek_CPU>();
    ComInfo first{};
    first.setupCount = 5;
    first.setupFlag = 6;
    first.retryCount = 4;
    d->SetComInfo(&first);
    EXPECT_EQ(Probe(d).comInfo, &first);
    EXPECT_EQ(first.setupCount, 0);
    EXPECT_EQ(first.setupFlag, 0);
    EXPECT_EQ(first.retryCount, 4);

    ComInfo second{};
    second.retryCount = 9;
    d->SetComInfo(&second);
    EXPECT_EQ(Probe(d).comInfo, &second);
    EXPECT_EQ(second.retryCount, 9); // counted on from what the host left there
}

void notifyA(int32_t, int32_t, int32_t, int32_t) {}
void notifyB(int32_t, int32_t, int32_t, int32_t) {}
void listA(QList<VarInfo>*, int32_t, int32_t) {}

TEST(DriverSetup, CallbacksAreReplacedAndFlashValuesStored) {
    auto d = std::make_unique<Talvek_CPU>();
    d->RegistCallBackFuncIntf(notifyA, listA);
    EXPECT_EQ(Probe(d).notifyCallback, &notifyA);
    d->RegistCallBackFuncIntf(notifyB, nullptr);
    EXPECT_EQ(Probe(d).notifyCallback, &notifyB);
    EXPECT_EQ(Probe(d).listCallback, nullptr);
    d->FlashLocalRegister(1, 2, 3);
    EXPECT_EQ(Probe(d).flashValues[0], 1);
    EXPECT_EQ(Probe(d).flashValues[2], 3);
    EXPECT_EQ(d->QueryFinishFlag(), 1);
}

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
        AddressCase{5, "12G", 192},   // bit digit does not convert: 0
        AddressCase{3, "X5", 5},      // word part does not convert: 0
        AddressCase{0, "-1F", -1},    // word -1, bit 15
        AddressCase{0, "-5", 5},      // word part is a lone minus sign
        AddressCase{0, "G", 0},
        AddressCase{5, "32767F", 524287}, // last bit of the largest area
        // 32-bit arithmetic: the word part times 16 wraps like the device's arithmetic
        AddressCase{0, "2147483647F", -1},
        // decimal notation (types 6..16 and every type outside 0..5)
        AddressCase{6, "35", 35}, AddressCase{6, "1F", 0}, AddressCase{7, "", 0},
        AddressCase{8, "100", 100}, AddressCase{8, "1A", 0}, AddressCase{8, "", 0},
        AddressCase{13, "-5", -5}, AddressCase{16, "127", 127}, AddressCase{17, "42", 42},
        AddressCase{-1, "42", 42}, AddressCase{-1, "F", 0}, AddressCase{12, " 7", 7},
        AddressCase{9, "99999999999", 0})); // does not fit an int: does not convert

} // namespace
