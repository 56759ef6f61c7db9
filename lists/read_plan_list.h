// The read plan's storage: the plan in its current order, head first. The polling cycle takes
// the head and, once its request is done, moves it to the end. The entries stay where they are
// in memory and a cursor names the head, so that move costs the same for a plan of ten entries
// as for one of a million, and touches no entry.
#ifndef TALVEK_READ_PLAN_LIST_H
#define TALVEK_READ_PLAN_LIST_H

#include "talvek_cpu.h"

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

class ReadPlanList {
public:
    // Entries in plan order, from the head.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = VarInfo;
        using difference_type = std::ptrdiff_t;
        using pointer = const VarInfo*;
        using reference = const VarInfo&;
        const_iterator(const ReadPlanList* list, std::size_t i) : list_(list), i_(i) {}
        reference operator*() const { return list_->at(int(i_)); }
        pointer operator->() const { return &list_->at(int(i_)); }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const ReadPlanList* list_;
        std::size_t i_;
    };

    int size() const { return int(entries_.size()); }
    bool isEmpty() const { return entries_.empty(); }
    void clear() {
        std::vector<VarInfo>().swap(entries_);
        head_ = 0;
    }
    // Replaces the whole list by `entries`, head first.
    void Assign(std::vector<VarInfo>&& entries) {
        entries_ = std::move(entries);
        head_ = 0;
    }
    // At the end of the plan, that is right before the head.
    void append(const VarInfo& var) {
        if (head_ == 0) {
            entries_.push_back(var);
        } else {
            entries_.insert(entries_.begin() + std::ptrdiff_t(head_), var);
            ++head_;
        }
    }

    const VarInfo& at(int i) const { return entries_[Physical(i)]; }
    const VarInfo& first() const { return entries_[head_]; }
    const VarInfo& constFirst() const { return entries_[head_]; }
    VarInfo takeFirst() {
        VarInfo v = entries_[head_];
        removeAt(0);
        return v;
    }
    void removeAt(int i) {
        const std::size_t p = Physical(i);
        entries_.erase(entries_.begin() + std::ptrdiff_t(p));
        if (p < head_) --head_;
        if (head_ >= entries_.size()) head_ = 0;
    }

    // The head goes to the end; the order of the others does not change.
    void RotateHeadToEnd() {
        if (++head_ >= entries_.size()) head_ = 0;
    }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, entries_.size()); }

private:
    std::size_t Physical(int i) const {
        const std::size_t p = head_ + std::size_t(i);
        return p < entries_.size() ? p : p - entries_.size();
    }

    std::vector<VarInfo> entries_; // plan order from entries_[head_], wrapping round
    std::size_t head_ = 0;
};

#endif
