// The write list and the once-read list with their hashed index, against plain lists searched
// from end to end as the filtered adds are defined: through long random runs of every change
// the lists see (adds, filtered adds, the head taken off, a station's entries removed, the list
// emptied), the lists hold the same entries and every lookup finds the same position.
#include "lists/pending_lists.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The reference: a plain list, searched position by position.
struct Reference {
    std::vector<VarInfo> entries;

    template <typename Key>
    int Find(const Key& key, int from) const {
        for (int i = from; i < int(entries.size()); ++i)
            if (Key::Of(entries[std::size_t(i)]) == key) return i;
        return -1;
    }
    void AddWrite(const VarInfo& v) {
        const int waiting = entries.size() >= 2 ? Find(WriteTarget::Of(v), 1) : -1;
        if (waiting >= 0)
            entries[std::size_t(waiting)] = v;
        else if (entries.size() < 2 || int(entries.size()) < kListLimit)
            entries.push_back(v);
    }
    void AddOnceRead(const VarInfo& v) {
        if (int(entries.size()) < kListLimit && Find(OnceReadKey::Of(v), 0) < 0)
            entries.push_back(v);
    }
};

// Records from a small domain, so that keys repeat often. `data` tells records apart.
VarInfo Random(std::mt19937& rng, int serial) {
    VarInfo v{};
    v.ownerId = int(rng() % 2);
    v.itemId = int(rng() % 2);
    v.station = int(rng() % 3);
    v.regType = 8 + int(rng() % 2);
    v.address = int(rng() % 4);
    v.count = 1 + int(rng() % 2);
    v.data = QByteArray::number(serial);
    return v;
}

template <typename List>
void ExpectSame(const List& list, const Reference& ref, int step) {
    ASSERT_EQ(list.size(), int(ref.entries.size())) << "step " << step;
    for (int i = 0; i < list.size(); ++i)
        ASSERT_EQ(list.at(i).data, ref.entries[std::size_t(i)].data)
            << "step " << step << " at " << i;
}

// Every key of the domain, looked up from positions 0 and 1.
template <typename List, typename Key>
void ExpectSameLookups(const List& list, const Reference& ref, int step) {
    std::mt19937 keys(7);
    for (int k = 0; k < 24; ++k) {
        const Key key = Key::Of(Random(keys, 0));
        for (int from : {0, 1})
            ASSERT_EQ(list.Find(key, from), ref.Find(key, from)) << "step " << step;
    }
}

template <typename List, typename Key, typename FilteredAdd, typename ReferenceAdd>
void RunAgainstReference(unsigned seed, FilteredAdd filtered, ReferenceAdd referenceAdd) {
    std::mt19937 rng(seed);
    List list;
    Reference ref;
    for (int step = 0; step < 5000; ++step) {
        const unsigned op = rng() % 100;
        if (op < 35) {
            const VarInfo v = Random(rng, step);
            filtered(list, v);
            referenceAdd(ref, v);
        } else if (op < 45) {
            const VarInfo v = Random(rng, step); // mode 1: appended as it is
            list.append(v);
            ref.entries.push_back(v);
        } else if (op < 90) {
            if (!list.isEmpty()) {
                list.removeFirst();
                ref.entries.erase(ref.entries.begin());
            }
        } else if (op < 99) {
            const int station = int(rng() % 3);
            const auto ofStation = [station](const VarInfo& v) { return v.station == station; };
            list.RemoveIf(ofStation);
            std::vector<VarInfo> kept;
            for (const VarInfo& v : ref.entries)
                if (!ofStation(v)) kept.push_back(v);
            ref.entries = kept;
        } else {
            list.clear();
            ref.entries.clear();
        }
        ExpectSame(list, ref, step);
        ExpectSameLookups<List, Key>(list, ref, step);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(PendingLists, WriteListIndexFollowsEveryChange) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        RunAgainstReference<WriteList, WriteTarget>(
            seed, [](WriteList& l, const VarInfo& v) { AddFilteredWrite(l, v, nullptr); },
            [](Reference& r, const VarInfo& v) { r.AddWrite(v); });
    }
}

TEST(PendingLists, OnceReadListIndexFollowsEveryChange) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        RunAgainstReference<OnceReadList, OnceReadKey>(
            seed, [](OnceReadList& l, const VarInfo& v) { AddFilteredOnceRead(l, v); },
            [](Reference& r, const VarInfo& v) { r.AddOnceRead(v); });
    }
}

// A replacement hands back the data of the write it overwrote; a full list still replaces what
// waits in it and drops the rest.
TEST(PendingLists, FullWriteListReplacesWaitingWritesAndDropsNewOnes) {
    WriteList list;
    for (int i = 0; i < kListLimit; ++i) {
        VarInfo v{};
        v.regType = 8;
        v.address = i;
        v.count = 1;
        v.data = QByteArray::number(i);
        ASSERT_EQ(AddFilteredWrite(list, v, nullptr), WriteAdd::Appended);
    }
    VarInfo v{};
    v.regType = 8;
    v.address = 700;
    v.count = 1;
    v.data = "new";
    QByteArray replaced;
    EXPECT_EQ(AddFilteredWrite(list, v, &replaced), WriteAdd::Replaced);
    EXPECT_EQ(replaced, "700");
    EXPECT_EQ(list.at(700).data, "new");
    v.address = kListLimit;
    EXPECT_EQ(AddFilteredWrite(list, v, &replaced), WriteAdd::Dropped);
    EXPECT_EQ(list.size(), kListLimit);
}

} // namespace
