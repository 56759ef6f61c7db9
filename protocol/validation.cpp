#include "protocol/validation.h"

#include <cstdint>

int ResultCode(int caseNo, int ownerId) {
    using talvek::cpu::Family;
    using talvek::cpu::Owner;
    // No such case: a failure, never a success.
    if (caseNo < 0 || caseNo >= 2 * kHostKindCases)
        return talvek::cpu::FailureCode(Family::kBadFrame, Owner::kDriver, ownerId);
    const Owner owner = caseNo >= kHostKindCases ? Owner::kHost : Owner::kDriver;
    switch (caseNo % kHostKindCases) {
    case kCaseGood:
        return owner == Owner::kHost ? kStatusHostGood : kStatusGood;
    case kCaseNothingReceived:
        return talvek::cpu::FailureCode(Family::kNoAnswer, owner, ownerId);
    case kCaseLengthDiffers:
        return talvek::cpu::FailureCode(Family::kWrongLength, owner, ownerId);
    default: // kCaseFrameFailed
        return talvek::cpu::FailureCode(Family::kBadFrame, owner, ownerId);
    }
}

int CheckFrame(const char* bytes, int length, int writeFlag) {
    // Shortest answer: first byte, one body byte, two checksum characters, last byte.
    if (length <= 4) return 0;
    // Byte sum of the body, indexes 1 .. length - 4, as unsigned bytes; only the low 8 bits
    // are sent, so the sum is kept in 8 bits.
    const uint8_t* u = reinterpret_cast<const uint8_t*>(bytes);
    unsigned sum = 0;
    for (int i = 1; i <= length - 4; ++i) sum += u[i];
    sum &= 0xFFu;
    // Two upper-case digits, high first; a lower-case digit does not match.
    const auto digit = [](unsigned v) { return uint8_t(v <= 9 ? v + 0x30 : v + 0x37); };
    if (u[length - 3] != digit(sum >> 4) || u[length - 2] != digit(sum & 15u)) return 0;
    if (writeFlag == 0) return kFrameGoodRead;
    if (writeFlag == 1) return kFrameGoodWrite;
    return kFrameFailed;
}

namespace {

// The length steps shared by both paths. Returns -1 when the length passes, else the case.
// A length the array cannot hold (negative, or more than the readable bytes) is an answer of
// the wrong length: checking it would read outside the array.
int CheckLength(const RequestEntry& head, int available, int length) {
    if (length == 0 && head.expectedLength != 0) return kCaseNothingReceived;
    if (length < 0 || length > available) return kCaseLengthDiffers;
    if (length != head.expectedLength && head.expectedLength != -1) return kCaseLengthDiffers;
    return -1;
}

} // namespace

CheckResult CheckDriverKindResponse(const RequestEntry& head, const char* bytes, int available,
                                    int length) {
    const int owner = head.var.ownerId;
    const int lengthCase = CheckLength(head, available, length);
    if (lengthCase >= 0) return {ResultCode(lengthCase, owner), false, false};
    switch (CheckFrame(bytes, length, head.var.writeFlag)) {
    case kFrameGoodRead:
        return {ResultCode(kCaseGood, owner), true, true}; // read answer: store its data
    case kFrameGoodWrite:
        return {ResultCode(kCaseGood, owner), false, true}; // write acknowledged
    default:
        return {ResultCode(kCaseFrameFailed, owner), false, false};
    }
}

CheckResult CheckHostKindResponse(const RequestEntry& head, const char* bytes, int available,
                                  int length, int framesDone) {
    // Host-kind cases are the driver-kind ones shifted (100, 110 + k, 140 + k, 170 + k).
    const int owner = head.var.ownerId;
    const int lengthCase = CheckLength(head, available, length);
    if (lengthCase >= 0) return {ResultCode(kHostKindCases + lengthCase, owner), false, false};
    const int r = CheckFrame(bytes, length, head.var.writeFlag);
    if (r != kFrameGoodRead && r != kFrameGoodWrite)
        return {ResultCode(kHostKindCases + kCaseFrameFailed, owner), false, false};
    // Only a request with auxA -1 asks for its answer to be stored. A write answer carries no
    // data characters (its entry has dataLength 0), so storing it stores nothing.
    if (head.var.auxA == -1)
        return {framesDone == 1 ? kStatusHostGood : kStatusGood, true, true};
    return {kStatusHostGood, false, true};
}
