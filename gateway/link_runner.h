// One PLC link of the gateway: its own loaded copy of the driver, its own link and its own
// thread, which drives the polling cycle, keeps the quality of every tag and reports changes.
// The tag table (values, quality, time) is what the outputs read; a status page can read it
// as well.
#ifndef TALVEK_GATEWAY_LINK_RUNNER_H
#define TALVEK_GATEWAY_LINK_RUNNER_H

#include "config.h"
#include "driver_api.h"
#include "link.h"
#include "value_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvek::gateway {

// good: the device's value for the tag's address, read (or written and acknowledged) lately;
// stale: it was, but has not been confirmed for longer than the link's stale-after;
// bad: never read, its last read or write was abandoned, or the link is down: no value.
enum class Quality : int { Bad = 0, Stale = 1, Good = 2 };
const char* QualityName(Quality q);

struct TagSnapshot {
    Quality quality = Quality::Bad;
    std::vector<uint16_t> units; // the raw words or bits (good or stale only; empty when bad)
    int64_t ts = 0;              // ms UTC: when the value was read; for bad, when it turned bad
    // The values of `units`: engineering values of a typed tag (its data type, order, scale),
    // otherwise one per word or bit (value_codec.h). Empty when bad.
    std::vector<runtime::Value> values;
    // Why a tag is bad where the words were read but are no value of its type ("0x12A4 is no
    // bcd16 value: ..."); empty otherwise.
    QString reason;
};

struct WriteOutcome {
    enum Result { Acknowledged, Abandoned, Refused } result = Refused;
    int code = 0; // the driver's failure code when abandoned
    QString reason;
};
const char* ResultName(WriteOutcome::Result r);

// A write of `count` units of a tag from unit `offset` on; `done` is called once, on the link's
// thread (or on the caller's when the write is refused at once).
struct WriteRequest {
    int tag = 0;
    int offset = 0;
    int count = 0;
    QByteArray bytes; // as SetRegisterData takes them
    std::function<void(const WriteOutcome&)> done;
};

struct LinkCounters {
    std::atomic<int64_t> requests{0}, good{0}, retries{0}, abandoned{0}, passes{0}, updates{0};
    std::atomic<int64_t> writesAcknowledged{0}, writesFailed{0};
    std::atomic<int64_t> lastPassUs{0};
};

// Where the link's news goes. Called on the link's thread; must not block.
class UpdateSink {
public:
    virtual ~UpdateSink() = default;
    virtual void TagUpdate(int link, int tag, const TagSnapshot& snapshot) = 0;
    virtual void LinkStatus(int link, bool online) = 0;
    virtual void LinkStats(int link, const QByteArray& json) = 0;
    virtual void StationStatus(int link, int station, bool up) { (void)link; (void)station; (void)up; }
};

class LinkRunner {
public:
    LinkRunner(int index, const LinkConfig& config);
    ~LinkRunner();
    LinkRunner(const LinkRunner&) = delete;
    LinkRunner& operator=(const LinkRunner&) = delete;

    // Loads a private copy of the driver file (in memory, or else copied into `copyDir`,
    // loaded, and removed again): every link has a driver object of its own.
    bool LoadDriver(const QString& driverFile, const QString& copyDir, QString* error);
    // Makes the link. A TCP peer or serial port that is not there yet is not an error: the
    // link keeps trying, and its tags stay bad meanwhile.
    bool MakeLink(QString* error);
    // `sink` may be null; `refreshMs` 0 publishes no refresh, `statsMs` 0 no counters.
    void Start(UpdateSink* sink, int refreshMs, int statsMs);
    void Stop();

    // Every tag is reported again at the next housekeeping (after the broker came back).
    void RequestRefresh() { refreshAll_.store(true); }
    // Queues a write; false when it is refused at once (queue full, link stopping): `done`
    // is then not called.
    bool Submit(WriteRequest request);

    TagSnapshot Snapshot(int tag) const;
    bool Online() const { return online_.load(); }
    int index() const { return index_; }
    const LinkConfig& config() const { return config_; }
    const LinkCounters& counters() const { return counters_; }
    // The link made by MakeLink (null before): its late bytes, untrusted exchanges and learned
    // answer time, read from any thread.
    const runtime::Link* link() const { return link_.get(); }
    QString DriverFile() const { return driver_.fileName(); }

private:
    enum WordState : uint8_t { kNever = 0, kGood = 1, kBad = 2, kPending = 3 };
    struct Area {
        std::vector<uint8_t> state;
        std::vector<int64_t> goodSteadyMs, goodWallMs;
        std::vector<std::pair<int64_t, int>> tagsByFirst; // (first word, tag), sorted
        int64_t longest = 0;                              // words of the longest tag
    };
    struct PubState {
        bool published = false;
        Quality quality = Quality::Bad;
        std::vector<runtime::Value> values;
        QString reason;
        int64_t lastMs = 0;       // steady: last report
        int64_t oldestSteady = 0; // steady: oldest read of the value's words
    };
    struct ActiveWrite {
        WriteRequest request;
        int pieces = 0;
        int acked = 0;
        int64_t firstWord = 0, words = 0;
        int station = 0;
    };

    void Run();
    bool Step();
    void StartWrite();
    void FinishWrite(const WriteOutcome& outcome);
    void Housekeeping(int64_t nowMs);
    void SetOnline(bool on);
    void MarkAll(WordState s);

    uint64_t AreaKeyOf(int regType, int station) const;
    int StationOf(const runtime::Tag& t) const;
    void WordsOf(const runtime::Tag& t, int offset, int count, int64_t* first, int64_t* words) const;
    // Sets the words' state and re-evaluates the tags that touch them.
    void MarkRange(uint64_t area, int64_t first, int64_t words, WordState s);
    void Evaluate(int tag, bool force);

    int index_;
    LinkConfig config_;
    runtime::DriverLibrary driver_;
    int copyFd_ = -1; // the in-memory copy of the driver file, kept open
    runtime::DriverApi api_;
    std::unique_ptr<runtime::Link> link_;
    ComInfo info_{};
    std::vector<ReadVarItem> items_;
    QList<ReadVarItem*> plan_;
    QByteArray answer_;

    std::unordered_map<uint64_t, Area> areas_;
    std::vector<uint64_t> tagArea_;
    std::vector<PubState> pub_;
    UpdateSink* sink_ = nullptr;
    int refreshMs_ = 0, statsMs_ = 0;
    int64_t nextHousekeepingMs_ = 0, nextStatsMs_ = 0;

    // Pass tracking: the first plan entry of a pass, seen again, ends it.
    bool havePassFirst_ = false;
    int64_t passFirstArea_ = 0, passFirstAddress_ = 0, passFirstCount_ = 0;
    int passEntries_ = 0, passCount_ = 0;
    int64_t passStartMs_ = 0;   // steady: when the first request of the pass was sent
    int64_t requestSentMs_ = 0; // steady: when the request being handled was first sent
    bool retrying_ = false;     // the driver sends the last request again
    bool waitPass_ = false;
    int failStreak_ = 0;
    // Plan blocks whose last read was abandoned, for the log.
    std::unordered_set<uint64_t> failingBlocks_;
    static uint64_t BlockKey(uint64_t area, int64_t address, int64_t count) {
        return (area * 0x9E3779B97F4A7C15ull) ^ (uint64_t(address) << 20) ^ uint64_t(count);
    }
    bool linkWasUp_ = false;

    std::unique_ptr<ActiveWrite> write_;
    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::deque<WriteRequest> queue_;
    bool stop_ = false;
    static constexpr size_t kMaxQueuedWrites = 256;

    mutable std::mutex snapMutex_;
    std::vector<TagSnapshot> snaps_;

    std::atomic<bool> online_{false};
    std::atomic<bool> refreshAll_{false};
    LinkCounters counters_;
    std::thread thread_;
};

} // namespace talvek::gateway

#endif
