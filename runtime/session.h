// The host runtime of the tool: owns the settings record, the read plan and the link, drives
// the driver's polling cycle on one thread and keeps count of what happened.
#ifndef TALVEK_RUNTIME_SESSION_H
#define TALVEK_RUNTIME_SESSION_H

#include "driver_api.h"
#include "link.h"
#include "station_health.h"
#include "tag_readings.h"
#include "tags.h"
#include "talvek_cpu_codes.h"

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
    // The station a tag is read from: its own in station mode, else the link's.
    int StationOf(const Tag& t) const { return perStation && t.station >= 0 ? t.station : station; }
};

// The settings record as this host keeps it: the driver's part first, the host's after it.
struct HostComInfo {
    ComInfo info;
    int32_t hostMagic; // beyond the driver's part: must never change
};

// What a request's result code says, for messages: "no answer", "wrong answer length", ...
// The text is the library's own (talvek_cpu_codes.h).
inline QString CodeText(int code) {
    return QString::fromLatin1(talvek::cpu::CodeText(code));
}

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
    int code = 0;        // failure code, 0 when flushed with another request
    int droppedWith = 0; // flushed with another request: that request's failure code
    QString reason;
    // A write cut into pieces whose later ones were abandoned or dropped: the first `reached`
    // units (those of the pieces the device acknowledged) were written, the rest may not have
    // been. The state is then Failed and the reason is kPartlyWritten, ": ", then the detail.
    bool partlyWritten = false;
    static constexpr char kPartlyWritten[] = "partly written";
    // The reason without kPartlyWritten's words when partly written; else the reason.
    QString Detail() const {
        return partlyWritten ? reason.mid(int(sizeof kPartlyWritten) + 1) : reason;
    }
    int offset = 0;     // the write's first unit, counted from the tag's first
    int units = 0;      // units the write carries
    int unitsPerPiece = 0;
    int reached = 0;    // units acknowledged, in address order from the write's first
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

    // What the session holds of a tag: its units as one answer carried them (a tag longer than
    // one request: one pass's answers read back to back), with its state. Any thread; false
    // for a bad index.
    bool Reading(int tag, TagReading* out) const { return readings_.Get(tag, out); }
    // Polling thread: the tags whose reading changed since the last call (each once), appended.
    void TakeChangedTags(std::vector<int>* tags) { readings_.TakeChanged(tags); }
    // A tag's units from its reading, as byte arrays (one byte per bit, two per word), zeros
    // while never read; and its state. Any thread. Two calls may see two readings: callers
    // that show a value with its state take both from one Reading().
    bool Values(int tag, QByteArray* out) const;
    // The same bytes from a reading already taken.
    QByteArray ValueBytes(int tag, const TagReading& r) const;
    TagState State(int tag) const { return readings_.State(tag); }
    // Requests a tag is read in: 1 where one request carries it.
    int RequestsOf(int tag) const { return readings_.Pieces(tag); }

    // The block size given to the driver (settings().blockWords) is the one asked for, raised
    // so that every typed variable whose values span several words is read, and written, in
    // one request, up to what one read request of the framing carries. One line saying what
    // was raised and why, or which variables are still longer than a request; empty when
    // nothing was.
    QString BlockNote() const { return blockNote_; }
    // The most words one read request of a framing carries: 127 in the ASCII framing, whose
    // byte count has two hex digits; in the binary framing what the answer buffer holds.
    static int MaxReadWords(bool binary);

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

    PlanKey KeyOf(const VarInfo& v) const;
    // The image area and station that plan entries and tags are keyed by.
    int AreaKey(int regType) const;
    int StationKey(int station) const { return settings_.perStation ? station : 0; }
    // Tag readings: sizes the block, builds the index; takes a good answer's tags.
    void SizeBlock();
    void TakeReadings(const VarInfo& v);
    bool FetchUnits(int tag, std::vector<uint16_t>* units);
    // A write's failure as its operation reports it: "partly written" (and partlyWritten set)
    // once some of its pieces were acknowledged.
    QString WriteFailure(Operation* op, const QString& why) const;
    void TrackPass(const VarInfo& v, std::chrono::steady_clock::time_point stepStart);
    void OnAbandoned(const VarInfo& v, int source, int code);
    void SetStationDown(int station, bool down);
    int StationOf(const Tag& t) const;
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

    // What each tag was read as, one answer at a time.
    TagReadings readings_;
    QString blockNote_;
    QByteArray fetch_; // the image bytes of the tag being taken

    std::vector<Operation> ops_;
    std::vector<int> freeOps_; // released indexes of ops_
    // Fills a new operation of `tag`; StoreOp keeps it under the index its owner id names.
    void NewOp(Operation* op, int tag);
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
