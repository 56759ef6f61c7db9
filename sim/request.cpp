// Parsing and executing requests of both framings, and encoding their answers.
#include "device_parts.h"

#include <cstdio>

namespace talvek {
namespace sim {
namespace detail {

namespace {

// Byte field: two hex characters, high digit first.
inline bool ByteField(const uint8_t* p, unsigned& value) {
    const int hi = HexValue(p[0]);
    const int lo = HexValue(p[1]);
    if (hi < 0 || lo < 0) return false;
    value = unsigned(hi << 4 | lo);
    return true;
}

// Address field: three byte fields, least significant byte first (24-bit byte address).
inline bool AddressField(const uint8_t* p, int64_t& address) {
    unsigned b0 = 0, b1 = 0, b2 = 0;
    if (!ByteField(p, b0) || !ByteField(p + 2, b1) || !ByteField(p + 4, b2)) return false;
    address = int64_t(b0) | int64_t(b1) << 8 | int64_t(b2) << 16;
    return true;
}

inline uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// STX, command, device code, address (6), byte count (2), [mask (4) | data (4N)], checksum
// (2), ETX.
Verdict ParseAscii(const uint8_t* f, size_t length, int zeroCountReadWords, Request& r) {
    const uint8_t cmd = f[1];
    const char code = length > 2 ? char(f[2]) : 0;
    const int area = Memory::AreaForCode(code);
    const bool bitArea = area >= 0 && code != 'o' && code != 'b' && code != 'c';
    const bool wordArea = area >= 0 && code != 'l' && code != 'm';
    if (cmd != 'r' && cmd != 'w' && cmd != 'o' && cmd != 'n') return Verdict::Command;
    if (area < 0 || (cmd == 'w' && !wordArea) || ((cmd == 'o' || cmd == 'n') && !bitArea))
        return Verdict::DeviceCode;
    int64_t address = 0;
    unsigned field = 0;
    // Addresses are byte addresses of words: always even.
    if (length < 14 || !AddressField(f + 3, address) || !ByteField(f + 9, field) || (address & 1))
        return Verdict::Malformed;
    r.area = area;
    r.answerCommand = cmd;
    r.address = address / 2;
    const int64_t areaWords = Memory::AreaWords(area);
    if (cmd == 'r') {
        const int64_t bytes = field == 0 ? 2 * int64_t(zeroCountReadWords) : field;
        if (length != 14 || (bytes & 1)) return Verdict::Malformed;
        r.op = Op::Read;
        r.count = bytes / 2;
        return r.address + r.count > areaWords ? Verdict::Address : Verdict::Answered;
    }
    if (cmd == 'o' || cmd == 'n') {
        // The mask is sent low byte first: bits 0..7, then bits 8..15.
        unsigned high = 0;
        if (length != 16 || !ByteField(f + 11, high)) return Verdict::Malformed;
        r.op = cmd == 'o' ? Op::BitSet : Op::BitReset;
        r.mask = uint16_t(field | high << 8);
        r.count = 1;
        return r.address >= areaWords ? Verdict::Address : Verdict::Answered;
    }
    // Word write: 4N + 14 bytes; the byte count field holds 2N mod 256, so the frame length
    // gives N and the field must agree with it.
    const size_t n = (length - 14) / 4;
    if ((length - 14) % 4 != 0 || ((2 * n) & 0xFF) != field) return Verdict::Malformed;
    for (size_t i = 0; i < 4 * n; ++i)
        if (HexValue(f[11 + i]) < 0) return Verdict::Malformed;
    r.op = Op::AsciiWordWrite;
    r.count = int64_t(n);
    r.data = f + 11;
    return r.address + r.count > areaWords ? Verdict::Address : Verdict::Answered;
}

// Length, ownerId, writeFlag, reqKind, station, regType (2), address (4), count (2), auxA
// (4), auxB (4), data, sum; multi-byte fields most significant first.
Verdict ParseBinary(const uint8_t* f, size_t length, Request& r) {
    const uint8_t writeFlag = f[2];
    r.regType = int16_t(uint16_t(Be16(f + 5)));
    r.address = int32_t(Be32(f + 7));
    r.count = Be16(f + 11);
    r.data = f + 21;
    const int64_t dataSize = int64_t(length) - 22;
    r.area = Memory::AreaForRegType(r.regType);
    const int64_t words = Memory::AreaWords(r.area);
    if (writeFlag > 1) return Verdict::Command;
    if (r.area < 0) return Verdict::DeviceCode;
    if (writeFlag == 0) {
        // Reads address words for every type: a bit-type read covers whole words.
        r.op = Op::Read;
        r.answerCommand = 'R';
        return r.address < 0 || r.address + r.count > words ? Verdict::Address : Verdict::Answered;
    }
    r.answerCommand = 'W';
    if (Memory::IsBitType(r.regType)) {
        // Bit write: bit address, count bits, one data byte per bit (1 sets, else clears).
        r.op = Op::BitWrite;
        if (dataSize != r.count) return Verdict::Malformed;
        return r.address < 0 || r.address + r.count > 16 * words ? Verdict::Address
                                                                 : Verdict::Answered;
    }
    // Word write: two data bytes per word, low byte first.
    r.op = Op::WordWrite;
    if (dataSize != 2 * r.count) return Verdict::Malformed;
    return r.address < 0 || r.address + r.count > words ? Verdict::Address : Verdict::Answered;
}

} // namespace

int FrameStation(const Frame& frame, int defaultStation) {
    return frame.kind == FrameKind::Ascii ? defaultStation : int(frame.data[4]);
}

Verdict Parse(const Frame& frame, int zeroCountReadWords, Request& request) {
    request = Request();
    return frame.kind == FrameKind::Ascii
               ? ParseAscii(frame.data, frame.size, zeroCountReadWords, request)
               : ParseBinary(frame.data, frame.size, request);
}

void EncodeAnswer(std::vector<uint8_t>& out, uint8_t command, const uint16_t* words, size_t n) {
    const size_t length = 4 * n + 5;
    out.resize(length);
    uint8_t* p = out.data();
    p[0] = kStx;
    p[1] = command;
    unsigned sum = command;
    size_t k = 2;
    for (size_t i = 0; i < n; ++i) {
        const unsigned lo = words[i] & 0xFFu;
        const unsigned hi = words[i] >> 8;
        const uint8_t c0 = uint8_t(kHex[lo >> 4]), c1 = uint8_t(kHex[lo & 15u]);
        const uint8_t c2 = uint8_t(kHex[hi >> 4]), c3 = uint8_t(kHex[hi & 15u]);
        p[k] = c0;
        p[k + 1] = c1;
        p[k + 2] = c2;
        p[k + 3] = c3;
        sum += unsigned(c0) + c1 + c2 + c3;
        k += 4;
    }
    p[k] = uint8_t(kHex[(sum >> 4) & 15u]);
    p[k + 1] = uint8_t(kHex[sum & 15u]);
    p[k + 2] = kEtx;
}

void Execute(const Request& r, FrameKind kind, Memory& memory, std::vector<uint8_t>& out,
             Stats& stats) {
    uint16_t* area = memory.AreaData(r.area);
    const bool ascii = kind == FrameKind::Ascii;
    switch (r.op) {
    case Op::Read:
        EncodeAnswer(out, r.answerCommand, area + r.address, size_t(r.count));
        ++(ascii ? stats.asciiRead : stats.binaryRead);
        return;
    case Op::BitSet:
        area[r.address] = uint16_t(area[r.address] | r.mask);
        EncodeAnswer(out, r.answerCommand, nullptr, 0);
        ++stats.asciiBitSet;
        return;
    case Op::BitReset:
        // The mask's one clear bit is cleared: the word is ANDed with it.
        area[r.address] = uint16_t(area[r.address] & r.mask);
        EncodeAnswer(out, r.answerCommand, nullptr, 0);
        ++stats.asciiBitReset;
        return;
    case Op::AsciiWordWrite:
        for (int64_t i = 0; i < r.count; ++i) {
            const uint8_t* p = r.data + 4 * i;
            const unsigned lo = unsigned(HexValue(p[0]) << 4 | HexValue(p[1]));
            const unsigned hi = unsigned(HexValue(p[2]) << 4 | HexValue(p[3]));
            area[r.address + i] = uint16_t(lo | hi << 8);
        }
        EncodeAnswer(out, r.answerCommand, nullptr, 0);
        ++stats.asciiWordWrite;
        return;
    case Op::BitWrite:
        for (int64_t i = 0; i < r.count; ++i) {
            const int64_t b = r.address + i;
            const uint16_t mask = uint16_t(1u << (b % 16));
            area[b / 16] =
                r.data[i] == 1 ? uint16_t(area[b / 16] | mask) : uint16_t(area[b / 16] & ~mask);
        }
        EncodeAnswer(out, r.answerCommand, nullptr, 0);
        ++stats.binaryWrite;
        return;
    case Op::WordWrite:
        for (int64_t i = 0; i < r.count; ++i)
            area[r.address + i] = uint16_t(r.data[2 * i] | r.data[2 * i + 1] << 8);
        EncodeAnswer(out, r.answerCommand, nullptr, 0);
        ++stats.binaryWrite;
        return;
    }
}

std::string Describe(const Request& r, FrameKind kind, int station) {
    char buf[160];
    const char code = Memory::CodeForArea(r.area);
    const long long a = r.address, n = r.count;
    if (kind == FrameKind::Ascii) {
        switch (r.op) {
        case Op::Read:
            std::snprintf(buf, sizeof buf, "read %c word %lld, %lld words", code, a, n);
            break;
        case Op::BitSet:
        case Op::BitReset:
            std::snprintf(buf, sizeof buf, "bit %s %c word %lld mask %04X",
                          r.op == Op::BitSet ? "set" : "reset", code, a, r.mask);
            break;
        default:
            std::snprintf(buf, sizeof buf, "word write %c word %lld, %lld words", code, a, n);
            break;
        }
        return buf;
    }
    const char* what = r.op == Op::Read       ? "read"
                       : r.op == Op::BitWrite ? "bit write"
                                              : "word write";
    const char* unit = r.op == Op::BitWrite ? "bit" : "word";
    std::snprintf(buf, sizeof buf, "%s type %d (%c) station %d %s %lld, %lld %ss", what, r.regType,
                  code, station, unit, a, n, unit);
    return buf;
}

} // namespace detail
} // namespace sim
} // namespace talvek
