// Binary request frames: literal bytes for known records, cut fields, the length byte.
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using Builder = bool (*)(const VarInfo&, RequestEntry&);

// "16 00 0A" -> bytes
QByteArray Hex(const char* text) {
    QByteArray out;
    const std::string s(text);
    for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        out.append(char(std::strtol(s.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return out;
}

VarInfo Record(int ownerId, int writeFlag, int reqKind, int station, int regType, int address,
               int count, int auxA, int auxB, const QByteArray& data = QByteArray()) {
    VarInfo v{};
    v.ownerId = ownerId;
    v.writeFlag = writeFlag;
    v.reqKind = reqKind;
    v.station = station;
    v.regType = regType;
    v.address = address;
    v.count = count;
    v.auxA = auxA;
    v.auxB = auxB;
    v.data = data;
    v.itemId = 1234; // never sent
    v.status = 55;
    v.name = QStringLiteral("x");
    return v;
}

struct BinaryCase {
    const char* name;
    Builder build;
    VarInfo var;
    const char* frame;
    int expectedLength;
    int dataOffset;
    int dataLength;
};

void PrintTo(const BinaryCase& c, std::ostream* os) {
    *os << c.name;
}

class BinaryFrame : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryFrame, BuildsTheFrameAndTheEntryValues) {
    const BinaryCase& c = GetParam();
    RequestEntry entry{};
    ASSERT_TRUE(c.build(c.var, entry));
    EXPECT_EQ(entry.frame.toHex(' ').toUpper(), Hex(c.frame).toHex(' ').toUpper());
    EXPECT_EQ(entry.frameLength, Hex(c.frame).size());
    EXPECT_EQ(entry.expectedLength, c.expectedLength);
    EXPECT_EQ(entry.dataOffset, c.dataOffset);
    EXPECT_EQ(entry.dataLength, c.dataLength);
    EXPECT_EQ(entry.reserved1, 0);
    EXPECT_EQ(entry.reserved2, 0);
    EXPECT_EQ(entry.reserved3, 0);
    EXPECT_EQ(entry.var.itemId, 1234);
    EXPECT_EQ(entry.var.data, c.var.data);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BinaryFrame,
    ::testing::Values(
        BinaryCase{"Read", BuildBinaryRead, Record(0, 0, 3, 1, 8, 100, 10, 0, 0),
                   "16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 90", 45, 2, 40},
        BinaryCase{"Write", BuildBinaryWrite,
                   Record(5, 1, 2, 1, 9, 10, 2, -1, 0, Hex("34 12 78 56")),
                   "1A 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78 56 48",
                   5, 0, 0},
        BinaryCase{"WriteWithoutData", BuildBinaryWrite, Record(5, 1, 2, 1, 9, 10, 2, -1, 0),
                   "16 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 30", 5, 0, 0},
        // a register type no area has is sent as it is
        BinaryCase{"ReadRegisterType40", BuildBinaryRead, Record(0, 0, 3, 1, 40, 100, 10, 0, 0),
                   "16 00 00 03 01 00 28 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 B0", 45, 2, 40},
        // every member cut to its width, two's complement, most significant byte first
        BinaryCase{"ReadFieldsCut", BuildBinaryRead,
                   Record(0x1234, 1, 0x1FF, 0x02, 0x12345, -2, 0xFFFF, 0x01020304, -256),
                   "16 34 01 FF 02 23 45 FF FF FF FE FF FF 01 02 03 04 FF FF FF 00 B4", 262145, 2,
                   262140}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

// The station travels in one byte: station 300 would go out as station 44, whose answer would
// then be stored as station 300's. Such records get no frame.
TEST(BinaryFrames, StationsBeyondOneByteAreRefused) {
    for (int station : {256, 300, -1}) {
        RequestEntry entry{};
        EXPECT_FALSE(BuildBinaryRead(Record(1, 0, 0, station, 8, 100, 1, 0, 0), entry)) << station;
        EXPECT_FALSE(BuildBinaryWrite(Record(1, 1, 0, station, 8, 100, 1, 0, 0), entry)) << station;
    }
    RequestEntry entry{};
    EXPECT_TRUE(BuildBinaryRead(Record(1, 0, 0, 255, 8, 100, 1, 0, 0), entry));
}

// The count travels in two bytes: a count it cannot carry would have the device read or write
// other bits or words than the record names, and a read's expected length would no longer be
// the answer's (2^30 + 4 words went out as 4, expecting 4 * (2^30 + 4) + 5 = 21 bytes in 32
// bits, so a 4-word answer passed). Such records get no frame, reads and writes alike.
TEST(BinaryFrames, CountsBeyondTwoBytesAreRefused) {
    const QByteArray data(10, char(1));
    const struct {
        const char* name;
        Builder build;
        int writeFlag;
    } builders[] = {{"read", BuildBinaryRead, 0}, {"write", BuildBinaryWrite, 1}};
    for (const auto& b : builders) {
        for (int count : {-1, -873136118, 0x10000, (1 << 30) + 4}) {
            RequestEntry entry{};
            EXPECT_FALSE(b.build(Record(10, b.writeFlag, 3, 0, 1, 6, count, 0, 0, data), entry))
                << b.name << " " << count;
        }
        for (int count : {0, 10, 0xFFFF}) {
            RequestEntry entry{};
            EXPECT_TRUE(b.build(Record(10, b.writeFlag, 3, 0, 1, 6, count, 0, 0, data), entry))
                << b.name << " " << count;
        }
    }
}

TEST(BinaryFrames, LengthByteWrapsAt256) {
    // 234 data bytes make a 256-byte frame: the length byte holds 256 modulo 256.
    RequestEntry entry{};
    ASSERT_TRUE(
        BuildBinaryWrite(Record(5, 1, 2, 1, 9, 10, 2, -1, 0, QByteArray(234, '\0')), entry));
    ASSERT_EQ(entry.frame.size(), 256);
    EXPECT_EQ(entry.frameLength, 256);
    EXPECT_EQ(uint8_t(entry.frame.at(0)), 0x00);
    EXPECT_EQ(uint8_t(entry.frame.at(255)), 0x1A); // 30 - 16: the header's sum with length 00
    EXPECT_EQ(entry.expectedLength, 5);
}

TEST(BinaryFrames, WritesLongerThanTheSumCoversAreRefused) {
    // The sum covers up to 65535 bytes, 21 + D of a write frame: 65514 data bytes fit (a write
    // of 32757 words), and the sum byte is the sum of all of them; one byte more builds no
    // frame (the device would reject it).
    RequestEntry entry{};
    const QByteArray data(65514, char(0x01));
    ASSERT_TRUE(BuildBinaryWrite(Record(5, 1, 2, 1, 13, 0, 32757, 0, 0, data), entry));
    ASSERT_EQ(entry.frame.size(), 65536);
    EXPECT_EQ(entry.frame.left(21),
              Hex("00 05 01 02 01 00 0D 00 00 00 00 7F F5 00 00 00 00 00 00 00 00"));
    unsigned sum = 0;
    for (int i = 0; i < 65535; ++i) sum += uint8_t(entry.frame.at(i));
    EXPECT_EQ(uint8_t(entry.frame.at(65535)), uint8_t(sum));
    EXPECT_FALSE(BuildBinaryWrite(
        Record(5, 1, 2, 1, 13, 0, 32758, 0, 0, QByteArray(65515, char(0x01))), entry));
}

TEST(BinaryFrames, RebuildReplacesAllOfALongerFrame) {
    RequestEntry entry{};
    ASSERT_TRUE(BuildBinaryWrite(Record(5, 1, 2, 1, 9, 10, 2, -1, 0, Hex("34 12 78 56")), entry));
    ASSERT_TRUE(BuildBinaryRead(Record(0, 0, 3, 1, 8, 100, 10, 0, 0), entry));
    EXPECT_EQ(entry.frame,
              Hex("16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 90"));
    EXPECT_EQ(entry.frameLength, 22);
    EXPECT_EQ(entry.expectedLength, 45);
    EXPECT_TRUE(entry.var.data.isEmpty());
}

} // namespace
