// Request frame builders: pure functions of a variable record. Each fills a whole RequestEntry
// (frame bytes, the four numbers of the expected answer, a copy of the variable, reserved
// members 0) and returns false when no frame exists for the record, leaving the entry unusable.
// The entry may be a recycled one: every member is overwritten.
#ifndef TALVEK_FRAMES_H
#define TALVEK_FRAMES_H

#include "talvek_cpu.h"

#include <cstdint>

// Sum of `count` bytes as unsigned values; count is taken modulo 65536. Callers use the low 8 bits.
int ByteSum(const uint8_t* bytes, int count);

// The longest writes a frame can carry. The checksum of a frame is the byte sum of up to 65535
// bytes, so a frame with more summed bytes would go out with a sum the device rejects: an
// ASCII word write sums 4 N + 11 bytes, a binary write 21 + D. Such records are refused by the
// builders; the host's own writes are cut into pieces that fit (SetRegisterData).
constexpr int kMaxSummedBytes = 65535;
constexpr int kMaxAsciiWriteWords = (kMaxSummedBytes - 11) / 4; // 16381
constexpr int kMaxBinaryWriteData = kMaxSummedBytes - 21;       // 65514 bytes
constexpr int kMaxBinaryWriteWords = kMaxBinaryWriteData / 2;   // 32757
// The most words one write request of a framing (ComInfo::binaryMode) may carry.
inline int MaxWriteWords(int binaryMode) {
    return binaryMode != 0 ? kMaxBinaryWriteWords : kMaxAsciiWriteWords;
}
// The words and stations a frame can name. An ASCII frame carries a byte address of 24 bits,
// so only words 0 .. 2^23 - 1 can be reached; a binary frame carries the station in one byte.
// A record outside them is refused: cut to its field it would name another word or station,
// and that device's answer would be stored as this record's.
constexpr int64_t kAsciiWords = int64_t(1) << 23;
constexpr int kMaxStation = 255;
// A binary frame carries its count in two bytes.
constexpr int kMaxBinaryCount = 0xFFFF;
// 0..15 as an upper-case hexadecimal digit.
inline char HexDigit(int value) { return char(value <= 9 ? value + 0x30 : value + 0x37); }

// ASCII framing: STX, command letter, device code, hex fields, byte-sum checksum, ETX.
bool BuildAsciiRead(const VarInfo& var, RequestEntry& entry);
bool BuildAsciiBitWrite(const VarInfo& var, RequestEntry& entry);
bool BuildAsciiWordWrite(const VarInfo& var, RequestEntry& entry);
// Binary framing: length byte, the record's numeric members most significant byte first, data,
// sum byte.
bool BuildBinaryRead(const VarInfo& var, RequestEntry& entry);
bool BuildBinaryWrite(const VarInfo& var, RequestEntry& entry);

// Device code letter of a register type, or 0 for a type outside 0..16.
char DeviceCode(int regType);

#endif
