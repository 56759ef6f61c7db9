// Answer validation and result codes: pure functions of the answer bytes and the request they
// answer. Nothing here decodes or locks; the caller decodes when told to.
#ifndef TALVEK_VALIDATION_H
#define TALVEK_VALIDATION_H

#include "protocol/codes.h"
#include "talvek_cpu.h"

// Value of one answer character: '0'..'9' and ':'..'?' give 0..15, 'A'.. give x - 55, every
// other byte (also 0x80..0xFF) gives 0. Decoding uses its low four bits (protocol/decode.cpp
// builds its table from this function).
constexpr int HexValue(char c) {
    // The character as a signed byte: 0x80..0xFF are negative and count as 0 like every other
    // byte below '0'.
    const int x = static_cast<signed char>(c);
    if (x < 48) return 0;
    if (x < 64) return x - 48; // '0'..'9' and ':'..'?'
    if (x == 64) return 0;     // '@'
    return x - 55;             // 'A'..'F' give 10..15, 'a'..'f' give 42..47
}

// Cases of ResultCode: the driver-kind path's four, then the host-kind path's, shifted by
// kHostKindCases.
enum ResultCase : int {
    kCaseGood = 0,
    kCaseFrameFailed = 1,
    kCaseNothingReceived = 2,
    kCaseLengthDiffers = 3,
    kHostKindCases = 4,
};
// Result code of a case 0..7 for a request of the given owner:
// 0 -> 1, 1 -> 10+k, 2 -> 40+k, 3 -> 70+k, 4 -> 100, 5 -> 110+k, 6 -> 140+k, 7 -> 170+k.
int ResultCode(int caseNo, int ownerId);

// Outcome of the frame check.
enum FrameCheck : int { kFrameFailed = 0, kFrameGoodRead = 1, kFrameGoodWrite = 2 };
// Frame check of `length` answer bytes (the caller guarantees they are readable).
int CheckFrame(const char* bytes, int length, int writeFlag);

struct CheckResult {
    int code;    // result code
    bool decode; // the answer is good and its data is to be stored
    bool good;   // the answer is good: the request is done (or has one frame more)
};

// `bytes` holds `available` readable bytes; `length` is what the host says it received. Only
// bytes 0 .. length - 1 are read: a length that is negative or larger than `available` is an
// answer of the wrong length (70 + k, host kind 170 + k), except 0, which is nothing received
// (40 + k, 140 + k).
CheckResult CheckDriverKindResponse(const RequestEntry& head, const char* bytes, int available,
                                    int length);
// `framesDone` is the count of good answers to this request before this one, as the request's
// settling has left it; the check only reads it.
CheckResult CheckHostKindResponse(const RequestEntry& head, const char* bytes, int available,
                                  int length, int framesDone);

#endif
