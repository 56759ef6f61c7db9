// The host runtime of the tool: owns the settings record, the read plan and the link, drives
// the driver's polling cycle on one thread and keeps count of what happened.
#ifndef TALVEK_RUNTIME_SESSION_H
#define TALVEK_RUNTIME_SESSION_H

#include "driver_api.h"
#include "link.h"
#include "station_health.h"
#include "tags.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvek::runtime {

struct HostSettings {
    int blockWords = 64;
    int retries = 3;
    int station = 1;
    bool perStation = false;
    bool binary = false;
    int writeMode = 2;
    int reqKind = 0;
};

// The settings record as this host keeps it: the driver's part first, the host's after it.
struct HostComInfo {
    ComInfo info;
    int32_t hostMagic; // beyond the driver's part: must never change
};

// What a request's result code says, for messages: "no answer", "wrong length", ...
QString DescribeCode(int code);

// Counters, written by the polling thread and read by the display at any time.
struct Stats {
    std::atomic<int64_t> requests{0};  // answers handed to DataCom
    std::atomic<int64_t> good{0};      // status 1 or 100
    std::atomic<int64_t> retries{0};   // failed answers that will be sent again (status 0)
    std::atomic<int64_t> abandoned{0}; // failed answers that ended a request
    std::atomic<int64_t> silent{0};    // requests that met silence
    std::atomic<int64_t> passes{0};    // full rotations of the read plan
    std::atomic<int64_t> lastPassUs{0};
    std::atomic<int> planEntries{0}; // read requests in one pass, once a pass has been seen
    std::atomic<int> stationsDown{0}; // station mode: stations marked down
    std::atomic<int64_t> listCallbacks{0};
    std::atomic<int64_t> notifications{0};
};

// State of a tag's values: never read yet, read well, or the last read of some part failed.
enum class TagState : int { Pending = 0, Good = 1, Failed = 2 };

// A write or one-shot read that the tool asked for and waits on.
struct Operation {
    enum State { Pending, Done, Failed };
    int tag = -1;
    int ownerId = 0;
    int itemId = 0;
    int station = 0;
    int pieces = 0; // write requests the driver makes of it
    int acked = 0;
    State state = Pending;
    int code = 0; // failure code, 0 when flushed with another request
    QString reason;
};

class WireTrace;

class Session {
public:
    Session(const DriverApi& api, Link* link, const HostSettings& settings, std::vector<Tag> tags);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers the settings record and the callbacks and builds the read plan from the tags
    // (`withPlan` false: an empty plan, for commands that only write or read once).
    void Start(bool withPlan = true);

    // One exchange: ComCommunication, the link, DataCom. False when the driver had nothing to
    // send (the pass is complete and no write or one-shot read waits).
    bool Step();

    // Fetches a tag's values from the driver's image: one byte per bit, or two per word.
    // Any thread. Values fetched after State() said Good are at least as new as that read.
    bool Values(int tag, QByteArray* out) const;
    TagState State(int tag) const {
        return TagState(tagState_[size_t(tag)].load(std::memory_order_acquire));
    }

    // Queues a write through SetRegisterData; `count` units taken from `values`, to the tag's
    // units from `offset` on. Returns the operation's index. Polling thread or before polling
    // starts. In station mode a write to a station that is down is refused: the operation
    // fails at once with the reason.
    int Write(int tag, const QByteArray& values, int count, int offset = 0);
    // Queues a one-shot read of a tag through AddListOnceReadVar. Returns the operation's index,
    // or -1 when the driver refused the address.
    int ReadOnce(int tag);
    const Operation& Op(int index) const { return ops_[size_t(index)]; }
    bool OpsSettled() const;
    // The caller is done with a settled operation: its index may be given to a later one, so
    // that a long run keeps a bounded table.
    void Release(int index);

    // True once the read plan has completed a pass: the driver set cycleDone after having
    // cleared it, or every plan entry has been answered or abandoned once.
    bool PassComplete() const { return passComplete_; }
    void ResetPass() {
        passComplete_ = false;
        sawCycleClear_ = info_.info.cycleDone == 0;
    }

    const std::vector<Tag>& tags() const { return tags_; }
    const Stats& stats() const { return stats_; }
    const HostSettings& settings() const { return settings_; }
    Link* link() const { return link_; }
    const ComInfo& comInfo() const { return info_.info; }
    // The host's part of the settings record is as it was set: the driver wrote nothing past
    // its own part.
    bool RecordIntact() const { return info_.hostMagic == kHostMagic; }
    static constexpr int32_t kHostHandle = 0x7A1E;
    static constexpr int32_t kHostMagic = 0x54414C56;
    static constexpr int kFirstOwnerId = 1000;
    // The last abandoned request, as a line for the display. Any thread.
    QString LastEvent() const;
    // Every abandoned request since the last call, as lines with their time; returns how many
    // more there were than the queue holds (counted, not kept). Any thread.
    int64_t TakeEvents(QStringList* lines);
    static constexpr size_t kMaxQueuedEvents = 1000;
    // Time the requests of the pass under way (or the only one, for a read) have taken so far.
    int64_t FirstPassUs() const;

    // Station mode: the health of a station (its state and since when, its counters) and of
    // the station a tag is read from. Any thread. A tag of a station that is down is failed
    // (its image holds the last value read before, stale); after the station rejoins the tag
    // is good again only once the read plan has read it afresh.
    StationStatus Station(int station) const { return health_.Get(station); }
    StationStatus StationOfTag(int tag) const { return health_.Get(StationOf(tags_[size_t(tag)])); }
    // The stations the tags are read from, in ascending order.
    const std::vector<int>& Stations() const { return stations_; }
    // Wall clock of the session in ms since the epoch: the start time plus a monotonic clock,
    // so that station times neither jump nor run backwards.
    int64_t NowMs() const;
    // The owner id of the one-shot reads that probe a down station.
    static constexpr int kProbeOwnerId = 900;
    // Frame trace and packet capture: told what each request is and the driver's outcome of its
    // answer. Null (the default) turns them off.
    void SetWireTrace(WireTrace* wire) { wire_ = wire; }

    // Callback entry points; the callbacks are plain functions that land here.
    void OnNotify(int32_t hostHandle, int32_t ownerId, int32_t itemId, int32_t outcome);
    void OnList(int32_t ownerId);

private:
    struct Chunk {
        int tag;
        int64_t first;
        int64_t words;
    };
    struct PlanKey {
        int area;
        int station;
        int address;
        int count;
        bool operator==(const PlanKey& o) const {
            return area == o.area && station == o.station && address == o.address &&
                   count == o.count;
        }
    };
    struct PlanKeyHash {
        size_t operator()(const PlanKey& k) const {
            uint64_t h = uint64_t(uint32_t(k.area)) * 0x9E3779B97F4A7C15ull;
            h ^= uint64_t(uint32_t(k.station)) + (h << 6) + (h >> 2);
            h ^= uint64_t(uint32_t(k.address)) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= uint64_t(uint32_t(k.count)) + (h << 6) + (h >> 2);
            return size_t(h ^ (h >> 29));
        }
    };

    PlanKey KeyOf(const VarInfo& v) const;
    const std::vector<int>& ChunksCovered(const PlanKey& key);
    void MarkChunks(const VarInfo& v, bool good);
    void TrackPass(const VarInfo& v, std::chrono::steady_clock::time_point stepStart);
    void OnAbandoned(const VarInfo& v, int source, int code);
    void SetStationDown(int station, bool down);
    int StationOf(const Tag& t) const;
    void MarkChunk(int chunk, bool good);
    // Station mode: marks a station down (its tags failed, the plan rebuilt without them) or
    // back up (the plan rebuilt with them); queues the probes that are due.
    void StationGoesDown(int station, int code);
    void StationRejoins(int station);
    void RebuildPlan();
    void QueueProbes();
    // Station mode: a write or one-shot read of a station that is down is not queued; the
    // operation is recorded as failed with the reason. True when refused.
    bool RefuseForDownStation(Operation* op);
    // A once-read of a tag's address, as the driver's filtered add takes it.
    VarInfo OnceReadRecord(const Tag& t, int ownerId, int itemId, int station, int count) const;
    void Event(const QString& line, bool abandonment);

    DriverApi api_;
    Link* link_;
    HostSettings settings_;
    std::vector<Tag> tags_;
    HostComInfo info_{};
    std::vector<ReadVarItem> items_;
    QList<ReadVarItem*> plan_;
    QByteArray answer_;
    WireTrace* wire_ = nullptr; // frame trace and capture; null when off
    int lastStatus_ = 1;        // the last answer's outcome: 0 means the next request is a resend

    // Read quality: the tags cut into the pieces the plan reads them in.
    std::vector<Chunk> chunks_;
    std::vector<uint8_t> chunkState_;
    std::vector<int> chunkGood_, chunkFailed_; // per tag
    std::unique_ptr<std::atomic<int>[]> tagState_;
    std::unordered_map<PlanKey, std::vector<int>, PlanKeyHash> covered_;
    // Chunks by (area, station), sorted by first word: where a plan entry's chunks are found.
    std::unordered_map<uint64_t, std::vector<int>> chunksByArea_;
    static uint64_t AreaStation(int area, int station) {
        return uint64_t(uint32_t(area)) << 32 | uint32_t(station);
    }

    std::vector<Operation> ops_;
    std::vector<int> freeOps_; // released indexes of ops_
    int NewOp(Operation* op, int tag);
    int StoreOp(const Operation& op);
    // Station mode: the link is known to be connected; the last abandonment code per station.
    bool linkWasUp_ = true;
    std::array<int, StationHealth::kStations> lastCode_{};
    Stats stats_;
    std::unordered_map<int, bool> stationDown_;
    StationHealth health_;
    std::vector<int> stations_;
    std::vector<int> firstTagOfStation_; // per station 0..255, -1 for none
    bool planBuilt_ = false;
    std::chrono::steady_clock::time_point startSteady_ = std::chrono::steady_clock::now();
    int64_t startWallMs_ = 0;

    // Pass tracking.
    bool sawCycleClear_ = false;
    bool passComplete_ = false;
    bool havePassStart_ = false;
    PlanKey passFirst_{};
    int passCount_ = 0;
    int64_t passBusyNs_ = 0; // time the requests of the pass under way took

    mutable std::mutex eventMutex_;
    std::string lastEvent_;
    qint64 lastEventMs_ = 0;
    struct QueuedEvent {
        qint64 ms;
        std::string text;
    };
    std::vector<QueuedEvent> events_;
    int64_t eventsDropped_ = 0;
};

} // namespace talvek::runtime

#endif
