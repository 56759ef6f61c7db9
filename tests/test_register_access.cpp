// The host's data calls: GetRegisterData and SetRegisterData over the register image (one
// station) and the station blocks, the byte and bit order, write splitting and bad input.
#include "host_calls.h"
#include "protocol/decode.h"
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace host_calls;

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
    // Station blocks in the image: reads add none, writes only where their data reaches.
    int Blocks() { return DriverProbe::StationBlocks(*d); }
    // A read of the type asked for and answered: the answer's words go into the image as the
    // device's values (the only way into types the host cannot write).
    void ReadFromDevice(int type, int address, int count, const std::string& answer,
                        int station = 0) {
        VarInfo v{};
        v.regType = type;
        v.address = address;
        v.count = count;
        v.station = station;
        v.reqKind = info.defaultReqKind;
        ASSERT_EQ(d->AddListOnceReadVar(v, 1), 1);
        ASSERT_NE(d->ComCommunication(), nullptr);
        ASSERT_EQ(Deliver(*d, answer)->status, kStatusGood);
    }

    ComInfo info{};
    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
};

// ---- Byte and bit order ----

TEST_F(RegisterAccess, WordWrittenAsWordsReadsBackAsBitsLowBitFirst) {
    // word 5 of "h" becomes 0x1234: byte 10 is 0x34, byte 11 is 0x12
    ASSERT_EQ(Set(8, "5", Bytes({0x34, 0x12}), 1), 1);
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
    EXPECT_EQ(Read(9, "10", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(Read(1, "100", 8), Bytes({0, 0, 1, 0, 1, 1, 0, 0}));
    // the same words are absent from every other area
    EXPECT_EQ(Read(8, "10", 2), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Read(10, "10", 2), Bytes({0, 0, 0, 0}));
}

TEST_F(RegisterAccess, EveryRegisterTypeReachesItsOwnArea) {
    // Each area's last word is written through one type and read through every type: only the
    // types of that area see it (a bit type and a word type of one device code share one),
    // and a word one past the end is no word of it.
    struct Row {
        int wordType; // -1: the area has bit types only
        int bitType;  // -1: the area has word types only
        int words;
    };
    const Row rows[] = {{8, 0, 2048},   {9, 1, 2048},   {10, 2, 11264}, {11, 3, 2048},
                        {12, 4, 2048},  {13, 5, 32768}, {-1, 6, 2048},  {-1, 7, 2048},
                        {14, -1, 2048}, {15, -1, 2048}};
    const auto bitText = [](const Row& r, int word, int bit) {
        // types 0..5 name word digits and a hex bit digit, 6 and 7 a decimal bit number
        return r.bitType <= 5 ? QByteArray::number(word) + "0123456789ABCDEF"[bit]
                              : QByteArray::number(16 * word + bit);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.words);
        d = std::make_unique<Talvek_CPU>();
        d->SetComInfo(&info);
        const int last = r.words - 1;
        const QByteArray lastText = QByteArray::number(last);
        if (r.wordType >= 0) {
            ASSERT_EQ(Set(r.wordType, lastText.constData(), Bytes({0x01, 0x80}), 1), 1);
            ASSERT_EQ(
                Set(r.wordType, QByteArray::number(r.words).constData(), Bytes({0xFF, 0xFF}), 1),
                1);
            EXPECT_EQ(Read(r.wordType, lastText.constData(), 2), Bytes({0x01, 0x80, 0, 0}));
        } else {
            ASSERT_EQ(Set(r.bitType, bitText(r, last, 0).constData(), Bytes({1}), 1), 1);
            ASSERT_EQ(Set(r.bitType, bitText(r, last, 15).constData(), Bytes({1}), 1), 1);
            ASSERT_EQ(Set(r.bitType, bitText(r, r.words, 0).constData(), Bytes({1}), 1), 1);
        }
        if (r.bitType >= 0) {
            QByteArray bits(17, '\0');
            bits[0] = 1;
            bits[15] = 1;
            EXPECT_EQ(Read(r.bitType, bitText(r, last, 0).constData(), 17), bits);
        }
        for (int other = 0; other <= 16; ++other) {
            if (other == r.wordType || other == r.bitType) continue;
            const Row probe{IsBitType(other) ? -1 : other, IsBitType(other) ? other : -1, 0};
            const QByteArray seen = IsBitType(other)
                                        ? Read(other, bitText(probe, last, 0).constData(), 16)
                                        : Read(other, lastText.constData(), 1);
            EXPECT_EQ(seen, QByteArray(seen.size(), '\0')) << "type " << other;
        }
    }
    // Type 16 ("o", 128 words) is only ever filled by the device: its last word and one past.
    ReadFromDevice(16, 127, 2, std::string("\x02RA55A123408\x03", 13));
    EXPECT_EQ(Read(16, "127", 2), Bytes({0xA5, 0x5A, 0, 0}));
    EXPECT_EQ(Read(13, "0", 1), Bytes({0, 0})); // the area after it in memory
    // Types that name no area read nothing.
    for (int type : {17, -1}) {
        QByteArray out = Bytes({9});
        EXPECT_EQ(Get(type, "0", out, 1), 1);
        EXPECT_EQ(out, Bytes({9}));
    }
}

// ---- Station blocks ----

TEST_F(RegisterAccess, StationModeKeepsEveryWordApartThroughIndexGrowth) {
    // Keys that crowd the same runs of the block index: all stations, both register types of a
    // device code, extreme stations and word numbers, written in a scrambled order. Every word
    // written reads back its own value, however much the index grew after it was made.
    info.perVarStation = 1;
    struct Key {
        int station, type, word;
    };
    std::vector<Key> keys;
    for (int s = 0; s < 40; ++s) // 37 w mod 5000 differs for every w below 5000: no key twice
        for (int w = 0; w < 1000; w += (s % 3) + 1)
            keys.push_back({s - 20, (w & 1) ? 8 : 0, w * 37 % 5000});
    keys.push_back({INT_MIN, 8, 0});
    keys.push_back({INT_MAX, 15, INT_MAX});
    keys.push_back({0, 8, INT_MAX});
    const auto text = [](const Key& k) {
        // a bit type's word w is bit 0 of it: word digits and the hex digit 0
        return QByteArray::number(k.word) + (k.type == 0 ? "0" : "");
    };
    const auto value = [](std::size_t i, int type) {
        return type == 0 ? Bytes({1}) : Bytes({int(i & 0xFF), 0x80 | int((i >> 8) & 0x7F)});
    };
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(Set(keys[i].type, text(keys[i]).constData(), value(i, keys[i].type), 1,
                      keys[i].station),
                  1);
    const int blocks = Blocks();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(Read(keys[i].type, text(keys[i]).constData(), 1, keys[i].station),
                  value(i, keys[i].type))
            << i;
    }
    // A key never written reads zeros; no read made a block.
    EXPECT_EQ(Read(8, "4999", 1, -20), Bytes({0, 0}));
    EXPECT_EQ(Blocks(), blocks);
}

TEST_F(RegisterAccess, StationModeReadsFindBlocksWhateverOrderTheyWereMadeIn) {
    // Words 0..199 of station 2 written one by one in a scrambled order, with words of other
    // stations and types between them, so that no run of words is a run of blocks; a long read
    // must still find every word's own block. Enough other blocks exist for such reads to fetch
    // ahead.
    info.perVarStation = 1;
    ASSERT_EQ(Set(8, "0", QByteArray(140000, '\x01'), 70000, 9), 1);
    for (int n = 0; n < 200; ++n) {
        const int w = (n * 73) % 200;
        const QByteArray text = QByteArray::number(w);
        ASSERT_EQ(Set(8, text.constData(), Bytes({w, 0x80 | (w >> 8)}), 1, 2), 1);
        ASSERT_EQ(Set(8, text.constData(), Bytes({0xEE, 0xEE}), 1, 3), 1);
        ASSERT_EQ(Set(9, text.constData(), Bytes({0xDD, 0xDD}), 1, 2), 1);
    }
    const int blocks = Blocks();
    const QByteArray out = Read(8, "0", 200, 2);
    ASSERT_EQ(out.size(), 400);
    for (int w = 0; w < 200; ++w) {
        EXPECT_EQ(uint8_t(out.at(2 * w)), w) << w;
        EXPECT_EQ(uint8_t(out.at(2 * w + 1)), 0x80 | (w >> 8)) << w;
    }
    EXPECT_EQ(Blocks(), blocks);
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
    EXPECT_EQ(Blocks(), 0);
    // words that exist are read between the missing ones, bits and words alike
    ASSERT_EQ(Set(8, "301", Bytes({0x34, 0x12}), 1, 5), 1);
    ASSERT_EQ(Set(2, "11", Bytes({1}), 1, 5), 1); // word 1, bit 1
    EXPECT_EQ(Read(8, "300", 3, 5), Bytes({0, 0, 0x34, 0x12, 0, 0}));
    QByteArray bits(20, '\0');
    bits[3] = 1; // bit address 17 is the fourth bit read from 14
    EXPECT_EQ(Read(2, "E", 20, 5), bits);
    EXPECT_EQ(Blocks(), 2);
    // type 16 reads zeros in station mode, whatever the "o" area holds
    info.perVarStation = 0;
    ReadFromDevice(16, 0, 1, std::string("\x02R55001C\x03", 9));
    ASSERT_EQ(Read(16, "0", 1), Bytes({0x55, 0}));
    info.perVarStation = 1;
    EXPECT_EQ(Read(16, "0", 1, 5), Bytes({0, 0}));
    EXPECT_EQ(Blocks(), 2);
}

TEST_F(RegisterAccess, StationModeWordsLeftEmptyByAnAnswerCutShortReadAsZero) {
    info.perVarStation = 1;
    ASSERT_EQ(Set(9, "0", Bytes({0xA5, 0x5A, 0xA5, 0x5A}), 2, 1), 1);
    ASSERT_EQ(Set(1, "0", QByteArray(16, 1), 16, 1), 1);
    // An answer that ends inside its first word: both words asked for are left empty.
    for (int type : {9, 1}) {
        RequestEntry head{};
        head.dataOffset = 2;
        head.dataLength = 8;
        head.var.regType = type;
        head.var.station = 1;
        head.var.count = 2;
        const char cut[] = "\x02R34";
        QMutexLocker lock(&Probe(d).imageMutex);
        DecodeResponse(head, cut, 4, true, Probe(d).image);
    }
    EXPECT_EQ(Read(9, "0", 2, 1), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Read(1, "0", 16, 1), QByteArray(16, '\0'));
    // a bit write into an empty word changes nothing
    ASSERT_EQ(Set(1, "0", QByteArray(8, 1), 8, 1), 1);
    EXPECT_EQ(Read(1, "0", 8, 1), QByteArray(8, '\0'));
    // a word write fills it again
    ASSERT_EQ(Set(9, "1", Bytes({0x34, 0x12}), 1, 1), 1);
    EXPECT_EQ(Read(9, "0", 2, 1), Bytes({0, 0, 0x34, 0x12}));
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
    QByteArray bits(32, '\0');
    bits[14] = 1; // word 0, bit 14
    bits[17] = 1; // word 1, bit 1
    EXPECT_EQ(Read(0, "0", 32, 6), bits);
    EXPECT_EQ(Blocks(), 2);
    EXPECT_EQ(Read(0, "D", 6, 6), Bytes({0, 1, 0, 0, 1, 0}));
}

TEST_F(RegisterAccess, LocalWriteOfTypeSixteenChangesNothing) {
    for (int perVarStation : {0, 1}) {
        info.perVarStation = perVarStation;
        EXPECT_EQ(Set(16, "0", Bytes({1, 2, 3, 4}), 2, 1), 1);
        EXPECT_EQ(Set(17, "0", Bytes({1, 2}), 1, 1), 1);
    }
    info.perVarStation = 0;
    EXPECT_EQ(Read(16, "0", 128), QByteArray(256, '\0'));
    EXPECT_EQ(Blocks(), 0);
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
    const int before = Blocks();
    ASSERT_EQ(Set(4, "0", Bytes({1, 1, 1}), INT_MAX, 2), 1);
    ASSERT_EQ(Set(12, "0", Bytes({1, 1, 1}), INT_MAX, 2), 1);
    EXPECT_EQ(Blocks(), before + 2);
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
        const RegisterImage::Area own = Probe(d).image.AreaFor(r.type);
        for (int type : {8, 9, 10, 11, 12, 13, 14, 15, 16, 6, 7}) {
            const RegisterImage::Area area = Probe(d).image.AreaFor(type);
            if (area.bytes == own.bytes) continue;
            for (int i = 0; i < area.size; ++i) ASSERT_EQ(area.bytes[i], 0) << type << " " << i;
        }
    }
}

TEST_F(RegisterAccess, ReadsPastTheEndOfAnAreaGiveZeros) {
    // "o" (128 words) is followed by "a" in memory
    RegisterImage& image = Probe(d).image;
    std::memset(image.AreaFor(16).bytes, 0xAB, std::size_t(image.AreaFor(16).size));
    std::memset(image.AreaFor(13).bytes, 0xCD, std::size_t(image.AreaFor(13).size));
    const QByteArray words = Read(16, "100", 200);
    ASSERT_EQ(words.size(), 400);
    EXPECT_EQ(words.left(56), QByteArray(56, char(0xAB)));
    EXPECT_EQ(words.mid(56), QByteArray(344, '\0'));
    // the last bit of "m", then bits past its end; and bits far out of range
    image.AreaFor(7).bytes[4095] = 0x80;
    EXPECT_EQ(Read(7, "32767", 3), Bytes({1, 0, 0}));
    EXPECT_EQ(Read(6, "2147483647", 3), Bytes({0, 0, 0}));
    EXPECT_EQ(Read(8, "2147483647", 3), Bytes({0, 0, 0, 0, 0, 0}));
}

TEST_F(RegisterAccess, StationModeWordNumbersPastIntMaxNameNoBlock) {
    info.perVarStation = 1;
    ASSERT_EQ(Set(8, "2147483646", Bytes({1, 2, 3, 4, 5, 6}), 3, 1), 1);
    EXPECT_EQ(Blocks(), 2); // none for the third word, wrapped or not
    EXPECT_EQ(Read(8, "2147483646", 3, 1), Bytes({1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(Blocks(), 2);
    // a bit address near INT_MAX is a word near INT_MAX / 16: the bits past INT_MAX still have
    // a word, so they are read and written
    ASSERT_EQ(Set(6, "2147483647", Bytes({1, 1, 1}), 3, 1), 1);
    EXPECT_EQ(Read(6, "2147483647", 3, 1), Bytes({1, 1, 1}));
    EXPECT_EQ(Blocks(), 4); // words INT_MAX / 16 and INT_MAX / 16 + 1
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
    EXPECT_EQ(Blocks(), 0);
    // an empty text for a word type is word 0
    info.perVarStation = 0;
    ASSERT_EQ(Set(8, "0", Bytes({0x42, 0}), 1), 1);
    EXPECT_EQ(Read(8, "", 1), Bytes({0x42, 0}));
}

TEST_F(RegisterAccess, NullPointersAndMissingSettingsAreRefused) {
    QByteArray out = Bytes({9});
    const QByteArray values = Bytes({1, 0});
    ASSERT_EQ(Set(8, "0", Bytes({0x42, 0}), 1), 1);
    // no address text: an empty text
    EXPECT_EQ(d->GetRegisterData(8, nullptr, 0, &out, 1), 1);
    EXPECT_EQ(out, Bytes({0x42, 0}));
    EXPECT_EQ(d->GetRegisterData(0, nullptr, 0, &out, 1), 0);
    EXPECT_EQ(d->SetRegisterData(nullptr, 8, nullptr, 0, &values, 1, 0, 0), 1);
    EXPECT_EQ(Read(8, "0", 1), Bytes({1, 0}));
    // no output or no values: refused, nothing written
    const QString text = QStringLiteral("0");
    EXPECT_EQ(d->GetRegisterData(8, &text, 0, nullptr, 1), 0);
    EXPECT_EQ(d->SetRegisterData(nullptr, 8, &text, 0, nullptr, 1, 0, 0), 0);
    info.writeMode = 2;
    EXPECT_EQ(d->SetRegisterData(nullptr, 8, &text, 0, nullptr, 1, 0, 0), 0);
    EXPECT_TRUE(Probe(d).writeList.isEmpty());
    // before SetComInfo
    auto fresh = std::make_unique<Talvek_CPU>();
    EXPECT_EQ(fresh->GetRegisterData(8, &text, 0, &out, 1), 0);
    EXPECT_EQ(fresh->SetRegisterData(nullptr, 8, &text, 0, &values, 1, 0, 0), 0);
    DriverProbe::WriteThrough(*fresh, VarInfo{});
    EXPECT_EQ(out, Bytes({0x42, 0}));
}

// A text longer than any address can be is refused at once by every call that takes one; a
// text of zeros converts to 0, so before it was refused each call read all of its characters.
TEST_F(RegisterAccess, AddressTextsLongerThanAnyAddressAreRefused) {
    const QString longest = QStringLiteral("000000000012");
    const QString tooLong = QString(10000000, QLatin1Char('0'));
    QByteArray out;
    const QByteArray values = Bytes({1, 0});
    for (int mode : {0, 2}) {
        info.writeMode = mode;
        EXPECT_EQ(d->SetRegisterData(nullptr, 8, &tooLong, 0, &values, 1, 0, 0), 0) << mode;
        EXPECT_EQ(d->SetRegisterData(nullptr, 8, &longest, 0, &values, 1, 0, 0), 1) << mode;
    }
    EXPECT_EQ(d->GetRegisterData(8, &tooLong, 0, &out, 1), 0);
    EXPECT_EQ(d->GetRegisterData(8, &longest, 0, &out, 1), 1);
    EXPECT_EQ(out, values);
    VarInfo v{};
    v.regType = 8;
    v.count = 1;
    v.addressText = tooLong;
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 0);
    v.addressText = longest;
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 1);
    EXPECT_EQ(Probe(d).onceReadList.at(0).address, 12);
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
    ASSERT_EQ(Probe(d).writeList.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const VarInfo& w = Probe(d).writeList.at(i);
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
    EXPECT_EQ(Read(8, "3", 1), Bytes({0, 0}));
    // station mode keeps the caller's station; missing data bytes are queued as 0
    info.perVarStation = 1;
    EXPECT_EQ(Set(6, "100", Bytes({1}), 2, 9), 5);
    EXPECT_EQ(Probe(d).writeList.at(3).station, 9);
    EXPECT_EQ(Probe(d).writeList.at(4).data, Bytes({0}));
}

TEST_F(QueuedWrites, WordsAreCutIntoBlocksOfMaxBlockWords) {
    QByteArray values;
    for (int i = 0; i < 300; ++i) values.append(char(i));
    EXPECT_EQ(Set(8, "1000", values, 150), 3);
    ASSERT_EQ(Probe(d).writeList.size(), 3);
    const int starts[] = {1000, 1064, 1128};
    const int counts[] = {64, 64, 22};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Probe(d).writeList.at(k).address, starts[k]);
        EXPECT_EQ(Probe(d).writeList.at(k).count, counts[k]);
        EXPECT_EQ(Probe(d).writeList.at(k).data, values.mid(128 * k, 2 * counts[k]));
    }
    // bytes past the end of values are sent as 0
    EXPECT_EQ(Set(9, "0", Bytes({1, 2, 3, 4}), 3), 4);
    EXPECT_EQ(Probe(d).writeList.at(3).count, 3);
    EXPECT_EQ(Probe(d).writeList.at(3).data, Bytes({1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(Set(16, "0", Bytes({1, 2}), 1), 5); // type 16 is queued like any word type
}

TEST_F(QueuedWrites, MaxBlockWordsBelowOneCountsAsOne) {
    for (int m : {0, -5}) {
        Probe(d).writeList.clear();
        info.maxBlockWords = m;
        EXPECT_EQ(Set(8, "10", Bytes({1, 2, 3, 4, 5, 6}), 3), 3);
        ASSERT_EQ(Probe(d).writeList.size(), 3);
        EXPECT_EQ(Probe(d).writeList.at(2).address, 12);
        EXPECT_EQ(Probe(d).writeList.at(2).count, 1);
        EXPECT_EQ(Probe(d).writeList.at(2).data, Bytes({5, 6}));
    }
}

TEST_F(QueuedWrites, RefusedWritesQueueNothing) {
    struct Row {
        int type;
        const char* text;
        int count;
        int maxBlockWords;
    };
    const Row rows[] = {{17, "0", 1, 64}, {-1, "0", 1, 64}, {0, "5", 0, 64},
                        {8, "5", -3, 64}, {0, "", 1, 64},   {8, "-5", 1, 64}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " '" << r.text << "' " << r.count);
        info.maxBlockWords = r.maxBlockWords;
        EXPECT_EQ(Set(r.type, r.text, Bytes({1, 2}), r.count), 0);
        EXPECT_TRUE(Probe(d).writeList.isEmpty());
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
        Probe(d).writeList.clear();
        info.binaryMode = r.binary;
        const QByteArray values(2 * 32768, '\x5A');
        EXPECT_EQ(Set(13, "0", values, 32768), int(r.counts.size()));
        ASSERT_EQ(Probe(d).writeList.size(), int(r.counts.size()));
        int start = 0;
        for (int k = 0; k < int(r.counts.size()); ++k) {
            const VarInfo& w = Probe(d).writeList.at(k);
            EXPECT_EQ(w.address, start);
            EXPECT_EQ(w.count, r.counts[std::size_t(k)]);
            EXPECT_EQ(w.data.size(), 2 * w.count);
            start += w.count;
        }
    }
    // A count no area holds with blocks as large as an int: the list fills with such pieces,
    // each holding only the bytes its frame sends.
    Probe(d).writeList.clear();
    EXPECT_EQ(Set(8, "0", Bytes({1, 2}), INT_MAX), 1024);
    EXPECT_EQ(Probe(d).writeList.at(1023).count, 32757);
    EXPECT_EQ(Probe(d).writeList.at(1023).data.size(), 2 * 32757);
}

TEST_F(QueuedWrites, RequestsStopAtTheLastAddressAnIntCanName) {
    EXPECT_EQ(Set(6, "2147483646", Bytes({1, 1, 1, 1}), 4), 2);
    EXPECT_EQ(Probe(d).writeList.at(1).address, INT_MAX);
    Probe(d).writeList.clear();
    info.maxBlockWords = 2;
    EXPECT_EQ(Set(15, "2147483644", QByteArray(12, 1), 6), 2);
    EXPECT_EQ(Probe(d).writeList.at(1).address, INT_MAX - 1);
    EXPECT_EQ(Probe(d).writeList.at(1).count, 2);
}

TEST_F(QueuedWrites, ANewerValueReplacesTheWaitingWriteInPlace) {
    EXPECT_EQ(Set(8, "10", Bytes({1, 0}), 1), 1);
    EXPECT_EQ(Set(8, "20", Bytes({2, 0}), 1), 2);
    EXPECT_EQ(Set(8, "30", Bytes({3, 0}), 1), 3);
    EXPECT_EQ(Set(8, "20", Bytes({4, 0}), 1, 0, 5), 3); // replaces position 1
    EXPECT_EQ(Probe(d).writeList.at(1).data, Bytes({4, 0}));
    EXPECT_EQ(Probe(d).writeList.at(1).ownerId, 5);
    EXPECT_EQ(Probe(d).writeList.at(2).address, 30);
    EXPECT_EQ(Set(8, "10", Bytes({5, 0}), 1), 4); // the head is in flight: queued behind
    EXPECT_EQ(Probe(d).writeList.at(3).data, Bytes({5, 0}));
    EXPECT_EQ(Probe(d).writeList.at(0).data, Bytes({1, 0}));
}

TEST_F(QueuedWrites, AfterAFailedAnswerEachRequestIsMirroredAtOnce) {
    Probe(d).errorFlag = 1;
    EXPECT_EQ(Set(8, "4", Bytes({0x34, 0x12, 0x78, 0x56}), 2), 1);
    EXPECT_EQ(Set(0, "20", Bytes({1, 1}), 2), 3);
    EXPECT_EQ(Read(8, "4", 2), Bytes({0x34, 0x12, 0x78, 0x56}));
    EXPECT_EQ(Read(8, "2", 1), Bytes({0x03, 0}));
    info.perVarStation = 1;
    EXPECT_EQ(Set(9, "4", Bytes({0x34, 0x12}), 1, 2), 4);
    EXPECT_EQ(Read(9, "4", 1, 2), Bytes({0x34, 0x12}));
    Probe(d).errorFlag = 0;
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
                  int(Probe(reference).writeList.size()));
        ASSERT_EQ(Probe(d).writeList.size(), Probe(reference).writeList.size());
        for (int i = 0; i < int(Probe(d).writeList.size()); ++i) {
            const VarInfo& a = Probe(d).writeList.at(i);
            const VarInfo& b = Probe(reference).writeList.at(i);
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
        Probe(d).writeList.clear();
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
        ASSERT_EQ(Probe(d).writeList.size(), 1024);
        // position 0 is in flight and keeps its value; position 1 took the newer one (zeros:
        // values holds only the first piece's bytes)
        EXPECT_EQ(Probe(d).writeList.at(1).address, INT_MAX - 1);
        EXPECT_EQ(Probe(d).writeList.at(1).ownerId, 0);
        EXPECT_EQ(Probe(d).writeList.at(1).name, QStringLiteral("var"));
        EXPECT_EQ(Probe(d).writeList.at(2).address, 0);
        EXPECT_EQ(Probe(d).writeList.at(1023).address, 1021);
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
