/*
 * Undo log for words of the register image changed ahead of a write's outcome. Open ties a mirror
 * id to a write's buffer, Touch records a word's old bytes and so must run before the word
 * changes, and Settle ends the write's mirrors by Commit or Restore. owners_ names the newest
 * entry per location, and prev links lead from there to older mirrors, so writes can settle in any
 * order.
 */
#include "image/mirror_journal.h"

#include "image/register_image.h"

#include <cstring>

MirrorJournal::Id MirrorJournal::Open(const QByteArray& writeData) {
    if (writeData.isEmpty()) return 0;
    Id id = next_++;
    if (id == 0) id = next_++; // after 2^32 mirrors: 0 stays "none"
    Journal& j = journals_[id];
    j.key = writeData;
    // Keyed by the buffer's address, not its contents: equal bytes in two buffers are two writes.
    // The copy in key shares the buffer, which keeps that address from being reused meanwhile.
    byWrite_[writeData.constData()].push_back(id);
    return id;
}

void MirrorJournal::Save(Id id, uint64_t loc, const uint8_t* bytes, uint8_t size) {
    // Id 0 is a change that belongs to no mirror: with the owner dropped, a later Restore leaves
    // the new value alone.
    if (id == 0) {
        Forget(loc);
        return;
    }
    const auto owner = owners_.find(loc);
    Id prev = 0;
    uint32_t prevIndex = 0;
    if (owner != owners_.end()) {
        if (owner->second.id == id) return; // saved already by this mirror
        prev = owner->second.id;
        prevIndex = owner->second.index;
    }
    const auto j = journals_.find(id);
    if (j == journals_.end()) return;
    Saved s{loc, {0, 0, 0, 0}, size, prev, prevIndex};
    std::memcpy(s.bytes, bytes, 4);
    j->second.saved.push_back(s);
    owners_[loc] = Owner{id, uint32_t(j->second.saved.size() - 1)};
}

void MirrorJournal::Touch(Id id, uint8_t* areaWord) {
    if (id == 0 && owners_.empty()) return;
    const uint8_t bytes[4] = {areaWord[0], areaWord[1], 0, 0};
    Save(id, AreaLoc(areaWord), bytes, 2);
}

void MirrorJournal::Touch(Id id, int blockIndex, const StationBlock& block) {
    if (id == 0 && owners_.empty()) return;
    Save(id, BlockLoc(blockIndex), block.bytes, block.size);
}

void MirrorJournal::Forget(uint64_t loc) {
    if (!owners_.empty()) owners_.erase(loc);
}

void MirrorJournal::Transfer(const QByteArray& from, const QByteArray& to, RegisterImage& image) {
    if (from.constData() == to.constData()) return;
    const auto old = byWrite_.find(from.constData());
    if (old == byWrite_.end()) return;
    std::vector<Id> ids = std::move(old->second);
    byWrite_.erase(old);
    if (to.isEmpty()) {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) Restore(*it, image);
        return;
    }
    for (Id id : ids) journals_[id].key = to;
    std::vector<Id>& target = byWrite_[to.constData()];
    // The moved mirrors go in front, as older than the target's own, because Settle works from the
    // back.
    target.insert(target.begin(), ids.begin(), ids.end());
}

// Follows prev down from the owner to the entry directly above id; null when the chain ends first,
// as after Commit cut it.
MirrorJournal::Saved* MirrorJournal::EntryAbove(const Owner& owner, Id id) {
    Saved* e = &journals_[owner.id].saved[owner.index];
    while (e->prev != 0 && e->prev != id) e = &journals_[e->prev].saved[e->prevIndex];
    return e->prev == id ? e : nullptr;
}

void MirrorJournal::Restore(Id id, RegisterImage& image) {
    const auto j = journals_.find(id);
    if (j == journals_.end()) return;
    for (const Saved& s : j->second.saved) {
        const auto owner = owners_.find(s.loc);
        if (owner == owners_.end()) continue; // changed since by a decode or a local write
        if (owner->second.id != id) {
            // A newer mirror changed it since: its value stands, and it restores to ours.
            if (Saved* above = EntryAbove(owner->second, id)) {
                // Word 5, mirror 1 writes 7, mirror 2 writes 9: restoring 1 leaves the 9 but turns
                // 2's saved 7 into 5, so restoring 2 later gives 5.
                std::memcpy(above->bytes, s.bytes, 4);
                above->size = s.size;
                above->prev = s.prev;
                above->prevIndex = s.prevIndex;
            }
            continue;
        }
        // The top bit marks a station block, with its index in the low 32 bits; otherwise loc is
        // the word's own address, so the area must not move while it is journaled.
        if (s.loc >> 63) {
            StationBlock& block = image.Block(int(uint32_t(s.loc)));
            std::memcpy(block.bytes, s.bytes, 4);
            block.size = s.size;
        } else {
            uint8_t* word = reinterpret_cast<uint8_t*>(uintptr_t(s.loc));
            word[0] = s.bytes[0];
            word[1] = s.bytes[1];
        }
        if (s.prev != 0)
            owner->second = Owner{s.prev, s.prevIndex};
        else
            owners_.erase(owner);
    }
    journals_.erase(j);
}

void MirrorJournal::Commit(Id id) {
    const auto j = journals_.find(id);
    if (j == journals_.end()) return;
    for (const Saved& s : j->second.saved) {
        const auto owner = owners_.find(s.loc);
        if (owner == owners_.end()) continue;
        if (owner->second.id == id) {
            // The device holds this value now; older mirrors lose the word.
            owners_.erase(owner);
        } else if (Saved* above = EntryAbove(owner->second, id)) {
            above->prev = 0; // what the newer mirror restores to is now the device's value
        }
    }
    journals_.erase(j);
}

void MirrorJournal::Settle(const QByteArray& writeData, bool confirmed, RegisterImage& image) {
    if (journals_.empty() || writeData.isEmpty()) return;
    const auto w = byWrite_.find(writeData.constData());
    if (w == byWrite_.end()) return;
    const std::vector<Id> ids = std::move(w->second);
    byWrite_.erase(w);
    // Newest first: if both mirrors of 5, 7, 9 belong to one write, undoing the second gives 7 and
    // then the first gives 5.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (confirmed)
            Commit(*it);
        else
            Restore(*it, image);
    }
}
