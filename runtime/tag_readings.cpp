#include "tag_readings.h"

#include <algorithm>

namespace talvek::runtime {

void TagReadings::Build(const std::vector<Place>& places, int blockWords) {
    const int64_t m = std::max(1, blockWords);
    places_ = places;
    chunks_.clear();
    byArea_.clear();
    covered_.clear();
    pieces_.assign(places_.size(), 0);
    assemblies_.assign(places_.size(), Assembly{});
    changedFlag_.assign(places_.size(), 0);
    changed_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readings_.assign(places_.size(), TagReading{});
    }
    // The pieces of each tag as the plan builder cuts them: M words from its first word on.
    for (size_t i = 0; i < places_.size(); ++i) {
        const Place& p = places_[i];
        int index = 0;
        for (int64_t k = 0; k < p.words; k += m, ++index)
            chunks_.push_back({int(i), index, p.firstWord + k, std::min<int64_t>(m, p.words - k)});
        pieces_[i] = index;
    }
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const Place& p = places_[size_t(chunks_[i].tag)];
        byArea_[AreaStation(p.area, p.station)].push_back(int(i));
    }
    for (auto& entry : byArea_)
        std::stable_sort(entry.second.begin(), entry.second.end(), [&](int a, int b) {
            return chunks_[size_t(a)].first < chunks_[size_t(b)].first;
        });
}

const std::vector<int>& TagReadings::Covered(int area, int station, int64_t first,
                                             int64_t words) {
    const EntryKey key{AreaStation(area, station), first, words};
    auto it = covered_.find(key);
    if (it != covered_.end()) return it->second;
    // Entries come from the read plan and from one-shot reads of tags: few distinct ones. A
    // cache grown far past that is started afresh, so that memory stays bounded.
    if (covered_.size() > 4 * chunks_.size() + 1024) covered_.clear();
    // First sight of this entry: the pieces that lie wholly inside its words.
    std::vector<int> list;
    const auto found = byArea_.find(key.areaStation);
    if (found != byArea_.end()) {
        const std::vector<int>& sorted = found->second;
        const int64_t end = first + words;
        auto pos = std::lower_bound(sorted.begin(), sorted.end(), first, [&](int c, int64_t word) {
            return chunks_[size_t(c)].first < word;
        });
        for (; pos != sorted.end() && chunks_[size_t(*pos)].first < end; ++pos)
            if (chunks_[size_t(*pos)].first + chunks_[size_t(*pos)].words <= end)
                list.push_back(*pos);
    }
    return covered_.emplace(key, std::move(list)).first->second;
}

void TagReadings::PieceUnits(const Chunk& c, int64_t* from, int64_t* to) const {
    const Place& p = places_[size_t(c.tag)];
    if (!p.bits) {
        *from = c.first - p.firstWord;
        *to = *from + c.words;
        return;
    }
    // The bits of the tag that lie in the piece's words.
    *from = std::max<int64_t>(p.firstBit, 16 * c.first) - p.firstBit;
    *to = std::min<int64_t>(p.firstBit + p.units, 16 * (c.first + c.words)) - p.firstBit;
}

void TagReadings::Answered(int area, int station, int64_t first, int64_t words, int64_t nowMs,
                           int64_t pass, const Fetch& fetch) {
    for (int ci : Covered(area, station, first, words)) {
        const Chunk& c = chunks_[size_t(ci)];
        const int tag = c.tag;
        const size_t units = size_t(places_[size_t(tag)].units);
        if (pieces_[size_t(tag)] == 1) {
            scratch_.clear();
            if (!fetch(tag, &scratch_) || scratch_.size() != units) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            Publish(tag, TagState::Good, &scratch_, nowMs, 1);
            continue;
        }
        // A piece of a longer tag: its pieces are taken in order, from one pass, with nothing
        // failed or written in between; anything else starts the tag over.
        Assembly& a = assemblies_[size_t(tag)];
        if (c.index == 0) {
            a.next = 0;
            a.disruptions = disruptions_;
            a.pass = pass;
            a.units.assign(units, 0);
        } else if (c.index < a.next) {
            continue; // read again by an overlapping entry: the copy taken in order stands
        } else if (c.index > a.next || a.disruptions != disruptions_ || a.pass != pass) {
            a.next = 0;
            continue;
        }
        scratch_.clear();
        if (!fetch(tag, &scratch_) || scratch_.size() != units) {
            a.next = 0;
            continue;
        }
        int64_t from = 0, to = 0;
        PieceUnits(c, &from, &to);
        std::copy(scratch_.begin() + from, scratch_.begin() + to, a.units.begin() + from);
        if (++a.next < pieces_[size_t(tag)]) continue;
        a.next = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        Publish(tag, TagState::Good, &a.units, nowMs, pieces_[size_t(tag)]);
    }
}

void TagReadings::Abandoned(int area, int station, int64_t first, int64_t words) {
    ++disruptions_;
    const std::vector<int>& list = Covered(area, station, first, words);
    if (list.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int ci : list) Fail(chunks_[size_t(ci)].tag);
}

void TagReadings::StationDown(int station) {
    ++disruptions_;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < places_.size(); ++i)
        if (places_[i].station == station) Fail(int(i));
}

void TagReadings::Fail(int tag) {
    assemblies_[size_t(tag)].next = 0;
    TagReading& r = readings_[size_t(tag)];
    if (r.state == TagState::Failed) return;
    r.state = TagState::Failed;
    ++r.serial;
    NoteChanged(tag);
}

void TagReadings::Publish(int tag, TagState state, std::vector<uint16_t>* units, int64_t ms,
                          int requests) {
    TagReading& r = readings_[size_t(tag)];
    r.state = state;
    r.units.swap(*units); // the caller's buffer takes the old units: no allocation per answer
    r.readMs = ms;
    r.requests = requests;
    ++r.serial;
    NoteChanged(tag);
}

void TagReadings::NoteChanged(int tag) {
    if (changedFlag_[size_t(tag)]) return;
    changedFlag_[size_t(tag)] = 1;
    changed_.push_back(tag);
}

void TagReadings::TakeChanged(std::vector<int>* tags) {
    for (int t : changed_) changedFlag_[size_t(t)] = 0;
    tags->insert(tags->end(), changed_.begin(), changed_.end());
    changed_.clear();
}

bool TagReadings::Get(int tag, TagReading* out) const {
    if (tag < 0 || size_t(tag) >= places_.size()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const TagReading& r = readings_[size_t(tag)];
    out->state = r.state;
    out->units.assign(r.units.begin(), r.units.end());
    out->readMs = r.readMs;
    out->requests = r.requests;
    out->serial = r.serial;
    return true;
}

TagState TagReadings::State(int tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_[size_t(tag)].state;
}

} // namespace talvek::runtime
