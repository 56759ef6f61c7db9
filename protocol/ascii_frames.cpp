// ASCII request frames: STX, a lower-case command letter, the device code, hexadecimal fields
// and a two-digit byte-sum checksum, ETX. Every field is computed from the record; values wider
// than their fields are cut.
#include "protocol/frames.h"

#include "protocol/frame_util.h"
#include "protocol/register_types.h"

#include <algorithm>

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;


// Two hex digits of a byte, high nibble first.
inline char* PutByte(char* p, uint32_t byte) {
    p[0] = HexDigit(int((byte >> 4) & 0xF));
    p[1] = HexDigit(int(byte & 0xF));
    return p + 2;
}

// Byte address of a word number: word * 2, sent as three bytes least significant first (the
// builders take only words whose byte address fits).
inline char* PutWordAddress(char* p, int32_t word) {
    const uint32_t a = uint32_t(uint64_t(int64_t(word) * 2)) & 0xFFFFFFu;
    p = PutByte(p, a & 0xFF);
    p = PutByte(p, (a >> 8) & 0xFF);
    return PutByte(p, (a >> 16) & 0xFF);
}

// Checksum over offsets 1 .. end - 1 (STX excluded), then ETX.
inline void PutChecksumAndEtx(char* frame, char* end) {
    const int sum = ByteSum(reinterpret_cast<const uint8_t*>(frame + 1), int(end - frame - 1));
    end = PutByte(end, uint32_t(sum) & 0xFF);
    *end = kEtx;
}

// Common head of every frame: STX, command letter, device code, address field.
inline char* PutHead(char* p, char command, const VarInfo& var, int32_t word) {
    p[0] = kStx;
    p[1] = command;
    p[2] = DeviceCode(var.regType);
    return PutWordAddress(p + 3, word);
}

// Whether words `word` .. `word` + `words` - 1 (at least one) lie within the 24-bit byte address.
inline bool Addressable(int64_t word, int64_t words) {
    return word >= 0 && word + std::max<int64_t>(words, 1) <= kAsciiWords;
}

} // namespace

int ByteSum(const uint8_t* bytes, int count) {
    // The count is a 16-bit unsigned quantity: a larger or negative count wraps.
    const int n = int(uint16_t(uint32_t(count)));
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += bytes[i];
    return sum;
}

char DeviceCode(int regType) {
    // A bit type and a word type of one area share a letter.
    return IsRegisterType(regType) ? FactsOf(regType).deviceCode : char(0);
}

bool BuildAsciiRead(const VarInfo& var, RequestEntry& entry) {
    if (!IsRegisterType(var.regType)) return false;
    const int64_t n = var.count;
    if (!Addressable(var.address, n)) return false;
    char* const frame = FrameBuffer(entry.frame, 14);
    char* p = PutHead(frame, 'r', var, var.address);
    p = PutByte(p, uint32_t(uint64_t(2 * n)) & 0xFF); // bytes to read, modulo 256
    PutChecksumAndEtx(frame, p);
    SetEntry(entry, var, 14, 4 * n + 5, 2, 4 * n);
    return true;
}

bool BuildAsciiBitWrite(const VarInfo& var, RequestEntry& entry) {
    if (!IsBitType(var.regType)) return false;
    if (var.address < 0 || !Addressable(var.address / 16, 1)) return false;
    const bool set = !var.data.isEmpty() && var.data.at(0) == 1;
    // Word and bit of the bit address.
    const int32_t word = var.address / 16;
    const int32_t bit = var.address % 16;
    const uint32_t one = 1u << bit;
    const uint32_t mask = set ? one : (~one & 0xFFFFu);
    char* const frame = FrameBuffer(entry.frame, 16);
    char* p = PutHead(frame, set ? 'o' : 'n', var, word);
    p = PutByte(p, mask & 0xFF); // mask bits 0..7, then bits 8..15
    p = PutByte(p, (mask >> 8) & 0xFF);
    PutChecksumAndEtx(frame, p);
    SetEntry(entry, var, 16, 5, 0, 0);
    return true;
}

bool BuildAsciiWordWrite(const VarInfo& var, RequestEntry& entry) {
    if (!IsWordType(var.regType)) return false;
    // Words carried: a negative count carries none (byte count 00). A count whose frame the
    // checksum could not cover is refused (see frames.h). Within that range the frame follows
    // the count exactly.
    int64_t n = var.count;
    if (n < 0) n = 0;
    if (n > kMaxAsciiWriteWords) return false;
    if (!Addressable(var.address, n)) return false;
    const int64_t length = 4 * n + 14;
    char* const frame = FrameBuffer(entry.frame, int(length));
    char* p = PutHead(frame, 'w', var, var.address);
    p = PutByte(p, uint32_t(2 * n) & 0xFF); // bytes to write, modulo 256
    // Each word as it is held in the data, low byte first; bytes the data lacks go out as 00.
    const int64_t have = var.data.size();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(var.data.constData());
    for (int64_t i = 0; i < 2 * n; ++i) p = PutByte(p, i < have ? data[i] : 0u);
    PutChecksumAndEtx(frame, p);
    SetEntry(entry, var, length, 5, 0, 0);
    return true;
}
