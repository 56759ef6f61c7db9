#include "link_runner.h"

#include "log.h"
#include "value_codec.h"
#include "wake.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <chrono>

#include <sys/mman.h>
#include <unistd.h>

namespace talvek::gateway {

namespace {

int64_t WallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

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
    const size_t n = config_.tags.size();
    snaps_.assign(n, TagSnapshot{});
    pub_.assign(n, PubState{});
    const int64_t now = WallMs();
    for (TagSnapshot& s : snaps_) s.ts = now;
    for (const runtime::Tag& t : config_.tags) {
        const int st = config_.settings.StationOf(t);
        if (st >= 0 && st < runtime::StationHealth::kStations &&
            std::find(stations_.begin(), stations_.end(), st) == stations_.end())
            stations_.push_back(st);
    }
    std::sort(stations_.begin(), stations_.end());
    stationUp_.reset(new std::atomic<bool>[runtime::StationHealth::kStations]);
    for (int i = 0; i < runtime::StationHealth::kStations; ++i) stationUp_[i].store(false);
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
    // The trace and the capture watch the link from its opening on.
    QString why;
    wire_ = runtime::OpenWireTrace(config_, *link_,
                                   QStringLiteral("talvek-gateway " TALVEK_VERSION_STRING), QString(),
                                   [this](const std::string& line) { TraceLine(line); }, &why);
    if (!why.isEmpty()) {
        *error = QStringLiteral("link %1: %2").arg(config_.name, why);
        return false;
    }
    if (wire_) link_->SetObserver(wire_.get());
    if (!link_->Open(&why))
        Log(kWarning, QStringLiteral("link %1: %2; trying again in the background")
                          .arg(config_.name, why));
    return true;
}

void LinkRunner::Start(UpdateSink* sink, int refreshMs, int statsMs) {
    sink_ = sink;
    refreshMs_ = refreshMs;
    statsMs_ = statsMs;
    runtime::HostSettings settings = config_.settings;
    // Every write goes to the device and is settled by its answer; requests of the default
    // kind.
    settings.writeMode = 2;
    settings.reqKind = 0;
    session_ = std::make_unique<runtime::Session>(api_, link_.get(), settings, config_.tags);
    session_->SetWireTrace(wire_.get());
    if (!session_->BlockNote().isEmpty())
        Log(kNotice, QStringLiteral("link %1: %2").arg(config_.name, session_->BlockNote()));
    thread_ = std::thread([this] { Run(); });
}

void LinkRunner::Stop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (wire_) {
        wire_->Flush();
        ReportHeldTrace();
        CheckWireTrace();
    }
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
    for (ActiveWrite& w : active_)
        if (w.request.done) w.request.done(o);
    active_.clear();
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

Quality LinkRunner::QualityOf(int tag) const {
    std::lock_guard<std::mutex> lock(snapMutex_);
    return snaps_[size_t(tag)].quality;
}

bool LinkRunner::StationUp(int station) const {
    if (station < 0 || station >= runtime::StationHealth::kStations) return false;
    return stationUp_[station].load();
}

void LinkRunner::Run() {
    session_->Start(true);
    // Every tag starts bad, also over a value a previous run left retained on the broker.
    if (sink_) {
        sink_->LinkStatus(index_, false);
        for (int st : stations_) sink_->StationStatus(index_, st, false);
        for (size_t i = 0; i < snaps_.size(); ++i) Evaluate(int(i), true);
    }
    passStartMs_ = SteadyMs();
    bool idle = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (stop_) break;
            const bool writeWork = !active_.empty() || !queue_.empty();
            if (!writeWork && config_.cycleMs > 0 && session_->PassComplete()) {
                // Wait for the next pass (or for a write, or for the end). The cycle runs from
                // the first request of a pass, not from its last answer, or every pass would
                // be longer than the cycle by that exchange.
                const int64_t now = SteadyMs();
                const int64_t due = std::min(passStartMs_ + config_.cycleMs, nextHousekeepingMs_);
                if (now < due) {
                    wake_.wait_for(lock, std::chrono::milliseconds(due - now));
                    lock.unlock();
                    Housekeeping(SteadyMs());
                    continue;
                }
                if (now >= passStartMs_ + config_.cycleMs) {
                    session_->ResetPass();
                    passStartMs_ = now;
                }
            }
        }
        StartWrites();
        const bool sent = session_->Step();
        AfterStep();
        const int64_t now = SteadyMs();
        if (now >= nextHousekeepingMs_) Housekeeping(now);
        if (config_.cycleMs <= 0 && session_->PassComplete()) session_->ResetPass();
        if (!sent) {
            // Nothing to send: the pass ended (the next begins at the next step), or the plan
            // is empty (every station down): then pace the loop until a probe is due.
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (!stop_ && queue_.empty())
                wake_.wait_for(lock, std::chrono::milliseconds(
                                         idle ? std::clamp(config_.cycleMs, 10, 200) : 1));
        }
        idle = !sent;
    }
    SetOnline(false);
}

void LinkRunner::StartWrites() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (queue_.empty()) return;
    // Made only when there is work: an empty deque allocates, and this runs at every step.
    std::deque<WriteRequest> taken;
    taken.swap(queue_);
    lock.unlock();
    for (WriteRequest& r : taken) {
        ActiveWrite w;
        w.op = session_->Write(r.tag, r.bytes, r.count, r.offset);
        w.request = std::move(r);
        const runtime::Operation& op = session_->Op(w.op);
        if (op.state == runtime::Operation::Failed) {
            // Refused before anything was sent: the station is down, or the driver said no.
            WriteOutcome o;
            o.result = WriteOutcome::Refused;
            o.reason = op.reason;
            FinishWrite(&w, o);
            continue;
        }
        active_.push_back(std::move(w));
    }
}

void LinkRunner::SettleWrites() {
    for (size_t i = 0; i < active_.size();) {
        const runtime::Operation& op = session_->Op(active_[i].op);
        if (op.state == runtime::Operation::Pending) {
            ++i;
            continue;
        }
        WriteOutcome o;
        if (op.state == runtime::Operation::Done) {
            o.result = WriteOutcome::Acknowledged;
        } else {
            o.result = op.code == 0 && op.reason.startsWith(QLatin1String("refused"))
                           ? WriteOutcome::Refused
                           : WriteOutcome::Abandoned;
            // A write dropped with another, abandoned request carries that request's code.
            o.code = op.code != 0 ? op.code : op.droppedWith;
            o.reason = op.reason;
        }
        ActiveWrite w = std::move(active_[i]);
        active_.erase(active_.begin() + std::ptrdiff_t(i));
        FinishWrite(&w, o);
    }
}

void LinkRunner::FinishWrite(ActiveWrite* w, const WriteOutcome& o) {
    session_->Release(w->op);
    (o.result == WriteOutcome::Acknowledged ? counters_.writesAcknowledged : counters_.writesFailed)
        .fetch_add(1);
    const runtime::Tag& t = config_.tags[size_t(w->request.tag)];
    Log(o.result == WriteOutcome::Acknowledged ? kInfo : kWarning,
        QStringLiteral("link %1: write of %2 %3%4")
            .arg(config_.name, t.name, QLatin1String(ResultName(o.result)),
                 o.reason.isEmpty() ? QString() : QStringLiteral(": ") + o.reason));
    if (w->request.done) w->request.done(o);
}

void LinkRunner::AfterStep() {
    const runtime::Stats& st = session_->stats();
    counters_.requests.store(st.requests.load(std::memory_order_relaxed), std::memory_order_relaxed);
    counters_.retries.store(st.retries.load(std::memory_order_relaxed), std::memory_order_relaxed);
    counters_.passes.store(st.passes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    counters_.lastPassUs.store(st.lastPassUs.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
    const int64_t good = st.good.load(std::memory_order_relaxed);
    const int64_t abandoned = st.abandoned.load(std::memory_order_relaxed);
    counters_.good.store(good, std::memory_order_relaxed);
    counters_.abandoned.store(abandoned, std::memory_order_relaxed);
    const int64_t passes = st.passes.load(std::memory_order_relaxed);
    const bool linkUp = link_->Up();
    if (good > seenGood_ && linkUp) {
        passesAtGood_ = passes;
        SetOnline(true);
    } else if (passes - passesAtGood_ >= 2) {
        // A whole pass of the plan without a good answer: the device is away.
        SetOnline(false);
    }
    // Lost, or every station down: nothing is being read.
    if (!linkUp || (config_.settings.perStation &&
                    st.stationsDown.load(std::memory_order_relaxed) >= int(stations_.size())))
        SetOnline(false);
    seenGood_ = good;

    SettleWrites();
    CheckStations(false);
    changed_.clear();
    session_->TakeChangedTags(&changed_);
    for (int tag : changed_) Evaluate(tag, false);
}

void LinkRunner::SetOnline(bool on) {
    if (online_.load() == on) return;
    if (!on) offlineSinceMs_ = session_->NowMs();
    online_.store(on);
    Log(kNotice, QStringLiteral("link %1 %2 (%3)")
                     .arg(config_.name,
                          on ? QStringLiteral("online") : QStringLiteral("offline"),
                          link_->Describe() +
                              (link_->Up() ? QString() : QStringLiteral(" not connected"))));
    if (sink_) sink_->LinkStatus(index_, on);
    CheckStations(true); // every station follows the link
    // Every value turns bad with the link, and is good again only once read afresh.
    for (size_t i = 0; i < snaps_.size(); ++i) Evaluate(int(i), false);
}

void LinkRunner::CheckStations(bool all) {
    // After each step only when a station went down or came back; every housekeeping also
    // for a first answer.
    const int down = session_->stats().stationsDown.load(std::memory_order_relaxed);
    if (!all && down == seenStationsDown_) return;
    seenStationsDown_ = down;
    const bool online = online_.load();
    const bool perStation = config_.settings.perStation;
    for (int st : stations_) {
        const bool up =
            online && (!perStation || session_->Station(st).state == runtime::StationState::Up);
        if (stationUp_[st].exchange(up) == up) continue;
        if (perStation)
            Log(up ? kInfo : kWarning, QStringLiteral("link %1: station %2 %3")
                                           .arg(config_.name)
                                           .arg(st)
                                           .arg(up ? QStringLiteral("up") : QStringLiteral("down")));
        if (sink_) sink_->StationStatus(index_, st, up);
    }
}

void LinkRunner::LogEvents() {
    // The session's events: abandoned requests, stations going down and coming back. At most
    // a few each housekeeping, so that a dead line does not flood the log.
    QStringList lines;
    eventsDropped_ += session_->TakeEvents(&lines);
    constexpr int kMaxLines = 5;
    for (int i = 0; i < lines.size() && i < kMaxLines; ++i)
        Log(kWarning, QStringLiteral("link %1: %2").arg(config_.name, lines[i]));
    eventsDropped_ += std::max(0, int(lines.size()) - kMaxLines);
    if (eventsDropped_ > 0 && lines.size() < kMaxLines) {
        Log(kWarning, QStringLiteral("link %1: %2 more events not logged one by one")
                          .arg(config_.name)
                          .arg(eventsDropped_));
        eventsDropped_ = 0;
    }
}

void LinkRunner::Evaluate(int tag, bool force) {
    const runtime::Tag& t = config_.tags[size_t(tag)];
    runtime::TagReading r;
    const bool have = session_ && session_->Reading(tag, &r);
    const int64_t now = session_ ? session_->NowMs() : WallMs();
    PubState& p = pub_[size_t(tag)];
    TagSnapshot next;
    // Bad: no reading whole and well, the link offline, or a reading from before the link
    // went offline (nothing has said since that it is still the device's).
    const bool bad = !have || r.state != runtime::TagState::Good || !online_.load() ||
                     r.readMs <= offlineSinceMs_;
    if (!bad) {
        next.units = std::move(r.units);
        if (!TagValues(t, next.units, &next.values, &next.reason)) {
            // The device's words are no value of the tag's type: no number to show.
            next.units.clear();
            next.values.clear();
        } else {
            next.ts = r.readMs;
            next.quality = config_.staleAfterMs > 0 && now - r.readMs > config_.staleAfterMs
                               ? Quality::Stale
                               : Quality::Good;
        }
    }
    const bool qualityChanged =
        !p.published || p.quality != next.quality || p.reason != next.reason;
    // The deadband applies to what is published: engineering values of a typed tag.
    const bool valueChanged =
        next.quality != Quality::Bad &&
        runtime::ValuesDiffer(next.values, p.values, config_.tagOptions[size_t(tag)].deadband);
    const bool report = force || qualityChanged || valueChanged;
    {
        std::lock_guard<std::mutex> lock(snapMutex_);
        TagSnapshot& cur = snaps_[size_t(tag)];
        if (next.quality == Quality::Bad) {
            // A bad tag keeps the time it turned bad.
            next.ts = cur.quality == Quality::Bad && !force ? cur.ts : WallMs();
        }
        cur = next;
    }
    p.readMs = next.quality == Quality::Bad ? 0 : r.readMs;
    if (!report) return;
    p.published = true;
    p.quality = next.quality;
    p.values = next.values;
    p.reason = next.reason;
    p.lastMs = SteadyMs();
    counters_.updates.fetch_add(1, std::memory_order_relaxed);
    if (sink_) sink_->TagUpdate(index_, tag, next);
}

void LinkRunner::TraceLine(const std::string& line) {
    const int64_t now = SteadyMs();
    if (now - traceSecondMs_ >= 1000) {
        ReportHeldTrace();
        traceSecondMs_ = now;
        traceLines_ = 0;
    }
    if (traceLines_ >= kTraceLinesPerSecond) {
        ++traceHeld_;
        return;
    }
    ++traceLines_;
    Log(kInfo, QStringLiteral("link %1: trace: %2").arg(config_.name, QString::fromStdString(line)));
}

void LinkRunner::ReportHeldTrace() {
    if (traceHeld_ == 0) return;
    Log(kNotice, QStringLiteral("link %1: %2 trace lines not logged (at most %3 a second; "
                                "trace-file takes every line)")
                     .arg(config_.name)
                     .arg(traceHeld_)
                     .arg(kTraceLinesPerSecond));
    traceHeld_ = 0;
}

void LinkRunner::CheckWireTrace() {
    if (!wire_ || wireFailed_) return;
    const QString failed = wire_->Error();
    if (failed.isEmpty()) return;
    wireFailed_ = true;
    Log(kError, QStringLiteral("link %1: %2").arg(config_.name, failed));
}

void LinkRunner::Housekeeping(int64_t now) {
    nextHousekeepingMs_ = now + kHousekeepingMs;
    LogEvents();
    if (now - traceSecondMs_ >= 1000) ReportHeldTrace();
    CheckWireTrace();
    CheckStations(true);
    const bool all = refreshAll_.exchange(false);
    const int64_t sessionNow = session_->NowMs();
    for (size_t i = 0; i < snaps_.size(); ++i) {
        const PubState& p = pub_[i];
        const bool refresh = all || (refreshMs_ > 0 && now - p.lastMs >= refreshMs_);
        // A good value that has not been confirmed for too long turns stale.
        const bool ageing = config_.staleAfterMs > 0 && p.quality == Quality::Good &&
                            sessionNow - p.readMs > config_.staleAfterMs;
        if (refresh || ageing) Evaluate(int(i), refresh);
    }
    if (sink_ && statsMs_ > 0 && now >= nextStatsMs_) {
        nextStatsMs_ = now + statsMs_;
        const LinkCounters& c = counters_;
        // Each station's state and good answers, from the station health.
        QString stations;
        for (int st : stations_) {
            const runtime::StationStatus h = session_->Station(st);
            if (!stations.isEmpty()) stations += QLatin1Char(',');
            stations += QStringLiteral("{\"station\":%1,\"state\":\"%2\",\"good\":%3,\"probes\":%4}")
                            .arg(st)
                            .arg(runtime::StationStateName(h.state))
                            .arg(h.good)
                            .arg(h.probes);
        }
        const QByteArray json =
            QStringLiteral("{\"requests\":%1,\"good\":%2,\"retries\":%3,\"abandoned\":%4,"
                           "\"passes\":%5,\"last_pass_us\":%6,\"updates\":%7,"
                           "\"writes_acknowledged\":%8,\"writes_failed\":%9,\"reconnects\":%10,"
                           "\"online\":%11,\"stations_down\":%12,\"stations\":[%13],\"ts\":%14}")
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
                .arg(session_->stats().stationsDown.load())
                .arg(stations)
                .arg(WallMs())
                .toUtf8();
        sink_->LinkStats(index_, json);
    }
}

} // namespace talvek::gateway
