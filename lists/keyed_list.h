// A variable list that keeps a hashed index of its entries by a key (for the write list the
// target a write replaces, for the once-read list what makes a once-read a duplicate), so the
// filtered adds find a waiting entry without walking the list. The index is kept with the list:
// every change goes through the members below, and none of them costs more with a longer list
// but RemoveIf, which rebuilds it.
//
// Entries leave only from the head (or all together, or by RemoveIf). Each entry has a sequence
// number, counted up as entries are appended, so its position is its number less the head's.
// The entries of one key form a chain in list order: the index holds the chain's first and last
// number, and every entry the number of the next entry with its key.
#ifndef TALVEK_KEYED_LIST_H
#define TALVEK_KEYED_LIST_H

#include "talvek_cpu.h"

#include <QtCore/QList>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

// Key: a value type with operator== and a static Key::Of(const VarInfo&); Hash: its hash.
template <typename Key, typename Hash>
class KeyedList {
public:
    using const_iterator = typename QList<VarInfo>::const_iterator;

    int size() const { return int(entries_.size()); }
    bool isEmpty() const { return entries_.isEmpty(); }
    const VarInfo& at(int i) const { return entries_.at(i); }
    const VarInfo& constFirst() const { return entries_.constFirst(); }
    const VarInfo& last() const { return entries_.last(); }
    const_iterator begin() const { return entries_.cbegin(); }
    const_iterator end() const { return entries_.cend(); }

    // Position of the first entry with the key at `from` or later (`from` 0 or 1), or -1.
    int Find(const Key& key, int from = 0) const {
        const auto found = index_.find(key);
        if (found == index_.end()) return -1;
        uint64_t seq = found->second.first;
        while (seq != kNone && Position(seq) < from) seq = next_[Position(seq)];
        return seq == kNone ? -1 : Position(seq);
    }

    void append(const VarInfo& var) {
        const Key key = Key::Of(var);
        const uint64_t seq = head_ + uint64_t(entries_.size());
        // Each step that may fail for memory is undone, so the list and the index agree.
        entries_.append(var);
        try {
            next_.push_back(kNone);
            try {
                const auto placed = index_.try_emplace(key, Chain{seq, seq});
                if (!placed.second) {
                    next_[Position(placed.first->second.last)] = seq;
                    placed.first->second.last = seq;
                }
            } catch (...) {
                next_.pop_back();
                throw;
            }
        } catch (...) {
            entries_.removeLast();
            throw;
        }
    }

    // The entry at `i` takes `var`, which has the same key.
    void ReplaceSameKey(int i, const VarInfo& var) { entries_[i] = var; }

    void removeFirst() {
        const auto found = index_.find(Key::Of(entries_.constFirst()));
        // The head is the first of its key's chain.
        if (found->second.last == head_)
            index_.erase(found);
        else
            found->second.first = next_.front();
        entries_.removeFirst();
        next_.pop_front();
        ++head_;
    }

    void clear() {
        entries_.clear();
        next_.clear();
        index_.clear();
    }

    // Removes every entry for which `remove` holds, keeping the order of the others. Built aside
    // and swapped in: running out of memory part way leaves the list as it was.
    template <typename Predicate>
    void RemoveIf(Predicate remove) {
        KeyedList kept;
        for (const VarInfo& v : entries_)
            if (!remove(v)) kept.append(v);
        entries_.swap(kept.entries_);
        next_.swap(kept.next_);
        index_.swap(kept.index_);
        std::swap(head_, kept.head_);
    }

private:
    static constexpr uint64_t kNone = ~uint64_t(0);
    struct Chain {
        uint64_t first;
        uint64_t last;
    };
    int Position(uint64_t seq) const { return int(seq - head_); }

    QList<VarInfo> entries_;
    std::deque<uint64_t> next_; // per entry: the next entry with its key, or kNone
    std::unordered_map<Key, Chain, Hash> index_;
    uint64_t head_ = 0; // sequence number of entries_[0]
};

#endif
