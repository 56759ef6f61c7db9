// The device against literal request frames, with answers checked against hand-computed
// checksums.
#include "sim_test_util.h"

#include <gtest/gtest.h>

using namespace talvek::sim;
using namespace simtest;

namespace {

class DeviceFrames : public ::testing::Test {
protected:
    Options options;
    std::unique_ptr<Device> device;
    void SetUp() override { device.reset(new Device(options)); }
    std::vector<Reply> Send(const Bytes& b) { return FeedAll(*device, b); }
    Memory& Mem(int station = 1) { return device->StationMemory(station); }
    uint16_t Word(char code, int64_t w, int station = 1) {
        uint16_t v = 0xDEAD;
        EXPECT_TRUE(Mem(station).ReadWordAt(code, w, v));
        return v;
    }
};

TEST_F(DeviceFrames, AsciiReadAnswersWordsLowByteFirst) {
    Mem().WriteWordAt('h', 100, 0x1234);
    Mem().WriteWordAt('h', 110, 0xFFFF); // just past the request: must not appear
    auto r = Send(Stx("rhC80000147A"));
    ASSERT_EQ(r.size(), 1u);
    // 10 words: 4 * 10 + 5 = 45 bytes; sum 0x72 + "3412" + 36 x '0' = 0x7FC.
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("r3412000000000000000000000000000000000000FC")));
    EXPECT_EQ(r[0].bytes.size(), 45u);
    EXPECT_EQ(r[0].delayMs, 0);
    EXPECT_EQ(device->GetStats().asciiRead, 1u);
    EXPECT_EQ(device->GetStats().answers, 1u);
}

TEST_F(DeviceFrames, AsciiReadAddressFieldIsThreeBytesLsbFirst) {
    // Byte address 0x2468A (word 0x12345) lies beyond the 32768 words of "a": no answer.
    EXPECT_TRUE(Send(Stx("ra8A4602027A")).empty());
    EXPECT_EQ(device->GetStats().rejectAddress, 1u);
    // Byte address 0x468A is word 0x2345.
    Mem().WriteWordAt('a', 0x2345, 0xBEEF);
    auto r = Send(Stx("ra8A46000278"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("rEFBE84")));
}

TEST_F(DeviceFrames, AsciiBitSetAndResetApplyTheMask) {
    Mem().WriteWordAt('i', 2, 0x0101);
    auto r = Send(Stx("oi0400000800C4")); // set bit 3 of word 2
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("o6F")));
    EXPECT_EQ(Word('i', 2), 0x0109);
    bool bit = false;
    EXPECT_TRUE(Mem().ReadBit(1, 35, bit));
    EXPECT_TRUE(bit);

    r = Send(Stx("ni040000F7FF04")); // reset: mask FFF7 clears bit 3 only
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("n6E")));
    EXPECT_EQ(Word('i', 2), 0x0101);
    EXPECT_EQ(device->GetStats().asciiBitSet, 1u);
    EXPECT_EQ(device->GetStats().asciiBitReset, 1u);
}

TEST_F(DeviceFrames, AsciiWordWriteThenReadBack) {
    auto r = Send(Stx("wi14000004341278560D"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("w77")));
    EXPECT_EQ(Word('i', 10), 0x1234);
    EXPECT_EQ(Word('i', 11), 0x5678);
    // Word type 9 and bit type 1 share the area: bit 2 of word 10 (0x1234) is set.
    bool bit = false;
    EXPECT_TRUE(Mem().ReadBit(1, 10 * 16 + 2, bit));
    EXPECT_TRUE(bit);
    r = Send(Stx("ri1400000464"));
    ASSERT_EQ(r.size(), 1u);
    // "r" + "3412" + "7856": 0x72 + 0xCA + 0xDA = 0x216.
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("r3412785616")));
}

TEST_F(DeviceFrames, AsciiWordWriteOf128WordsCarriesByteCountZero) {
    // 128 words to "o" (its whole area), word i = i; byte count 00 = 256 mod 256.
    std::string body = "wo00000000";
    const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 128; ++i) {
        body += hex[i >> 4];
        body += hex[i & 15];
        body += "00";
    }
    body += "36";
    auto r = Send(Stx(body));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("w77")));
    EXPECT_EQ(Word('o', 0), 0);
    EXPECT_EQ(Word('o', 127), 127);
    // A read with byte count 00 reads 128 words (517 bytes).
    r = Send(Stx("ro0000000061"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes.size(), 517u);
    EXPECT_TRUE(ChecksumOk(r[0].bytes));
    EXPECT_EQ(Text(Bytes(r[0].bytes.begin() + 2, r[0].bytes.begin() + 10)), "00000100");
    // 128 words from word 1 run past the area.
    EXPECT_TRUE(Send(Stx("ro0200000063")).empty());
}

TEST(DeviceOptions, ZeroByteCountReadCanMeanZeroWords) {
    Options o;
    o.zeroCountReadWords = 0;
    Device d(o);
    auto r = FeedAll(d, Stx("ro0000000061"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("r72")));
}

TEST_F(DeviceFrames, BinaryReadAndWrite) {
    Mem().WriteWordAt('h', 100, 0x1234);
    auto r = Send(Hex("16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 90"));
    ASSERT_EQ(r.size(), 1u);
    // 'R' 0x52 + "3412" (0xCA) + 36 x '0' (0x6C0) = 0x7DC.
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("R3412000000000000000000000000000000000000DC")));

    r = Send(Hex("1A 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78 56 48"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("W57")));
    EXPECT_EQ(Word('i', 10), 0x1234);
    EXPECT_EQ(Word('i', 11), 0x5678);
    EXPECT_EQ(device->GetStats().binaryRead, 1u);
    EXPECT_EQ(device->GetStats().binaryWrite, 1u);
}

TEST_F(DeviceFrames, BinaryBitTypes) {
    // Bit write, type 1, bit address 35, 3 bits, data 01 00 01: bits 35 and 37 set, 36 cleared.
    Mem().WriteWordAt('i', 2, 0x0010); // bit 36 set beforehand
    auto r =
        Send(Hex("19 00 01 02 01 00 01 00 00 00 23 00 03 00 00 00 00 00 00 00 00 01 00 01 46"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("W57")));
    EXPECT_EQ(Word('i', 2), 0x0028);
    // Bit-type reads carry a word address and word count: type 0, station 2, word 5.
    Mem(2).WriteWordAt('h', 5, 0x0001);
    r = Send(Hex("16 00 00 03 02 00 00 00 00 00 05 00 01 00 00 00 00 00 00 00 00 21"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("R010013"))); // 0x52 + "0100" = 0x113
}

TEST_F(DeviceFrames, BinaryFramesGoToTheirStationAsciiToTheDefault) {
    Mem(7).WriteWordAt('c', 0, 0x00AB);
    Mem(1).WriteWordAt('c', 0, 0x00CD);
    auto r = Send(Hex("16 00 00 03 07 00 0F 00 00 00 00 00 01 00 00 00 00 00 00 00 00 30"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("RAB0035"))); // 0x52+0x41+0x42+0x30+0x30 = 0x135
    r = Send(Stx("rc0000000257"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("rCD0059"))); // 0x72+0x43+0x44+0x30+0x30 = 0x159
}

TEST_F(DeviceFrames, BinaryWriteWithWrappedLengthByte) {
    // 118 words: D = 236, length byte (22 + 236) mod 256 = 0x02, like STX. Data 00 01 .. EB,
    // which holds 0x02 and 0x03 as well.
    Bytes f = Hex("02 00 01 02 01 00 08 00 00 00 00 00 76 00 00 00 00 00 00 00 00");
    for (int i = 0; i < 236; ++i) f.push_back(uint8_t(i));
    f.push_back(0xD6);
    auto r = Send(f);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("W57")));
    EXPECT_EQ(Word('h', 1), 0x0302);
    EXPECT_EQ(Word('h', 117), 0xEBEA);
}

// Requests a real device ignores: no answer, counted by reason.
struct SilentCase {
    const char* name;
    Bytes frame;
    uint64_t Stats::*counter;
};

class DeviceSilent : public ::testing::TestWithParam<SilentCase> {};

TEST_P(DeviceSilent, NoAnswerAndCounted) {
    Device d{Options{}};
    const SilentCase& c = GetParam();
    EXPECT_TRUE(FeedAll(d, c.frame).empty());
    const Stats& s = d.GetStats();
    EXPECT_EQ(s.*(c.counter), 1u);
    EXPECT_EQ(s.answers, 0u);
    EXPECT_EQ(s.rejectChecksum + s.rejectCommand + s.rejectDeviceCode + s.rejectAddress +
                  s.rejectMalformed,
              1u);
    // The next good request is still answered.
    EXPECT_EQ(FeedAll(d, Stx("rhC80000147A")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rejects, DeviceSilent,
    ::testing::Values(
        SilentCase{"AsciiBadChecksum", Stx("rhC80000147B"), &Stats::rejectChecksum},
        SilentCase{"AsciiLowerCaseChecksum", Stx("rh000000025c"), &Stats::rejectChecksum},
        SilentCase{"BinaryBadSum",
                   Hex("16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 91"),
                   &Stats::rejectChecksum},
        SilentCase{"UnknownCommand", Stx("xhC800001480"), &Stats::rejectCommand},
        SilentCase{"BinaryWriteFlag2",
                   Hex("16 00 02 03 01 00 08 00 00 00 00 00 01 00 00 00 00 00 00 00 00 25"),
                   &Stats::rejectCommand},
        SilentCase{"UnknownDeviceCode", Stx("rzC80000148C"), &Stats::rejectDeviceCode},
        SilentCase{"WordWriteToBitArea", Stx("wl00000002010026"), &Stats::rejectDeviceCode},
        SilentCase{"BitSetInWordArea", Stx("oo0000000100BF"), &Stats::rejectDeviceCode},
        SilentCase{"BinaryRegType17",
                   Hex("16 00 00 03 01 00 11 00 00 00 00 00 01 00 00 00 00 00 00 00 00 2C"),
                   &Stats::rejectDeviceCode},
        SilentCase{"AsciiPastAreaEnd", Stx("rb0010000257"), &Stats::rejectAddress},
        SilentCase{"BinaryPastAreaEnd",
                   Hex("16 00 00 03 01 00 08 00 00 07 FF 00 02 00 00 00 00 00 00 00 00 2A"),
                   &Stats::rejectAddress},
        SilentCase{"OddByteAddress", Stx("rhC900000278"), &Stats::rejectMalformed},
        SilentCase{"OddByteCount", Stx("rhC800000378"), &Stats::rejectMalformed},
        SilentCase{"LowerCaseHex", Stx("rhc80000149A"), &Stats::rejectMalformed},
        SilentCase{"WordWriteCountMismatch", Stx("wh0000000434122D"), &Stats::rejectMalformed},
        // Two words announced, one word of data: framed by its length byte 0x18, then refused.
        SilentCase{"BinaryDataShorterThanCount",
                   Hex("18 05 01 02 01 00 09 00 00 00 0A 00 02 FF FF FF FF 00 00 00 00 34 12 78"),
                   &Stats::rejectMalformed}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceFrames, LastWordOfAnAreaIsReachable) {
    Mem().WriteWordAt('b', 2047, 0x0102);
    auto r = Send(Stx("rbFE0F000297"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("r020135"))); // 0x72+0x30+0x32+0x30+0x31 = 0x135
}

TEST(SimMemory, AreasTypesAndBounds) {
    Memory m;
    const struct {
        char code;
        int words;
    } areas[] = {{'h', 2048},  {'i', 2048}, {'j', 11264}, {'k', 2048}, {'n', 2048}, {'o', 128},
                 {'a', 32768}, {'b', 2048}, {'c', 2048},  {'l', 2048}, {'m', 2048}};
    for (const auto& a : areas) {
        SCOPED_TRACE(a.code);
        EXPECT_EQ(Memory::AreaWords(Memory::AreaForCode(a.code)), a.words);
        EXPECT_TRUE(m.WriteWordAt(a.code, a.words - 1, 7));
        EXPECT_FALSE(m.WriteWordAt(a.code, a.words, 7));
        EXPECT_FALSE(m.WriteWordAt(a.code, -1, 7));
        EXPECT_TRUE(m.WriteBitAt(a.code, 16 * int64_t(a.words) - 1, true));
        EXPECT_FALSE(m.WriteBitAt(a.code, 16 * int64_t(a.words), true));
    }
    // Register types: bit and word types of one device code share the area.
    const char typeCodes[] = "hijknalmhijknabco";
    for (int t = 0; t <= 16; ++t)
        EXPECT_EQ(Memory::CodeForArea(Memory::AreaForRegType(t)), typeCodes[t]);
    EXPECT_EQ(Memory::AreaForRegType(17), -1);
    EXPECT_EQ(Memory::AreaForRegType(-1), -1);
    EXPECT_EQ(Memory::AreaForCode('z'), -1);
    EXPECT_TRUE(m.WriteWord(8, 5, 0));
    EXPECT_TRUE(m.WriteBit(0, 80, true)); // bit 0 of word 5
    uint16_t w = 0;
    EXPECT_TRUE(m.ReadWord(8, 5, w));
    EXPECT_EQ(w, 1);
    EXPECT_FALSE(m.ReadWord(17, 0, w));
    bool b = true;
    EXPECT_TRUE(m.ReadBit(6, 0, b)); // "l" bit 0: untouched
    EXPECT_FALSE(b);
}

} // namespace
