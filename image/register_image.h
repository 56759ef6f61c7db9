// The driver's local copy of device memory: eleven fixed areas (single-station mode) and the
// station blocks (station mode). Nothing here locks: the driver holds its image mutex around
// every use.
#ifndef TALVEK_REGISTER_IMAGE_H
#define TALVEK_REGISTER_IMAGE_H

#include <cstdint>
#include <unordered_map>
#include <vector>

// One 16-bit word of one station and register type. bytes[0] is the low byte. A new block holds
// four zero bytes; decoding and word writes leave exactly two; an answer cut short leaves fewer,
// and readers then return zeros. The bytes live inline: a million blocks cost no allocations.
struct StationBlock {
    int32_t station;
    int32_t regType;
    int32_t wordAddress;
    uint8_t size;     // valid bytes in `bytes`, 0..4
    uint8_t bytes[4];
};

struct StationBlockKey {
    int32_t station;
    int32_t regType;
    int32_t wordAddress;
    bool operator==(const StationBlockKey& o) const {
        return station == o.station && regType == o.regType && wordAddress == o.wordAddress;
    }
};

struct StationBlockKeyHash {
    std::size_t operator()(const StationBlockKey& k) const {
        // Mix the three fields into 64 bits, then fold with a multiplicative step.
        uint64_t x = (uint64_t(uint32_t(k.station)) << 40) ^ (uint64_t(uint32_t(k.regType)) << 32) ^
                     uint32_t(k.wordAddress);
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 32;
        return std::size_t(x);
    }
};

class RegisterImage {
public:
    // An area as bytes: word w at bytes 2w (low) and 2w + 1 (high).
    struct Area {
        uint8_t* bytes;
        int32_t size; // in bytes; 0 when the register type has no area
    };

    RegisterImage();

    // Area of a register type in single-station mode: the bit type and the word type of one
    // device code share an area. Types outside 0..16 have none.
    Area AreaFor(int regType);

    // Index of the block for the key, appending a block of four zero bytes when there is none.
    // Indices never change: blocks are only ever appended.
    int FindOrCreateBlock(int station, int regType, int wordAddress);
    StationBlock& Block(int index) { return stationBlocks[std::size_t(index)]; }
    int BlockCount() const { return int(stationBlocks.size()); }

    // Areas, in the device's order. Sizes in bytes.
    uint8_t h[4096];
    uint8_t i[4096];
    uint8_t j[22528];
    uint8_t k[4096];
    uint8_t n[4096];
    uint8_t o[256];
    uint8_t a[65536];
    uint8_t b[4096];
    uint8_t c[4096];
    uint8_t l[4096];
    uint8_t m[4096];

    // Station blocks in creation order, and the index that finds them by key.
    std::vector<StationBlock> stationBlocks;
    std::unordered_map<StationBlockKey, int32_t, StationBlockKeyHash> blockIndex;
};

// Mirror a write into the image (the caller holds the image mutex). Bit types 0..7 write one bit
// per data byte (1 sets, other values clear; in station mode only 0 and 1 count), word types
// 8..15 two bytes per word. Bits and words past the end of an area are skipped.
struct VarInfo;
void WriteThroughImage(const VarInfo& var, bool perVarStation, RegisterImage& image);

#endif
