// ASCII request frames: literal frames for known records, the entry values, cut fields and the
// records for which no frame exists.
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Builder = bool (*)(const VarInfo&, RequestEntry&);

// The size is passed along, so the copy does not stop at a zero byte: a frame with a stray NUL in
// it compares unequal instead of looking shorter.
std::string Str(const QByteArray& b) {
    return std::string(b.constData(), std::size_t(b.size()));
}

QByteArray Bytes(std::initializer_list<uint8_t> bytes) {
    QByteArray out;
    for (uint8_t b : bytes) out.append(char(b));
    return out;
}

// Data and count are set independently, so a case can pair two words with one byte of data or with
// none. Members without a parameter here are value-initialised.
VarInfo Record(int regType, int address, int count, const QByteArray& data = QByteArray()) {
    VarInfo v{};
    v.regType = regType;
    v.address = address;
    v.count = count;
    v.data = data;
    return v;
}

struct FrameCase {
    const char* name;
    Builder build;
    VarInfo var;
    // Compared through a std::string made from the pointer, which ends at the first NUL, so a
    // literal here cannot contain a zero byte.
    const char* frame; // STX ... ETX as sent
    // For reads 4 N + 5: STX, one letter, four hex digits per word, two checksum digits and ETX,
    // so 10 words give 45. Write answers carry no data, which leaves 5.
    int expectedLength;
    // Reads use 2, the position just after STX and the answer's letter; writes have no data to
    // find and use 0.
    int dataOffset;
    int dataLength;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FrameCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class AsciiFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(AsciiFrame, BuildsTheFrameAndTheEntryValues) {
    const FrameCase& c = GetParam();
    RequestEntry entry{};
    ASSERT_TRUE(c.build(c.var, entry));
    EXPECT_EQ(Str(entry.frame), std::string(c.frame));
    EXPECT_EQ(entry.frameLength, int(std::string(c.frame).size()));
    EXPECT_EQ(entry.expectedLength, c.expectedLength);
    EXPECT_EQ(entry.dataOffset, c.dataOffset);
    EXPECT_EQ(entry.dataLength, c.dataLength);
}

// Bit address 35 is bit 3 of word 2: the byte address is 4, sent as "040000", the set mask 0x0008
// goes out as "0800" and the reset mask 0xFFF7 as "F7FF". A read of 200 words shows that only the
// sent count is cut: 400 modulo 256 is 0x90, while the expected length stays 805. The two digits
// before ETX are the low byte of the sum of the characters after STX; for ReadWord100 that sum is
// 0x27A, hence "7A". The lambda turns each name into a test name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Frames, AsciiFrame,
    ::testing::Values(
        // reads: byte address = word * 2, LSB first; byte count = 2N modulo 256
        FrameCase{"ReadWord100", BuildAsciiRead, Record(8, 100, 10), "\x02rhC80000147A\x03", 45, 2,
                  40},
        FrameCase{"ReadHighAddress", BuildAsciiRead, Record(13, 0x12345, 1), "\x02ra8A4602027A\x03",
                  9, 2, 4},
        FrameCase{"ReadLastAddressableWord", BuildAsciiRead, Record(8, 0x7FFFFF, 1),
                  "\x02rhFEFFFF02DF\x03", 9, 2, 4},
        FrameCase{"ReadCountCutTo8Bits", BuildAsciiRead, Record(9, 0, 200), "\x02ri0000009064\x03",
                  805, 2, 800},
        FrameCase{"ReadNegativeCount", BuildAsciiRead, Record(8, 0, -1), "\x02rh000000FE85\x03", 1,
                  2, -4},
        // bit writes: "o" sets only bit b, "n" clears it (mask = complement)
        FrameCase{"BitSet", BuildAsciiBitWrite, Record(1, 35, 1, Bytes({1})),
                  "\x02oi0400000800C4\x03", 5, 0, 0},
        FrameCase{"BitReset", BuildAsciiBitWrite, Record(1, 35, 1, Bytes({0})),
                  "\x02ni040000F7FF04\x03", 5, 0, 0},
        FrameCase{"BitOtherValueResets", BuildAsciiBitWrite, Record(1, 35, 1, Bytes({2})),
                  "\x02ni040000F7FF04\x03", 5, 0, 0},
        FrameCase{"BitEmptyDataResets", BuildAsciiBitWrite, Record(1, 35, 1),
                  "\x02ni040000F7FF04\x03", 5, 0, 0},
        FrameCase{"BitCountAndFurtherBytesIgnored", BuildAsciiBitWrite,
                  Record(1, 35, 3, Bytes({1, 0, 0})), "\x02oi0400000800C4\x03", 5, 0, 0},
        FrameCase{"BitHighestBitSet", BuildAsciiBitWrite, Record(7, 15, 1, Bytes({1})),
                  "\x02om0000000080C4\x03", 5, 0, 0},
        FrameCase{"BitHighestBitReset", BuildAsciiBitWrite, Record(7, 15, 1, Bytes({0})),
                  "\x02nm000000FF7F04\x03", 5, 0, 0},
        // word writes: data kept low byte first
        FrameCase{"WordWrite", BuildAsciiWordWrite,
                  Record(9, 10, 2, Bytes({0x34, 0x12, 0x78, 0x56})), "\x02wi14000004341278560D\x03",
                  5, 0, 0},
        FrameCase{"WordWriteShortDataSendsZeros", BuildAsciiWordWrite,
                  Record(9, 10, 2, Bytes({0x34})), "\x02wi1400000434000000F0\x03", 5, 0, 0},
        FrameCase{"WordWriteNoWords", BuildAsciiWordWrite, Record(9, 10, 0), "\x02wi1400000065\x03",
                  5, 0, 0},
        FrameCase{"WordWriteNegativeCountCarriesNoWords", BuildAsciiWordWrite,
                  Record(9, 10, -3, Bytes({0x34, 0x12})), "\x02wi1400000065\x03", 5, 0, 0}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Words the 24-bit byte address cannot reach: cut to the field, the frame would name another
// word, and that word's answer would be taken for this one's.
TEST(AsciiFrames, WordsBeyondTheByteAddressAreRefused) {
    struct Refused {
        const char* name;
        bool (*build)(const VarInfo&, RequestEntry&);
        VarInfo var;
    };
    // The byte address is twice the word, so 0x7FFFFF gives 0xFFFFFE, the last that fits 24 bits,
    // while 0x800000 would be cut to 0. A range counts by its last word, which is why two words
    // from 0x7FFFFF are refused although the first is reachable. Bit address 0x8000000 divided by
    // 16 is word 0x800000.
    const Refused cases[] = {
        {"read at 2^23", BuildAsciiRead, Record(8, 0x800000, 1)},
        {"read running past 2^23", BuildAsciiRead, Record(8, 0x7FFFFF, 2)},
        {"read at a negative word", BuildAsciiRead, Record(8, -1, 1)},
        {"bit set at a negative address", BuildAsciiBitWrite, Record(0, -35, 1, Bytes({1}))},
        {"bit reset at word -1", BuildAsciiBitWrite, Record(0, -16, 1, Bytes({0}))},
        {"bit in word 2^23", BuildAsciiBitWrite, Record(0, 0x8000000, 1, Bytes({1}))},
        {"word write running past 2^23", BuildAsciiWordWrite,
         Record(9, 0x7FFFFF, 2, Bytes({1, 0, 2, 0}))},
        {"word write at a negative word", BuildAsciiWordWrite, Record(9, -2, 1, Bytes({1, 0}))},
    };
    for (const Refused& c : cases) {
        RequestEntry entry{};
        EXPECT_FALSE(c.build(c.var, entry)) << c.name;
    }
}

// 128 words are 256 bytes, which is 00 in the two-digit count, yet all 512 data digits follow: 4 *
// 128 + 14 = 526 characters. The data digits add 512 * 0x31 = 0x6200, so the checksum 5F comes
// from the low byte of the header's sum, 0x25F.
TEST(AsciiFrames, WordWriteOf128WordsSendsByteCount00AndAllData) {
    const QByteArray data(256, char(0x11));
    RequestEntry entry{};
    ASSERT_TRUE(BuildAsciiWordWrite(Record(8, 0, 128, data), entry));
    std::string expected = "\x02wh00000000";
    for (int i = 0; i < 256; ++i) expected += "11";
    expected += "5F\x03";
    EXPECT_EQ(Str(entry.frame), expected);
    EXPECT_EQ(entry.frameLength, 526);
    EXPECT_EQ(entry.expectedLength, 5);
}

TEST(AsciiFrames, WordWritesLongerThanTheChecksumCoversAreRefused) {
    // The checksum covers up to 65535 bytes: 4 N + 11 of a word write. 16381 words fit, and
    // the checksum is the sum of all of them; from 16382 words on no frame is built (the
    // device would reject it).
    RequestEntry entry{};
    // Exactly enough for 16381 words. The larger counts below reuse it, so their refusal has to
    // come from the count and not from the size of the data.
    const QByteArray data(2 * 16381, char(0x11));
    ASSERT_TRUE(BuildAsciiWordWrite(Record(9, 10, 16381, data), entry));
    ASSERT_EQ(entry.frame.size(), 4 * 16381 + 14);
    EXPECT_EQ(Str(entry.frame.left(11)), "\x02wi140000FA"); // byte count 32762 mod 256
    unsigned sum = 0;
    // Starts after STX and stops before the two checksum digits and ETX.
    for (int i = 1; i < entry.frame.size() - 3; ++i) sum += uint8_t(entry.frame.at(i));
    const char* hex = "0123456789ABCDEF";
    EXPECT_EQ(entry.frame.at(entry.frame.size() - 3), hex[(sum >> 4) & 15]);
    EXPECT_EQ(entry.frame.at(entry.frame.size() - 2), hex[sum & 15]);
    EXPECT_EQ(entry.frame.at(entry.frame.size() - 1), '\x03');
    // The larger counts catch a limit tested after wrapping: 4 * 32768 is 0 modulo 65536, and 4 *
    // 1000000000 does not fit a signed 32-bit int.
    for (int count : {16382, 32768, 1000000000})
        EXPECT_FALSE(BuildAsciiWordWrite(Record(9, 10, count, data), entry)) << count;
}

TEST(AsciiFrames, NoFrameOutsideTheBuildersRegisterTypes) {
    // Bit writes end at type 7 and word writes begin at type 8, so each is tried with the other's
    // nearest type as well as with -1 and 17.
    const struct {
        Builder build;
        int regType;
    } cases[] = {
        {BuildAsciiRead, 17},     {BuildAsciiRead, -1},      {BuildAsciiRead, INT32_MIN},
        {BuildAsciiBitWrite, 8},  {BuildAsciiBitWrite, -1},  {BuildAsciiBitWrite, 17},
        {BuildAsciiWordWrite, 7}, {BuildAsciiWordWrite, 17}, {BuildAsciiWordWrite, -1},
    };
    for (const auto& c : cases) {
        RequestEntry entry{};
        // Address 0, one word and two data bytes suit all three builders, which leaves the
        // register type as the only reason to refuse.
        EXPECT_FALSE(c.build(Record(c.regType, 0, 1, Bytes({1, 0})), entry)) << c.regType;
    }
    RequestEntry entry{};
    EXPECT_TRUE(BuildAsciiRead(Record(0, 2, 1), entry)); // reads exist for every type 0..16
    EXPECT_TRUE(BuildAsciiRead(Record(16, 2, 1), entry));
}

TEST(AsciiFrames, EntryCarriesTheWholeRecordAndZeroReserved) {
    VarInfo v = Record(9, 10, 2, Bytes({0x34, 0x12, 0x78, 0x56}));
    v.ownerId = 5;
    v.itemId = 6;
    v.writeFlag = 1;
    v.framing = 0;
    v.reqKind = 3;
    v.status = 77;
    v.name = QStringLiteral("pump");
    v.addressText = QStringLiteral("10");
    v.station = 4;
    v.auxA = -1;
    v.auxB = 9;
    RequestEntry entry{};
    entry.reserved1 = entry.reserved2 = entry.reserved3 = 99; // a recycled entry
    ASSERT_TRUE(BuildAsciiWordWrite(v, entry));
    EXPECT_EQ(entry.reserved1, 0);
    EXPECT_EQ(entry.reserved2, 0);
    EXPECT_EQ(entry.reserved3, 0);
    EXPECT_EQ(entry.var.ownerId, 5);
    EXPECT_EQ(entry.var.itemId, 6);
    EXPECT_EQ(entry.var.writeFlag, 1);
    EXPECT_EQ(entry.var.reqKind, 3);
    EXPECT_EQ(entry.var.status, 77);
    EXPECT_EQ(entry.var.name, QStringLiteral("pump"));
    EXPECT_EQ(entry.var.addressText, QStringLiteral("10"));
    EXPECT_EQ(entry.var.station, 4);
    EXPECT_EQ(entry.var.auxA, -1);
    EXPECT_EQ(entry.var.auxB, 9);
    EXPECT_EQ(entry.var.data, v.data);
    // Changing the record afterwards leaves the entry as it was built.
    v.count = 1;
    // The non-const index detaches v.data from any QByteArray sharing its buffer, so the entry
    // keeps 0x34. An entry that merely pointed at the record would show the 0 here.
    v.data[0] = 0;
    EXPECT_EQ(entry.var.count, 2);
    EXPECT_EQ(entry.var.data.at(0), char(0x34));
}

// 4 * INT32_MIN is -2^33, whose low 32 bits are all zero, so the data length is 0 and the 5 fixed
// characters remain.
TEST(AsciiFrames, ReadEntryNumbersAreCutTo32Bits) {
    RequestEntry entry{};
    // 4N + 5 computed wide and cut like an int32: 4 * INT32_MIN wraps to 0.
    ASSERT_TRUE(BuildAsciiRead(Record(8, 0, INT32_MIN), entry));
    EXPECT_EQ(entry.dataLength, 0);
    EXPECT_EQ(entry.expectedLength, 5);
}

TEST(AsciiFrames, RebuildingReusesTheFrameBufferUnlessShared) {
    RequestEntry entry{};
    ASSERT_TRUE(BuildAsciiWordWrite(Record(8, 0, 128, QByteArray(256, char(0x11))), entry));
    // Must be constData(): a non-const data() could detach and so change the very address being
    // compared.
    const char* buffer = entry.frame.constData();
    ASSERT_TRUE(BuildAsciiRead(Record(8, 100, 10), entry)); // shorter: same buffer
    EXPECT_EQ(entry.frame.constData(), buffer);
    EXPECT_EQ(Str(entry.frame), "\x02rhC80000147A\x03");

    // This copy shares the entry's buffer, so the next build has to detach before writing. Reusing
    // the buffer in place, as the read above does, would change the host's frame as well.
    const QByteArray hostCopy = entry.frame; // the host kept the frame it sent
    ASSERT_TRUE(BuildAsciiBitWrite(Record(1, 35, 1, Bytes({1})), entry));
    EXPECT_EQ(Str(hostCopy), "\x02rhC80000147A\x03");
    EXPECT_EQ(Str(entry.frame), "\x02oi0400000800C4\x03");
}

TEST(AsciiFrames, DeviceCodes) {
    // Indexed by register type. Types 0 to 5 have the same letters as 8 to 13, so a letter alone
    // does not tell a bit type from a word type.
    const char* codes = "hijknalmhijknabco";
    for (int t = 0; t <= 16; ++t) EXPECT_EQ(DeviceCode(t), codes[t]) << t;
    // The number 0, not the digit '0', marks a type without a code.
    EXPECT_EQ(DeviceCode(17), 0);
    EXPECT_EQ(DeviceCode(-1), 0);
}

TEST(ByteSumHelper, SumsUnsignedBytesWithASixteenBitCount) {
    // As long as the largest count passed below, so even a sum that did not cut the count would
    // stay inside the buffer.
    std::vector<uint8_t> bytes(65536 + 3, 0);
    bytes[0] = 0xFF;
    bytes[1] = 0xFF;
    bytes[2] = 0x02;
    // Lies beyond the first three bytes: a count of 65539 cut to 3 gives 0x200, whereas summing
    // everything would give 0x250. With signed bytes the first three would add up to -1 - 1 + 2 =
    // 0.
    bytes[100] = 0x50;
    EXPECT_EQ(ByteSum(bytes.data(), 3), 0x200);         // unsigned bytes, not cut to 8 bits
    EXPECT_EQ(ByteSum(bytes.data(), 65536 + 3), 0x200); // count modulo 65536
    EXPECT_EQ(ByteSum(bytes.data(), 65536), 0);
    EXPECT_EQ(ByteSum(bytes.data(), 0), 0);
    EXPECT_EQ(ByteSum(bytes.data(), 101), 0x250);
    EXPECT_EQ(HexDigit(0), '0');
    EXPECT_EQ(HexDigit(9), '9');
    EXPECT_EQ(HexDigit(10), 'A');
    EXPECT_EQ(HexDigit(15), 'F');
}

} // namespace
