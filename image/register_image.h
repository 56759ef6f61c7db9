// The driver's local copy of device memory: eleven fixed areas (single-station mode) and the
// station blocks (station mode). Nothing here locks: the driver holds its image mutex around
// every use.
#ifndef TALVEK_REGISTER_IMAGE_H
#define TALVEK_REGISTER_IMAGE_H

#include "image/mirror_journal.h"
#include "protocol/register_types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One 16-bit word of one station and register type. bytes[0] is the low byte. A new block holds
// four zero bytes; decoding and word writes leave exactly two; an answer cut short leaves fewer,
// and readers then return zeros. The bytes live inline: a million blocks cost no allocations.
struct StationBlock {
    int32_t station;
    int32_t regType;
    int32_t wordAddress;
    uint8_t size; // valid bytes in `bytes`, 0..4
    uint8_t bytes[4];
};

struct StationBlockKey {
    int32_t station;
    int32_t regType;
    int32_t wordAddress;
    bool operator==(const StationBlockKey& o) const {
        return station == o.station && regType == o.regType && wordAddress == o.wordAddress;
    }
    bool Matches(const StationBlock& b) const {
        return station == b.station && regType == b.regType && wordAddress == b.wordAddress;
    }
};

// Open-addressing hash index from a block key to the block's position in the block list.
//
// The slot of a key is chosen by a hash of (station, register type, word / 16) with the low four
// bits of the word appended, so the sixteen words of one aligned run land in sixteen adjacent
// slots: a read of consecutive words walks a few cache lines of the table instead of jumping to
// a random slot per word. Collisions probe linearly; the table is kept at most half full. A slot
// holds the block's position and a 32-bit tag of its hash; a tag match is confirmed against the
// block itself, so the index stores no keys of its own.
class StationBlockIndex {
public:
    static constexpr int32_t kNone = -1;

    // Position of the block with the key in `blocks`, or kNone.
    int32_t Find(const StationBlockKey& key, const std::vector<StationBlock>& blocks) const;
    // Position of the first block on the key's probe path whose tag matches, or kNone: most
    // likely the key's block, found without touching any block. For prefetching.
    int32_t Candidate(const StationBlockKey& key) const;
    // Make room for one more key. May allocate (and throw std::bad_alloc); on failure the index
    // is unchanged. `blocks` must be the list whose every block is already indexed.
    void ReserveOneMore(const std::vector<StationBlock>& blocks);
    // Record the position of blocks[index], whose key must not be indexed yet. Needs the room
    // made by ReserveOneMore; never allocates.
    void Insert(int32_t index, const std::vector<StationBlock>& blocks);

private:
    struct Slot {
        uint32_t tag;
        int32_t index; // kNone: empty
    };
    static void Place(std::vector<Slot>& slotTable, uint32_t tag, std::size_t pos, int32_t index);

    std::vector<Slot> table; // a power of two in size, or empty
    std::size_t used = 0;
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
    // device code share an area. A value that names no register type has none.
    Area AreaFor(int regType);

    // Index of the block for the key, appending a block of four zero bytes when there is none,
    // trying first the block right after `previous` (an index, or -1): blocks of consecutive
    // words are usually created one after another, so a run of words finds each next block
    // without a hash probe. Keys are unique, so a block that matches is the block. Indices
    // never change: blocks are only ever appended, and a key never gets a second block. If
    // memory runs out (std::bad_alloc) nothing has changed.
    int FindOrCreateBlockAfter(int previous, int station, int regType, int wordAddress) {
        const std::size_t next = std::size_t(int64_t(previous) + 1);
        if (previous >= -1 && next < stationBlocks.size() &&
            StationBlockKey{station, regType, wordAddress}.Matches(stationBlocks[next]))
            return int(next);
        return FindOrCreateBlock(station, regType, wordAddress);
    }
    // The same lookup without creating: the index of the block for the key, or -1, trying the
    // block right after `previous` first.
    int FindBlockAfter(int previous, int station, int regType, int wordAddress) const {
        const std::size_t next = std::size_t(int64_t(previous) + 1);
        if (previous >= -1 && next < stationBlocks.size() &&
            StationBlockKey{station, regType, wordAddress}.Matches(stationBlocks[next]))
            return int(next);
        return FindBlock(station, regType, wordAddress);
    }
    // Ask the cache for block `index` ahead of use, if it exists: a run of consecutive words is
    // usually a run of consecutive blocks, and fetching ahead keeps the reads from waiting on
    // memory one cache line at a time.
    void PrefetchBlock(int64_t index) const {
#if defined(__GNUC__) || defined(__clang__)
        if (index >= 0 && uint64_t(index) < stationBlocks.size())
            __builtin_prefetch(&stationBlocks[std::size_t(index)]);
#else
        (void)index;
// Copies `count` bits (one byte each, 0 or 1) or words (two bytes each, low first) from bit or
// word address p on of a register type into dst, which has room for them (the caller
// holds the image mutex). What the image does not hold reads as zeros: addresses past the end
// of an area, words without a station block. In station mode no block is created.
void ReadImage(RegisterImage& image, bool perVarStation, int station, int regType, int64_t p,
               int64_t count, uint8_t* dst);

#endif
    }
    // Ask the cache for the blocks of words first .. first + count - 1 (at most 64 of them) of
    // one station and register type, wherever they are in the list. Used when a run of words
    // turns out not to be a run of consecutive blocks: the cache misses of the following
    // words then overlap instead of following one another.
    void PrefetchWords(int station, int regType, int64_t first, int64_t count) const;
    // The block at an index FindOrCreateBlockAfter or FindBlockAfter gave.
    StationBlock& Block(int index) {
        return stationBlocks[std::size_t(index)];
    }
    const StationBlock& Block(int index) const {
        return stationBlocks[std::size_t(index)];
    }

    // Areas, in the device's order. Sizes in bytes.
    uint8_t h[AreaBytes(DeviceArea::H)];
    uint8_t i[AreaBytes(DeviceArea::I)];
    uint8_t j[AreaBytes(DeviceArea::J)];
    uint8_t k[AreaBytes(DeviceArea::K)];
    uint8_t n[AreaBytes(DeviceArea::N)];
    uint8_t o[AreaBytes(DeviceArea::O)];
    uint8_t a[AreaBytes(DeviceArea::A)];
    uint8_t b[AreaBytes(DeviceArea::B)];
    uint8_t c[AreaBytes(DeviceArea::C)];
    uint8_t l[AreaBytes(DeviceArea::L)];
    uint8_t m[AreaBytes(DeviceArea::M)];

    // Words changed by mirrored writes the device has not confirmed yet.
    MirrorJournal journal;

private:
    friend class DriverProbe; // tests/driver_probe.h: how many blocks exist

    // The lookups behind the ...After forms: the index of the block for the key, creating
    // it (FindOrCreateBlock) or not (FindBlock, -1 when there is none).
    int FindOrCreateBlock(int station, int regType, int wordAddress);
    int FindBlock(int station, int regType, int wordAddress) const;

    // Station blocks in creation order, and the index that finds them by key.
    std::vector<StationBlock> stationBlocks;
    StationBlockIndex blockIndex;
};

// Mirror a write into the image (the caller holds the image mutex). Bit types write one bit per
// data byte (1 sets, other values clear; in station mode only 0 and 1 count), word types two
// bytes per word; types not written through (register_types.h) are not mirrored. Bits and words past the end of an area, and bits and words for which
// `data` has no bytes, are skipped; in station mode no block is created for them. With a journal
// every word is saved into it before it changes; without one (a local write) no journal may
// restore the words written.
struct VarInfo;
void WriteThroughImage(const VarInfo& var, bool perVarStation, RegisterImage& image,
                       MirrorJournal::Id journal = 0);

// Copies `count` bits (one byte each, 0 or 1) or words (two bytes each, low first) from bit or
// word address p on of a register type into dst, which has room for them (the caller
// holds the image mutex). What the image does not hold reads as zeros: addresses past the end
// of an area, words without a station block. In station mode no block is created.
void ReadImage(RegisterImage& image, bool perVarStation, int station, int regType, int64_t p,
               int64_t count, uint8_t* dst);

#endif
