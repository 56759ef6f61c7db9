// Decoding of read answers into the image areas and the station blocks. The checksum is not
// looked at here, so the answers below carry "00" in its place.
#include "protocol/decode.h"
#include "protocol/validation.h"
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

class Decode : public ::testing::Test {
protected:
    std::unique_ptr<RegisterImage> image = std::make_unique<RegisterImage>();

    static RequestEntry Read(int regType, int address, int words, int station = 0) {
        RequestEntry e{};
        e.expectedLength = 4 * words + 5;
        e.dataOffset = 2;
        e.dataLength = 4 * words;
        e.var.regType = regType;
        e.var.address = address;
        e.var.station = station;
        e.var.count = words;
        return e;
    }
    // Decodes from an exact-size heap copy, so that any read past the answer is caught.
    void Run(const RequestEntry& e, const std::string& answer, bool station = false) {
        std::unique_ptr<char[]> bytes(new char[answer.size() + 1]);
        std::memcpy(bytes.get(), answer.data(), answer.size());
        DecodeResponse(e, bytes.get(), int(answer.size()), station, *image);
    }
    // A word of a station (of a word type) as a host read of the image gives it, low byte
    // first.
    QByteArray StationWord(int station, int regType, int64_t word) {
        uint8_t out[2];
        ReadImage(*image, true, station, regType, word, 1, out);
        return QByteArray(reinterpret_cast<const char*>(out), 2);
    }
    int Blocks() const { return DriverProbe::StationBlocks(*image); }
    bool AllAreasZero() {
        for (int t = 0; t <= 16; ++t) {
            const RegisterImage::Area a = image->AreaFor(t);
            for (int i = 0; i < a.size; ++i)
                if (a.bytes[i] != 0) return false;
        }
        return true;
    }
};

TEST_F(Decode, WordsAreStoredLowByteFirst) {
    Run(Read(9, 10, 2), "\x02R34127856"
                        "00\x03");
    EXPECT_EQ(image->i[20], 0x34);
    EXPECT_EQ(image->i[21], 0x12);
    EXPECT_EQ(image->i[22], 0x78);
    EXPECT_EQ(image->i[23], 0x56);
    EXPECT_EQ(image->i[19], 0);
    EXPECT_EQ(image->i[24], 0);
}

TEST_F(Decode, LowerAndUpperCaseDigitsAreTheSame) {
    Run(Read(8, 0, 1), "\x02Rabcd00\x03");
    Run(Read(8, 1, 1), "\x02RABCD00\x03");
    EXPECT_EQ(image->h[0], 0xAB);
    EXPECT_EQ(image->h[1], 0xCD);
    EXPECT_EQ(image->h[2], 0xAB);
    EXPECT_EQ(image->h[3], 0xCD);
}

TEST_F(Decode, EveryByteDecodesAsTheLowBitsOfItsHexValue) {
    for (int b = 0; b < 256; ++b) {
        std::string answer("\x02R0000"
                           "00\x03",
                           9);
        answer[2] = char(b); // high digit of the low byte
        answer[5] = char(b); // low digit of the high byte
        Run(Read(8, 7, 1), answer);
        const int digit = HexValue(char(b)) & 15;
        ASSERT_EQ(image->h[14], digit << 4) << b;
        ASSERT_EQ(image->h[15], digit) << b;
    }
}

TEST_F(Decode, BitTypesStoreWholeWordsInTheSharedArea) {
    Run(Read(0, 5, 1), "\x02R0100"
                       "00\x03");
    EXPECT_EQ(image->h[10], 0x01); // word 5 = 0x0001: bit address 80 of type 0
    EXPECT_EQ(image->h[11], 0x00);
    EXPECT_EQ(image->AreaFor(8).bytes, image->h);
}

TEST_F(Decode, TypesSixAndSevenHaveTheirOwnAreas) {
    Run(Read(6, 0, 1), "\x02R1111"
                       "00\x03");
    EXPECT_EQ(image->l[0], 0x11);
    EXPECT_EQ(image->m[0], 0);
    Run(Read(7, 0, 1), "\x02R2222"
                       "00\x03");
    EXPECT_EQ(image->m[0], 0x22);
    EXPECT_EQ(image->l[0], 0x11);
}

TEST_F(Decode, StationModeStoresOneBlockPerWordOfTheStation) {
    // The second answer for the same words finds their blocks: no block is made twice.
    struct Row {
        const char* answer;
        QByteArray first, second;
    };
    const Row rows[] = {
        {"\x02R3412785600\x03", QByteArray("\x34\x12", 2), QByteArray("\x78\x56", 2)},
        {"\x02R1111222200\x03", QByteArray("\x11\x11", 2), QByteArray("\x22\x22", 2)}};
    for (const Row& r : rows) {
        Run(Read(8, 100, 2, 2), r.answer, true);
        EXPECT_EQ(Blocks(), 2);
        EXPECT_EQ(StationWord(2, 8, 100), r.first);
        EXPECT_EQ(StationWord(2, 8, 101), r.second);
        EXPECT_EQ(StationWord(3, 8, 100), QByteArray(2, '\0'));
    }
    EXPECT_TRUE(AllAreasZero());
}

TEST_F(Decode, TypesWithoutDecodingStoreNothing) {
    Run(Read(16, 0, 1),
        "\x02R1234"
        "00\x03",
        true); // no type 16 in station mode
    Run(Read(17, 0, 1),
        "\x02R1234"
        "00\x03",
        true);
    Run(Read(-1, 0, 1),
        "\x02R1234"
        "00\x03",
        true);
    EXPECT_EQ(Blocks(), 0);
    Run(Read(17, 0, 1), "\x02R1234"
                        "00\x03");
    Run(Read(-1, 0, 1), "\x02R1234"
                        "00\x03");
    EXPECT_TRUE(AllAreasZero());
    // Type 16 in single-station mode has the "o" area.
    Run(Read(16, 0, 1), "\x02R1234"
                        "00\x03");
    EXPECT_EQ(image->o[0], 0x12);
}

TEST_F(Decode, AnswerCutShortStoresTheWholeWordsOnly) {
    // Four words asked for; the array ends in the middle of word 3.
    const std::string cut = "\x02R111122223333"
                            "44";
    image->h[6] = 0xEE;
    image->h[7] = 0xEE;
    Run(Read(8, 0, 4), cut);
    EXPECT_EQ(image->h[0], 0x11);
    EXPECT_EQ(image->h[4], 0x33);
    EXPECT_EQ(image->h[6], 0xEE); // word 3 keeps its old value
    EXPECT_EQ(image->h[7], 0xEE);

    // In station mode the word cut short is left empty: it reads as zeros, whatever it held.
    VarInfo before{};
    before.station = 1;
    before.regType = 8;
    before.address = 3;
    before.count = 1;
    before.data = QByteArray(2, char(0xEE));
    WriteThroughImage(before, true, *image);
    Run(Read(8, 0, 4, 1), cut, true);
    EXPECT_EQ(Blocks(), 4);
    EXPECT_EQ(StationWord(1, 8, 2), QByteArray("\x33\x33", 2));
    EXPECT_EQ(StationWord(1, 8, 3), QByteArray(2, '\0'));
    // A write answer (no data characters) stores nothing and makes no block.
    RequestEntry w = Read(8, 50, 0, 1);
    Run(w, "\x02K4B\x03", true);
    EXPECT_EQ(Blocks(), 4);
}

TEST_F(Decode, WordsOutsideTheAreaAreSkipped) {
    // The "o" area has 128 words: word 127 is its last; the area after it stays untouched.
    Run(Read(16, 127, 2), "\x02R12345678"
                          "00\x03");
    EXPECT_EQ(image->o[254], 0x12);
    EXPECT_EQ(image->o[255], 0x34);
    EXPECT_EQ(image->a[0], 0);
    // A negative first word: only the words from 0 on are stored.
    Run(Read(15, -1, 2), "\x02R12345678"
                         "00\x03");
    EXPECT_EQ(image->c[0], 0x56);
    EXPECT_EQ(image->c[1], 0x78);
    // Addresses near the ends of the int range.
    Run(Read(13, INT_MAX, 2), "\x02R12345678"
                              "00\x03");
    Run(Read(13, INT_MIN, 2), "\x02R12345678"
                              "00\x03");
    EXPECT_EQ(image->a[0], 0);
}

TEST_F(Decode, StationKeysAreCutTo32Bits) {
    Run(Read(8, INT_MAX, 2, 9),
        "\x02R12345678"
        "00\x03",
        true);
    EXPECT_EQ(Blocks(), 2);
    EXPECT_EQ(StationWord(9, 8, INT_MAX), QByteArray("\x12\x34", 2));
    EXPECT_EQ(StationWord(9, 8, INT_MIN), QByteArray("\x56\x78", 2)); // INT_MAX + 1 wraps
}

TEST_F(Decode, EntryNumbersThatDoNotFitTheAnswerReadNothingOutside) {
    RequestEntry e = Read(8, 0, 2);
    // The data said to start before the answer: the first word falls outside and is skipped.
    e.dataOffset = -3;
    e.dataLength = 8;
    Run(e, "\x02R1234"
           "00\x03");
    EXPECT_EQ(image->h[0], 0);
    // Word 1 from the characters at 1..4, "R123": R counts as (82 - 55) & 15 = 11.
    EXPECT_EQ(image->h[2], 0xB1);
    EXPECT_EQ(image->h[3], 0x23);
    // Huge numbers from a corrupted entry.
    e.dataOffset = INT_MAX;
    e.dataLength = INT_MAX;
    Run(e, "\x02R1234"
           "00\x03");
    e.dataOffset = INT_MIN;
    Run(e, "\x02R1234"
           "00\x03");
    EXPECT_EQ(image->h[4], 0);
    // In station mode the words still get their (empty) blocks; none is filled.
    e.dataOffset = INT_MAX;
    e.dataLength = 8;
    Run(e,
        "\x02R1234"
        "00\x03",
        true);
    EXPECT_EQ(Blocks(), 2);
    EXPECT_EQ(StationWord(0, 8, 0), QByteArray(2, '\0'));
    e.dataLength = INT_MIN;
    Run(e,
        "\x02R1234"
        "00\x03",
        true);
    EXPECT_EQ(Blocks(), 2);
}

} // namespace
