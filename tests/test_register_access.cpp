// The host's data calls: GetRegisterData and SetRegisterData over the register image (one
// station) and the station blocks, the byte and bit order, write splitting and bad input.
#include "driver/talvek_driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

// Driver with settings: maxBlockWords 64, local writes, single-station unless a test changes it.
class RegisterAccess : public ::testing::Test {
protected:
    void SetUp() override {
        info.maxBlockWords = 64;
        info.defaultStation = 7;
        info.binaryMode = 1;
        info.defaultReqKind = 3;
        info.writeMode = 0;
        d->SetComInfo(&info);
    }
    int Get(int type, const char* text, QByteArray& out, int count, int station = 0) {
        const QString address = QString::fromLatin1(text);
        return d->GetRegisterData(type, &address, station, &out, count);
    }
    QByteArray Read(int type, const char* text, int count, int station = 0) {
        QByteArray out;
        EXPECT_EQ(Get(type, text, out, count, station), 1);
        return out;
    }
    int Set(int type, const char* text, const QByteArray& values, int count, int station = 0,
            int ownerId = 0, int itemId = 0) {
        const QString address = QString::fromLatin1(text);
        const QString name = QStringLiteral("var");
        return d->SetRegisterData(&name, type, &address, station, &values, count, ownerId, itemId);
    }
    // The block for a key, or nullptr.
    const StationBlock* BlockFor(int station, int type, int word) const {
        const int index = d->image.FindBlock(station, type, word);
        return index < 0 ? nullptr : &d->image.Block(index);
    }

    ComInfo info{};
    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
};

// ---- Byte and bit order ----

TEST_F(RegisterAccess, WordWrittenAsWordsReadsBackAsBitsLowBitFirst) {
    // word 5 of "h" becomes 0x1234: byte 10 is 0x34, byte 11 is 0x12
    ASSERT_EQ(Set(8, "5", Bytes({0x34, 0x12}), 1), 1);
    EXPECT_EQ(d->image.h[10], 0x34);
    EXPECT_EQ(d->image.h[11], 0x12);
    EXPECT_EQ(Read(8, "5", 1), Bytes({0x34, 0x12}));
    // bit addresses 84 (word 5, bit 4), 83 and 92 (word 5, bit 12); with one station the
    // station argument means nothing
    EXPECT_EQ(Read(0, "54", 1, 9), Bytes({1}));
    EXPECT_EQ(Read(0, "53", 1, 9), Bytes({0}));
    EXPECT_EQ(Read(0, "5C", 1, 9), Bytes({1}));
    EXPECT_EQ(Read(0, "50", 16),
              Bytes({0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0})); // 0x34, then 0x12
}

TEST_F(RegisterAccess, BitsWrittenAsBitsReadBackAsWordLowByteFirst) {
    // bits 0, 9 and 15 of word 3 of "a" through type 5 (bit address 48 + n)
    ASSERT_EQ(Set(5, "30", Bytes({1}), 1), 1);
    ASSERT_EQ(Set(5, "39", Bytes({1}), 1), 1);
    ASSERT_EQ(Set(5, "3F", Bytes({1}), 1), 1);
    EXPECT_EQ(Read(13, "3", 1), Bytes({0x01, 0x82}));
    EXPECT_EQ(Read(13, "2", 3), Bytes({0, 0, 0x01, 0x82, 0, 0}));
}

TEST_F(RegisterAccess, TwoWordsOfTheIAreaAsWordsAndAsBits) {
    ASSERT_EQ(Set(9, "10", Bytes({0x34, 0x12, 0x78, 0x56}), 2), 1);
    EXPECT_EQ(d->image.i[20], 0x34);
    EXPECT_EQ(d->image.i[23], 0x56);
    EXPECT_EQ(Read(9, "10", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(Read(1, "100", 8), Bytes({0, 0, 1, 0, 1, 1, 0, 0}));
    // the same words are absent from every other area
    EXPECT_EQ(Read(8, "10", 2), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Read(10, "10", 2), Bytes({0, 0, 0, 0}));
}

TEST_F(RegisterAccess, EveryRegisterTypeReachesItsOwnArea) {
    // Register type -> area and size in bytes; the bit type and the word type share one.
    struct Row {
        int type;
        const uint8_t* area;
        int size;
    };
    RegisterImage& im = d->image;
    const Row rows[] = {{0, im.h, 4096},  {8, im.h, 4096},   {1, im.i, 4096},  {9, im.i, 4096},
                        {2, im.j, 22528}, {10, im.j, 22528}, {3, im.k, 4096},  {11, im.k, 4096},
                        {4, im.n, 4096},  {12, im.n, 4096},  {5, im.a, 65536}, {13, im.a, 65536},
                        {6, im.l, 4096},  {7, im.m, 4096},   {14, im.b, 4096}, {15, im.c, 4096},
                        {16, im.o, 256}};
    for (const Row& r : rows) {
        const RegisterImage::Area area = im.AreaFor(r.type);
        EXPECT_EQ(area.bytes, r.area) << r.type;
        EXPECT_EQ(area.size, r.size) << r.type;
    }
    EXPECT_EQ(im.AreaFor(17).bytes, nullptr);
    EXPECT_EQ(im.AreaFor(-1).bytes, nullptr);
}

// ---- Station blocks ----

TEST_F(RegisterAccess, FindOrCreateBlockKeepsIndicesInCreationOrder) {
    RegisterImage& im = d->image;
    EXPECT_EQ(im.FindOrCreateBlock(3, 8, 100), 0);
    ASSERT_EQ(im.BlockCount(), 1);
    EXPECT_EQ(im.Block(0).size, 4);
    EXPECT_EQ(im.Block(0).bytes[0] | im.Block(0).bytes[1] | im.Block(0).bytes[2] |
                  im.Block(0).bytes[3],
              0);
    EXPECT_EQ(im.FindOrCreateBlock(3, 8, 100), 0);
    EXPECT_EQ(im.FindOrCreateBlock(4, 8, 100), 1);
    EXPECT_EQ(im.FindOrCreateBlock(3, 0, 100), 2);
    EXPECT_EQ(im.BlockCount(), 3);
    EXPECT_EQ(im.FindBlock(3, 0, 101), -1);
    EXPECT_EQ(im.BlockCount(), 3);
}

TEST_F(RegisterAccess, ManyBlocksKeepTheirFirstIndexThroughIndexGrowth) {
    // Keys that crowd the same runs of the index: all stations, both register types of a device
    // code, negative and extreme word numbers, created in a scrambled order.
    RegisterImage& im = d->image;
    std::vector<StationBlockKey> keys;
    for (int s = 0; s < 40; ++s)
        for (int w = 0; w < 1000; w += (s % 3) + 1)
            keys.push_back({s - 20, (w & 1) ? 8 : 0, w * 37 % 5000});
    keys.push_back({INT_MIN, 8, INT_MIN});
    keys.push_back({INT_MAX, 16, INT_MAX});
    keys.push_back({0, -1, -16});
    std::vector<int> expected;
    for (const StationBlockKey& k : keys) {
        const int before = im.BlockCount();
        const int index = im.FindOrCreateBlock(k.station, k.regType, k.wordAddress);
        if (index == before) {
            EXPECT_TRUE(k.Matches(im.Block(index)));
        } else {
            ASSERT_LT(index, before); // an old key: found, not created again
        }
        expected.push_back(index);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const StationBlockKey& k = keys[i];
        ASSERT_EQ(im.FindOrCreateBlock(k.station, k.regType, k.wordAddress), expected[i]) << i;
    }
    EXPECT_EQ(std::size_t(im.BlockCount()), im.blockIndex.size());
    EXPECT_LE(im.blockIndex.size() * 2, im.blockIndex.capacity());
    EXPECT_EQ(im.FindBlock(-20, 8, 4999), -1);
}

TEST_F(RegisterAccess, StationModeReadsFindBlocksWhateverOrderTheyWereMadeIn) {
    // Words 0..199 of station 2 written one by one in a scrambled order, with words of other
    // stations and types between them, so that no run of words is a run of blocks; a long read
    // must still find every word's own block. Enough other blocks exist for such reads to fetch
    // ahead.
    info.perVarStation = 1;
    for (int w = 0; w < 70000; ++w) d->image.FindOrCreateBlock(9, 8, w);
    for (int n = 0; n < 200; ++n) {
        const int w = (n * 73) % 200;
        const QByteArray text = QByteArray::number(w);
        ASSERT_EQ(Set(8, text.constData(), Bytes({w, 0x80 | (w >> 8)}), 1, 2), 1);
        ASSERT_EQ(Set(8, text.constData(), Bytes({0xEE, 0xEE}), 1, 3), 1);
        ASSERT_EQ(Set(9, text.constData(), Bytes({0xDD, 0xDD}), 1, 2), 1);
    }
    const int blocks = d->image.BlockCount();
    const QByteArray out = Read(8, "0", 200, 2);
    ASSERT_EQ(out.size(), 400);
    for (int w = 0; w < 200; ++w) {
        EXPECT_EQ(uint8_t(out.at(2 * w)), w) << w;
        EXPECT_EQ(uint8_t(out.at(2 * w + 1)), 0x80 | (w >> 8)) << w;
    }
    EXPECT_EQ(d->image.BlockCount(), blocks);
}

TEST_F(RegisterAccess, StationModeKeepsBitAndWordTypesAndStationsApart) {
    info.perVarStation = 1;
    ASSERT_EQ(Set(8, "100", Bytes({0xFF, 0xFF}), 1, 3), 1);
    // word 100, bit 0 of station 3 through type 0 is its own value
    EXPECT_EQ(Read(0, "1000", 16, 3), QByteArray(16, '\0'));
    ASSERT_EQ(Set(0, "1000", Bytes({1}), 1, 3), 1);
    EXPECT_EQ(Read(0, "1000", 2, 3), Bytes({1, 0}));
    EXPECT_EQ(Read(8, "100", 1, 3), Bytes({0xFF, 0xFF}));
    EXPECT_EQ(Read(8, "100", 1, 4), Bytes({0, 0}));
    // the image areas are not touched in station mode
    EXPECT_EQ(d->image.h[200], 0);
    info.perVarStation = 0;
    EXPECT_EQ(Read(8, "100", 1), Bytes({0, 0}));
}

TEST_F(RegisterAccess, StationModeReadsOfMissingBlocksGiveZerosAndCreateNothing) {
    info.perVarStation = 1;
    EXPECT_EQ(Read(8, "300", 2, 5), Bytes({0, 0, 0, 0}));
    // 20 bits from bit 14 span words 0..2
    EXPECT_EQ(Read(2, "E", 20, 5), QByteArray(20, '\0'));
    // any station and address a screen passes: no block is made for a read
    for (int station : {0, 77, 255, -3, INT_MAX})
        EXPECT_EQ(Read(9, "1000", 4000, station), QByteArray(8000, '\0'));
    EXPECT_EQ(d->image.BlockCount(), 0);
    // words that exist are read between the missing ones, bits and words alike
    ASSERT_EQ(Set(8, "301", Bytes({0x34, 0x12}), 1, 5), 1);
    ASSERT_EQ(Set(2, "11", Bytes({1}), 1, 5), 1); // word 1, bit 1
    EXPECT_EQ(Read(8, "300", 3, 5), Bytes({0, 0, 0x34, 0x12, 0, 0}));
    QByteArray bits(20, '\0');
    bits[3] = 1; // bit address 17 is the fourth bit read from 14
    EXPECT_EQ(Read(2, "E", 20, 5), bits);
    EXPECT_EQ(d->image.BlockCount(), 2);
    // type 16 reads zeros in station mode, whatever the "o" area holds
    d->image.o[0] = 0x55;
    EXPECT_EQ(Read(16, "0", 1, 5), Bytes({0, 0}));
    EXPECT_EQ(d->image.BlockCount(), 2);
}

TEST_F(RegisterAccess, StationModeShortBlocksReadAsZero) {
    info.perVarStation = 1;
    ASSERT_EQ(Set(9, "0", Bytes({0xA5, 0x5A, 0xA5, 0x5A}), 2, 1), 1);
    ASSERT_EQ(Set(1, "0", QByteArray(16, 1), 16, 1), 1);
    ASSERT_EQ(Set(1, "10", QByteArray(16, 1), 16, 1), 1);
    // cut short by an answer: block 0 keeps no byte, block 1 only its low byte
    d->image.Block(d->image.FindBlock(1, 9, 0)).size = 0;
    d->image.Block(d->image.FindBlock(1, 9, 1)).size = 1;
    d->image.Block(d->image.FindBlock(1, 1, 0)).size = 0;
    d->image.Block(d->image.FindBlock(1, 1, 1)).size = 1;
    EXPECT_EQ(Read(9, "0", 2, 1), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Read(1, "0", 16, 1), QByteArray(16, '\0'));
    // with one byte left, bits 0..7 still read and bits 8..15 read 0
    EXPECT_EQ(Read(1, "10", 16, 1), QByteArray(8, 1) + QByteArray(8, '\0'));
    // a bit write into a block shorter than two bytes changes nothing
    ASSERT_EQ(Set(1, "10", QByteArray(8, '\0'), 8, 1), 1);
    EXPECT_EQ(Read(1, "10", 8, 1), QByteArray(8, 1));
}

// ---- Local writes ----

TEST_F(RegisterAccess, LocalBitWriteByteValueTwoClearsWithOneStationKeepsPerStation) {
    struct Row {
        int perVarStation;
        int expected;
    };
    for (const Row& r : {Row{0, 0}, Row{1, 1}}) {
        SCOPED_TRACE(r.perVarStation);
        info.perVarStation = r.perVarStation;
        ASSERT_EQ(Set(1, "23", Bytes({1}), 1, 2), 1);
        EXPECT_EQ(Read(1, "23", 1, 2), Bytes({1}));
        ASSERT_EQ(Set(1, "23", Bytes({2}), 1, 2), 1);
        EXPECT_EQ(Read(1, "23", 1, 2), Bytes({char(r.expected)}));
    }
}

TEST_F(RegisterAccess, LocalPerStationBitWriteSpansTwoWords) {
    info.perVarStation = 1;
    // bits 14, 15 of word 0 and 0, 1 of word 1, each from its own data byte
    ASSERT_EQ(Set(0, "E", Bytes({1, 0, 0, 1}), 4, 6), 1);
    ASSERT_NE(BlockFor(6, 0, 0), nullptr);
    ASSERT_NE(BlockFor(6, 0, 1), nullptr);
    EXPECT_EQ(BlockFor(6, 0, 0)->bytes[1], 0x40);
    EXPECT_EQ(BlockFor(6, 0, 0)->bytes[0], 0);
    EXPECT_EQ(BlockFor(6, 0, 1)->bytes[0], 0x02);
    EXPECT_EQ(d->image.BlockCount(), 2);
    EXPECT_EQ(Read(0, "D", 6, 6), Bytes({0, 1, 0, 0, 1, 0}));
}

TEST_F(RegisterAccess, LocalWriteOfTypeSixteenChangesNothing) {
    for (int perVarStation : {0, 1}) {
        info.perVarStation = perVarStation;
        EXPECT_EQ(Set(16, "0", Bytes({1, 2, 3, 4}), 2, 1), 1);
        EXPECT_EQ(Set(17, "0", Bytes({1, 2}), 1, 1), 1);
    }
    for (uint8_t byte : d->image.o) ASSERT_EQ(byte, 0);
    EXPECT_EQ(d->image.BlockCount(), 0);
}

TEST_F(RegisterAccess, LocalWriteWithShortValuesLeavesTheMissingWordsAlone) {
    for (int perVarStation : {0, 1}) {
        SCOPED_TRACE(perVarStation);
        info.perVarStation = perVarStation;
        ASSERT_EQ(Set(11, "40", QByteArray(8, char(0xEE)), 4), 1);
        // three bytes: word 40 gets both, word 41 only a low byte and so stays as it was
        ASSERT_EQ(Set(11, "40", Bytes({1, 2, 3}), 4), 1);
        EXPECT_EQ(Read(11, "40", 4), Bytes({1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
        ASSERT_EQ(Set(3, "0", QByteArray(4, 1), 4), 1);
        ASSERT_EQ(Set(3, "0", Bytes({0}), 4), 1);
        EXPECT_EQ(Read(3, "0", 4), Bytes({0, 1, 1, 1}));
    }
    // In station mode, bits and words without data get no block: a huge count with a few data
    // bytes creates only the blocks the data reaches.
    const int before = d->image.BlockCount();
    ASSERT_EQ(Set(4, "0", Bytes({1, 1, 1}), INT_MAX, 2), 1);
    ASSERT_EQ(Set(12, "0", Bytes({1, 1, 1}), INT_MAX, 2), 1);
    EXPECT_EQ(d->image.BlockCount(), before + 2);
}

// ---- Past the end of an area, and addresses near INT_MAX ----

TEST_F(RegisterAccess, WritesPastTheEndOfAnAreaTouchNothingOutsideIt) {
    // Each row writes across the end of its area; the areas around it must stay zero.
    struct Row {
        int type;
        const char* text;
        int count;
        QByteArray values;
        const char* readText;
        int readType;
        int readCount;
        QByteArray expected;
    };
    const Row rows[] = {
        // "b" (2048 words) is followed by "c" in memory
        {14, "2047", 3, Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), "2046", 14, 4,
         Bytes({0, 0, 0x11, 0x22, 0, 0, 0, 0})},
        // "m" is the last area: bits 32766 and 32767 exist, 32768 and 32769 do not
        {7, "32766", 4, Bytes({1, 1, 1, 1}), "32765", 7, 5, Bytes({0, 1, 1, 0, 0})},
        // "n" is followed by "o": bit F of word 2047 is its last
        {4, "2047E", 4, Bytes({1, 1, 1, 1}), "2047E", 4, 4, Bytes({1, 1, 0, 0})},
        // far past the end, and a start that leaves the int range
        {10, "100000", 2, Bytes({1, 2, 3, 4}), "100000", 10, 2, Bytes({0, 0, 0, 0})},
        {13, "2147483647", 2, Bytes({1, 2, 3, 4}), "2147483647", 13, 2, Bytes({0, 0, 0, 0})},
        {6, "2147483647", 2, Bytes({1, 1}), "2147483647", 6, 2, Bytes({0, 0})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        d = std::make_unique<Talvek_CPU>();
        d->SetComInfo(&info);
        ASSERT_EQ(Set(r.type, r.text, r.values, r.count), 1);
        EXPECT_EQ(Read(r.readType, r.readText, r.readCount), r.expected);
        const RegisterImage::Area own = d->image.AreaFor(r.type);
        for (int type : {8, 9, 10, 11, 12, 13, 14, 15, 16, 6, 7}) {
            const RegisterImage::Area area = d->image.AreaFor(type);
            if (area.bytes == own.bytes) continue;
            for (int i = 0; i < area.size; ++i) ASSERT_EQ(area.bytes[i], 0) << type << " " << i;
        }
    }
}

TEST_F(RegisterAccess, ReadsPastTheEndOfAnAreaGiveZeros) {
    // "o" (128 words) is followed by "a" in memory
    std::memset(d->image.o, 0xAB, sizeof d->image.o);
    std::memset(d->image.a, 0xCD, sizeof d->image.a);
    const QByteArray words = Read(16, "100", 200);
    ASSERT_EQ(words.size(), 400);
    EXPECT_EQ(words.left(56), QByteArray(56, char(0xAB)));
    EXPECT_EQ(words.mid(56), QByteArray(344, '\0'));
    // the last bit of "m", then bits past its end; and bits far out of range
    d->image.m[4095] = 0x80;
    EXPECT_EQ(Read(7, "32767", 3), Bytes({1, 0, 0}));
    EXPECT_EQ(Read(6, "2147483647", 3), Bytes({0, 0, 0}));
    EXPECT_EQ(Read(8, "2147483647", 3), Bytes({0, 0, 0, 0, 0, 0}));
}

TEST_F(RegisterAccess, StationModeWordNumbersPastIntMaxNameNoBlock) {
    info.perVarStation = 1;
    ASSERT_EQ(Set(8, "2147483646", Bytes({1, 2, 3, 4, 5, 6}), 3, 1), 1);
    EXPECT_EQ(d->image.BlockCount(), 2);
    EXPECT_EQ(Read(8, "2147483646", 3, 1), Bytes({1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(d->image.BlockCount(), 2);
    EXPECT_EQ(d->image.FindBlock(1, 8, INT_MIN), -1);
    // a bit address near INT_MAX is a word near INT_MAX / 16: the bits past INT_MAX still have
    // a word, so they are read and written
    ASSERT_EQ(Set(6, "2147483647", Bytes({1, 1, 1}), 3, 1), 1);
    EXPECT_EQ(Read(6, "2147483647", 3, 1), Bytes({1, 1, 1}));
    EXPECT_NE(d->image.FindBlock(1, 6, INT_MAX / 16 + 1), -1);
}

// ---- The output buffer, counts and addresses that read nothing ----

TEST_F(RegisterAccess, OutputBufferGrowsToFitAndKeepsALongerTail) {
    ASSERT_EQ(Set(8, "0", Bytes({1, 2, 3, 4}), 2), 1);
    QByteArray longer(10, char(0xEE));
    EXPECT_EQ(Get(8, "0", longer, 2), 1);
    EXPECT_EQ(longer, Bytes({1, 2, 3, 4}) + QByteArray(6, char(0xEE)));
    QByteArray empty;
    EXPECT_EQ(Get(8, "0", empty, 2), 1);
    EXPECT_EQ(empty, Bytes({1, 2, 3, 4}));
    QByteArray shorter(1, char(0xEE));
    EXPECT_EQ(Get(0, "0", shorter, 3), 1);
    EXPECT_EQ(shorter, Bytes({1, 0, 0}));
    // a copy sharing the host's buffer keeps the old bytes
    QByteArray shared(4, char(0xEE));
    const QByteArray copy = shared;
    EXPECT_EQ(Get(8, "0", shared, 1), 1);
    EXPECT_EQ(shared, Bytes({1, 2, 0xEE, 0xEE}));
    EXPECT_EQ(copy, QByteArray(4, char(0xEE)));
}

TEST_F(RegisterAccess, ReadsThatCopyNothing) {
    // result and whether out stays as it was
    struct Row {
        int type;
        const char* text;
        int count;
        int perVarStation;
        int result;
    };
    const Row rows[] = {
        {8, "0", 0, 0, 1},
        {8, "0", -5, 0, 1},
        {0, "0", INT_MIN, 1, 1},
        {17, "0", 4, 0, 1},
        {-1, "0", 4, 1, 1},
        {0, "", 4, 0, 0},
        {5, "-1F", 4, 0, 0},
        {13, "-5", 4, 1, 0},
        {8, "0", INT_MAX / 2 + 1, 0, 0}, // 2 * count bytes do not fit an int
        {8, "0", INT_MAX, 1, 0},
        {0, "0", INT_MAX, 0, 0}, // INT_MAX bytes do not fit a byte array
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " '" << r.text << "' " << r.count);
        info.perVarStation = r.perVarStation;
        QByteArray out = Bytes({9, 9, 9});
        EXPECT_EQ(Get(r.type, r.text, out, r.count), r.result);
        EXPECT_EQ(out, Bytes({9, 9, 9}));
    }
    EXPECT_EQ(d->image.BlockCount(), 0);
    // an empty text for a word type is word 0
    d->image.h[0] = 0x42;
    EXPECT_EQ(Read(8, "", 1), Bytes({0x42, 0}));
}

TEST_F(RegisterAccess, NullPointersAndMissingSettingsAreRefused) {
    QByteArray out = Bytes({9});
    const QByteArray values = Bytes({1, 0});
    d->image.h[0] = 0x42;
    // no address text: an empty text
    EXPECT_EQ(d->GetRegisterData(8, nullptr, 0, &out, 1), 1);
    EXPECT_EQ(out, Bytes({0x42, 0}));
    EXPECT_EQ(d->GetRegisterData(0, nullptr, 0, &out, 1), 0);
    EXPECT_EQ(d->SetRegisterData(nullptr, 8, nullptr, 0, &values, 1, 0, 0), 1);
    EXPECT_EQ(d->image.h[0], 1);
    // no output or no values: refused, nothing written
    const QString text = QStringLiteral("0");
    EXPECT_EQ(d->GetRegisterData(8, &text, 0, nullptr, 1), 0);
    EXPECT_EQ(d->SetRegisterData(nullptr, 8, &text, 0, nullptr, 1, 0, 0), 0);
    info.writeMode = 2;
    EXPECT_EQ(d->SetRegisterData(nullptr, 8, &text, 0, nullptr, 1, 0, 0), 0);
    EXPECT_TRUE(d->writeList.isEmpty());
    // before SetComInfo
    auto fresh = std::make_unique<Talvek_CPU>();
    EXPECT_EQ(fresh->GetRegisterData(8, &text, 0, &out, 1), 0);
    EXPECT_EQ(fresh->SetRegisterData(nullptr, 8, &text, 0, &values, 1, 0, 0), 0);
    fresh->WriteThrough(VarInfo{});
    EXPECT_EQ(out, Bytes({0x42, 0}));
}

// ---- Queued writes (writeMode 2) ----

class QueuedWrites : public RegisterAccess {
protected:
    void SetUp() override {
        RegisterAccess::SetUp();
        info.writeMode = 2;
    }
};

TEST_F(QueuedWrites, BitsBecomeOneRequestEach) {
    // bit 5 of word 3 is bit address 53
    EXPECT_EQ(Set(0, "35", Bytes({1, 0, 1}), 3, 9, 11, 12), 3);
    ASSERT_EQ(d->writeList.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const VarInfo& w = d->writeList.at(i);
        EXPECT_EQ(w.address, 53 + i);
        EXPECT_EQ(w.count, 1);
        EXPECT_EQ(w.data, Bytes({i == 1 ? 0 : 1}));
        EXPECT_EQ(w.ownerId, 11);
        EXPECT_EQ(w.itemId, 12);
        EXPECT_EQ(w.writeFlag, 1);
        EXPECT_EQ(w.framing, 1);
        EXPECT_EQ(w.reqKind, 3);
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.station, 7); // defaultStation: one station
        EXPECT_EQ(w.regType, 0);
        EXPECT_EQ(w.auxA, 0);
        EXPECT_EQ(w.auxB, 0);
        EXPECT_EQ(w.name, QStringLiteral("var"));
        EXPECT_EQ(w.addressText, QStringLiteral("35"));
    }
    // nothing reaches the image while the last answer was good
    EXPECT_EQ(d->image.h[6], 0);
    // station mode keeps the caller's station; missing data bytes are queued as 0
    info.perVarStation = 1;
    EXPECT_EQ(Set(6, "100", Bytes({1}), 2, 9), 5);
    EXPECT_EQ(d->writeList.at(3).station, 9);
    EXPECT_EQ(d->writeList.at(4).data, Bytes({0}));
}

TEST_F(QueuedWrites, WordsAreCutIntoBlocksOfMaxBlockWords) {
    QByteArray values;
    for (int i = 0; i < 300; ++i) values.append(char(i));
    EXPECT_EQ(Set(8, "1000", values, 150), 3);
    ASSERT_EQ(d->writeList.size(), 3);
    const int starts[] = {1000, 1064, 1128};
    const int counts[] = {64, 64, 22};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(d->writeList.at(k).address, starts[k]);
        EXPECT_EQ(d->writeList.at(k).count, counts[k]);
        EXPECT_EQ(d->writeList.at(k).data, values.mid(128 * k, 2 * counts[k]));
    }
    // bytes past the end of values are sent as 0
    EXPECT_EQ(Set(9, "0", Bytes({1, 2, 3, 4}), 3), 4);
    EXPECT_EQ(d->writeList.at(3).count, 3);
    EXPECT_EQ(d->writeList.at(3).data, Bytes({1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(Set(16, "0", Bytes({1, 2}), 1), 5); // type 16 is queued like any word type
}

TEST_F(QueuedWrites, MaxBlockWordsBelowOneCountsAsOne) {
    for (int m : {0, -5}) {
        d->writeList.clear();
        info.maxBlockWords = m;
        EXPECT_EQ(Set(8, "10", Bytes({1, 2, 3, 4, 5, 6}), 3), 3);
        ASSERT_EQ(d->writeList.size(), 3);
        EXPECT_EQ(d->writeList.at(2).address, 12);
        EXPECT_EQ(d->writeList.at(2).count, 1);
        EXPECT_EQ(d->writeList.at(2).data, Bytes({5, 6}));
    }
}

TEST_F(QueuedWrites, RefusedWritesQueueNothing) {
    struct Row {
        int type;
        const char* text;
        int count;
        int maxBlockWords;
    };
    const Row rows[] = {{17, "0", 1, 64},
                        {-1, "0", 1, 64},
                        {0, "5", 0, 64},
                        {8, "5", -3, 64},
                        {0, "", 1, 64},
                        {8, "-5", 1, 64}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " '" << r.text << "' " << r.count);
        info.maxBlockWords = r.maxBlockWords;
        EXPECT_EQ(Set(r.type, r.text, Bytes({1, 2}), r.count), 0);
        EXPECT_TRUE(d->writeList.isEmpty());
    }
}

TEST_F(QueuedWrites, PiecesFitOneFrameOfTheirFraming) {
    // However large M is, a piece carries no more words than a frame of the record's framing
    // whose checksum covers it: 16381 words in the ASCII framing, 32757 in the binary one.
    // The whole "a" area thus goes out in two or three frames.
    info.maxBlockWords = INT_MAX;
    struct Row {
        int binary;
        std::vector<int> counts;
    };
    const Row rows[] = {{0, {16381, 16381, 6}}, {1, {32757, 11}}};
    for (const Row& r : rows) {
        d->writeList.clear();
        info.binaryMode = r.binary;
        const QByteArray values(2 * 32768, '\x5A');
        EXPECT_EQ(Set(13, "0", values, 32768), int(r.counts.size()));
        ASSERT_EQ(d->writeList.size(), int(r.counts.size()));
        int start = 0;
        for (int k = 0; k < int(r.counts.size()); ++k) {
            const VarInfo& w = d->writeList.at(k);
            EXPECT_EQ(w.address, start);
            EXPECT_EQ(w.count, r.counts[std::size_t(k)]);
            EXPECT_EQ(w.data.size(), 2 * w.count);
            start += w.count;
        }
    }
    // A count no area holds with blocks as large as an int: the list fills with such pieces,
    // each holding only the bytes its frame sends.
    d->writeList.clear();
    EXPECT_EQ(Set(8, "0", Bytes({1, 2}), INT_MAX), 1024);
    EXPECT_EQ(d->writeList.at(1023).count, 32757);
    EXPECT_EQ(d->writeList.at(1023).data.size(), 2 * 32757);
}

TEST_F(QueuedWrites, RequestsStopAtTheLastAddressAnIntCanName) {
    EXPECT_EQ(Set(6, "2147483646", Bytes({1, 1, 1, 1}), 4), 2);
    EXPECT_EQ(d->writeList.at(1).address, INT_MAX);
    d->writeList.clear();
    info.maxBlockWords = 2;
    EXPECT_EQ(Set(15, "2147483644", QByteArray(12, 1), 6), 2);
    EXPECT_EQ(d->writeList.at(1).address, INT_MAX - 1);
    EXPECT_EQ(d->writeList.at(1).count, 2);
}

TEST_F(QueuedWrites, ANewerValueReplacesTheWaitingWriteInPlace) {
    EXPECT_EQ(Set(8, "10", Bytes({1, 0}), 1), 1);
    EXPECT_EQ(Set(8, "20", Bytes({2, 0}), 1), 2);
    EXPECT_EQ(Set(8, "30", Bytes({3, 0}), 1), 3);
    EXPECT_EQ(Set(8, "20", Bytes({4, 0}), 1, 0, 5), 3); // replaces position 1
    EXPECT_EQ(d->writeList.at(1).data, Bytes({4, 0}));
    EXPECT_EQ(d->writeList.at(1).ownerId, 5);
    EXPECT_EQ(d->writeList.at(2).address, 30);
    EXPECT_EQ(Set(8, "10", Bytes({5, 0}), 1), 4); // the head is in flight: queued behind
    EXPECT_EQ(d->writeList.at(3).data, Bytes({5, 0}));
    EXPECT_EQ(d->writeList.at(0).data, Bytes({1, 0}));
}

TEST_F(QueuedWrites, AfterAFailedAnswerEachRequestIsMirroredAtOnce) {
    d->errorFlag = 1;
    EXPECT_EQ(Set(8, "4", Bytes({0x34, 0x12, 0x78, 0x56}), 2), 1);
    EXPECT_EQ(Set(0, "20", Bytes({1, 1}), 2), 3);
    EXPECT_EQ(Read(8, "4", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(Read(8, "2", 1), Bytes({0x03, 0}));
    info.perVarStation = 1;
    EXPECT_EQ(Set(9, "4", Bytes({0x34, 0x12}), 1, 2), 4);
    EXPECT_EQ(Read(9, "4", 1, 2), Bytes({0x34, 0x12}));
    d->errorFlag = 0;
    EXPECT_EQ(Set(9, "5", Bytes({0x34, 0x12}), 1, 2), 5);
    EXPECT_EQ(Read(9, "5", 1, 2), Bytes({0, 0}));
}

// One host write offered piece by piece through the filtered add, as the pieces are defined:
// the reference the queued result must equal.
void ReferenceWrite(Talvek_CPU& d, VarInfo record, int p, const QByteArray& values, int count,
                    int m) {
    const bool bits = record.regType <= 7;
    const int step = bits ? 1 : m;
    for (int64_t k = 0; k < count && p + k <= INT_MAX; k += step) {
        const int64_t length = bits ? 1 : std::min<int64_t>(m, count - k);
        record.address = int32_t(p + k);
        record.count = int32_t(length);
        QByteArray data(int(bits ? 1 : 2 * length), '\0');
        for (int b = 0; b < data.size(); ++b) {
            const int64_t from = (bits ? k : 2 * k) + b;
            if (from < values.size()) data[b] = values.at(int(from));
        }
        record.data = data;
        d.AddListWriteVar(record, 0);
    }
}

TEST_F(QueuedWrites, AFullListStillTakesNewerValuesForTheWritesWaitingInIt) {
    // The list is filled by other writes and by the first pieces; later pieces can only
    // replace writes waiting for their targets (first match from position 1, in place).
    struct Row {
        int type, p, count, m;
        std::vector<int> waiting; // targets queued before, one word or bit each (m 1)
    };
    const Row rows[] = {
        {8, 1000, 3000, 1, {10, 2500, 1500, 2500, 3999, 4000}},
        {9, 0, 5000, 7, {0, 700, 707, 714, 4998, 21}},
        {0, 100, 4000, 1, {100, 3000, 4099, 4100, 3000}},
        {13, 0, 2048, 64, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        info.maxBlockWords = r.m;
        auto fill = [&](Talvek_CPU& driver) {
            for (int i = 0; i < 900; ++i) {
                VarInfo other{};
                other.regType = 14;
                other.address = i;
                other.count = 1;
                driver.AddListWriteVar(other, 0);
            }
            for (int a : r.waiting) {
                VarInfo w{};
                w.station = info.defaultStation;
                w.regType = r.type;
                w.address = a;
                w.count = r.type <= 7 ? 1 : std::min(r.m, r.p + r.count - a);
                w.data = QByteArray(r.type <= 7 ? 1 : 2 * w.count, '\x7F');
                driver.AddListWriteVar(w, 1); // also duplicates
            }
        };
        QByteArray values;
        for (int i = 0; i < 2 * r.count; ++i) values.append(char(i * 7));
        d = std::make_unique<Talvek_CPU>();
        d->SetComInfo(&info);
        fill(*d);
        auto reference = std::make_unique<Talvek_CPU>();
        reference->SetComInfo(&info);
        fill(*reference);
        VarInfo record{};
        record.ownerId = 4;
        record.itemId = 5;
        record.writeFlag = 1;
        record.framing = 1;
        record.reqKind = 3;
        record.name = QStringLiteral("var");
        record.addressText = QString::number(r.p);
        record.regType = r.type;
        record.station = info.defaultStation;
        ReferenceWrite(*reference, record, r.p, values, r.count, r.m);
        const QByteArray text = QByteArray::number(r.type <= 7 ? r.p / 16 : r.p) +
                                (r.type <= 7 ? QByteArray(1, "0123456789ABCDEF"[r.p % 16]) : "");
        const QString address = QString::fromLatin1(text);
        const QString name = QStringLiteral("var");
        EXPECT_EQ(d->SetRegisterData(&name, r.type, &address, 0, &values, r.count, 4, 5),
                  int(reference->writeList.size()));
        ASSERT_EQ(d->writeList.size(), reference->writeList.size());
        for (int i = 0; i < int(d->writeList.size()); ++i) {
            const VarInfo& a = d->writeList.at(i);
            const VarInfo& b = reference->writeList.at(i);
            ASSERT_TRUE(a.regType == b.regType && a.address == b.address && a.count == b.count &&
                        a.data == b.data && a.ownerId == b.ownerId)
                << "entry " << i;
        }
    }
}

TEST_F(QueuedWrites, AHugeCountOnlyReplacesWhatIsWaiting) {
    // INT_MAX bits one request each, and words in blocks of one: once the list is full the
    // rest of the range can only refresh the writes already waiting near its end.
    info.maxBlockWords = 1;
    for (int type : {6, 15}) {
        d->writeList.clear();
        VarInfo far{};
        far.station = info.defaultStation;
        far.regType = type;
        far.address = INT_MAX - 1;
        far.count = 1;
        far.data = type == 6 ? Bytes({0}) : Bytes({0, 0});
        d->AddListWriteVar(far, 1);
        d->AddListWriteVar(far, 1);
        const QByteArray values = type == 6 ? QByteArray(1, 1) : QByteArray(2, 1);
        EXPECT_EQ(Set(type, "0", values, INT_MAX), 1024);
        ASSERT_EQ(d->writeList.size(), 1024);
        // position 0 is in flight and keeps its value; position 1 took the newer one (zeros:
        // values holds only the first piece's bytes)
        EXPECT_EQ(d->writeList.at(1).address, INT_MAX - 1);
        EXPECT_EQ(d->writeList.at(1).ownerId, 0);
        EXPECT_EQ(d->writeList.at(1).name, QStringLiteral("var"));
        EXPECT_EQ(d->writeList.at(2).address, 0);
        EXPECT_EQ(d->writeList.at(1023).address, 1021);
    }
}

// ---- The exports ----

TEST(RegisterAccessExports, ForwardToTheLibrarysDriver) {
    ComInfo info{};
    info.maxBlockWords = 64;
    SetComInfo(&info);
    const QString name = QStringLiteral("ignored");
    const QString text = QStringLiteral("1500");
    const QByteArray values = Bytes({0x0D, 0xF0});
    EXPECT_EQ(::SetRegisterData(&name, 12, &text, 0, &values, 1, 0, 0), 1);
    QByteArray out;
    EXPECT_EQ(::GetRegisterData(nullptr, 12, &text, 0, &out, 1), 1);
    EXPECT_EQ(out, values);
    EXPECT_EQ(::GetRegisterData(&name, 4, &text, 0, &out, 0), 1);
    SetComInfo(nullptr);
    EXPECT_EQ(::GetRegisterData(nullptr, 12, &text, 0, &out, 1), 0);
}

} // namespace
