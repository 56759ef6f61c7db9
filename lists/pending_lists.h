// The write list and the once-read list, each with the hashed index its filtered add looks up
// (lists/keyed_list.h), and the filtered adds themselves.
#ifndef TALVEK_PENDING_LISTS_H
#define TALVEK_PENDING_LISTS_H

#include "lists/keyed_list.h"
#include "talvek_cpu.h"

#include <cstddef>
#include <cstdint>

// The write list and the once-read list accept a filtered add only below this many entries.
constexpr int kListLimit = 1024;

// Two 64-bit words mixed into one hash (a multiply-xorshift finaliser).
inline std::size_t MixHash(uint64_t a, uint64_t b) {
    uint64_t x = a * 0x9E3779B97F4A7C15ULL;
    x ^= b + (x >> 29);
    x *= 0xff51afd7ed558ccdULL;
    return std::size_t(x ^ (x >> 32));
}
inline uint64_t Pair(int32_t high, int32_t low) {
    return uint64_t(uint32_t(high)) << 32 | uint32_t(low);
}

// What the filtered add of the write list compares: station, register type, address, count.
struct WriteTarget {
    int32_t station;
    int32_t regType;
    int32_t address;
    int32_t count;
    bool operator==(const WriteTarget& o) const {
        return station == o.station && regType == o.regType && address == o.address &&
               count == o.count;
    }
    static WriteTarget Of(const VarInfo& v) { return {v.station, v.regType, v.address, v.count}; }
};
struct WriteTargetHash {
    std::size_t operator()(const WriteTarget& t) const {
        return MixHash(Pair(t.station, t.regType), Pair(t.address, t.count));
    }
};

// What makes a once-read a duplicate of one already waiting: the host's two identifiers and the
// piece (station, register type, address, count).
struct OnceReadKey {
    int32_t ownerId;
    int32_t itemId;
    WriteTarget piece;
    bool operator==(const OnceReadKey& o) const {
        return ownerId == o.ownerId && itemId == o.itemId && piece == o.piece;
    }
    static OnceReadKey Of(const VarInfo& v) { return {v.ownerId, v.itemId, WriteTarget::Of(v)}; }
};
struct OnceReadKeyHash {
    std::size_t operator()(const OnceReadKey& k) const {
        return MixHash(Pair(k.ownerId, k.itemId), WriteTargetHash()(k.piece));
    }
};

using WriteList = KeyedList<WriteTarget, WriteTargetHash>;
using OnceReadList = KeyedList<OnceReadKey, OnceReadKeyHash>;

// The filtered add of the write list (AddListWriteVar with a mode other than 1). Position 0 is
// the write being sent (or about to be): a newer value for it queues behind. A newer value for
// any later waiting write replaces the first such write in place: last write wins and the order
// of variables does not change. Otherwise the write is appended while the list holds fewer than
// kListLimit entries. `replaced` receives the data of the entry a replacement overwrote.
enum class WriteAdd { Appended, Replaced, Dropped };
WriteAdd AddFilteredWrite(WriteList& list, const VarInfo& var, QByteArray* replaced);

// The filtered add of one once-read piece: appended unless the same piece of the same host item
// is waiting anywhere in the list (the head included) or the list is full.
void AddFilteredOnceRead(OnceReadList& list, const VarInfo& piece);

#endif
