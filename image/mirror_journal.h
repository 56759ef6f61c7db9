// What mirrored writes changed in the register image, so that a write the device never took
// can be taken back out of it.
//
// A write is mirrored into the image before the device confirms it (when its request is sent,
// or at once after a failed answer). Each mirror opens a journal, keyed by the write's data
// buffer (the write list entry, its request and the mirror all share that buffer), and saves
// every word as it was before the mirror changed it. A journal that owns a word is the last
// thing that changed it: a decode or a write that is not journaled (a local write) takes the
// word away from every journal, a newer mirror takes it over and remembers the older owner.
// When the write is settled:
//   - confirmed by the device: the journal goes, its words stay as they are;
//   - abandoned: every word it still owns gets its value from before the mirror back (and the
//     mirror before it, if still pending, owns the word again); a word a newer mirror owns
//     keeps that mirror's value, which then restores to the value before this one.
// Nothing here locks: the caller holds the image mutex.
#ifndef TALVEK_MIRROR_JOURNAL_H
#define TALVEK_MIRROR_JOURNAL_H

#include <QtCore/QByteArray>

#include <cstdint>
#include <unordered_map>
#include <vector>

class RegisterImage;
struct StationBlock;

class MirrorJournal {
public:
    using Id = uint32_t; // 0: no journal

    bool Empty() const { return owners_.empty(); }
    std::size_t Journals() const { return journals_.size(); }

    // A journal for one mirror of the write whose data this is (0 for a write without data:
    // such a mirror changes nothing).
    Id Open(const QByteArray& writeData);
    // Before mirror `id` changes a word: an area word (its first byte) or a station block.
    void Touch(Id id, uint8_t* areaWord);
    void Touch(Id id, int blockIndex, const StationBlock& block);
    // A decode or a local write changed the word: no journal may restore it.
    void Forget(const uint8_t* areaWord) { Forget(AreaLoc(areaWord)); }
    void ForgetBlock(int blockIndex) { Forget(BlockLoc(blockIndex)); }
    // A waiting write was replaced in place by a newer one: its journals go with the newer (or
    // are settled as abandoned when the newer carries no data to key them by).
    void Transfer(const QByteArray& from, const QByteArray& to, RegisterImage& image);
    // The write is done: confirmed or abandoned (see above), newest mirror first.
    void Settle(const QByteArray& writeData, bool confirmed, RegisterImage& image);

private:
    struct Saved {
        uint64_t loc;
        uint8_t bytes[4]; // the word before: two bytes of an area, or a block's four
        uint8_t size;     // a block's size before
        Id prev;          // the mirror that owned the word before this one, or 0
        uint32_t prevIndex;
    };
    struct Journal {
        QByteArray key; // holds the write's buffer, so its address names no other write
        std::vector<Saved> saved;
    };
    struct Owner {
        Id id;
        uint32_t index; // of the owner's entry for the word
    };

    static uint64_t AreaLoc(const uint8_t* word) { return uint64_t(uintptr_t(word)); }
    static uint64_t BlockLoc(int index) { return (uint64_t(1) << 63) | uint32_t(index); }
    void Forget(uint64_t loc);
    void Save(Id id, uint64_t loc, const uint8_t* bytes, uint8_t size);
    // The entry whose `prev` is `id` on the chain of older owners below the owner of a word.
    Saved* EntryAbove(const Owner& owner, Id id);
    void Restore(Id id, RegisterImage& image);
    void Commit(Id id);

    Id next_ = 1;
    std::unordered_map<Id, Journal> journals_;
    std::unordered_map<const char*, std::vector<Id>> byWrite_; // oldest mirror first
    std::unordered_map<uint64_t, Owner> owners_;
};

#endif
