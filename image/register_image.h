// The driver's local copy of device memory: eleven fixed areas (single-station mode) and the
// station blocks (station mode). Nothing here locks: the driver holds its image mutex around
// every use.
#ifndef TALVEK_REGISTER_IMAGE_H
#define TALVEK_REGISTER_IMAGE_H

#include "image/mirror_journal.h"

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
    std::size_t size() const { return used; }
    std::size_t capacity() const { return table.size(); }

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
    // device code share an area. Types outside 0..16 have none.
    Area AreaFor(int regType);
    // Number of words of the device area a register type addresses (0 outside 0..16): the same
    // sizes as the image's areas, as every station has them.
    static int32_t AreaWords(int regType);

    // Index of the block for the key, appending a block of four zero bytes when there is none.
    // Indices never change: blocks are only ever appended, and a key never gets a second block.
    // If memory runs out (std::bad_alloc) nothing has changed.
    int FindOrCreateBlock(int station, int regType, int wordAddress);
    // The same, trying first the block right after `previous` (an index, or -1): blocks of
    // consecutive words are usually created one after another, so a run of words finds each
    // next block without a hash probe. Keys are unique, so a block that matches is the block.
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
#endif
    }
    // Ask the cache for the blocks of words first .. first + count - 1 (at most 64 of them) of
    // one station and register type, wherever they are in the list. Used when a run of words
    // turns out not to be a run of consecutive blocks: the cache misses of the following
    // words then overlap instead of following one another.
    void PrefetchWords(int station, int regType, int64_t first, int64_t count) const;
    // Index of the block for the key, or -1; creates nothing.
    int FindBlock(int station, int regType, int wordAddress) const;
    StationBlock& Block(int index) {
        return stationBlocks[std::size_t(index)];
    }
    const StationBlock& Block(int index) const {
        return stationBlocks[std::size_t(index)];
    }
    int BlockCount() const {
        return int(stationBlocks.size());
    }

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
    StationBlockIndex blockIndex;
    // Words changed by mirrored writes the device has not confirmed yet.
    MirrorJournal journal;
};

// Mirror a write into the image (the caller holds the image mutex). Bit types 0..7 write one bit
// per data byte (1 sets, other values clear; in station mode only 0 and 1 count), word types
// 8..15 two bytes per word. Bits and words past the end of an area, and bits and words for which
// `data` has no bytes, are skipped; in station mode no block is created for them. With a journal
// every word is saved into it before it changes; without one (a local write) no journal may
// restore the words written.
struct VarInfo;
void WriteThroughImage(const VarInfo& var, bool perVarStation, RegisterImage& image,
                       MirrorJournal::Id journal = 0);

#endif
