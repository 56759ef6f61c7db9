// Store and forward on disk: the messages waiting for the broker, in order, in an SQLite file
// (WAL), so that they outlive a broker away for hours and a gateway that crashed. It knows
// messages only (topic, payload, QoS, retain flag, their time, a kind for the format), not
// what they say: the JSON topics and Sparkplug B both queue through it.
//
// Every message is appended behind those before it and leaves in that order. It leaves the
// store only when the broker has acknowledged it; what was sent and not acknowledged when the
// connection went is sent again, in its place, on the next one (at least once). A message is
// handed out of memory at once; it is written to the file by the next commit if it has not
// been acknowledged by then. A commit is one transaction: the new messages not yet
// acknowledged, the deletion of those acknowledged since the last one, the drops of the limits.
// It comes when the oldest change not yet committed is `commitMs` old or `commitCount` changes
// wait, whichever comes first; a crash loses the messages not yet committed, and a message
// acknowledged after the last commit is sent again after the restart.
//
// Bounded: past `maxBytes` (topic, payload and a fixed overhead per message) or `maxAgeMs` the
// oldest messages are dropped and counted, as are messages dropped while the file cannot be
// written and more than kPendingLimit wait in memory.
//
// Push may be called from any thread; everything else from one thread, the owner's (the MQTT
// publisher's). Depth, Bytes and Dropped are cheap and any thread's.
#ifndef TALVEK_GATEWAY_STORE_H
#define TALVEK_GATEWAY_STORE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace talvek::gateway {

struct StoreConfig {
    bool enabled = false;
    QString path;
    int64_t maxBytes = 256LL << 20;
    int64_t maxAgeMs = 7LL * 24 * 3600 * 1000; // 0: no limit
    int commitMs = 200;
    int commitCount = 2000;
    int line = 0; // of the [store] section, for messages
};

struct StoredMessage {
    int64_t id = 0; // its place in the store, given by Push
    QByteArray topic;
    QByteArray payload;
    int qos = 1;
    bool retain = true;
    int64_t tsMs = 0;  // when it was made (ms since the epoch): the limit of max-age goes by it
    uint32_t kind = 0; // the format's own; 0: sent as it is
    // Queued while the broker was away, or behind such messages, or left by an earlier run.
    bool held = false;
};

class Store {
public:
    // Per message, beside its topic and payload, in what max-bytes counts.
    static constexpr int64_t kRowOverhead = 48;
    // Messages not yet committed that memory keeps while the file cannot be written.
    static constexpr size_t kPendingLimit = 200000;

    // Opens (or creates) the file and finds what an earlier run left; null with a message when
    // it cannot be had: not writable, in use by another gateway, not a store, or a build
    // without SQLite.
    static std::unique_ptr<Store> Open(const StoreConfig& config, QString* error);
    ~Store(); // commits what waits

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Any thread. Appends `m` behind every message before it, and gives its id. True when the
    // owner needs waking: it had nothing left to send, or a commit is due.
    bool Push(StoredMessage m, int64_t* id = nullptr);
    // Any thread. The id the next Push gives.
    int64_t NextId();

    // The next message not yet sent on this connection, while fewer than `window` wait for
    // their acknowledgement. Its id goes to MarkSent with the client library's message id.
    bool Next(size_t window, StoredMessage* m);
    void MarkSent(const StoredMessage& m, int mid);
    // The broker acknowledged `mid`; false when it is none of the store's.
    bool Acked(int mid);
    // The connection is gone: what is not acknowledged goes again, from the oldest on.
    void ConnectionLost();
    // Commits when due (or at once with `force`); applies the limits. Returns the time in ms
    // until the next commit is due, or -1 when nothing waits for one.
    int Commit(bool force = false);

    // Messages not yet acknowledged, their bytes as max-bytes counts them, and those dropped
    // since the start.
    size_t Depth() const { return depth_.load(std::memory_order_relaxed); }
    int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Drops take the oldest: every message up to this id is delivered or dropped.
    int64_t DroppedThrough() const { return droppedThrough_.load(std::memory_order_relaxed); }
    size_t InFlight() const { return flights_.size(); }
    // Messages left by an earlier run, found at the open.
    size_t Recovered() const { return recovered_; }
    // The last failure of the file (empty: none); logged by the owner.
    QString TakeError();

private:
    struct Db;
    struct Pending {
        StoredMessage msg;
        bool acked = false;
    };
    struct Flight {
        int64_t id;
        int64_t size;
        bool counted; // still in depth_ and bytes_ (not dropped meanwhile)
    };
    explicit Store(const StoreConfig& config);
    // Rows the limits drop: the oldest, up to `upTo`.
    struct Drop {
        int64_t upTo = 0;
        int64_t count = 0;
        int64_t bytes = 0;
    };
    bool CommitNow();
    bool FindDrops(Drop* drop);
    bool LoadFrom(int64_t id);
    // Of messages not committed (mutex_ held).
    void DropOldest(std::deque<Pending>* q);
    void Fail(const char* what);
    static int64_t SizeOf(const StoredMessage& m) {
        return int64_t(m.topic.size()) + int64_t(m.payload.size()) + kRowOverhead;
    }

    const StoreConfig config_;
    std::unique_ptr<Db> db_;

    std::mutex mutex_; // pending_, nextId_, wakeOnPush_, firstChangeMs_, error_
    std::deque<Pending> pending_; // not committed, ids contiguous and growing
    int64_t nextId_ = 1;
    bool wakeOnPush_ = true;
    int64_t firstChangeMs_ = -1; // steady ms of the oldest change not committed
    QString error_;

    // The owner's.
    int64_t dbLast_ = 0;           // the highest id committed to the file
    int64_t firstRunId_ = 1;       // ids below are an earlier run's
    int64_t cursor_ = 1;           // the next id to send on this connection
    std::deque<StoredMessage> readAhead_; // committed messages from cursor_ on, read ahead
    std::unordered_map<int, Flight> flights_; // by the library's message id
    std::set<int64_t> toDelete_;    // committed, acknowledged, not deleted yet
    int64_t lastLimitsMs_ = 0;
    size_t recovered_ = 0;

    std::atomic<size_t> depth_{0};
    std::atomic<int64_t> bytes_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<int64_t> droppedThrough_{0};
};

} // namespace talvek::gateway

#endif
