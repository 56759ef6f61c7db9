// Health of the stations of a line in station mode: a station whose requests keep being
// abandoned is marked down, its variables leave the read plan, and it is probed with a
// backoff until it answers again.
#ifndef TALVEK_RUNTIME_STATION_HEALTH_H
#define TALVEK_RUNTIME_STATION_HEALTH_H

#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace talvek::runtime {

// `Unknown`: no answer yet and not down; `Up`: its last outcome was a good answer, or fewer
// abandonments in a row than mark it down; `Down`: out of the read plan, probed.
enum class StationState : int { Unknown = 0, Up = 1, Down = 2 };

// "unknown", "up", "down".
QString StationStateName(StationState s);

struct StationStatus {
    StationState state = StationState::Unknown;
    int64_t sinceMs = 0;     // wall clock (ms since the epoch) of the last change of state
    int64_t good = 0;        // good answers from the station
    int64_t abandoned = 0;   // requests to it that were abandoned (probes included)
    int64_t probes = 0;      // probes sent while it was down
    int64_t nextProbeMs = 0; // down: wall clock of the next probe; 0 while one is out
};

class StationHealth {
public:
    static constexpr int kStations = 256;
    // Abandoned requests in a row, with no good answer between them, that mark a station down.
    static constexpr int kDownAfter = 2;
    // Probes of a down station: the first a second after it went down, then each interval
    // twice the last, up to 30 s.
    static constexpr int64_t kFirstProbeMs = 1000;
    static constexpr int64_t kMaxProbeMs = 30000;

    // Every station unknown since `nowMs`.
    void Reset(int64_t nowMs);

    // The polling thread reports outcomes; times are wall clock in ms.
    // A good answer from `station`; true when it was down and rejoins.
    bool Answered(int station, int64_t nowMs);
    // A request to `station` was abandoned; true when this marks it down.
    bool Abandoned(int station, int64_t nowMs);
    // The down station whose probe is due at `nowMs`, or -1. At most one probe per station is
    // out at a time.
    int DueProbe(int64_t nowMs) const;
    void ProbeSent(int station);
    // The probe was abandoned (or could not be queued): the next one comes after twice the
    // interval, at most kMaxProbeMs.
    void ProbeFailed(int station, int64_t nowMs);
    // Interval before the next probe of a down station, ms.
    int64_t ProbeIntervalMs(int station) const;

    // Any thread.
    StationStatus Get(int station) const;
    bool IsDown(int station) const { return Get(station).state == StationState::Down; }
    int DownCount() const;

private:
    struct Entry {
        StationStatus status;
        int abandonedInRow = 0;
        int64_t intervalMs = kFirstProbeMs;
        bool probeOut = false;
    };
    static bool Valid(int station) { return station >= 0 && station < kStations; }
    mutable std::mutex mutex_;
    std::array<Entry, kStations> entries_{};
    std::vector<int> down_; // stations down, for the polling thread's quick check
};

} // namespace talvek::runtime

#endif
