#include "register_image.h"

#include "talvek_cpu.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Hash of (station, register type, word / 16), finished with the 64-bit mixer of MurmurHash3.
// The word's low four bits are left out: they pick the slot within the run (see the class).
uint64_t RunHash(uint32_t station, uint32_t regType, uint32_t run) {
    uint64_t x = (uint64_t(station) << 32) | run;
    x ^= uint64_t(regType) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

struct Probe {
    std::size_t pos; // natural slot, before masking
    uint32_t tag;
};

Probe ProbeFor(int32_t station, int32_t regType, int32_t wordAddress) {
    const uint32_t word = uint32_t(wordAddress);
    const uint64_t h = RunHash(uint32_t(station), uint32_t(regType), word >> 4);
    // Run slot (16 wide) from the hash's low bits, the word's place in the run appended; the tag
    // from the high bits, with the place in the run so that neighbours differ.
    return {(std::size_t(h) << 4) | (word & 15u), uint32_t(h >> 32) ^ (word & 15u)};
}

} // namespace

int32_t StationBlockIndex::Find(const StationBlockKey& key,
                                const std::vector<StationBlock>& blocks) const {
    if (table.empty()) return kNone;
    const std::size_t mask = table.size() - 1;
    const Probe p = ProbeFor(key.station, key.regType, key.wordAddress);
    for (std::size_t pos = p.pos & mask;; pos = (pos + 1) & mask) {
        const Slot& s = table[pos];
        if (s.index == kNone) return kNone;
        if (s.tag == p.tag && key.Matches(blocks[std::size_t(s.index)])) return s.index;
    }
}

int32_t StationBlockIndex::Candidate(const StationBlockKey& key) const {
    if (table.empty()) return kNone;
    const std::size_t mask = table.size() - 1;
    const Probe p = ProbeFor(key.station, key.regType, key.wordAddress);
    for (std::size_t pos = p.pos & mask;; pos = (pos + 1) & mask) {
        const Slot& s = table[pos];
        if (s.index == kNone || s.tag == p.tag) return s.index;
    }
}

void StationBlockIndex::Place(std::vector<Slot>& slotTable, uint32_t tag, std::size_t pos,
                              int32_t index) {
    const std::size_t mask = slotTable.size() - 1;
    for (pos &= mask; slotTable[pos].index != kNone; pos = (pos + 1) & mask) {
    }
    slotTable[pos] = Slot{tag, index};
}

void StationBlockIndex::ReserveOneMore(const std::vector<StationBlock>& blocks) {
    // At most half full: linear probing stays short even where runs of words crowd together.
    if ((used + 1) * 2 <= table.size()) return;
    if (table.size() > std::numeric_limits<std::size_t>::max() / 2 / sizeof(Slot))
        throw std::bad_alloc();
    const std::size_t grown = table.empty() ? 64 : table.size() * 2;
    std::vector<Slot> grownTable(grown,
                                 Slot{0, kNone}); // the old table stays intact if this throws
    for (std::size_t i = 0; i < used; ++i) {
        const StationBlock& b = blocks[i];
        const Probe p = ProbeFor(b.station, b.regType, b.wordAddress);
        Place(grownTable, p.tag, p.pos, int32_t(i));
    }
    table.swap(grownTable);
}

void StationBlockIndex::Insert(int32_t index, const std::vector<StationBlock>& blocks) {
    const StationBlock& b = blocks[std::size_t(index)];
    const Probe p = ProbeFor(b.station, b.regType, b.wordAddress);
    Place(table, p.tag, p.pos, index);
    ++used;
}

RegisterImage::RegisterImage() {
    std::memset(h, 0, sizeof h);
    std::memset(i, 0, sizeof i);
    std::memset(j, 0, sizeof j);
    std::memset(k, 0, sizeof k);
    std::memset(n, 0, sizeof n);
    std::memset(o, 0, sizeof o);
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    std::memset(c, 0, sizeof c);
    std::memset(l, 0, sizeof l);
    std::memset(m, 0, sizeof m);
}

RegisterImage::Area RegisterImage::AreaFor(int regType) {
    switch (regType) {
    case 0:
    case 8:
        return {h, int32_t(sizeof h)};
    case 1:
    case 9:
        return {i, int32_t(sizeof i)};
    case 2:
    case 10:
        return {j, int32_t(sizeof j)};
    case 3:
    case 11:
        return {k, int32_t(sizeof k)};
    case 4:
    case 12:
        return {n, int32_t(sizeof n)};
    case 5:
    case 13:
        return {a, int32_t(sizeof a)};
    case 6:
        return {l, int32_t(sizeof l)};
    case 7:
        return {m, int32_t(sizeof m)};
    case 14:
        return {b, int32_t(sizeof b)};
    case 15:
        return {c, int32_t(sizeof c)};
    case 16:
        return {o, int32_t(sizeof o)};
    default:
        return {nullptr, 0};
    }
}

int32_t RegisterImage::AreaWords(int regType) {
    switch (regType) {
    case 0: case 8: return int32_t(sizeof(RegisterImage::h) / 2);
    case 1: case 9: return int32_t(sizeof(RegisterImage::i) / 2);
    case 2: case 10: return int32_t(sizeof(RegisterImage::j) / 2);
    case 3: case 11: return int32_t(sizeof(RegisterImage::k) / 2);
    case 4: case 12: return int32_t(sizeof(RegisterImage::n) / 2);
    case 5: case 13: return int32_t(sizeof(RegisterImage::a) / 2);
    case 6: return int32_t(sizeof(RegisterImage::l) / 2);
    case 7: return int32_t(sizeof(RegisterImage::m) / 2);
    case 14: return int32_t(sizeof(RegisterImage::b) / 2);
    case 15: return int32_t(sizeof(RegisterImage::c) / 2);
    case 16: return int32_t(sizeof(RegisterImage::o) / 2);
    default: return 0;
    }
}

void RegisterImage::PrefetchWords(int station, int regType, int64_t first, int64_t count) const {
#if defined(__GNUC__) || defined(__clang__)
    // Below some 64k blocks (about 2 MB with the index) the blocks mostly sit in the cache, and
    // the hash probes of the look-ahead would cost more than the misses they save.
    if (stationBlocks.size() < 65536) return;
    const int64_t last = first + std::min<int64_t>(count, 64);
    for (int64_t w = first; w < last && w <= std::numeric_limits<int32_t>::max(); ++w) {
        const int32_t index = blockIndex.Candidate(StationBlockKey{station, regType, int32_t(w)});
        if (index != StationBlockIndex::kNone)
            __builtin_prefetch(&stationBlocks[std::size_t(index)]);
    }
#else
    (void)station;
    (void)regType;
    (void)first;
    (void)count;
#endif
}

int RegisterImage::FindBlock(int station, int regType, int wordAddress) const {
    return blockIndex.Find(StationBlockKey{station, regType, wordAddress}, stationBlocks);
}

int RegisterImage::FindOrCreateBlock(int station, int regType, int wordAddress) {
    const StationBlockKey key{station, regType, wordAddress};
    const int32_t found = blockIndex.Find(key, stationBlocks);
    if (found != StationBlockIndex::kNone) return found;
    if (stationBlocks.size() >= std::size_t(std::numeric_limits<int32_t>::max()))
        throw std::bad_alloc(); // indices are int: no room for another block
    // Room in the index first, then the block, then the index entry (which cannot fail): if
    // either allocation throws, no block exists without its index entry, so a later lookup can
    // never append a second block for the key.
    blockIndex.ReserveOneMore(stationBlocks);
    stationBlocks.push_back(StationBlock{station, regType, wordAddress, 4, {0, 0, 0, 0}});
    const int32_t index = int32_t(stationBlocks.size() - 1);
    blockIndex.Insert(index, stationBlocks);
    return index;
}
