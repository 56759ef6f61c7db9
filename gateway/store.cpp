/*
 * Keeps one id sequence in two places: messages up to dbLast_ in SQLite, newer ones in pending_.
 * Push appends to memory under mutex_; Next moves cursor_ through the rows first and then through
 * memory; Acked turns a flight into a deletion or into a message that needs no row. CommitNow
 * takes pending_ away under the lock, writes without it, and puts the batch back when the
 * transaction fails. Depth and bytes go down once per message, by its acknowledgement or by a
 * drop, and Flight::counted keeps the two apart.
 */
#include "store.h"

#include "wake.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <algorithm>
#include <limits>

#ifdef TALVEK_GATEWAY_SQLITE
#include <sqlite3.h>
#endif

namespace talvek::gateway {

namespace {

// Committed messages read ahead of the sending, at one time.
constexpr int kReadAhead = 512;
// Without changes to commit, max-age is looked at this often.
constexpr int kLimitsEveryMs = 1000;

// A row as the limits see it; size includes kRowOverhead, so it can be taken straight off Bytes.
struct OldRow {
    int64_t id;
    int64_t ts;
    int64_t size;
};

} // namespace

#ifdef TALVEK_GATEWAY_SQLITE

constexpr int kSchemaVersion = 1;

// The file and its statements, bound parameters only.
struct Store::Db {
    sqlite3* db = nullptr;
    sqlite3_stmt *insert = nullptr, *remove = nullptr, *select = nullptr, *oldest = nullptr,
                 *removeUpTo = nullptr;

    // Statements go before the connection, since sqlite3_close refuses while one is still open.
    // Both calls accept null, so an Open that stopped halfway is cleaned up the same way.
    ~Db() {
        for (sqlite3_stmt* s : {insert, remove, select, oldest, removeUpTo}) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    QString Error() const { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory"); }
    // The low byte is the primary result code; the extended codes of SQLITE_BUSY carry more above
    // it.
    bool Busy() const { return db && (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY; }
    bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool Prepare(const char* sql, sqlite3_stmt** s) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) == SQLITE_OK;
    }
    // The text of a one-row, one-column statement; empty on failure.
    QByteArray Text(const char* sql) {
        sqlite3_stmt* s = nullptr;
        QByteArray out;
        if (Prepare(sql, &s) && sqlite3_step(s) == SQLITE_ROW)
            out = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        return out;
    }
    // Runs a statement that returns no rows. The result is kept before the reset, and the bindings
    // are cleared because Insert binds the message's own buffers without a copy, and the statement
    // outlives the message.
    static bool Done(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rc == SQLITE_DONE;
    }

    bool Open(const QString& path) {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return false;
        // One gateway per file: the write lock taken below is kept until the close.
        if (!Exec("PRAGMA locking_mode=EXCLUSIVE")) return false;
        if (Text("PRAGMA journal_mode=WAL") != "wal") return false;
        // Every commit reaches the disk before the next one starts.
        if (!Exec("PRAGMA synchronous=FULL")) return false;
        // Takes the write lock now instead of at the first write, so that the version check and
        // the creation of the table are one step.
        if (!Exec("BEGIN IMMEDIATE")) return false;
        const int version = Text("PRAGMA user_version").toInt();
        // 0 is what SQLite reports for a file that never set a version, so it passes as new; a
        // file with version 2 would be refused with its tables untouched.
        if (version != 0 && version != kSchemaVersion) {
            Exec("ROLLBACK");
            return false;
        }
        // user_version is part of the transaction: a crash midway leaves neither the table nor the
        // number, and the next open starts over.
        const bool made =
            Exec("CREATE TABLE IF NOT EXISTS message(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, "
                 "qos INTEGER NOT NULL, retain INTEGER NOT NULL, kind INTEGER NOT NULL, "
                 "held INTEGER NOT NULL, topic BLOB NOT NULL, payload BLOB NOT NULL)") &&
            Exec("PRAGMA user_version=1") && Exec("COMMIT");
        if (!made) {
            Exec("ROLLBACK");
            return false;
        }
        return Prepare("INSERT INTO message(id, ts, qos, retain, kind, held, topic, payload) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                       &insert) &&
               Prepare("DELETE FROM message WHERE id = ?", &remove) &&
               Prepare("SELECT id, ts, qos, retain, kind, held, topic, payload FROM message "
                       "WHERE id >= ? ORDER BY id LIMIT ?",
                       &select) &&
               Prepare("SELECT id, ts, length(topic) + length(payload) FROM message WHERE id > ? "
                       "ORDER BY id LIMIT ?",
                       &oldest) &&
               Prepare("DELETE FROM message WHERE id <= ?", &removeUpTo);
    }
    // On an empty table total gives 0.0 and coalesce 0, so the first id becomes 1. total works in
    // floating point and does not fail on overflow as sum can.
    bool Count(int64_t* rows, int64_t* bytes, int64_t* last) {
        sqlite3_stmt* s = nullptr;
        bool ok = Prepare("SELECT count(*), total(length(topic) + length(payload)), "
                          "coalesce(max(id), 0) FROM message",
                          &s) &&
                  sqlite3_step(s) == SQLITE_ROW;
        if (ok) {
            *rows = sqlite3_column_int64(s, 0);
            *bytes = int64_t(sqlite3_column_double(s, 1));
            *last = sqlite3_column_int64(s, 2);
        }
        sqlite3_finalize(s);
        return ok;
    }
    bool Begin() { return Exec("BEGIN IMMEDIATE"); }
    bool End() { return Exec("COMMIT"); }
    void Rollback() { Exec("ROLLBACK"); }
    bool Insert(const StoredMessage& m) {
        sqlite3_bind_int64(insert, 1, m.id);
        sqlite3_bind_int64(insert, 2, m.tsMs);
        sqlite3_bind_int(insert, 3, m.qos);
        sqlite3_bind_int(insert, 4, m.retain ? 1 : 0);
        // kind is an unsigned 32-bit number; bound as an int, a value above 2147483647 would turn
        // negative.
        sqlite3_bind_int64(insert, 5, int64_t(m.kind));
        sqlite3_bind_int(insert, 6, m.held ? 1 : 0);
        sqlite3_bind_blob(insert, 7, m.topic.constData(), int(m.topic.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 8, m.payload.constData(), int(m.payload.size()), SQLITE_STATIC);
        return Done(insert);
    }
    bool Delete(int64_t id) {
        sqlite3_bind_int64(remove, 1, id);
        return Done(remove);
    }
    bool DeleteUpTo(int64_t id) {
        sqlite3_bind_int64(removeUpTo, 1, id);
        return Done(removeUpTo);
    }
    // Copies the bytes, since SQLite's pointer does not outlast the next step or reset. A
    // zero-length blob comes back as null, which gives an empty array.
    static QByteArray Blob(sqlite3_stmt* s, int column) {
        const void* p = sqlite3_column_blob(s, column);
        return QByteArray(static_cast<const char*>(p), p ? sqlite3_column_bytes(s, column) : 0);
    }
    // Appends up to `limit` rows, `from` included. An error also ends the loop and is told from
    // the end of the rows by SQLITE_DONE; rows read before it stay in `out`, so the result counts
    // only on true.
    bool Select(int64_t from, int limit, std::deque<StoredMessage>* out) {
        sqlite3_bind_int64(select, 1, from);
        sqlite3_bind_int(select, 2, limit);
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
            StoredMessage m;
            m.id = sqlite3_column_int64(select, 0);
            m.tsMs = sqlite3_column_int64(select, 1);
            m.qos = sqlite3_column_int(select, 2);
            m.retain = sqlite3_column_int(select, 3) != 0;
            m.kind = uint32_t(sqlite3_column_int64(select, 4));
            m.held = sqlite3_column_int(select, 5) != 0;
            m.topic = Blob(select, 6);
            m.payload = Blob(select, 7);
            out->push_back(std::move(m));
        }
        sqlite3_reset(select);
        return rc == SQLITE_DONE;
    }
    // Leaves `after` itself out, unlike Select, so the last id seen can be passed for the next
    // page. Topic and payload are blobs, so length counts bytes and the sum agrees with SizeOf.
    bool Oldest(int64_t after, int limit, std::vector<OldRow>* out) {
        sqlite3_bind_int64(oldest, 1, after);
        sqlite3_bind_int(oldest, 2, limit);
        int rc;
        while ((rc = sqlite3_step(oldest)) == SQLITE_ROW)
            out->push_back(OldRow{sqlite3_column_int64(oldest, 0), sqlite3_column_int64(oldest, 1),
                                  sqlite3_column_int64(oldest, 2) + kRowOverhead});
        sqlite3_reset(oldest);
        return rc == SQLITE_DONE;
    }
};

#else

// Built without SQLite: Open says so, and nothing else is ever called.
struct Store::Db {
    QString Error() const { return QStringLiteral("this gateway was built without SQLite"); }
    bool Busy() const { return false; }
    bool Open(const QString&) { return false; }
    bool Count(int64_t*, int64_t*, int64_t*) { return false; }
    bool Begin() { return false; }
    bool End() { return false; }
    void Rollback() {}
    bool Insert(const StoredMessage&) { return false; }
    bool Delete(int64_t) { return false; }
    bool DeleteUpTo(int64_t) { return false; }
    bool Select(int64_t, int, std::deque<StoredMessage>*) { return false; }
    bool Oldest(int64_t, int, std::vector<OldRow>*) { return false; }
};

#endif

Store::Store(const StoreConfig& config) : config_(config), db_(std::make_unique<Db>()) {}

std::unique_ptr<Store> Store::Open(const StoreConfig& config, QString* error) {
    std::unique_ptr<Store> s(new Store(config));
    Db& db = *s->db_;
    int64_t rows = 0, bytes = 0, last = 0;
    if (!db.Open(config.path) || !db.Count(&rows, &bytes, &last)) {
        *error = QStringLiteral("store %1: %2%3")
                     .arg(config.path, db.Error(),
                          db.Busy() ? QStringLiteral(" (another gateway uses it)") : QString());
        return nullptr;
    }
    // With rows 41 to 50 left, dbLast_ becomes 50, and the next id and firstRunId_ 51, while
    // cursor_ stays 1, so sending starts at the oldest row. Three rows of 100 bytes count as 300 +
    // 3 * 48 = 444.
    s->dbLast_ = last;
    s->nextId_ = s->firstRunId_ = last + 1;
    s->recovered_ = size_t(rows);
    s->depth_.store(size_t(rows));
    s->bytes_.store(bytes + rows * kRowOverhead);
    return s;
}

Store::~Store() {
    // Acknowledged rows count too: left undeleted, they would be sent again by the next run.
    if (!pending_.empty() || !toDelete_.empty()) CommitNow();
}

bool Store::Push(StoredMessage m, int64_t* id) {
    // Measured before the move below takes the contents of m.
    const int64_t size = SizeOf(m);
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is given under the same lock that appends, which keeps pending_ in id order; Acked
    // relies on it to find a message by subtraction.
    m.id = nextId_++;
    if (id) *id = m.id;
    // The file has taken nothing for a long while: memory keeps no more.
    if (pending_.size() >= kPendingLimit) DropOldest(&pending_);
    pending_.push_back(Pending{std::move(m), false});
    depth_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    if (firstChangeMs_ < 0) firstChangeMs_ = SteadyMs();
    // Equality, so a growing queue wakes the owner once as it reaches commitCount and not on every
    // push after that.
    const bool wake = wakeOnPush_ || pending_.size() == size_t(config_.commitCount);
    wakeOnPush_ = false;
    return wake;
}

// Another thread may push as soon as the lock is released, so the answer holds only while none
// does.
int64_t Store::NextId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextId_;
}

// `q` must not be empty. An acknowledged entry was taken off the counts by Acked, so it goes
// without being counted as dropped.
void Store::DropOldest(std::deque<Pending>* q) {
    const Pending& p = q->front();
    if (!p.acked) {
        depth_.fetch_sub(1, std::memory_order_relaxed);
        bytes_.fetch_sub(SizeOf(p.msg), std::memory_order_relaxed);
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    droppedThrough_.store(p.msg.id, std::memory_order_relaxed);
    q->pop_front();
}

bool Store::LoadFrom(int64_t id) {
    std::deque<StoredMessage> rows;
    if (!db_->Select(id, kReadAhead, &rows)) {
        Fail("read");
        return false;
    }
    for (StoredMessage& m : rows) {
        // Acknowledged since the last commit: delivered already.
        if (toDelete_.count(m.id)) continue;
        m.held = m.held || m.id < firstRunId_;
        readAhead_.push_back(std::move(m));
    }
    // Steps over a stretch with nothing to send; otherwise Next would ask for the same rows
    // forever. An id can lack a row: when 101 to 103 are committed with 103 already acknowledged,
    // dbLast_ is 103, a read from 103 finds nothing and cursor_ becomes 104.
    if (readAhead_.empty()) cursor_ = std::max(cursor_, rows.empty() ? dbLast_ + 1 : rows.back().id + 1);
    return true;
}

bool Store::Next(size_t window, StoredMessage* m) {
    if (flights_.size() >= window) return false;
    for (;;) {
        if (!readAhead_.empty()) {
            *m = std::move(readAhead_.front());
            readAhead_.pop_front();
            cursor_ = m->id + 1;
            return true;
        }
        // Rows come before memory because their ids are lower. A failed read leaves cursor_ where
        // it was, so the next call tries the same place.
        if (cursor_ <= dbLast_) {
            if (!LoadFrom(cursor_)) return false;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pending_.empty()) {
            const int64_t first = pending_.front().msg.id;
            // With 101 in front and cursor_ at 103 the search begins at index 2. cursor_ can also
            // lie below the front after memory has dropped messages, hence the 0. The message is
            // copied, since it stays in pending_ for the commit.
            for (size_t i = size_t(std::max<int64_t>(0, cursor_ - first)); i < pending_.size(); ++i) {
                if (pending_[i].acked) continue;
                *m = pending_[i].msg;
                cursor_ = m->id + 1;
                return true;
            }
        }
        // Set under the same lock that found nothing to send, so a push right after it returns
        // true.
        wakeOnPush_ = true;
        return false;
    }
}

// The window in Next and the way back in ConnectionLost go by these entries, so a message handed
// to the client has to be entered here.
void Store::MarkSent(const StoredMessage& m, int mid) {
    flights_[mid] = Flight{m.id, SizeOf(m), true};
}

bool Store::Acked(int mid) {
    auto it = flights_.find(mid);
    if (it == flights_.end()) return false;
    const Flight f = it->second;
    flights_.erase(it);
    std::lock_guard<std::mutex> lock(mutex_);
    // The message belongs to the committed range, so the next commit deletes its row. When a drop
    // has already taken the row and the counts, counted is false and the deletion finds nothing.
    if (f.id <= dbLast_) {
        if (f.counted) {
            depth_.fetch_sub(1, std::memory_order_relaxed);
            bytes_.fetch_sub(f.size, std::memory_order_relaxed);
        }
        toDelete_.insert(f.id);
        if (firstChangeMs_ < 0) firstChangeMs_ = SteadyMs();
        return true;
    }
    // Not committed yet: it never needs to be.
    if (pending_.empty() || f.id < pending_.front().msg.id) return true; // dropped, counted
    // With 101 in front, 103 is at index 2. The entry is only marked, as removing it would shift
    // the others; CommitNow then skips its insert.
    Pending& p = pending_[size_t(f.id - pending_.front().msg.id)];
    if (!p.acked) {
        p.acked = true;
        depth_.fetch_sub(1, std::memory_order_relaxed);
        bytes_.fetch_sub(f.size, std::memory_order_relaxed);
    }
    return true;
}

void Store::ConnectionLost() {
    // From the oldest message not acknowledged on; those acknowledged behind it are skipped.
    for (const auto& f : flights_) cursor_ = std::min(cursor_, f.second.id);
    flights_.clear();
    // cursor_ may have gone back, and rows read for the old position would be handed out ahead of
    // older ones.
    readAhead_.clear();
}

int Store::Commit(bool force) {
    const int64_t now = SteadyMs();
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due = force ||
              (firstChangeMs_ >= 0 && (now - firstChangeMs_ >= config_.commitMs ||
                                       pending_.size() + toDelete_.size() >= size_t(config_.commitCount)));
    }
    // max-age drops messages also while nothing changes.
    if (due || (config_.maxAgeMs > 0 && Depth() > 0 && now - lastLimitsMs_ >= kLimitsEveryMs))
        CommitNow();
    std::lock_guard<std::mutex> lock(mutex_);
    if (firstChangeMs_ < 0) return -1;
    // firstChangeMs_ can be later than `now`, when a push or a failed commit set it after the
    // clock was read; the clamp keeps the wait at commitMs at most.
    return int(std::clamp<int64_t>(config_.commitMs - (now - firstChangeMs_), 0, config_.commitMs));
}

bool Store::CommitNow() {
    std::deque<Pending> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pushes go on into an empty pending_ while the disk is written.
        batch.swap(pending_);
        firstChangeMs_ = -1;
    }
    const int64_t lastBefore = dbLast_;
    // The batch's last id even when that message is acknowledged and gets no row: from here on,
    // ids up to it are no longer looked for in memory.
    const int64_t lastAfter = batch.empty() ? lastBefore : batch.back().msg.id;
    Drop drop;
    bool ok = db_->Begin();
    // The acknowledged go first: the limits count only what is not delivered.
    for (auto it = toDelete_.begin(); ok && it != toDelete_.end(); ++it) ok = db_->Delete(*it);
    for (auto it = batch.begin(); ok && it != batch.end(); ++it)
        if (!it->acked) ok = db_->Insert(it->msg);
    ok = ok && FindDrops(&drop) && (drop.count == 0 || db_->DeleteUpTo(drop.upTo)) && db_->End();
    lastLimitsMs_ = SteadyMs();
    if (ok) {
        toDelete_.clear();
        if (!batch.empty()) {
            // Messages sent out of memory and dropped there before this commit are in no row.
            const int64_t firstKept = batch.front().msg.id;
            for (auto& f : flights_)
                if (f.second.id > lastBefore && f.second.id < firstKept) f.second.counted = false;
        }
        dbLast_ = lastAfter;
        if (drop.count > 0) {
            depth_.fetch_sub(size_t(drop.count), std::memory_order_relaxed);
            bytes_.fetch_sub(drop.bytes, std::memory_order_relaxed);
            dropped_.fetch_add(uint64_t(drop.count), std::memory_order_relaxed);
            droppedThrough_.store(std::max(DroppedThrough(), drop.upTo), std::memory_order_relaxed);
            // Their acknowledgement may still come; without this, Acked would take them off depth_
            // and bytes_ a second time.
            for (auto& f : flights_)
                if (f.second.id <= drop.upTo) f.second.counted = false;
            while (!readAhead_.empty() && readAhead_.front().id <= drop.upTo) readAhead_.pop_front();
        }
        return true;
    }
    // Comes before the rollback, whose own result would replace SQLite's error text. toDelete_ is
    // left as it was, so the deletions are tried again too.
    Fail("write");
    db_->Rollback();
    // Kept in memory, ahead of what came meanwhile, for the next commit; past kPendingLimit
    // the oldest go, counted.
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages pushed meanwhile have higher ids than the batch, so appending them keeps the order.
    for (Pending& p : pending_) batch.push_back(std::move(p));
    pending_.clear();
    while (batch.size() > kPendingLimit) DropOldest(&batch);
    batch.swap(pending_);
    // Restarts the wait, so that time alone brings the next try after commitMs.
    firstChangeMs_ = SteadyMs();
    return false;
}

bool Store::FindDrops(Drop* drop) {
    // Oldest first, while the store is over max-bytes or the message over max-age. The limits
    // go by the messages' order, not their times: the first young enough ends the drops.
    const int64_t cutoff = config_.maxAgeMs > 0
                               ? QDateTime::currentMSecsSinceEpoch() - config_.maxAgeMs
                               : std::numeric_limits<int64_t>::min();
    int64_t bytes = Bytes();
    bool more = true;
    std::vector<OldRow> rows;
    // upTo doubles as the page position for Oldest. With an age limit the oldest row is looked at
    // even when the size fits; without one, reading stops as soon as it does.
    while (more && (bytes > config_.maxBytes || config_.maxAgeMs > 0)) {
        rows.clear();
        if (!db_->Oldest(drop->upTo, kReadAhead, &rows)) return false;
        more = !rows.empty();
        for (const OldRow& r : rows) {
            // With maxBytes 1000, 1300 bytes stored and young rows of 200, the first two are
            // dropped (leaving 1100, then 900) and the third ends the search: 2 rows, 400 bytes.
            if (bytes <= config_.maxBytes && r.ts >= cutoff) {
                more = false;
                break;
            }
            drop->upTo = r.id;
            drop->bytes += r.size;
            ++drop->count;
            bytes -= r.size;
        }
    }
    return true;
}

// Takes mutex_, so it must not be called with it held. A later failure replaces one not yet
// fetched.
void Store::Fail(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = QStringLiteral("store %1: cannot %2: %3")
                 .arg(config_.path, QLatin1String(what), db_->Error());
}

// Empties error_ in the same step, so a failure is handed out once.
QString Store::TakeError() {
    std::lock_guard<std::mutex> lock(mutex_);
    QString e;
    e.swap(error_);
    return e;
}

} // namespace talvek::gateway
