#include "link_runner.h"

#include "log.h"
#include "sample_log.h"
#include "value_codec.h"
#include "wake.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace talvek::gateway {

namespace {

int64_t WallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Owner of the gateway's writes; the driver's failure codes then carry owner step 1.
constexpr int kWriteOwner = 20;
constexpr int kHousekeepingMs = 200;

} // namespace

const char* QualityName(Quality q) {
    switch (q) {
    case Quality::Good:
        return "good";
    case Quality::Stale:
        return "stale";
    case Quality::Bad:
        break;
    }
    return "bad";
}

const char* ResultName(WriteOutcome::Result r) {
    switch (r) {
    case WriteOutcome::Acknowledged:
        return "acknowledged";
    case WriteOutcome::Abandoned:
        return "abandoned";
    case WriteOutcome::Refused:
        break;
    }
    return "refused";
}

LinkRunner::LinkRunner(int index, const LinkConfig& config) : index_(index), config_(config) {
    answer_.reserve(runtime::kMaxAnswer);
    const size_t n = config_.tags.size();
    snaps_.assign(n, TagSnapshot{});
    pub_.assign(n, PubState{});
    tagArea_.assign(n, 0);
    const int64_t now = WallMs();
    for (TagSnapshot& s : snaps_) s.ts = now;
    for (size_t i = 0; i < n; ++i) {
        const runtime::Tag& t = config_.tags[i];
        const uint64_t key = AreaKeyOf(t.regType, StationOf(t));
        tagArea_[i] = key;
        int64_t first = 0, words = 0;
        runtime::WordRange(t, &first, &words);
        Area& a = areas_[key];
        a.tagsByFirst.emplace_back(first, int(i));
        a.longest = std::max(a.longest, words);
        if (int64_t(a.state.size()) < first + words) a.state.resize(size_t(first + words), kNever);
    }
    for (auto& entry : areas_) {
        Area& a = entry.second;
        std::sort(a.tagsByFirst.begin(), a.tagsByFirst.end());
        a.goodSteadyMs.assign(a.state.size(), 0);
        a.goodWallMs.assign(a.state.size(), 0);
    }
}

LinkRunner::~LinkRunner() {
    Stop();
}

bool LinkRunner::LoadDriver(const QString& driverFile, const QString& copyDir, QString* error) {
    // The library keeps one driver object per loaded copy: a copy of the file under a name of
    // its own is loaded as a library of its own, with its own object and register image.
    QString copy;
#if defined(__linux__)
    // An anonymous in-memory file: nothing is left behind, and a /tmp mounted noexec does not
    // matter. It stays open for the life of the process, so that its /proc/self/fd name (the
    // name the loader and QLibrary know the copy by) is never given to another copy.
    QFile source(driverFile);
    const QByteArray name = QStringLiteral("talvek-driver-%1").arg(config_.name).toUtf8();
    copyFd_ = memfd_create(name.constData(), MFD_CLOEXEC);
    if (copyFd_ >= 0 && source.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = source.readAll();
        if (::write(copyFd_, bytes.constData(), size_t(bytes.size())) == bytes.size())
            copy = QStringLiteral("/proc/self/fd/%1").arg(copyFd_);
    }
#endif
    QString fileCopy;
    if (copy.isEmpty()) {
        const QString dir = QDir(copyDir).filePath(QStringLiteral("link%1").arg(index_));
        QDir().mkpath(dir);
        fileCopy = QDir(dir).filePath(QStringLiteral("libTalvek_CPU.so"));
        QFile::remove(fileCopy);
        if (!QFile::copy(driverFile, fileCopy)) {
            *error = QStringLiteral("link %1: cannot copy the driver %2 to %3")
                         .arg(config_.name, driverFile, dir);
            return false;
        }
        copy = fileCopy;
    }
    const bool ok = driver_.Load(copy, QString(), error);
    if (!fileCopy.isEmpty()) {
        // The mapping stays; the file is not needed any more.
        QFile::remove(fileCopy);
        QDir().rmdir(QFileInfo(fileCopy).absolutePath());
    }
    if (!ok) {
        *error = QStringLiteral("link %1: %2").arg(config_.name, *error);
        return false;
    }
    api_ = driver_.api();
    return true;
}

bool LinkRunner::MakeLink(QString* error) {
    switch (config_.kind) {
    case LinkConfig::Tcp:
        link_ = runtime::MakeTcpLink(config_.tcpHost, config_.tcpPort, config_.timing);
        break;
    case LinkConfig::Serial: {
        link_ = runtime::MakeSerialLink(config_.serial, config_.timing);
        break;
    }
    case LinkConfig::Sim:
        link_ = runtime::MakeSimLink(config_.sim, config_.timing, error);
        if (!link_) return false;
        break;
    case LinkConfig::None:
        *error = QStringLiteral("link %1 has no link").arg(config_.name);
        return false;
    }
    QString why;
    if (!link_->Open(&why))
        Log(kWarning, QStringLiteral("link %1: %2; trying again in the background")
                          .arg(config_.name, why));
    return true;
}

void LinkRunner::Start(UpdateSink* sink, int refreshMs, int statsMs) {
    sink_ = sink;
    refreshMs_ = refreshMs;
    statsMs_ = statsMs;
    thread_ = std::thread([this] { Run(); });
}

void LinkRunner::Stop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Writes still waiting are answered.
    std::deque<WriteRequest> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        left.swap(queue_);
    }
    WriteOutcome o;
    o.result = WriteOutcome::Refused;
    o.reason = QStringLiteral("the gateway is stopping");
    for (WriteRequest& r : left)
        if (r.done) r.done(o);
    if (write_ && write_->request.done) write_->request.done(o);
    write_.reset();
}

bool LinkRunner::Submit(WriteRequest request) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (stop_ || queue_.size() >= kMaxQueuedWrites) return false;
        queue_.push_back(std::move(request));
    }
    wake_.notify_all();
    return true;
}

TagSnapshot LinkRunner::Snapshot(int tag) const {
    std::lock_guard<std::mutex> lock(snapMutex_);
    return snaps_[size_t(tag)];
}

int LinkRunner::StationOf(const runtime::Tag& t) const {
    return config_.settings.perStation && t.station >= 0 ? t.station : config_.settings.station;
}

uint64_t LinkRunner::AreaKeyOf(int regType, int station) const {
    // The single-station image shares one area between the bit and the word type of a device
    // code; station blocks keep the register type and the station apart.
    if (!config_.settings.perStation) return uint64_t(uint8_t(runtime::DeviceCode(regType)));
    return uint64_t(uint32_t(regType)) << 32 | uint32_t(station);
}

void LinkRunner::WordsOf(const runtime::Tag& t, int offset, int count, int64_t* first,
                         int64_t* words) const {
    if (runtime::IsBitType(t.regType)) {
        const int64_t b = int64_t(t.address) + offset;
        *first = b / 16;
        *words = (b + count - 1) / 16 - b / 16 + 1;
    } else {
        *first = int64_t(t.address) + offset;
        *words = count;
    }
}

void LinkRunner::Run() {
    std::memset(&info_, 0, sizeof info_);
    const runtime::HostSettings& s = config_.settings;
    info_.maxBlockWords = s.blockWords;
    info_.defaultStation = s.station;
    info_.retryLimit = s.retries;
    info_.perVarStation = s.perStation ? 1 : 0;
    info_.binaryMode = s.binary ? 1 : 0;
    info_.defaultReqKind = 0;
    info_.writeMode = 2;
    info_.hostHandle = index_;
    api_.SetComInfo(&info_);
    // Outcomes are taken from DataCom's record; the callbacks are not needed.
    api_.RegistCallBackFuncIntf(nullptr, nullptr);
    items_.assign(config_.tags.size(), ReadVarItem{});
    plan_.clear();
    for (size_t i = 0; i < items_.size(); ++i) {
        const runtime::Tag& t = config_.tags[i];
        ReadVarItem& item = items_[i];
        item.regType = uint8_t(t.regType);
        item.station = uint8_t(StationOf(t));
        item.addressText = t.addressText;
        item.name = t.name;
        item.count = t.count;
        plan_.append(&item);
    }
    api_.ReCreatReadVarList(&plan_);

    // Every tag starts bad, also over a value a previous run left retained on the broker.
    if (sink_) {
        sink_->LinkStatus(index_, false);
        for (size_t i = 0; i < snaps_.size(); ++i) Evaluate(int(i), true);
    }
    linkWasUp_ = link_->Up();

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (stop_) break;
            const bool writeWork = write_ || !queue_.empty();
            if (!writeWork && waitPass_) {
                // Wait for the next pass (or for a write, or for the end).
                const int64_t now = SteadyMs();
                const int64_t due = std::min(passStartMs_ + config_.cycleMs, nextHousekeepingMs_);
                if (now < due) {
                    wake_.wait_for(lock, std::chrono::milliseconds(due - now));
                    lock.unlock();
                    Housekeeping(SteadyMs());
                    continue;
                }
                if (now >= passStartMs_ + config_.cycleMs) waitPass_ = false;
            }
        }
        if (!write_) StartWrite();
        const bool sent = Step();
        const int64_t now = SteadyMs();
        if (now >= nextHousekeepingMs_) Housekeeping(now);
        if (!sent) {
            // Nothing to send (an empty plan): pace the loop.
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (!stop_ && queue_.empty())
                wake_.wait_for(lock, std::chrono::milliseconds(std::clamp(config_.cycleMs, 10, 200)));
        }
    }
    SetOnline(false);
}

void LinkRunner::StartWrite() {
    WriteRequest r;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty()) return;
        r = std::move(queue_.front());
        queue_.pop_front();
    }
    const runtime::Tag& t = config_.tags[size_t(r.tag)];
    const QString text = AddressTextAt(t, r.offset);
    const int m = std::max(1, config_.settings.blockWords);
    auto w = std::make_unique<ActiveWrite>();
    w->pieces = runtime::IsBitType(t.regType) ? r.count : (r.count + m - 1) / m;
    WordsOf(t, r.offset, r.count, &w->firstWord, &w->words);
    w->station = StationOf(t);
    const int queued = api_.SetRegisterData(&t.name, t.regType, &text, StationOf(t), &r.bytes,
                                            r.count, kWriteOwner, r.tag);
    if (queued == 0) {
        WriteOutcome o;
        o.result = WriteOutcome::Refused;
        o.reason = QStringLiteral("refused by the driver");
        counters_.writesFailed.fetch_add(1);
        if (r.done) r.done(o);
        return;
    }
    w->request = std::move(r);
    write_ = std::move(w);
    // Until the device acknowledges, the image holds a value the device may not have.
    MarkRange(tagArea_[size_t(write_->request.tag)], write_->firstWord, write_->words, kPending);
}

void LinkRunner::FinishWrite(const WriteOutcome& o) {
    std::unique_ptr<ActiveWrite> w = std::move(write_);
    if (!w) return;
    const WordState s = o.result == WriteOutcome::Acknowledged ? kGood : kBad;
    MarkRange(tagArea_[size_t(w->request.tag)], w->firstWord, w->words, s);
    (o.result == WriteOutcome::Acknowledged ? counters_.writesAcknowledged : counters_.writesFailed)
        .fetch_add(1);
    const runtime::Tag& t = config_.tags[size_t(w->request.tag)];
    Log(o.result == WriteOutcome::Acknowledged ? kInfo : kWarning,
        QStringLiteral("link %1: write of %2 %3%4")
            .arg(config_.name, t.name, QLatin1String(ResultName(o.result)),
                 o.reason.isEmpty() ? QString() : QStringLiteral(": ") + o.reason));
    if (w->request.done) w->request.done(o);
}

bool LinkRunner::Step() {
    RequestEntry* req = api_.ComCommunication();
    if (!req) return false;
    // The request's own variable: the record DataCom returns describes the previous request
    // while this one is being retried, and `req` is gone once it is finished.
    const int writeFlag = req->var.writeFlag;
    const int regType = req->var.regType;
    const int64_t address = req->var.address;
    const int64_t count = req->var.count;
    const int station = req->var.station;
    // A pass begins when its first request first goes out: a retry of it starts nothing.
    if (!retrying_) requestSentMs_ = SteadyMs();
    const int received = link_->Transact(req->frame, req->expectedLength, &answer_);
    const VarInfo* cur = api_.DataCom(&answer_, received);
    const int status = cur->status;
    counters_.requests.fetch_add(1, std::memory_order_relaxed);
    retrying_ = talvek::cpu::WillBeResent(status);

    const uint64_t area = AreaKeyOf(regType, station);
    int64_t first = address, words = count;
    if (writeFlag == 1 && runtime::IsBitType(regType)) {
        first = address / 16;
        words = (address + count - 1) / 16 - address / 16 + 1;
    }
    if (talvek::cpu::IsGood(status)) {
        counters_.good.fetch_add(1, std::memory_order_relaxed);
        // The driver counts failures across requests until one is abandoned; `retries` is per
        // request here, as in talvek-host: a good answer starts the count afresh.
        info_.retryCount = 0;
        failStreak_ = 0;
        SetOnline(true);
        if (writeFlag == 1) {
            if (write_ && ++write_->acked >= write_->pieces) {
                WriteOutcome o;
                o.result = WriteOutcome::Acknowledged;
                FinishWrite(o);
            }
        } else {
            MarkRange(area, first, words, kGood);
            if (!failingBlocks_.empty() && failingBlocks_.erase(BlockKey(area, address, count)))
                Log(kInfo, QStringLiteral("link %1: %2 word%3 at %4:%5 (station %6) read again")
                               .arg(config_.name)
                               .arg(count)
                               .arg(count == 1 ? QString() : QStringLiteral("s"))
                               .arg(QLatin1Char(runtime::DeviceCode(regType)))
                               .arg(address)
                               .arg(station));
        }
    } else if (talvek::cpu::WillBeResent(status)) {
        counters_.retries.fetch_add(1, std::memory_order_relaxed);
    } else {
        counters_.abandoned.fetch_add(1, std::memory_order_relaxed);
        const QString why = runtime::CodeText(status);
        if (writeFlag == 1) {
            WriteOutcome o;
            o.result = WriteOutcome::Abandoned;
            o.code = status;
            o.reason = QStringLiteral("%1 (code %2)").arg(why).arg(status);
            FinishWrite(o);
        } else {
            MarkRange(area, first, words, kBad);
            if (write_ && (!config_.settings.perStation || write_->station == station)) {
                // The driver drops the waiting writes with an abandoned request: all of them,
                // or in station mode those of the same station.
                WriteOutcome o;
                o.result = WriteOutcome::Abandoned;
                o.code = status;
                o.reason = QStringLiteral("dropped with an abandoned read: %1 (code %2)")
                               .arg(why)
                               .arg(status);
                FinishWrite(o);
            }
            // Logged when a block starts failing, not on every pass while it goes on.
            if (failingBlocks_.insert(BlockKey(area, address, count)).second)
                Log(kWarning, QStringLiteral("link %1: read of %2 word%3 at %4:%5 (station %6) "
                                             "abandoned: %7 (code %8)")
                                  .arg(config_.name)
                                  .arg(count)
                                  .arg(count == 1 ? QString() : QStringLiteral("s"))
                                  .arg(QLatin1Char(runtime::DeviceCode(regType)))
                                  .arg(address)
                                  .arg(station)
                                  .arg(why)
                                  .arg(status));
            ++failStreak_;
            // A whole pass without a good answer: the device is away.
            if (failStreak_ >= std::max(1, passEntries_ > 0 ? passEntries_ : passCount_))
                SetOnline(false);
        }
    }

    if (writeFlag != 1 && !talvek::cpu::WillBeResent(status)) {
        // Pass tracking over the read plan: the first entry of a pass, seen again, begins the
        // next one. Once the number of entries is known, the loop waits after the last entry
        // of a pass until the cycle has passed since the pass began: since its first request
        // was sent, not since its answer came, or every pass would be longer than the cycle by
        // that exchange.
        const int64_t now = requestSentMs_;
        if (!havePassFirst_) {
            havePassFirst_ = true;
            passFirstArea_ = int64_t(area);
            passFirstAddress_ = address;
            passFirstCount_ = count;
            passStartMs_ = now;
            passCount_ = 1;
        } else if (int64_t(area) == passFirstArea_ && address == passFirstAddress_ &&
                   count == passFirstCount_) {
            counters_.passes.fetch_add(1, std::memory_order_relaxed);
            counters_.lastPassUs.store((now - passStartMs_) * 1000, std::memory_order_relaxed);
            passEntries_ = passCount_;
            passCount_ = 1;
            passStartMs_ = now;
        } else {
            ++passCount_;
        }
        if (config_.cycleMs > 0 && passEntries_ > 0 && passCount_ == passEntries_) waitPass_ = true;
    }

    const bool up = link_->Up();
    if (!up && linkWasUp_) {
        Log(kWarning, QStringLiteral("link %1: %2 lost").arg(config_.name, link_->Describe()));
        failingBlocks_.clear();
        SetOnline(false);
        // Nothing is being read any more: no value of this link is the device's now.
        MarkAll(kBad);
    } else if (up && !linkWasUp_) {
        Log(kInfo, QStringLiteral("link %1: %2 connected").arg(config_.name, link_->Describe()));
    }
    linkWasUp_ = up;
    return true;
}

void LinkRunner::SetOnline(bool on) {
    if (online_.exchange(on) == on) return;
    Log(kNotice, QStringLiteral("link %1 %2").arg(config_.name,
                                                  on ? QStringLiteral("online") : QStringLiteral("offline")));
    if (sink_) sink_->LinkStatus(index_, on);
}

void LinkRunner::MarkAll(WordState s) {
    for (auto& entry : areas_) {
        Area& a = entry.second;
        for (uint8_t& w : a.state)
            if (w != kPending) w = s;
    }
    for (size_t i = 0; i < snaps_.size(); ++i) Evaluate(int(i), false);
}

void LinkRunner::MarkRange(uint64_t key, int64_t first, int64_t words, WordState s) {
    auto it = areas_.find(key);
    if (it == areas_.end()) return;
    Area& a = it->second;
    const int64_t size = int64_t(a.state.size());
    const int64_t from = std::max<int64_t>(0, first);
    const int64_t to = std::min(size, first + words);
    if (from >= to) return;
    const int64_t steady = SteadyMs(), wall = WallMs();
    for (int64_t w = from; w < to; ++w) {
        uint8_t& st = a.state[size_t(w)];
        // A word waiting for its write's acknowledgement keeps that state: a read that comes
        // before the write is sent does not settle it.
        if (st == kPending && write_) continue;
        st = s;
        if (s == kGood) {
            a.goodSteadyMs[size_t(w)] = steady;
            a.goodWallMs[size_t(w)] = wall;
        }
    }
    // The tags that touch the range: those whose first word lies within `longest` before it.
    auto pos = std::lower_bound(a.tagsByFirst.begin(), a.tagsByFirst.end(),
                                std::make_pair(from - a.longest + 1, -1));
    for (; pos != a.tagsByFirst.end() && pos->first < to; ++pos) {
        int64_t f = 0, n = 0;
        runtime::WordRange(config_.tags[size_t(pos->second)], &f, &n);
        if (f + n > from) Evaluate(pos->second, false);
    }
}

void LinkRunner::Evaluate(int tag, bool force) {
    const runtime::Tag& t = config_.tags[size_t(tag)];
    Area& a = areas_[tagArea_[size_t(tag)]];
    int64_t first = 0, words = 0;
    runtime::WordRange(t, &first, &words);
    bool bad = false;
    int64_t oldestSteady = INT64_MAX, oldestWall = INT64_MAX;
    for (int64_t w = first; w < first + words; ++w) {
        const uint8_t st = a.state[size_t(w)];
        if (st == kPending) return; // settled by the write's outcome
        if (st != kGood) {
            bad = true;
            break;
        }
        oldestSteady = std::min(oldestSteady, a.goodSteadyMs[size_t(w)]);
        oldestWall = std::min(oldestWall, a.goodWallMs[size_t(w)]);
    }
    const int64_t nowSteady = SteadyMs();
    PubState& p = pub_[size_t(tag)];
    TagSnapshot next;
    if (bad) {
        next.quality = Quality::Bad;
    } else {
        QByteArray bytes;
        const int n = runtime::IsBitType(t.regType) ? t.count : 2 * t.count;
        bytes.resize(n);
        if (api_.GetRegisterData(&t.name, t.regType, &t.addressText, StationOf(t), &bytes,
                                 t.count) != 1) {
            next.quality = Quality::Bad;
        } else {
            next.units = DecodeImage(t, bytes);
            if (!TagValues(t, next.units, &next.values, &next.reason)) {
                // The device's words are no value of the tag's type: no number to show.
                next.quality = Quality::Bad;
                next.units.clear();
                next.values.clear();
            } else {
                next.ts = oldestWall;
                p.oldestSteady = oldestSteady;
                next.quality =
                    config_.staleAfterMs > 0 && nowSteady - oldestSteady > config_.staleAfterMs
                        ? Quality::Stale
                        : Quality::Good;
            }
        }
    }
    const bool qualityChanged =
        !p.published || p.quality != next.quality || p.reason != next.reason;
    // The deadband applies to what is published: engineering values of a typed tag.
    const bool valueChanged =
        next.quality != Quality::Bad &&
        runtime::ValuesDiffer(next.values, p.values, config_.tagOptions[size_t(tag)].deadband);
    bool report = force || qualityChanged || valueChanged;
    {
        std::lock_guard<std::mutex> lock(snapMutex_);
        TagSnapshot& cur = snaps_[size_t(tag)];
        if (next.quality == Quality::Bad) {
            // A bad tag keeps the time it turned bad.
            next.ts = cur.quality == Quality::Bad && !force ? cur.ts : WallMs();
        }
        cur = next;
    }
    if (!report) return;
    p.published = true;
    p.quality = next.quality;
    p.values = next.values;
    p.reason = next.reason;
    p.lastMs = nowSteady;
    counters_.updates.fetch_add(1, std::memory_order_relaxed);
    if (sink_) sink_->TagUpdate(index_, tag, next);
}

void LinkRunner::Housekeeping(int64_t now) {
    nextHousekeepingMs_ = now + kHousekeepingMs;
    const bool all = refreshAll_.exchange(false);
    for (size_t i = 0; i < snaps_.size(); ++i) {
        const PubState& p = pub_[i];
        const bool refresh = all || (refreshMs_ > 0 && now - p.lastMs >= refreshMs_);
        // A good value that has not been confirmed for too long turns stale.
        const bool ageing = config_.staleAfterMs > 0 && p.quality == Quality::Good &&
                            now - p.oldestSteady > config_.staleAfterMs;
        if (refresh || ageing) Evaluate(int(i), refresh);
    }
    if (sink_ && statsMs_ > 0 && now >= nextStatsMs_) {
        nextStatsMs_ = now + statsMs_;
        const LinkCounters& c = counters_;
        const QByteArray json =
            QStringLiteral("{\"requests\":%1,\"good\":%2,\"retries\":%3,\"abandoned\":%4,"
                           "\"passes\":%5,\"last_pass_us\":%6,\"updates\":%7,"
                           "\"writes_acknowledged\":%8,\"writes_failed\":%9,\"reconnects\":%10,"
                           "\"online\":%11,\"ts\":%12}")
                .arg(c.requests.load())
                .arg(c.good.load())
                .arg(c.retries.load())
                .arg(c.abandoned.load())
                .arg(c.passes.load())
                .arg(c.lastPassUs.load())
                .arg(c.updates.load())
                .arg(c.writesAcknowledged.load())
                .arg(c.writesFailed.load())
                .arg(link_->Reconnects())
                .arg(online_.load() ? QStringLiteral("true") : QStringLiteral("false"))
                .arg(WallMs())
                .toUtf8();
        sink_->LinkStats(index_, json);
    }
}

} // namespace talvek::gateway
