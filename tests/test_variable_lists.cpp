// The read, write and once-read lists: appends, duplicate rules, the length limit and the
// splitting of one-shot reads into request-sized pieces.
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

VarInfo Var(int regType, int address, int count, int station = 1) {
    VarInfo v{};
    v.regType = regType;
    v.address = address;
    v.count = count;
    v.station = station;
    return v;
}

VarInfo OnceRead(int regType, const char* addressText, int count, int ownerId = 4, int itemId = 5) {
    VarInfo v{};
    v.ownerId = ownerId;
    v.itemId = itemId;
    v.regType = regType;
    v.addressText = QString::fromLatin1(addressText);
    v.count = count;
    v.station = 9;
    v.auxA = 77;
    v.auxB = 88;
    return v;
}

struct Piece {
    int address;
    int count;
};

std::vector<Piece> Pieces(const OnceReadList& list) {
    std::vector<Piece> out;
    for (const VarInfo& v : list) out.push_back({v.address, v.count});
    return out;
}

bool operator==(const Piece& a, const Piece& b) {
    return a.address == b.address && a.count == b.count;
}

void PrintTo(const Piece& p, std::ostream* os) {
    *os << "(" << p.address << ", " << p.count << ")";
}

class VariableLists : public ::testing::Test {
protected:
    void SetUp() override {
        info.maxBlockWords = 64;
        info.defaultStation = 3;
        d->SetComInfo(&info);
    }
    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
};

TEST_F(VariableLists, ReadListAppendsEveryRecordAsGiven) {
    VarInfo v = Var(8, 100, 2);
    v.addressText = QStringLiteral("not an address");
    EXPECT_EQ(d->AddListReadVar(v), 1);
    EXPECT_EQ(d->AddListReadVar(v), 2);
    ASSERT_EQ(Probe(d).readList.size(), 2);
    for (const VarInfo& e : std::as_const(Probe(d).readList)) {
        EXPECT_EQ(e.address, 100);
        EXPECT_EQ(e.addressText, v.addressText);
    }
}

TEST_F(VariableLists, WriteToAWaitingVariableReplacesItInPlace) {
    d->AddListWriteVar(Var(8, 1, 1), 0);
    d->AddListWriteVar(Var(8, 2, 1), 0);
    d->AddListWriteVar(Var(8, 3, 1), 0);

    VarInfo newer = Var(8, 2, 1);
    newer.ownerId = 11;
    newer.itemId = 12;
    newer.writeFlag = 1;
    newer.framing = 1;
    newer.reqKind = 6;
    newer.status = 7;
    newer.name = QStringLiteral("n");
    newer.addressText = QStringLiteral("2");
    newer.auxA = 13;
    newer.auxB = 14;
    newer.data = QByteArray("\x34\x12", 2);
    EXPECT_EQ(d->AddListWriteVar(newer, 0), 3);

    const VarInfo& e = Probe(d).writeList.at(1);
    EXPECT_EQ(e.ownerId, 11);
    EXPECT_EQ(e.itemId, 12);
    EXPECT_EQ(e.writeFlag, 1);
    EXPECT_EQ(e.framing, 1);
    EXPECT_EQ(e.reqKind, 6);
    EXPECT_EQ(e.status, 7);
    EXPECT_EQ(e.name, newer.name);
    EXPECT_EQ(e.addressText, newer.addressText);
    EXPECT_EQ(e.auxA, 13);
    EXPECT_EQ(e.auxB, 14);
    EXPECT_EQ(e.data, newer.data);
    EXPECT_EQ(Probe(d).writeList.at(0).address, 1);
    EXPECT_EQ(Probe(d).writeList.at(2).address, 3);
}

TEST_F(VariableLists, WriteMatchingTheHeadOrDifferingInAKeyMemberIsAppended) {
    // With one entry there is nothing to compare against: the head is never replaced.
    EXPECT_EQ(d->AddListWriteVar(Var(8, 5, 2), 0), 1);
    EXPECT_EQ(d->AddListWriteVar(Var(8, 5, 2), 0), 2);
    // Now positions 0 and 1 match; a third one replaces position 1 only.
    EXPECT_EQ(d->AddListWriteVar(Var(8, 5, 2), 0), 2);

    // Any of station, register type, address, count differing makes a new entry.
    const VarInfo others[] = {Var(8, 5, 2, 2), Var(9, 5, 2), Var(8, 6, 2), Var(8, 5, 3)};
    int expected = 2;
    for (const VarInfo& v : others) EXPECT_EQ(d->AddListWriteVar(v, 0), ++expected);

    // The first match from position 1 on is the one replaced: [h, x, x] -> x at 1 replaced.
    auto e = std::make_unique<Talvek_CPU>();
    e->AddListWriteVar(Var(8, 0, 1), 1);
    e->AddListWriteVar(Var(8, 7, 1), 1);
    e->AddListWriteVar(Var(8, 7, 1), 1);
    VarInfo newer = Var(8, 7, 1);
    newer.ownerId = 42;
    EXPECT_EQ(e->AddListWriteVar(newer, 0), 3);
    EXPECT_EQ(Probe(e).writeList.at(1).ownerId, 42);
    EXPECT_EQ(Probe(e).writeList.at(2).ownerId, 0);
}

TEST_F(VariableLists, WriteListLimitAppliesToFilteredAddsOnly) {
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(d->AddListWriteVar(Var(8, i, 1), 0), i + 1);
    EXPECT_EQ(d->AddListWriteVar(Var(8, 5000, 1), 0), 1024); // 1023 entries still accept one
    EXPECT_EQ(d->AddListWriteVar(Var(8, 5001, 1), 0), 1024); // a full list drops it
    EXPECT_EQ(Probe(d).writeList.last().address, 5000);
    // A full list still replaces a waiting write in place.
    VarInfo newer = Var(8, 10, 1);
    newer.ownerId = 3;
    EXPECT_EQ(d->AddListWriteVar(newer, 0), 1024);
    EXPECT_EQ(Probe(d).writeList.at(10).ownerId, 3);
    // Mode 1 bypasses both the limit and the duplicate check.
    EXPECT_EQ(d->AddListWriteVar(Var(8, 5001, 1), 1), 1025);
    EXPECT_EQ(d->AddListWriteVar(Var(8, 10, 1), 1), 1026);
}

TEST_F(VariableLists, OnceReadListLimitAppliesToFilteredAddsOnly) {
    for (int i = 0; i < 1023; ++i) {
        VarInfo v = OnceRead(8, "0", 1, 0, i);
        ASSERT_EQ(d->AddListOnceReadVar(v, 0), i + 1);
    }
    VarInfo v = OnceRead(8, "0", 1, 0, 5000);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 1024);
    v = OnceRead(8, "0", 1, 0, 5001);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 1024);
    EXPECT_EQ(Probe(d).onceReadList.last().itemId, 5000);
    EXPECT_EQ(d->AddListOnceReadVar(v, 1), 1025);
}

TEST_F(VariableLists, OnceReadMode1AppendsTheRecordUnchanged) {
    VarInfo v = OnceRead(0, "", 20); // would not convert
    v.address = 1234;
    EXPECT_EQ(d->AddListOnceReadVar(v, 1), 1);
    EXPECT_EQ(d->AddListOnceReadVar(v, 1), 2);
    const VarInfo& e = Probe(d).onceReadList.at(0);
    EXPECT_EQ(e.address, 1234);
    EXPECT_EQ(e.count, 20);
    EXPECT_EQ(e.station, 9);
    EXPECT_EQ(e.auxA, 77);
}

// A register type outside 0..16 has no device area. The binary framing sends it all the same, so
// there the once-read passes with the record's own address and count, cut into pieces (the
// address text only has to convert to a number that is not negative). The ASCII framing never
// sends it: refused with 0, and neither the list nor the record changes.
TEST_F(VariableLists, OnceReadOfATypeWithoutAnAreaTakesTheRecordsOwnRangeInBinary) {
    for (int type : {17, -1, 255}) {
        SCOPED_TRACE(type);
        d = std::make_unique<Talvek_CPU>();
        info.binaryMode = 0;
        d->SetComInfo(&info);
        VarInfo v = OnceRead(type, "3", 70);
        v.address = 700;
        EXPECT_EQ(d->AddListOnceReadVar(v, 0), 0);
        EXPECT_EQ(v.address, 700);
        EXPECT_EQ(v.count, 70);
        EXPECT_EQ(v.auxA, 77);
        EXPECT_TRUE(Probe(d).onceReadList.isEmpty());

        info.binaryMode = 1;
        ASSERT_EQ(d->AddListOnceReadVar(v, 0), 2);
        EXPECT_EQ(Pieces(Probe(d).onceReadList), (std::vector<Piece>{{700, 64}, {764, 6}}));
        EXPECT_EQ(Probe(d).onceReadList.at(1).regType, type);
        EXPECT_EQ(Probe(d).onceReadList.at(1).station, 3);
        EXPECT_EQ(Probe(d).onceReadList.at(1).auxA, 0);
        EXPECT_EQ(v.address, 764);
        // A negative address still refuses it.
        VarInfo negative = OnceRead(type, "-5", 70);
        EXPECT_EQ(d->AddListOnceReadVar(negative, 0), 0);
    }
}

struct SplitCase {
    const char* what;
    int regType;
    const char* addressText;
    int count;
    int maxBlockWords;
    std::vector<Piece> pieces;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.what;
}

class OnceReadSplit : public VariableLists, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(OnceReadSplit, PiecesAndTheRecordsLastValues) {
    const SplitCase& c = GetParam();
    info.maxBlockWords = c.maxBlockWords;
    VarInfo v = OnceRead(c.regType, c.addressText, c.count);
    v.address = 700; // used only by types outside 0..16
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), int(c.pieces.size()));
    EXPECT_EQ(Pieces(Probe(d).onceReadList), c.pieces);
    for (const VarInfo& e : std::as_const(Probe(d).onceReadList)) {
        EXPECT_EQ(e.regType, c.regType);
        EXPECT_EQ(e.ownerId, 4);
        EXPECT_EQ(e.itemId, 5);
    }
    if (!c.pieces.empty()) {
        EXPECT_EQ(v.address, c.pieces.back().address);
        EXPECT_EQ(v.count, c.pieces.back().count);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnceReadSplit,
    ::testing::Values(
        // Bit 3 of word 10, 20 bits: (3 + 20) / 16 + 1 = 2 words from word 10.
        SplitCase{"BitsFromWord10", 0, "103", 20, 64, {{10, 2}}},
        // Bits ending on a word boundary take one word more: offset 0, 16 bits -> 2 words.
        SplitCase{"BitsOnWordBoundary", 6, "32", 16, 64, {{2, 2}}},
        SplitCase{"Words150", 8, "1000", 150, 64, {{1000, 64}, {1064, 64}, {1128, 22}}},
        SplitCase{"Words128", 9, "1000", 128, 64, {{1000, 64}, {1064, 64}}},
        SplitCase{"ZeroWords", 8, "5", 0, 64, {}}, SplitCase{"NegativeWords", 8, "5", -3, 64, {}},
        // A block size below 1 counts as 1.
        SplitCase{"BlockSizeZero", 8, "5", 3, 0, {{5, 1}, {6, 1}, {7, 1}}},
        SplitCase{"BlockSizeNegative", 8, "5", 2, -4, {{5, 1}, {6, 1}}},
        // No piece starts beyond the 32-bit address range.
        SplitCase{"NearIntMax", 8, "2147483600", 150, 64, {{2147483600, 64}}},
        SplitCase{
            "LastPieceAtIntMax", 8, "2147483583", 150, 64, {{2147483583, 64}, {2147483647, 64}}}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.what); });

TEST_F(VariableLists, OnceReadDuplicatesIncludeTheHeadAndCompareIdentifiers) {
    VarInfo v = OnceRead(8, "100", 2);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 1);
    v = OnceRead(8, "100", 2);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 1); // identical to the head: already waiting
    v = OnceRead(8, "100", 2, 4, 6);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 2); // another item
    v = OnceRead(8, "100", 2, 3, 5);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 3); // another owner
    // A long read overlapping pieces already waiting adds only the missing ones.
    info.maxBlockWords = 2;
    v = OnceRead(8, "100", 6);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 5);
    EXPECT_EQ(Probe(d).onceReadList.at(3).address, 102);
    EXPECT_EQ(Probe(d).onceReadList.at(4).address, 104);
}

TEST_F(VariableLists, OnceReadWithAnInvalidAddressChangesNothing) {
    VarInfo first = OnceRead(8, "1", 1);
    d->AddListOnceReadVar(first, 0);
    for (const char* text : {"", "-1F"}) {
        VarInfo v = OnceRead(0, text, 20);
        v.address = 321;
        const VarInfo before = v;
        EXPECT_EQ(d->AddListOnceReadVar(v, 0), 0) << text;
        EXPECT_EQ(Probe(d).onceReadList.size(), 1);
        EXPECT_EQ(v.address, before.address);
        EXPECT_EQ(v.count, before.count);
        EXPECT_EQ(v.station, before.station);
        EXPECT_EQ(v.auxA, before.auxA);
        EXPECT_EQ(v.auxB, before.auxB);
    }
}

TEST_F(VariableLists, OnceReadStationAndAuxValues) {
    VarInfo v = OnceRead(8, "1", 1);
    d->AddListOnceReadVar(v, 0);
    EXPECT_EQ(v.station, 3); // defaultStation while perVarStation is 0
    EXPECT_EQ(v.auxA, 0);
    EXPECT_EQ(v.auxB, 0);
    EXPECT_EQ(Probe(d).onceReadList.at(0).station, 3);

    info.perVarStation = 1;
    v = OnceRead(8, "1", 1);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 2); // same piece, other station
    EXPECT_EQ(v.station, 9);
    EXPECT_EQ(Probe(d).onceReadList.at(1).station, 9);
    EXPECT_EQ(Probe(d).onceReadList.at(1).auxA, 0);
}

TEST_F(VariableLists, OnceReadOfAHugeCountStopsWhenTheListIsFull) {
    // INT_MAX one-word pieces: the list fills at 1024 and the call returns at once, the record
    // holding the last piece as if every piece had been tried.
    info.maxBlockWords = 1;
    VarInfo v = OnceRead(8, "0", INT_MAX);
    EXPECT_EQ(d->AddListOnceReadVar(v, 0), 1024);
    EXPECT_EQ(Probe(d).onceReadList.last().address, 1023);
    EXPECT_EQ(v.address, INT_MAX - 1);
    EXPECT_EQ(v.count, 1);
}

} // namespace
