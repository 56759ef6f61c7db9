/*
 * Decides from good and abandoned requests whether a silent station or the line itself has failed,
 * and times the probes of stations that are down. Failures since the last good answer form a
 * stretch, which the next good answer settles: it either forgives them all or takes the suspects
 * down. For a down station the caller asks DueProbe, reports ProbeSent, and then ends the probe
 * with Answered or ProbeFailed. One mutex guards all the state; the private helpers expect it to
 * be held already.
 */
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

void StationHealth::Reset(int64_t nowMs, const std::vector<int>& stations) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
        e = Entry{};
        e.status.sinceMs = nowMs;
    }
    down_.clear();
    stations_.clear();
    // Numbers out of range are dropped. If no station is left, Answered judges an outage by the
    // answering station alone.
    for (int s : stations)
        if (Valid(s)) stations_.push_back(s);
    stretch_.clear();
    goodAnswers_ = 0;
}

bool StationHealth::MarkDown(Entry& e, int station, int64_t nowMs) {
    // This test also keeps a station from entering down_ twice.
    if (e.status.state == StationState::Down) return false;
    e.status.state = StationState::Down;
    e.status.sinceMs = nowMs;
    e.intervalMs = kFirstProbeMs;
    e.status.nextProbeMs = nowMs + e.intervalMs;
    e.probeOut = false;
    e.suspect = false;
    down_.push_back(station);
    return true;
}

void StationHealth::EndStretch() {
    // Only the membership ends here. abandonedInRow stays, so a station that failed once goes down
    // at its next abandonment if it has not answered in between.
    for (int s : stretch_) entries_[size_t(s)].inStretch = false;
    stretch_.clear();
}

void StationHealth::ForgiveStretch(int64_t nowMs) {
    for (int s : stretch_) {
        entries_[size_t(s)].suspect = false;
        entries_[size_t(s)].abandonedInRow = 0;
    }
    EndStretch();
    ProbeAllNow(nowMs);
}

void StationHealth::ProbeAllNow(int64_t nowMs) {
    for (int s : down_) {
        Entry& e = entries_[size_t(s)];
        e.intervalMs = kFirstProbeMs;
        // A probe already out is left alone, so there is still only one per station; if it fails,
        // the wait after it is 2 s, as the interval was just reset.
        if (!e.probeOut) e.status.nextProbeMs = nowMs;
    }
}

bool StationHealth::Answered(int station, int64_t nowMs, std::vector<int>* wentDown) {
    if (!Valid(station)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(station)];
    ++e.status.good;
    ++goodAnswers_;
    // Cleared before the stretch is settled, so that the answering station cannot be taken down by
    // its own answer.
    e.abandonedInRow = 0;
    e.suspect = false;
    if (!stretch_.empty()) {
        // The line answers again after abandonments. When every station that is not down
        // failed meanwhile, nothing showed the line working: it was the line, not them.
        bool outage = true;
        // Down stations are skipped, as their silence says nothing new. Say stations 1, 2 and 3
        // are up and 2 is suspect: an answer from 1, which did not fail, takes 2 down, but if all
        // three had failed, none goes down.
        for (int s : stations_) {
            const Entry& o = entries_[size_t(s)];
            if (o.status.state != StationState::Down && !o.inStretch) {
                outage = false;
                break;
            }
        }
        if (stations_.empty()) outage = e.inStretch;
        if (outage) {
            ForgiveStretch(nowMs);
        } else {
            for (int s : stretch_) {
                Entry& o = entries_[size_t(s)];
                if (o.suspect && MarkDown(o, s, nowMs) && wentDown) wentDown->push_back(s);
            }
            EndStretch();
        }
    }
    // A first answer turns Unknown into Up but returns false: only a station that was down
    // rejoins.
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

bool StationHealth::Abandoned(int station, int64_t nowMs, bool linkDown) {
    if (!Valid(station)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(station)];
    ++e.status.abandoned;
    if (e.status.state == StationState::Down || linkDown) return false;
    // The first failure of a run notes the line's count of good answers. The station's own answer
    // would end the run, so a different count later means that another station answered.
    if (e.abandonedInRow++ == 0) e.streakGood = goodAnswers_;
    if (!e.inStretch) {
        e.inStretch = true;
        stretch_.push_back(station);
    }
    if (e.abandonedInRow < kDownAfter) return false;
    // Another station answered since this one began to fail: the line works, the station
    // does not.
    if (goodAnswers_ != e.streakGood) return MarkDown(e, station, nowMs);
    e.suspect = true;
    return false;
}

void StationHealth::LinkBack(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgiveStretch(nowMs);
}

int StationHealth::DueProbe(int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The station longest down comes first. Nothing is marked here: until ProbeSent is called, the
    // same station is returned again.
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
    // Failed probes in a row give waits of 2, 4, 8, 16 and then 30 s, the cap.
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
    // A copy made under the lock, so its fields belong together even while the polling thread
    // reports outcomes.
    return entries_[size_t(station)].status;
}

int StationHealth::DownCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(down_.size());
}

} // namespace talvek::runtime
