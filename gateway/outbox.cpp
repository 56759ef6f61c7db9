#include "outbox.h"

#include <algorithm>

namespace talvek::gateway {

bool Outbox::Push(OutMessage m) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool idle = waiting_.empty();
    while (sent_.size() + waiting_.size() >= limit_) {
        if (!waiting_.empty()) {
            waiting_.pop_front();
            ++dropped_;
            continue;
        }
        // Everything is in the library's hands (a queue smaller than the window): the oldest
        // is forgotten, and will not go out again after a lost connection. Its id stays in
        // seqOfMid_, so that its acknowledgement still frees its place in the window.
        if (!sent_.front().acked) ++dropped_;
        sent_.pop_front();
    }
    waiting_.push_back(Item{nextSeq_++, std::move(m), false});
    return idle;
}

bool Outbox::Next(size_t window, OutMessage* m, uint64_t* seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty() || inFlight_ >= window) return false;
    // Moved to the sent side at once: a Push meanwhile drops the next one waiting, not this.
    sent_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    ++inFlight_;
    *m = sent_.back().msg;
    *seq = sent_.back().seq;
    return true;
}

void Outbox::MarkSent(uint64_t seq, int mid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also when a full queue has forgotten the item since Next: the library has it.
    seqOfMid_[mid] = seq;
}

void Outbox::Acked(int mid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = seqOfMid_.find(mid);
    if (it == seqOfMid_.end()) return;
    const uint64_t seq = it->second;
    seqOfMid_.erase(it);
    --inFlight_;
    // Sequence numbers grow along the queue, with gaps where items have gone.
    auto at = std::lower_bound(sent_.begin(), sent_.end(), seq,
                               [](const Item& i, uint64_t s) { return i.seq < s; });
    if (at == sent_.end() || at->seq != seq || at->acked) return;
    at->acked = true;
    ++acknowledged_;
    PopAcked();
}

void Outbox::PopAcked() {
    while (!sent_.empty() && sent_.front().acked) sent_.pop_front();
}

void Outbox::ConnectionLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Acknowledged items behind an unacknowledged one are already delivered: they go. The
    // others go back ahead of those waiting, in their order.
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
        if (!it->acked) waiting_.push_front(std::move(*it));
    sent_.clear();
    inFlight_ = 0;
    seqOfMid_.clear();
}

std::vector<OutMessage> Outbox::TakeWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OutMessage> out;
    out.reserve(waiting_.size());
    for (Item& i : waiting_) out.push_back(std::move(i.msg));
    waiting_.clear();
    return out;
}

size_t Outbox::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size() + waiting_.size();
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
