// Filtered adds of many write records in a row (the pieces of one host write), with the
// first-match lookup of the filtered add hashed instead of scanned.
#ifndef TALVEK_WRITE_LIST_ADDER_H
#define TALVEK_WRITE_LIST_ADDER_H

#include "talvek_cpu.h"

#include <QtCore/QList>

#include <cstdint>
#include <unordered_map>

// The write list and the once-read list accept a filtered add only below this many entries.
constexpr int kListLimit = 1024;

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
        uint64_t x = (uint64_t(uint32_t(t.station)) << 32 | uint32_t(t.regType)) *
                     0x9E3779B97F4A7C15ULL;
        x ^= (uint64_t(uint32_t(t.address)) << 32 | uint32_t(t.count)) + (x >> 29);
        x *= 0xff51afd7ed558ccdULL;
        return std::size_t(x ^ (x >> 32));
    }
};

// Works on a write list whose lock the caller holds for the adder's whole life: nothing else
// may change the list meanwhile. Add gives exactly the result of AddListWriteVar with mode 0.
class WriteListAdder {
public:
    explicit WriteListAdder(QList<VarInfo>& list);

    enum class Outcome { Appended, Replaced, Dropped };
    // The filtered add; `replaced` receives the data of the entry a replacement overwrote.
    Outcome Add(const VarInfo& var, QByteArray* replaced = nullptr);
    // No further record can be appended; only replacements of waiting entries remain.
    bool Full() const { return list_.size() >= kListLimit; }
    int Size() const { return int(list_.size()); }
    // First position from 1 on of every target waiting there.
    const std::unordered_map<WriteTarget, int, WriteTargetHash>& FirstPositions() const {
        return first_;
    }
    QList<VarInfo>& List() { return list_; }

private:
    void Note(int position);

    QList<VarInfo>& list_;
    std::unordered_map<WriteTarget, int, WriteTargetHash> first_;
};

#endif
