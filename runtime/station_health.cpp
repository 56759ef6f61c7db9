#include "station_health.h"

#include <algorithm>

namespace talvek::runtime {

QString StationStateName(StationState s) {
    switch (s) {
    case StationState::Up:
        return QStringLiteral("up");
    case StationState::Down:
        return QStringLiteral("down");
    default:
        return QStringLiteral("unknown");
    }
}

void StationHealth::Reset(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
        e = Entry{};
        e.status.sinceMs = nowMs;
    }
    down_.clear();
}

bool StationHealth::Answered(int station, int64_t nowMs) {
    if (!Valid(station)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(station)];
    ++e.status.good;
    e.abandonedInRow = 0;
    if (e.status.state == StationState::Up) return false;
    const bool wasDown = e.status.state == StationState::Down;
    e.status.state = StationState::Up;
    e.status.sinceMs = nowMs;
    e.status.nextProbeMs = 0;
    e.probeOut = false;
    e.intervalMs = kFirstProbeMs;
    if (wasDown) down_.erase(std::remove(down_.begin(), down_.end(), station), down_.end());
    return wasDown;
}

bool StationHealth::Abandoned(int station, int64_t nowMs) {
    if (!Valid(station)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(station)];
    ++e.status.abandoned;
    if (e.status.state == StationState::Down) return false;
    if (++e.abandonedInRow < kDownAfter) return false;
    e.status.state = StationState::Down;
    e.status.sinceMs = nowMs;
    e.intervalMs = kFirstProbeMs;
    e.status.nextProbeMs = nowMs + e.intervalMs;
    e.probeOut = false;
    down_.push_back(station);
    return true;
}

int StationHealth::DueProbe(int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int s : down_) {
        const Entry& e = entries_[size_t(s)];
        if (!e.probeOut && nowMs >= e.status.nextProbeMs) return s;
    }
    return -1;
}

void StationHealth::ProbeSent(int station) {
    if (!Valid(station)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(station)];
    e.probeOut = true;
    e.status.nextProbeMs = 0;
    ++e.status.probes;
}

void StationHealth::ProbeFailed(int station, int64_t nowMs) {
    if (!Valid(station)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(station)];
    ++e.status.abandoned;
    if (e.status.state != StationState::Down) return;
    e.probeOut = false;
    e.intervalMs = std::min(kMaxProbeMs, e.intervalMs * 2);
    e.status.nextProbeMs = nowMs + e.intervalMs;
}

int64_t StationHealth::ProbeIntervalMs(int station) const {
    if (!Valid(station)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[size_t(station)].intervalMs;
}

StationStatus StationHealth::Get(int station) const {
    if (!Valid(station)) return StationStatus{};
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[size_t(station)].status;
}

int StationHealth::DownCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(down_.size());
}

} // namespace talvek::runtime
