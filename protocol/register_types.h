// The facts of each register type the host may name, in one table: whether it addresses bits
// or words, how its address text reads, its device code, the device area it addresses (and so
// the area's size), and whether the image keeps its writes and station blocks. Every part of
// the library asks this table; none repeats a range of type numbers.
#ifndef TALVEK_REGISTER_TYPES_H
#define TALVEK_REGISTER_TYPES_H

#include <cstdint>

// The device's areas, in the order their groups enter a single-station read plan.
enum class DeviceArea : uint8_t { A, H, I, J, K, N, B, C, L, M, O };
constexpr int kDeviceAreas = 11;

// Size of each area in bytes (two per word), indexed by DeviceArea.
constexpr int32_t kAreaBytes[kDeviceAreas] = {
    65536, // A
    4096,  // H
    4096,  // I
    22528, // J
    4096,  // K
    4096,  // N
    4096,  // B
    4096,  // C
    4096,  // L
    4096,  // M
    256,   // O
};

constexpr int32_t AreaBytes(DeviceArea area) {
    return kAreaBytes[int(area)];
}

struct RegisterType {
    bool bit;            // addresses bits (word * 16 + bit), one data byte per bit; else words
    bool bitDigit;       // the address text is decimal word digits and one hex bit digit;
                         // else a plain decimal number
    char deviceCode;     // the device code of the ASCII frames
    DeviceArea area;     // the device area addressed; a bit type shares it with a word type
    bool writtenThrough; // writes are mirrored into the image, and station mode keeps blocks
                         // of it (decoded answers and mirrored writes)
};

// Register types 0..16. Types outside that range name nothing: no area, no frame.
constexpr int kRegisterTypes = 17;
constexpr RegisterType kRegisterTypeTable[kRegisterTypes] = {
    {true, true, 'h', DeviceArea::H, true},    // 0
    {true, true, 'i', DeviceArea::I, true},    // 1
    {true, true, 'j', DeviceArea::J, true},    // 2
    {true, true, 'k', DeviceArea::K, true},    // 3
    {true, true, 'n', DeviceArea::N, true},    // 4
    {true, true, 'a', DeviceArea::A, true},    // 5
    {true, false, 'l', DeviceArea::L, true},   // 6
    {true, false, 'm', DeviceArea::M, true},   // 7
    {false, false, 'h', DeviceArea::H, true},  // 8
    {false, false, 'i', DeviceArea::I, true},  // 9
    {false, false, 'j', DeviceArea::J, true},  // 10
    {false, false, 'k', DeviceArea::K, true},  // 11
    {false, false, 'n', DeviceArea::N, true},  // 12
    {false, false, 'a', DeviceArea::A, true},  // 13
    {false, false, 'b', DeviceArea::B, true},  // 14
    {false, false, 'c', DeviceArea::C, true},  // 15
    {false, false, 'o', DeviceArea::O, false}, // 16: never mirrored, no station blocks
};

constexpr bool IsRegisterType(int regType) {
    return unsigned(regType) < unsigned(kRegisterTypes);
}
// The facts of a valid register type (IsRegisterType).
constexpr const RegisterType& FactsOf(int regType) {
    return kRegisterTypeTable[regType];
}
constexpr bool IsBitType(int regType) {
    return IsRegisterType(regType) && FactsOf(regType).bit;
}
constexpr bool IsWordType(int regType) {
    return IsRegisterType(regType) && !FactsOf(regType).bit;
}
constexpr bool IsWrittenThrough(int regType) {
    return IsRegisterType(regType) && FactsOf(regType).writtenThrough;
}
// Words of the device area a register type addresses; 0 for a type that names nothing.
constexpr int32_t AreaWordsOf(int regType) {
    return IsRegisterType(regType) ? AreaBytes(FactsOf(regType).area) / 2 : 0;
}

#endif
