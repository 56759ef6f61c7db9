// One PLC link of the gateway: its own loaded copy of the driver, its own link, and a thread
// that drives a runtime::Session (the polling step, station health, probes, writes) and
// publishes what the session holds: each tag's reading with its quality, the link's and the
// stations' state, the counters. The tag table (values, quality, time) is what the outputs
// read; the console reads it as well.
#ifndef TALVEK_GATEWAY_LINK_RUNNER_H
#define TALVEK_GATEWAY_LINK_RUNNER_H

#include "config.h"
#include "driver_api.h"
#include "link.h"
#include "session.h"
#include "value_types.h"
#include "wire_trace.h"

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
#include <vector>

namespace talvek::gateway {

// The one meaning of the qualities (docs/gateway.md, "Quality"):
// good: the device's value for the tag's address, as one answer carried it, read within the
// link's stale-after; stale: the last good value, read longer ago than stale-after (nothing
// has failed, but nothing has confirmed it since); bad: no value: never read, its last read
// was abandoned, its station is down, the link is offline or has been since the read.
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
    int code = 0; // the driver's failure code when abandoned (dropped with another
                  // request: that request's code)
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
    // Makes the link, with its frame trace and capture when the section asks for them (false
    // when their files cannot be created). A TCP peer or serial port that is not there yet is
    // not an error: the link keeps trying, and its tags stay bad meanwhile.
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
    // The quality alone, without copying the values. Any thread.
    Quality QualityOf(int tag) const;
    bool Online() const { return online_.load(); }
    // The stations the link reads, ascending, and whether each is up: the link online and, in
    // station mode, the station not marked down by the session's station health. Any thread.
    const std::vector<int>& Stations() const { return stations_; }
    bool StationUp(int station) const;
    int index() const { return index_; }
    const LinkConfig& config() const { return config_; }
    const LinkCounters& counters() const { return counters_; }
    // The link made by MakeLink (null before): its late bytes, untrusted exchanges and learned
    // answer time, read from any thread.
    const runtime::Link* link() const { return link_.get(); }
    QString DriverFile() const { return driver_.fileName(); }

private:
    struct PubState {
        bool published = false;
        Quality quality = Quality::Bad;
        std::vector<runtime::Value> values;
        QString reason;
        int64_t lastMs = 0; // steady: last report
        int64_t readMs = 0; // session clock: when the published value was read
    };
    struct ActiveWrite {
        int op = -1; // the session's operation
        WriteRequest request;
    };

    void Run();
    void StartWrites();
    void SettleWrites();
    void FinishWrite(ActiveWrite* w, const WriteOutcome& outcome);
    void AfterStep();
    void Housekeeping(int64_t nowMs);
    void SetOnline(bool on);
    void CheckStations(bool all);
    void LogEvents();
    void Evaluate(int tag, bool force);
    // `trace = yes`: a trace line into the log, at most kTraceLinesPerSecond a second; and how
    // many were held back, once the second is over.
    void TraceLine(const std::string& line);
    void ReportHeldTrace();
    void CheckWireTrace();

    int index_;
    LinkConfig config_;
    runtime::DriverLibrary driver_;
    int copyFd_ = -1; // the in-memory copy of the driver file, kept open
    runtime::DriverApi api_;
    // The log's queue is shared by every link and every other part: a link traced flat out
    // would crowd out the rest.
    static constexpr int kTraceLinesPerSecond = 100;
    int64_t traceSecondMs_ = 0; // steady: the start of the second being counted
    int traceLines_ = 0;        // lines logged in it
    int64_t traceHeld_ = 0;     // lines held back since the last report
    bool wireFailed_ = false;   // the trace file's or the capture's write failure was logged
    // Before the link and the session, which hold it, so that it outlives them.
    std::unique_ptr<runtime::WireTrace> wire_;
    std::unique_ptr<runtime::Link> link_;
    std::unique_ptr<runtime::Session> session_;

    std::vector<PubState> pub_;
    std::vector<int> changed_;
    UpdateSink* sink_ = nullptr;
    int refreshMs_ = 0, statsMs_ = 0;
    int64_t nextHousekeepingMs_ = 0, nextStatsMs_ = 0;
    int64_t passStartMs_ = 0; // steady: when the pass under way began

    // Link health as the outputs see it, from the session's counters: online at a good
    // answer, offline when the link is lost, every station is down, or a whole pass went by
    // without a good answer.
    int64_t seenGood_ = 0, passesAtGood_ = 0;
    int64_t offlineSinceMs_ = 0; // session clock: a reading older than this is no value
    int seenStationsDown_ = -1;
    int64_t eventsDropped_ = 0;

    std::vector<ActiveWrite> active_;
    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::deque<WriteRequest> queue_;
    bool stop_ = false;
    static constexpr size_t kMaxQueuedWrites = 256;

    mutable std::mutex snapMutex_;
    std::vector<TagSnapshot> snaps_;

    std::vector<int> stations_;
    std::unique_ptr<std::atomic<bool>[]> stationUp_; // per station 0..255
    std::atomic<bool> online_{false};
    std::atomic<bool> refreshAll_{false};
    LinkCounters counters_;
    std::thread thread_;
};

} // namespace talvek::gateway

#endif
