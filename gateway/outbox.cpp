#include "outbox.h"

#include <algorithm>

namespace talvek::gateway {

bool Outbox::Push(OutMessage m) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool idle = sent_ >= items_.size();
    while (items_.size() >= limit_) {
        const Item& old = items_.front();
        if (old.mid >= 0 && !old.acked) {
            seqOfMid_.erase(old.mid);
            --inFlight_;
        }
        if (!old.acked) ++dropped_;
        items_.pop_front();
        if (sent_ > 0) --sent_;
    }
    items_.push_back(Item{nextSeq_++, std::move(m), -1, false});
    return idle;
}

bool Outbox::Next(size_t window, OutMessage* m, uint64_t* seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sent_ >= items_.size() || inFlight_ >= window) return false;
    const Item& it = items_[sent_];
    *m = it.msg;
    *seq = it.seq;
    return true;
}

void Outbox::MarkSent(uint64_t seq, int mid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The item may have been dropped meanwhile; it is the one at sent_ otherwise.
    if (sent_ >= items_.size() || items_[sent_].seq != seq) return;
    items_[sent_].mid = mid;
    ++sent_;
    ++inFlight_;
    seqOfMid_[mid] = seq;
}

void Outbox::Acked(int mid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = seqOfMid_.find(mid);
    if (it == seqOfMid_.end()) return;
    const uint64_t seq = it->second;
    seqOfMid_.erase(it);
    // Sequence numbers grow along the queue, with gaps where items have gone.
    auto at = std::lower_bound(items_.begin(), items_.end(), seq,
                               [](const Item& i, uint64_t s) { return i.seq < s; });
    if (at == items_.end() || at->seq != seq) return;
    if (!at->acked) {
        at->acked = true;
        --inFlight_;
        ++acknowledged_;
    }
    PopAcked();
}

void Outbox::PopAcked() {
    while (!items_.empty() && items_.front().acked && sent_ > 0) {
        items_.pop_front();
        --sent_;
    }
}

void Outbox::ConnectionLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Acknowledged items behind an unacknowledged one are already delivered: they go.
    std::deque<Item> keep;
    for (Item& it : items_)
        if (!it.acked) {
            it.mid = -1;
            keep.push_back(std::move(it));
        }
    items_.swap(keep);
    sent_ = 0;
    inFlight_ = 0;
    seqOfMid_.clear();
}

size_t Outbox::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

size_t Outbox::InFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

uint64_t Outbox::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

uint64_t Outbox::Acknowledged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledged_;
}

} // namespace talvek::gateway
