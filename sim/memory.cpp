// Device memory of one station: eleven word arrays, one per device code.
#include "sim_core.h"

namespace talvek {
namespace sim {

namespace {

// Area order and sizes in 16-bit words: h i j k n o a b c l m.
constexpr char kCodes[Memory::kAreaCount] = {'h', 'i', 'j', 'k', 'n', 'o', 'a', 'b', 'c', 'l', 'm'};
constexpr int kWords[Memory::kAreaCount] = {2048,  2048, 11264, 2048, 2048, 128,
                                            32768, 2048, 2048,  2048, 2048};
// Area index of register types 0..16: bit types 0..7 (h i j k n a l m), word types 8..16
// (h i j k n a b c o).
constexpr int kTypeArea[17] = {0, 1, 2, 3, 4, 6, 9, 10, 0, 1, 2, 3, 4, 6, 7, 8, 5};

} // namespace

Memory::Memory() {
    for (int a = 0; a < kAreaCount; ++a) areas_[size_t(a)].assign(size_t(kWords[a]), 0);
}

int Memory::AreaForCode(char code) {
    for (int a = 0; a < kAreaCount; ++a)
        if (kCodes[a] == code) return a;
    return -1;
}

int Memory::AreaForRegType(int regType) {
    if (regType < 0 || regType > 16) return -1;
    return kTypeArea[regType];
}

char Memory::CodeForArea(int area) {
    return area >= 0 && area < kAreaCount ? kCodes[area] : 0;
}

int Memory::AreaWords(int area) {
    return area >= 0 && area < kAreaCount ? kWords[area] : 0;
}

uint16_t* Memory::AreaData(int area) {
    return area >= 0 && area < kAreaCount ? areas_[size_t(area)].data() : nullptr;
}

const uint16_t* Memory::AreaData(int area) const {
    return area >= 0 && area < kAreaCount ? areas_[size_t(area)].data() : nullptr;
}

namespace {

bool WordIndex(int area, int64_t word, size_t& index) {
    if (area < 0 || word < 0 || word >= Memory::AreaWords(area)) return false;
    index = size_t(word);
    return true;
}

} // namespace

bool Memory::ReadWord(int regType, int64_t word, uint16_t& value) const {
    return ReadWordAt(CodeForArea(AreaForRegType(regType)), word, value);
}

bool Memory::WriteWord(int regType, int64_t word, uint16_t value) {
    return WriteWordAt(CodeForArea(AreaForRegType(regType)), word, value);
}

bool Memory::ReadBit(int regType, int64_t bit, bool& value) const {
    return ReadBitAt(CodeForArea(AreaForRegType(regType)), bit, value);
}

bool Memory::WriteBit(int regType, int64_t bit, bool value) {
    return WriteBitAt(CodeForArea(AreaForRegType(regType)), bit, value);
}

bool Memory::ReadWordAt(char code, int64_t word, uint16_t& value) const {
    const int area = AreaForCode(code);
    size_t i = 0;
    if (!WordIndex(area, word, i)) return false;
    value = areas_[size_t(area)][i];
    return true;
}

bool Memory::WriteWordAt(char code, int64_t word, uint16_t value) {
    const int area = AreaForCode(code);
    size_t i = 0;
    if (!WordIndex(area, word, i)) return false;
    areas_[size_t(area)][i] = value;
    return true;
}

// Bit address B is bit B % 16 of word B / 16; bit 0 is the least significant.
bool Memory::ReadBitAt(char code, int64_t bit, bool& value) const {
    const int area = AreaForCode(code);
    size_t i = 0;
    if (bit < 0 || !WordIndex(area, bit / 16, i)) return false;
    value = (areas_[size_t(area)][i] >> (bit % 16)) & 1u;
    return true;
}

bool Memory::WriteBitAt(char code, int64_t bit, bool value) {
    const int area = AreaForCode(code);
    size_t i = 0;
    if (bit < 0 || !WordIndex(area, bit / 16, i)) return false;
    const uint16_t mask = uint16_t(1u << (bit % 16));
    uint16_t& w = areas_[size_t(area)][i];
    w = value ? uint16_t(w | mask) : uint16_t(w & ~mask);
    return true;
}

} // namespace sim
} // namespace talvek
