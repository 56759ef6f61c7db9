#include "protocol/decode.h"

#include <array>
#include <cstdint>

namespace {

// Low four bits of HexValue for every byte value, so that a word costs four table lookups.
// 'a'..'f' and 'A'..'F' both give 10..15. Built by the same rule as HexValue: bytes below '0',
// '@' and 0x80..0xFF give 0, '0'..'?' give 0..15, 'A' and above give (x - 55) & 15.
constexpr std::array<uint8_t, 256> MakeDigitTable() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int v = 0;
        if (b >= 48 && b < 64)
            v = b - 48;
        else if (b >= 65 && b < 128)
            v = b - 55;
        t[std::size_t(b)] = uint8_t(v & 15);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kDigit = MakeDigitTable();

// The two bytes of the word whose four characters start at `p`: low byte from p, p + 1, high
// byte from p + 2, p + 3, each pair high digit first.
inline void WordBytes(const uint8_t* p, const uint8_t* digit, uint8_t& low, uint8_t& high) {
    low = uint8_t(digit[p[0]] << 4 | digit[p[1]]);
    high = uint8_t(digit[p[2]] << 4 | digit[p[3]]);
}

} // namespace

void DecodeResponse(const RequestEntry& head, const char* bytes, int available, bool perVarStation,
                    RegisterImage& image) {
    const uint8_t* digit = kDigit.data();
    const uint8_t* u = reinterpret_cast<const uint8_t*>(bytes);
    // All offsets are computed wide: the entry's numbers are 32-bit and their sums are not.
    const int64_t words = int64_t(head.dataLength) / 4; // rounded toward zero
    const int64_t offset = head.dataOffset;
    const int64_t address = head.var.address;
    const int64_t size = available < 0 ? 0 : available;
    const int regType = head.var.regType;
    if (words <= 0) return;
    // Word j exists in the answer when its four characters lie inside the array:
    // 0 <= offset + 4j and offset + 4j + 3 < size.
    const int64_t firstInAnswer = offset < 0 ? (-offset + 3) / 4 : 0;

    // A decoded word is the device's value: no mirror of an unconfirmed write may restore it.
    MirrorJournal* const journal = image.journal.Empty() ? nullptr : &image.journal;

    if (!perVarStation) {
        const RegisterImage::Area area = image.AreaFor(regType);
        if (!area.bytes) return;
        for (int64_t j = firstInAnswer; j < words; ++j) {
            const int64_t p = offset + 4 * j;
            if (p + 3 >= size) break; // p only grows: no later word is in the answer either
            const int64_t word = address + j;
            if (word < 0) continue;
            if (word * 2 + 1 >= area.size) break; // past the end of the area
            if (journal) journal->Forget(area.bytes + word * 2);
            WordBytes(u + p, digit, area.bytes[word * 2], area.bytes[word * 2 + 1]);
        }
        return;
    }

    // Station mode keeps types 0..15 only; type 16 has no decoding here.
    if (regType < 0 || regType > 15) return;
    int previous = -1;
    for (int64_t j = 0; j < words; ++j) {
        // The key's word is cut to 32 bits, like the address it comes from. Blocks of
        // consecutive words usually follow each other in the list: try the next one first.
        const int32_t word = int32_t(uint32_t(uint64_t(address + j)));
        previous = image.FindOrCreateBlockAfter(previous, head.var.station, regType, word);
        StationBlock& block = image.Block(previous);
        if (journal) journal->ForgetBlock(previous);
        block.size = 0;
        const int64_t p = offset + 4 * j;
        if (j < firstInAnswer || p + 3 >= size) continue; // not in the answer: left empty
        WordBytes(u + p, digit, block.bytes[0], block.bytes[1]);
        block.size = 2;
    }
}
