// Health of the stations of a line in station mode: a station whose requests keep being
// abandoned is marked down, its variables leave the read plan, and it is probed with a
// backoff until it answers again.
//
// A line outage is not station death. Abandonments are charged to a station only while the
// link says it is up (a dropped TCP connection fails every request at once: none of them
// counts). A station with kDownAfter abandonments in a row is first only suspect; it goes
// down when another station shows that the line works: an answer from a station that did
// not fail since the last good answer of the line. When instead every station that is not
// down failed in that stretch (a pulled cable, a device server gone, a line with one station),
// it was the line: nobody is marked down, and at the line's first good answer (or when the
// link reconnects) every down station is probed at once.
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

    // Every station unknown since `nowMs`; `stations` are those the line reads.
    void Reset(int64_t nowMs, const std::vector<int>& stations = {});

    // The polling thread reports outcomes; times are wall clock in ms.
    // A good answer from `station`; true when it was down and rejoins. Suspect stations that
    // this answer shows to be dead go down: they are added to `wentDown` (when given).
    bool Answered(int station, int64_t nowMs, std::vector<int>* wentDown = nullptr);
    // A request to `station` was abandoned; true when this marks it down. `linkDown`: the
    // link had lost its connection, the abandonment is not the station's.
    bool Abandoned(int station, int64_t nowMs, bool linkDown = false);
    // The link is connected again after it was lost: every down station is probed at once,
    // and no failure of the outage counts any more.
    void LinkBack(int64_t nowMs);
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
        bool suspect = false;  // kDownAfter abandonments in a row, not yet shown to be its own
        bool inStretch = false; // abandoned since the line's last good answer
        int64_t streakGood = 0; // goodAnswers_ when its run of abandonments began
    };
    bool MarkDown(Entry& e, int station, int64_t nowMs);
    void EndStretch();
    void ProbeAllNow(int64_t nowMs);
    // It was the line: the stretch's failures count for nobody, and every down station is
    // probed now. Called with the lock held.
    void ForgiveStretch(int64_t nowMs);
    static bool Valid(int station) { return station >= 0 && station < kStations; }
    mutable std::mutex mutex_;
    std::array<Entry, kStations> entries_{};
    std::vector<int> down_; // stations down, for the polling thread's quick check
    std::vector<int> stations_;
    std::vector<int> stretch_; // stations abandoned since the line's last good answer
    int64_t goodAnswers_ = 0;
};

} // namespace talvek::runtime

#endif
