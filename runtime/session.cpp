#include "session.h"

#include "protocol/codes.h"
#include "protocol/frames.h"

#include "wire_trace.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <array>
#include <cstring>

namespace talvek::runtime {

namespace {

// The session whose call into the driver is under way on this thread. The driver calls the
// callbacks inside such a call, on the caller's thread, with its list lock held, so they only
// record what they are told. Each session marks its own calls: one process runs any number of
// sessions, on threads of their own or one after another on one thread.
thread_local Session* callingSession = nullptr;

class Calling {
public:
    explicit Calling(Session* s) : previous_(callingSession) { callingSession = s; }
    ~Calling() { callingSession = previous_; }
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;

private:
    Session* previous_;
};

void NotifyCallback(int32_t hostHandle, int32_t ownerId, int32_t itemId, int32_t outcome) {
    if (Session* s = callingSession) s->OnNotify(hostHandle, ownerId, itemId, outcome);
}

void ListCallback(QList<VarInfo>* /*list*/, int32_t ownerId, int32_t /*one*/) {
    if (Session* s = callingSession) s->OnList(ownerId);
}

// The driver's rule for maxBlockWords: below 1 counts as 1.
int BlockWords(int maxBlockWords) {
    return maxBlockWords < 1 ? 1 : maxBlockWords;
}

} // namespace

Session::Session(const DriverApi& api, Link* link, const HostSettings& settings,
                 std::vector<Tag> tags)
    : api_(api), link_(link), settings_(settings), tags_(std::move(tags)) {
    answer_.reserve(kMaxAnswer);
    startWallMs_ = QDateTime::currentMSecsSinceEpoch();
    firstTagOfStation_.assign(StationHealth::kStations, -1);
    for (size_t i = 0; i < tags_.size(); ++i) {
        const int st = StationOf(tags_[i]);
        if (st < 0 || st >= StationHealth::kStations || firstTagOfStation_[size_t(st)] >= 0)
            continue;
        firstTagOfStation_[size_t(st)] = int(i);
        stations_.push_back(st);
    }
    std::sort(stations_.begin(), stations_.end());
    health_.Reset(startWallMs_, stations_);
    SizeBlock();
}

Session::~Session() = default;

int Session::StationOf(const Tag& t) const { return settings_.StationOf(t); }

void Session::Start(bool withPlan) {
    ComInfo& c = info_.info;
    std::memset(&c, 0, sizeof c);
    c.maxBlockWords = settings_.blockWords;
    c.defaultStation = settings_.station;
    c.retryLimit = settings_.retries;
    c.perVarStation = settings_.perStation ? 1 : 0;
    c.binaryMode = settings_.binary ? 1 : 0;
    c.defaultReqKind = settings_.reqKind;
    c.writeMode = settings_.writeMode;
    c.hostHandle = kHostHandle;
    info_.hostMagic = kHostMagic;
    const Calling calling(this);
    api_.SetComInfo(&c);
    api_.RegistCallBackFuncIntf(&NotifyCallback, &ListCallback);

    items_.assign(withPlan ? tags_.size() : 0, ReadVarItem{});
    plan_.clear();
    for (size_t i = 0; i < items_.size(); ++i) {
        ReadVarItem& item = items_[i];
        item.regType = uint8_t(tags_[i].regType);
        item.station = uint8_t(StationOf(tags_[i]));
        item.addressText = tags_[i].addressText;
        item.name = tags_[i].name;
        item.count = tags_[i].count;
        plan_.append(&item);
    }
    api_.ReCreatReadVarList(&plan_);
    planBuilt_ = withPlan;
    sawCycleClear_ = c.cycleDone == 0;
}

int64_t Session::NowMs() const {
    return startWallMs_ + std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - startSteady_)
                              .count();
}

bool Session::Step() {
    const Calling calling(this);
    if (settings_.perStation) QueueProbes();
    const auto stepStart = std::chrono::steady_clock::now();
    RequestEntry* req = api_.ComCommunication();
    if (!req) return false;
    // A probe goes out once: its first failure abandons it, so that a dead station costs one
    // timeout a probe, not a timeout for every retry of a request.
    if (req->var.ownerId == kProbeOwnerId) info_.info.retryCount = info_.info.retryLimit;
    if (wire_) wire_->Expect(settings_.binary, req->expectedLength, lastStatus_ == 0);
    const int received = link_->Transact(req->frame, req->expectedLength, &answer_);
    // `req` belongs to the driver and is gone once DataCom has finished the request.
    const VarInfo* cur = api_.DataCom(&answer_, received);
    // The driver keeps the list the request came from (a ListSource) right after the record it
    // returns.
    int32_t source = kFromReadList;
    std::memcpy(&source, reinterpret_cast<const char*>(cur) + sizeof(VarInfo), sizeof source);
    const int status = cur->status;
    lastStatus_ = status;
    if (wire_) wire_->Outcome(status);

    stats_.requests.fetch_add(1, std::memory_order_relaxed);
    if (received == 0) stats_.silent.fetch_add(1, std::memory_order_relaxed);
    // Station mode: a connection that came back ends the outage; every down station is
    // probed at once, since the outage may be all that kept it from answering.
    const bool linkUp = link_->Up();
    if (settings_.perStation && linkUp && !linkWasUp_) health_.LinkBack(NowMs());
    linkWasUp_ = linkUp;
    if (IsGoodStatus(status)) {
        stats_.good.fetch_add(1, std::memory_order_relaxed);
        // The driver counts failures across requests until one is abandoned; this host gives
        // --retries its per-request meaning: a good answer starts the count afresh.
        info_.info.retryCount = 0;
        // The answer's pass and readings first: a station going down or rejoining rebuilds
        // the plan, and the pass with it.
        if (source == kFromReadList) TrackPass(*cur, stepStart);
        if (source == kFromReadList || source == kFromOnceReadList) TakeReadings(*cur);
        if (!settings_.perStation) {
            SetStationDown(cur->station, false);
        } else {
            std::vector<int> wentDown;
            const int station = cur->station;
            if (health_.Answered(station, NowMs(), &wentDown)) StationRejoins(station);
            for (int st : wentDown) StationGoesDown(st, lastCode_[size_t(st)]);
        }
        if (source == kFromWriteList) {
            readings_.Disrupted();
            const int op = cur->ownerId - kFirstOwnerId;
            if (op >= 0 && op < int(ops_.size()) && ops_[size_t(op)].state == Operation::Pending) {
                Operation& o = ops_[size_t(op)];
                o.reached = std::min(o.units, o.reached + o.unitsPerPiece);
                if (++o.acked >= o.pieces) o.state = Operation::Done;
            }
        }
    } else if (status == kStatusResend) {
        stats_.retries.fetch_add(1, std::memory_order_relaxed);
    } else {
        stats_.abandoned.fetch_add(1, std::memory_order_relaxed);
        // The pass first: marking the station down rebuilds the plan, and the pass with it.
        if (source == kFromReadList) TrackPass(*cur, stepStart);
        OnAbandoned(*cur, source, status);
    }
    if (info_.info.cycleDone == 0)
        sawCycleClear_ = true;
    else if (sawCycleClear_)
        passComplete_ = true;
    return true;
}

int Session::AreaKey(int regType) const {
    // The single-station image shares one area between the bit and the word type of a device
    // code; station blocks keep the register type apart.
    return settings_.perStation ? regType : int(DeviceCode(regType));
}

Session::PlanKey Session::KeyOf(const VarInfo& v) const {
    PlanKey k;
    k.area = AreaKey(v.regType);
    k.station = StationKey(v.station);
    k.address = v.address;
    k.count = v.count;
    return k;
}

void Session::TrackPass(const VarInfo& v, std::chrono::steady_clock::time_point stepStart) {
    const PlanKey key = KeyOf(v);
    // A pass is timed by the time its requests took, from building each to its answer:
    // pauses between requests (--cycle-ms, an idle loop) are not part of it.
    const int64_t stepNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - stepStart)
                               .count();
    if (!havePassStart_) {
        havePassStart_ = true;
        passFirst_ = key;
        passBusyNs_ = stepNs;
        passCount_ = 1;
    } else if (key == passFirst_) {
        // The first entry of the plan comes round again: every entry has had its turn.
        stats_.passes.fetch_add(1, std::memory_order_relaxed);
        stats_.lastPassUs.store(passBusyNs_ / 1000, std::memory_order_relaxed);
        stats_.planEntries.store(passCount_, std::memory_order_relaxed);
        passBusyNs_ = stepNs;
        passCount_ = 1;
        passComplete_ = true;
    } else {
        passBusyNs_ += stepNs;
        ++passCount_;
    }
}

int64_t Session::FirstPassUs() const {
    return havePassStart_ ? passBusyNs_ / 1000 : 0;
}

void Session::OnAbandoned(const VarInfo& v, int source, int code) {
    const bool probe =
        settings_.perStation && source == kFromOnceReadList && v.ownerId == kProbeOwnerId;
    bool goesDown = false;
    if (!settings_.perStation)
        SetStationDown(v.station, true);
    else if (probe)
        health_.ProbeFailed(v.station, NowMs());
    else
        goesDown = health_.Abandoned(v.station, NowMs(), !link_->Up());
    if (v.station >= 0 && v.station < StationHealth::kStations) lastCode_[size_t(v.station)] = code;
    const bool down = settings_.perStation && health_.IsDown(v.station);
    if (source == kFromReadList || source == kFromOnceReadList) {
        const PlanKey k = KeyOf(v);
        readings_.Abandoned(k.area, k.station, k.address, k.count);
    } else {
        readings_.Disrupted();
    }
    const int own = v.ownerId - kFirstOwnerId;
    if ((source == kFromWriteList || source == kFromOnceReadList) && own >= 0 && own < int(ops_.size())) {
        Operation& op = ops_[size_t(own)];
        if (op.tag < 0) op.state = Operation::Done; // released: nobody waits on it
        // The notify callback of a one-shot read whose last block was abandoned has already
        // said "failed"; the code says why.
        if (op.state == Operation::Pending || (op.state == Operation::Failed && op.code == 0)) {
            op.state = Operation::Failed;
            op.code = code;
            op.reason = WriteFailure(
                &op, QStringLiteral("abandoned: %1, code %2").arg(CodeText(code)).arg(code));
        }
    }
    // The driver drops the pending writes and one-shot reads with the abandoned request: all
    // of them, or in station mode those of the same station.
    for (Operation& op : ops_) {
        if (op.state != Operation::Pending) continue;
        if (settings_.perStation && op.station != v.station) continue;
        op.state = Operation::Failed;
        // Dropped with an abandoned request: that request's code says why. Refused for a down
        // station: nothing of it was sent.
        if (!down) op.droppedWith = code;
        op.reason =
            down ? QStringLiteral("refused: station %1 is down (its requests keep being "
                                  "abandoned, the last with code %2); not sent")
                       .arg(v.station)
                       .arg(code)
                 : QStringLiteral("dropped: another request to station %1 was abandoned, code %2")
                       .arg(v.station)
                       .arg(code);
        op.reason = WriteFailure(&op, op.reason);
    }
    // Reads cover whole words (a bit type's entry holds a word address); writes of a bit type
    // hold a bit address.
    const QChar letter = QLatin1Char(DeviceCode(v.regType) ? DeviceCode(v.regType) : '?');
    QString what;
    if (source == kFromWriteList && IsBitType(v.regType))
        what = QStringLiteral("write of bit %1:%2").arg(letter).arg(v.address);
    else
        what = QStringLiteral("%1 of %2 word%3 at %4:%5")
                   .arg(source == kFromWriteList   ? QStringLiteral("write")
                        : source == kFromOnceReadList ? QStringLiteral("one-shot read")
                                      : QStringLiteral("read"))
                   .arg(v.count)
                   .arg(v.count == 1 ? QString() : QStringLiteral("s"))
                   .arg(letter)
                   .arg(v.address);
    QString line = probe ? QStringLiteral("station %1: probe (%2) abandoned: %3 (code %4); "
                                          "station still down, next probe in %5 s")
                               .arg(v.station)
                               .arg(what, CodeText(code))
                               .arg(code)
                               .arg(health_.ProbeIntervalMs(v.station) / 1000)
                         : QStringLiteral("station %1: %2 abandoned: %3 (code %4)")
                               .arg(v.station)
                               .arg(what, CodeText(code))
                               .arg(code);
    if (talvek::cpu::FamilyOf(code) == talvek::cpu::Family::kWrongLength &&
        link_->LateExchanges() > 0)
        line += QStringLiteral("; more came after answers: late or repeated answers");
    Event(line, true);
    if (goesDown) StationGoesDown(v.station, code);
}

void Session::Event(const QString& line, bool abandonment) {
    // The time is kept as a number and put into words by the reader: local time is best
    // formatted on one thread.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Kept as UTF-8 bytes, so that no string data is shared between the threads.
    const std::string bytes = line.toStdString();
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (abandonment) {
        lastEvent_ = bytes;
        lastEventMs_ = now;
    }
    if (events_.size() < kMaxQueuedEvents)
        events_.push_back({now, bytes});
    else
        ++eventsDropped_;
}

void Session::StationGoesDown(int station, int code) {
    int tags = 0;
    for (const Tag& t : tags_) tags += StationOf(t) == station;
    // Its values are stale from now on: every tag of it fails, also those whose own request
    // has not failed yet.
    readings_.StationDown(station);
    stats_.stationsDown.store(health_.DownCount(), std::memory_order_relaxed);
    RebuildPlan();
    Event(QStringLiteral("station %1 down: %2 requests to it abandoned in a row (the last with "
                         "code %3); its %4 variables leave the read plan and show as failed; "
                         "probed after %5 s, then less often, up to every %6 s")
              .arg(station)
              .arg(StationHealth::kDownAfter)
              .arg(code)
              .arg(tags)
              .arg(StationHealth::kFirstProbeMs / 1000)
              .arg(StationHealth::kMaxProbeMs / 1000),
          false);
}

void Session::StationRejoins(int station) {
    int tags = 0;
    for (const Tag& t : tags_) tags += StationOf(t) == station;
    stats_.stationsDown.store(health_.DownCount(), std::memory_order_relaxed);
    RebuildPlan();
    // Its tags stay failed until the plan has read each of them afresh.
    Event(QStringLiteral("station %1 up again: it answered a probe; its %2 variables are back in "
                         "the read plan and good once read afresh")
              .arg(station)
              .arg(tags),
          false);
}

void Session::RebuildPlan() {
    if (!planBuilt_) return;
    std::array<bool, StationHealth::kStations> down{};
    for (int st : stations_) down[size_t(st)] = health_.IsDown(st);
    plan_.clear();
    for (ReadVarItem& item : items_)
        if (!down[item.station]) plan_.append(&item);
    api_.ReCreatReadVarList(&plan_);
    // The plan starts over: a pass is counted from its new first entry. A plan left empty
    // (every station down) has nothing more to read in this pass.
    havePassStart_ = false;
    passBusyNs_ = 0;
    passCount_ = 0;
    sawCycleClear_ = info_.info.cycleDone == 0;
    if (plan_.isEmpty()) passComplete_ = true;
}

VarInfo Session::OnceReadRecord(const Tag& t, int ownerId, int itemId, int station,
                                int count) const {
    VarInfo v{};
    v.ownerId = ownerId;
    v.itemId = itemId;
    v.writeFlag = 0;
    v.framing = settings_.binary ? 1 : 0;
    v.reqKind = settings_.reqKind;
    v.name = t.name;
    v.addressText = t.addressText;
    v.regType = t.regType;
    v.station = station;
    v.count = count;
    return v;
}

void Session::QueueProbes() {
    if (stats_.stationsDown.load(std::memory_order_relaxed) == 0) return;
    const int64_t now = NowMs();
    for (int st = health_.DueProbe(now); st >= 0; st = health_.DueProbe(now)) {
        // The probe is a one-shot read of one unit of the station's first tag: one short
        // request, served ahead of the plan, that touches nothing else in the plan.
        const int tag = firstTagOfStation_[size_t(st)];
        if (tag < 0) {
            health_.ProbeSent(st); // nothing to probe it with: it stays down
            continue;
        }
        VarInfo v = OnceReadRecord(tags_[size_t(tag)], kProbeOwnerId, st, st, 1);
        if (api_.AddListOnceReadVar(&v, 0) == 0)
            health_.ProbeFailed(st, now);
        else
            health_.ProbeSent(st);
    }
}

int64_t Session::TakeEvents(QStringList* lines) {
    std::vector<QueuedEvent> taken;
    int64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        taken.swap(events_);
        dropped = eventsDropped_;
        eventsDropped_ = 0;
    }
    for (const QueuedEvent& e : taken)
        *lines << QDateTime::fromMSecsSinceEpoch(e.ms).toString(QStringLiteral("HH:mm:ss.zzz ")) +
                      QString::fromStdString(e.text);
    return dropped;
}

QString Session::LastEvent() const {
    std::string text;
    qint64 ms = 0;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        text = lastEvent_;
        ms = lastEventMs_;
    }
    if (text.empty()) return QString();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss ")) +
           QString::fromStdString(text);
}

void Session::SetStationDown(int station, bool down) {
    auto it = stationDown_.find(station);
    if (it == stationDown_.end()) {
        if (!down) return;
        it = stationDown_.emplace(station, false).first;
    }
    if (it->second == down) return;
    it->second = down;
    stats_.stationsDown.fetch_add(down ? 1 : -1, std::memory_order_relaxed);
}

bool Session::Values(int tag, QByteArray* out) const {
    TagReading r;
    if (!readings_.Get(tag, &r)) return false;
    *out = ValueBytes(tag, r);
    return true;
}

QByteArray Session::ValueBytes(int tag, const TagReading& r) const {
    const Tag& t = tags_[size_t(tag)];
    if (!r.units.empty()) return BytesFromUnits(IsBitType(t.regType), r.units);
    return BytesFromUnits(IsBitType(t.regType),
                          std::vector<uint16_t>(size_t(std::max(0, t.count)), 0));
}

bool Session::RefuseForDownStation(Operation* op) {
    if (!settings_.perStation || !health_.IsDown(op->station)) return false;
    op->state = Operation::Failed;
    op->reason = QStringLiteral("refused: station %1 is down since %2 (its requests keep being "
                                "abandoned); not sent")
                     .arg(op->station)
                     .arg(QDateTime::fromMSecsSinceEpoch(health_.Get(op->station).sinceMs)
                              .toString(QStringLiteral("HH:mm:ss")));
    return true;
}

void Session::NewOp(Operation* op, int tag) {
    // A released index is given again; its owner id goes with it.
    const int index = freeOps_.empty() ? int(ops_.size()) : freeOps_.back();
    op->tag = tag;
    op->ownerId = kFirstOwnerId + index;
    op->itemId = tag;
    op->station = StationOf(tags_[size_t(tag)]);
}

int Session::StoreOp(const Operation& op) {
    const int index = op.ownerId - kFirstOwnerId;
    if (index == int(ops_.size())) {
        ops_.push_back(op);
    } else {
        freeOps_.pop_back();
        ops_[size_t(index)] = op;
    }
    return index;
}

void Session::Release(int index) {
    if (index < 0 || index >= int(ops_.size())) return;
    Operation& op = ops_[size_t(index)];
    if (op.state == Operation::Pending || op.tag < 0) return;
    op.tag = -1;
    freeOps_.push_back(index);
}

int Session::Write(int tag, const QByteArray& values, int count, int offset) {
    const Calling calling(this);
    const Tag& t = tags_[size_t(tag)];
    Operation op;
    NewOp(&op, tag);
    // A write to a station that is down would only be abandoned after every retry, and
    // mirrored into the image meanwhile: it is refused here, and says so.
    if (RefuseForDownStation(&op)) return StoreOp(op);
    // The driver cuts a write as it cuts reads, but never longer than a write frame carries.
    const int m = std::min(BlockWords(settings_.blockWords), MaxWriteWords(settings_.binary));
    op.pieces = IsBitType(t.regType) ? count : (count + m - 1) / m;
    op.offset = offset;
    op.units = count;
    op.unitsPerPiece = IsBitType(t.regType) ? 1 : m;
    const QString address = offset == 0 ? t.addressText : AddressTextAt(t, offset);
    const int r = api_.SetRegisterData(&t.name, t.regType, &address, op.station, &values,
                                       count, op.ownerId, op.itemId);
    if (r == 0) {
        op.state = Operation::Failed;
        op.reason = QStringLiteral("refused by the driver");
    } else if (settings_.writeMode != 2) {
        op.state = Operation::Done;
        op.reason = QStringLiteral("written into the local image only (write mode %1)")
                        .arg(settings_.writeMode);
    }
    return StoreOp(op);
}

int Session::ReadOnce(int tag) {
    const Calling calling(this);
    const Tag& t = tags_[size_t(tag)];
    Operation op;
    NewOp(&op, tag);
    if (RefuseForDownStation(&op)) return StoreOp(op);
    VarInfo v = OnceReadRecord(t, op.ownerId, op.itemId, op.station, t.count);
    if (api_.AddListOnceReadVar(&v, 0) == 0) return -1;
    return StoreOp(op);
}

bool Session::OpsSettled() const {
    for (const Operation& op : ops_)
        if (op.state == Operation::Pending) return false;
    return true;
}

void Session::OnNotify(int32_t hostHandle, int32_t ownerId, int32_t /*itemId*/, int32_t outcome) {
    stats_.notifications.fetch_add(1, std::memory_order_relaxed);
    if (hostHandle != kHostHandle) return;
    const int own = ownerId - kFirstOwnerId;
    if (own < 0 || own >= int(ops_.size())) return;
    Operation& op = ops_[size_t(own)];
    if (op.state != Operation::Pending) return;
    if (outcome == 1) {
        op.state = Operation::Done;
    } else {
        op.state = Operation::Failed;
        op.reason = QStringLiteral("the read failed");
    }
}

void Session::OnList(int32_t /*ownerId*/) {
    stats_.listCallbacks.fetch_add(1, std::memory_order_relaxed);
}

} // namespace talvek::runtime
