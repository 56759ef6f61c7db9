// The read plan's storage: the plan in its current order, head first. The polling cycle takes
// the head and, once its request is done, moves it to the end; that move costs the same for a
// plan of ten entries as for one of a million (a double-ended queue: nothing shifts).
#ifndef TALVEK_READ_PLAN_LIST_H
#define TALVEK_READ_PLAN_LIST_H

#include "talvek_cpu.h"

#include <deque>
#include <utility>

class ReadPlanList {
public:
    using const_iterator = std::deque<VarInfo>::const_iterator;

    int size() const { return int(entries_.size()); }
    bool isEmpty() const { return entries_.empty(); }
    void clear() { std::deque<VarInfo>().swap(entries_); }
    void append(const VarInfo& var) { entries_.push_back(var); }

    const VarInfo& at(int i) const { return entries_[std::size_t(i)]; }
    VarInfo& operator[](int i) { return entries_[std::size_t(i)]; }
    const VarInfo& first() const { return entries_.front(); }
    const VarInfo& constFirst() const { return entries_.front(); }
    VarInfo takeFirst() {
        VarInfo v = std::move(entries_.front());
        entries_.pop_front();
        return v;
    }
    void removeAt(int i) { entries_.erase(entries_.begin() + i); }

    // The head goes to the end; the order of the others does not change.
    void RotateHeadToEnd() {
        if (entries_.size() < 2) return;
        entries_.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    std::deque<VarInfo> entries_;
};

#endif
