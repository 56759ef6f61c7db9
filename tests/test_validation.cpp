// Answer validation: the hex digit table, owner steps, result codes of both paths, and that no
// length or content makes the check read outside the answer.
#include "protocol/validation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace {

TEST(HexValue, FollowsTheCharacterTable) {
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0},     {'9', 9},  {':', 10}, {'?', 15}, {'@', 0},    {'A', 10},
        {'F', 15},    {'G', 16}, {'Z', 35}, {'a', 42}, {'f', 47},   {'z', 67},
        {'\x7f', 72}, {'/', 0},  {' ', 0},  {'\0', 0}, {'\x80', 0}, {'\xff', 0},
    };
    for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.value) << int(c.c);
}

TEST(ResultCodes, OwnerStepShiftsEveryFailureCode) {
    const struct {
        int ownerId;
        int k;
    } owners[] = {{0, 1}, {5, 6}, {11, 12}, {12, 1}, {-1, 1}, {INT_MIN, 1}, {INT_MAX, 1}};
    for (const auto& o : owners) {
        EXPECT_EQ(OwnerStep(o.ownerId), o.k) << o.ownerId;
        const int expected[8] = {1,   10 + o.k,  40 + o.k,  70 + o.k,
                                 100, 110 + o.k, 140 + o.k, 170 + o.k};
        for (int c = 0; c < 8; ++c) EXPECT_EQ(ResultCode(c, o.ownerId), expected[c]) << o.ownerId;
    }
    // The codes the host sees for ownerId 0 and 11, both paths.
    EXPECT_EQ(ResultCode(1, 0), 11);
    EXPECT_EQ(ResultCode(7, 0), 171);
    EXPECT_EQ(ResultCode(1, 11), 22);
    EXPECT_EQ(ResultCode(6, 11), 152);
}

// A head entry as the read builder queues it for N words, or the write builder.
RequestEntry ReadEntry(int words, int ownerId = 0) {
    RequestEntry e{};
    e.expectedLength = 4 * words + 5;
    e.dataOffset = 2;
    e.dataLength = 4 * words;
    e.var.ownerId = ownerId;
    e.var.writeFlag = 0;
    return e;
}

RequestEntry WriteEntry(int ownerId = 0) {
    RequestEntry e{};
    e.expectedLength = 5;
    e.var.ownerId = ownerId;
    e.var.writeFlag = 1;
    return e;
}

// Two-word read answer: body bytes 1..9 sum to 0x2A3 (byte 1 is 0xFF, counted unsigned),
// checksum "A3".
const std::string kRead2("\x02\xff"
                         "34127856A3\x03",
                         13);
const std::string kRead2Lower("\x02\xff"
                              "34127856a3\x03",
                              13);
const std::string kRead2BadHigh("\x02\xff"
                                "34127856B3\x03",
                                13);
const std::string kRead2OtherEnds("\x7f\xff"
                                  "34127856A3\x00",
                                  13);
const std::string kWrite("\x02K4B\x03", 5); // body "K" = 0x4B

struct Case {
    const char* what;
    RequestEntry head;
    std::string answer;
    int length; // as the host passes it
    int driverCode;
    bool driverDecode;
    int hostCode; // auxA 0, framesDone 0
};

class BothPaths : public ::testing::TestWithParam<Case> {};

TEST_P(BothPaths, GiveTheirCodes) {
    const Case& c = GetParam();
    // An exact-size heap copy, so that a read past the answer is caught by the sanitizer.
    std::unique_ptr<char[]> bytes(new char[c.answer.size() + 1]);
    std::memcpy(bytes.get(), c.answer.data(), c.answer.size());
    const int available = int(c.answer.size());

    const CheckResult d = CheckDriverKindResponse(c.head, bytes.get(), available, c.length);
    EXPECT_EQ(d.code, c.driverCode);
    EXPECT_EQ(d.decode, c.driverDecode);
    const CheckResult h = CheckHostKindResponse(c.head, bytes.get(), available, c.length, 0);
    EXPECT_EQ(h.code, c.hostCode);
    EXPECT_FALSE(h.decode); // auxA 0: never stored
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BothPaths,
    ::testing::Values(
        Case{"good read", ReadEntry(2), kRead2, 13, 1, true, 100},
        Case{"lower-case checksum digit", ReadEntry(2), kRead2Lower, 13, 11, false, 111},
        Case{"wrong high digit", ReadEntry(2), kRead2BadHigh, 13, 11, false, 111},
        Case{"first and last byte anything", ReadEntry(2), kRead2OtherEnds, 13, 1, true, 100},
        Case{"one byte short", ReadEntry(2), kRead2.substr(0, 12), 12, 71, false, 171},
        Case{"nothing received", ReadEntry(2), std::string(), 0, 41, false, 141},
        Case{"owner 11 short", ReadEntry(2, 11), kRead2.substr(0, 12), 12, 82, false, 182},
        Case{"owner 11 nothing", ReadEntry(2, 11), std::string(), 0, 52, false, 152},
        Case{"owner 11 bad sum", ReadEntry(2, 11), kRead2Lower, 13, 22, false, 122},
        Case{"owner 12 like 0", ReadEntry(2, 12), kRead2Lower, 13, 11, false, 111},
        Case{"owner -1 like 0", ReadEntry(2, -1), std::string(), 0, 41, false, 141},
        Case{"write acknowledged", WriteEntry(), kWrite, 5, 1, false, 100},
        Case{"write answer to a read", ReadEntry(2), kWrite, 5, 71, false, 171},
        // Bad lengths from the host: never read beyond the array.
        Case{"length beyond the array", ReadEntry(2), kRead2.substr(0, 12), 13, 71, false, 171},
        Case{"negative length", ReadEntry(2), kRead2, -1, 71, false, 171},
        Case{"most negative length", ReadEntry(2), kRead2, INT_MIN, 71, false, 171},
        Case{"huge length", ReadEntry(2), kRead2, INT_MAX, 71, false, 171}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Validation, RequestDirectionOtherThanReadOrWriteFails) {
    RequestEntry e = ReadEntry(2);
    e.var.writeFlag = 2;
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, 13).code, 11);
    EXPECT_EQ(CheckHostKindResponse(e, kRead2.data(), 13, 13, 0).code, 111);
    e.var.writeFlag = -1;
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, 13).code, 11);
    // A write flag 1 on a read entry: a good write answer, nothing stored on the driver path.
    e.var.writeFlag = 1;
    const CheckResult r = CheckDriverKindResponse(e, kRead2.data(), 13, 13);
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.decode);
}

TEST(Validation, HostKindDecodesOnlyForAuxAMinusOne) {
    RequestEntry e = ReadEntry(2);
    e.var.auxA = -1;
    CheckResult r = CheckHostKindResponse(e, kRead2.data(), 13, 13, 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.decode);
    r = CheckHostKindResponse(e, kRead2.data(), 13, 13, 1);
    EXPECT_EQ(r.code, 100);
    EXPECT_TRUE(r.decode);
    r = CheckHostKindResponse(e, kRead2.data(), 13, 13, 2);
    EXPECT_EQ(r.code, 1);
    e.var.auxA = 1;
    r = CheckHostKindResponse(e, kRead2.data(), 13, 13, 1);
    EXPECT_EQ(r.code, 100);
    EXPECT_FALSE(r.decode);
    // A bad answer is never stored, auxA or not.
    e.var.auxA = -1;
    r = CheckHostKindResponse(e, kRead2Lower.data(), 13, 13, 0);
    EXPECT_EQ(r.code, 111);
    EXPECT_FALSE(r.decode);
    // A write answer with auxA -1 passes; its entry has no data characters to store.
    RequestEntry w = WriteEntry();
    w.var.auxA = -1;
    r = CheckHostKindResponse(w, kWrite.data(), 5, 5, 0);
    EXPECT_EQ(r.code, 1);
}

TEST(Validation, ExpectedLengthMinusOneAcceptsAnyLength) {
    RequestEntry e = ReadEntry(2);
    e.expectedLength = -1;
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, 13).code, 1);
    EXPECT_EQ(CheckDriverKindResponse(e, kWrite.data(), 5, 5).code, 1); // passes as a read
    // Four bytes or less fail the frame check; nothing at all is still "nothing received".
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, 4).code, 11);
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, 1).code, 11);
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, 0).code, 41);
    EXPECT_EQ(CheckHostKindResponse(e, kRead2.data(), 13, 3, 0).code, 111);
    // Still bounded by the array.
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 12, 13).code, 71);
    EXPECT_EQ(CheckDriverKindResponse(e, kRead2.data(), 13, -5).code, 71);
    // Expecting nothing and receiving nothing: no frame to check.
    e.expectedLength = 0;
    EXPECT_EQ(CheckDriverKindResponse(e, nullptr, 0, 0).code, 11);
    EXPECT_EQ(CheckHostKindResponse(e, nullptr, 0, 0, 0).code, 111);
}

TEST(Validation, AnyBytesOfAnyLengthGiveACode) {
    const std::set<int> driverCodes = {1, 11, 41, 71};
    const std::set<int> hostCodes = {1, 100, 111, 141, 171};
    std::mt19937 rng(12345);
    for (int round = 0; round < 4000; ++round) {
        const int size = int(rng() % 40);
        std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
        for (int i = 0; i < size; ++i) bytes[i] = char(rng());
        RequestEntry e = ReadEntry(int(rng() % 8));
        e.expectedLength = int(rng() % 3) == 0 ? -1 : int(rng() % 40);
        e.var.writeFlag = int(rng() % 3);
        e.var.auxA = -int(rng() % 2);
        const int length = int(rng() % 50) - 5;
        const CheckResult d = CheckDriverKindResponse(e, bytes.get(), size, length);
        EXPECT_EQ(driverCodes.count(d.code), 1u) << d.code;
        const CheckResult h = CheckHostKindResponse(e, bytes.get(), size, length, int(rng() % 3));
        EXPECT_EQ(hostCodes.count(h.code), 1u) << h.code;
    }
}

} // namespace
