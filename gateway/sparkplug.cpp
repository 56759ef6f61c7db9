/*
 * Turns tag updates, link and station status and write outcomes into the births, deaths and data
 * of a Sparkplug edge node, and commands from the broker into tag writes or a rebirth. News enters
 * through Push as events; Pump takes them, brings last_ and the device flags up to date, and fills
 * the outbox or holds data while the session is not live. SetWill comes before a connection,
 * Connected after it, Lost at its end. Message callbacks send no birth themselves: they change the
 * state and wake the publisher, and the next Pump sends it. seq_ numbers births, deaths and data
 * alike, in sending order.
 */
#include "sparkplug.h"

#include "log.h"
#include "sparkplug_codec.h"
#include "tag_write.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <mosquitto.h>

#include <algorithm>
#include <map>
#include <set>

namespace talvek::gateway {

namespace {

// A DDATA carries at most this many metrics.
constexpr size_t kMetricsPerMessage = 500;
// The outbox is filled up to this many messages a pass; the rest waits for the next.
constexpr size_t kRoom = 1024;
// A STATE payload longer than this is no STATE of the standard's.
constexpr int kMaxStateBytes = 4096;

// Announced as false in the NBIRTH and compared by name in an NCMD, so both uses must keep the
// same text.
const char kRebirth[] = "Node Control/Rebirth";
const char kWriteResult[] = "Device Control/Write Result";

uint64_t NowMs() { return uint64_t(QDateTime::currentMSecsSinceEpoch()); }

} // namespace

// At the limit the oldest message makes room, so the latest stretch of data survives: with a limit
// of 3 and A, B, C held, D leaves B, C, D and one more counted as dropped.
void MemoryHeldData::Hold(const OutMessage& m, int64_t) {
    if (held_.size() >= limit_) {
        held_.pop_front();
        ++dropped_;
    }
    held_.push_back(m);
}

// Copies without removing; the caller calls Release once it has dealt with the batch.
void MemoryHeldData::Peek(size_t max, std::vector<OutMessage>* out) {
    out->clear();
    for (size_t i = 0; i < held_.size() && i < max; ++i) out->push_back(held_[i]);
}

void MemoryHeldData::Release(size_t n) {
    while (n-- > 0 && !held_.empty()) held_.pop_front();
}

// Groups the tags of a link into devices by station. Tags on stations 1, 2, 1 of the first link
// give two devices: deviceOf_ holds 0, 1, 0 for them, and the devices list tags 0, 2 and tag 1.
// Device indexes run on across the links, and both deviceOf_ and deviceOfCommandTopic_ rely on
// devices_ keeping its order afterwards.
SparkplugNode::SparkplugNode(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                             Outbox& outbox, std::function<void()> wake)
    : config_(config), links_(links), outbox_(outbox), wake_(std::move(wake)),
      held_(std::make_unique<MemoryHeldData>(size_t(config.mqtt.queueLimit))),
      eventLimit_(std::max<size_t>(size_t(config.mqtt.queueLimit), 1024)) {
    const MqttConfig& m = config_.mqtt;
    const std::string base = "spBv1.0/" + m.groupId.toStdString() + "/";
    const std::string edge = m.edgeNodeId.toStdString();
    nbirth_ = base + "NBIRTH/" + edge;
    ndeath_ = base + "NDEATH/" + edge;
    ncmd_ = base + "NCMD/" + edge;
    dcmdFilter_ = base + "DCMD/" + edge + "/+";
    // Left empty without a primary host; Live then asks for nothing but the connection.
    if (!m.primaryHost.isEmpty()) state_ = "spBv1.0/STATE/" + m.primaryHost.toStdString();
    for (size_t k = 0; k < config_.links.size(); ++k) {
        const LinkConfig& l = config_.links[k];
        // Made anew for each link, so the same station number on two links gives two devices.
        std::map<int, int> ofStation;
        std::vector<int> of(l.tags.size(), 0);
        std::vector<std::string> names;
        for (size_t i = 0; i < l.tags.size(); ++i) {
            names.push_back(l.tags[i].name.toStdString());
            const int station = l.SparkplugStationOf(l.tags[i]);
            auto found = ofStation.find(station);
            if (found == ofStation.end()) {
                Device d;
                d.link = int(k);
                d.station = station;
                d.id = l.SparkplugDeviceId(station).toStdString();
                // Reads d.id through the reference, so the id has to be set before the first topic
                // is built.
                auto topic = [&](const char* type) {
                    return QByteArray::fromStdString(base + type + "/" + edge + "/" + d.id);
                };
                d.birth = topic("DBIRTH");
                d.death = topic("DDEATH");
                d.data = topic("DDATA");
                // The size before push_back is the index this device is about to get.
                deviceOfCommandTopic_.insert(topic("DCMD"), int(devices_.size()));
                found = ofStation.emplace(station, int(devices_.size())).first;
                devices_.push_back(std::move(d));
            }
            of[i] = found->second;
            devices_[size_t(found->second)].tags.push_back(int(i));
        }
        deviceOf_.push_back(std::move(of));
        last_.emplace_back(l.tags.size());
        names_.push_back(std::move(names));
    }
}

SparkplugNode::~SparkplugNode() = default;

// Takes events from the links' threads and from the publisher's own callbacks. Only the event that
// finds the queue empty wakes the publisher, and it does so after the lock is released, so that a
// woken Pump does not run into it.
void SparkplugNode::Push(Event e) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        if (events_.size() >= eventLimit_) {
            // What is lost is made good by births from the links' tables.
            overflow_ = true;
            return;
        }
        wake = events_.empty();
        events_.push_back(std::move(e));
    }
    if (wake && wake_) wake_();
}

void SparkplugNode::TagUpdate(int link, int tag, const TagSnapshot& s) {
    Event e;
    e.kind = Event::Tag;
    e.link = link;
    e.index = tag;
    e.snap = s;
    Push(std::move(e));
}

void SparkplugNode::LinkStatus(int link, bool online) {
    Event e;
    e.kind = Event::Link;
    e.link = link;
    e.flag = online;
    Push(std::move(e));
}

void SparkplugNode::StationStatus(int link, int station, bool up) {
    Event e;
    e.kind = Event::Station;
    e.link = link;
    e.index = station;
    e.flag = up;
    Push(std::move(e));
}

// With a primary host the connection alone is not enough: hostOnline_ starts false on each
// connection and turns true with a STATE message.
bool SparkplugNode::Live() const { return connected_ && (state_.empty() || hostOnline_); }

// The will travels in the CONNECT, so this has to run before connecting. The same bdSeq goes into
// the NBIRTH of that connection, which lets a host match a death to its birth; the payload is kept
// for Death.
void SparkplugNode::SetWill(mosquitto* mosq) {
    // 0 for the first connection, one more for every further one, 255 followed by 0.
    bdSeq_ = connects_++ == 0 ? 0 : (bdSeq_ + 1) & 255;
    sparkplug::PayloadBuilder b(NowMs());
    b.AddInt64("bdSeq", bdSeq_);
    deathPayload_ = b.Encode();
    mosquitto_will_set_v5(mosq, ndeath_.c_str(), int(deathPayload_.size()), deathPayload_.constData(),
                          1, false, nullptr);
}

// After a clean disconnect the broker discards the will, so an orderly stop has to publish the
// death as a message of its own. It carries the will's payload and with it the same bdSeq.
OutMessage SparkplugNode::Death() const {
    OutMessage m;
    m.topic = QByteArray::fromStdString(ndeath_);
    m.payload = deathPayload_;
    m.retain = false;
    return m;
}

// Starts a session with nothing born, whatever the previous one had reached. hostTs_ is kept, so
// an outdated STATE is still recognised on the new connection. The births follow in Pump, after
// these subscriptions have been asked for.
void SparkplugNode::Connected(mosquitto* mosq) {
    connected_ = true;
    born_ = false;
    hostOnline_ = false;
    for (Device& d : devices_) d.born = false;
    mosquitto_subscribe_v5(mosq, nullptr, ncmd_.c_str(), 1, 0, nullptr);
    mosquitto_subscribe_v5(mosq, nullptr, dcmdFilter_.c_str(), 1, 0, nullptr);
    if (!state_.empty()) mosquitto_subscribe_v5(mosq, nullptr, state_.c_str(), 1, 0, nullptr);
    wake_();
}

// TakeWaiting returns messages that were sent but not acknowledged only after
// Outbox::ConnectionLost has put them back in the queue; called before that, this would hold just
// the unsent ones.
void SparkplugNode::Lost() {
    connected_ = false;
    born_ = false;
    for (Device& d : devices_) d.born = false;
    // What the outbox still has of the session: births and deaths mean nothing in the next
    // one; the data is held for it.
    for (OutMessage& m : outbox_.TakeWaiting())
        if (m.topic.contains("/DDATA/")) HoldData(m.topic, m.payload);
}

void SparkplugNode::UseStore(Store* store) { store_ = store; }

// Data must not overtake the births it refers to: this turns true once Birth has put them in the
// outbox.
bool SparkplugNode::Sending() const { return Live() && born_; }

// Messages in flight still count in the depth, so a depth of 5 with 3 in flight means 2 are yet to
// be sent.
bool SparkplugNode::StoreBusy() const { return store_ && store_->Depth() > store_->InFlight(); }

// Gives a stored message its seq at the moment of sending, because births and deaths that bypass
// the store take numbers from the same sequence. Call it in sending order. An id below liveFrom_
// is marked historical: with liveFrom_ at 120, message 119 is history and 120 is live.
QByteArray SparkplugNode::Restamp(const StoredMessage& m) {
    QByteArray p;
    if (!sparkplug::Restamp(m.payload, uint64_t(seq_), m.id < liveFrom_, &p)) {
        // Not a payload of the node's: it goes as it is, and takes no seq.
        Log(kWarning, QStringLiteral("sparkplug: a stored message on %1 does not decode")
                          .arg(QString::fromUtf8(m.topic)));
        return m.payload;
    }
    seq_ = (seq_ + 1) & 255;
    return p;
}

namespace {

// Sparkplug's births, deaths and data: QoS 0, not retained.
OutMessage NodeMessage(const QByteArray& topic, const QByteArray& payload) {
    OutMessage m;
    m.topic = topic;
    m.payload = payload;
    m.retain = false;
    m.qos = 0;
    return m;
}

} // namespace

// Numbering and queueing belong together: the outbox is first in, first out, so the broker sees
// the numbers in order, with 0 after 255.
void SparkplugNode::SendNext(const QByteArray& topic, sparkplug::PayloadBuilder& b) {
    b.SetSeq(uint64_t(seq_));
    seq_ = (seq_ + 1) & 255;
    outbox_.Push(NodeMessage(topic, b.Encode()));
}

void SparkplugNode::HoldData(const QByteArray& topic, const QByteArray& payload) {
    // With a store all data goes through it, live data too: at one QoS, so that the broker
    // keeps it in its order.
    if (store_)
        Keep(topic, payload);
    else
        held_->Hold(NodeMessage(topic, payload), int64_t(NowMs()));
}

// Needs store_ to be set; HoldData checks that.
void SparkplugNode::Keep(const QByteArray& topic, const QByteArray& payload) {
    StoredMessage m;
    m.topic = topic;
    m.payload = payload; // its seq and is_historical come as it is sent (Restamp)
    m.qos = 1;
    m.retain = false;
    m.tsMs = int64_t(NowMs());
    m.kind = kStoredData;
    if (store_->Push(std::move(m))) wake_();
}

// Pending holds tag indexes, not values: the values are read from last_ here, so a tag that
// changed three times since the last flush goes out once, with its latest value. 1200 pending tags
// make messages of 500, 500 and 200 metrics.
void SparkplugNode::Flush(Device& d) {
    if (d.pending.empty()) return;
    const LinkConfig& l = config_.links[size_t(d.link)];
    // Without the births of both node and device in this session a host could not place the data,
    // so it is held instead.
    const bool live = Live() && born_ && d.born;
    for (size_t at = 0; at < d.pending.size(); at += kMetricsPerMessage) {
        sparkplug::PayloadBuilder b(NowMs());
        const size_t end = std::min(d.pending.size(), at + kMetricsPerMessage);
        for (size_t i = at; i < end; ++i) {
            const int t = d.pending[i];
            b.AddTag(names_[size_t(d.link)][size_t(t)], l.tags[size_t(t)], last_[size_t(d.link)][size_t(t)],
                     l.tagOptions[size_t(t)].unit);
        }
        if (live && !store_) {
            SendNext(d.data, b);
        } else {
            HoldData(d.data, b.Encode());
        }
    }
    d.pending.clear();
}

// Carries the last known value of each of the device's tags, which is why the pending ones can be
// dropped afterwards. The write result is declared here because Apply later sends it as a metric
// of the device's data.
void SparkplugNode::DeviceBirth(Device& d) {
    const LinkConfig& l = config_.links[size_t(d.link)];
    sparkplug::PayloadBuilder b(NowMs());
    for (int t : d.tags)
        b.AddTag(names_[size_t(d.link)][size_t(t)], l.tags[size_t(t)], last_[size_t(d.link)][size_t(t)],
                 l.tagOptions[size_t(t)].unit);
    b.AddString(kWriteResult, QString(), true);
    SendNext(d.birth, b);
    d.born = true;
    d.pending.clear();
}

// The NBIRTH takes seq 0 and the devices that are up follow: three of them get 1, 2 and 3. A
// rebirth within a connection repeats bdSeq, which belongs to the will and not to the birth.
void SparkplugNode::Birth() {
    seq_ = 0; // an NBIRTH starts the sequence again
    // What the store has is older than these births: history, also when sent again.
    if (store_) liveFrom_ = store_->NextId();
    sparkplug::PayloadBuilder b(NowMs());
    b.AddInt64("bdSeq", bdSeq_);
    b.AddBoolean(kRebirth, false);
    SendNext(QByteArray::fromStdString(nbirth_), b);
    born_ = true;
    everBorn_ = true;
    for (Device& d : devices_) {
        d.born = false;
        if (d.Up()) DeviceBirth(d);
    }
    Log(kInfo, QStringLiteral("sparkplug: NBIRTH (bdSeq %1) and the births of %2 devices")
                   .arg(bdSeq_)
                   .arg(std::count_if(devices_.begin(), devices_.end(), [](const Device& d) { return d.born; })));
}

void SparkplugNode::Apply(const Event& e, bool send) {
    // `send`: births and data go out now (or are held); otherwise the event only updates the
    // tables the next births are made from.
    switch (e.kind) {
    case Event::Tag: {
        // Stored before the early returns below, so that the next birth has the value even when
        // nothing is sent for this event.
        last_[size_t(e.link)][size_t(e.index)] = e.snap;
        Device& d = devices_[size_t(deviceOf_[size_t(e.link)][size_t(e.index)])];
        if (!send || !d.Up()) return;
        if (Live() && !d.born) return; // its birth carries it
        if (!Live() && !everBorn_) return; // no host has seen the node yet: nothing to hold
        // A tag is listed once however often it changes; Flush picks up the newest value.
        if (std::find(d.pending.begin(), d.pending.end(), e.index) == d.pending.end())
            d.pending.push_back(e.index);
        return;
    }
    case Event::Link:
    case Event::Station:
        for (size_t i = 0; i < devices_.size(); ++i) {
            Device& d = devices_[i];
            if (d.link != e.link || (e.kind == Event::Station && d.station != e.index)) continue;
            const bool wasUp = d.Up();
            if (e.kind == Event::Link)
                d.linkUp = e.flag;
            else
                d.stationUp = e.flag;
            // A status that leaves Up() as it was sends nothing, so a repeated "online" causes no
            // second birth.
            if (!send || wasUp == d.Up()) continue;
            // Data from before the change has to go first: after the DDEATH the device has no
            // birth for it to refer to.
            Flush(d);
            // The flags are enough here; the births of the next live session are made from them.
            if (!Live()) continue;
            if (d.Up()) {
                DeviceBirth(d);
            } else if (d.born) {
                sparkplug::PayloadBuilder b(NowMs());
                SendNext(d.death, b);
                d.born = false;
            }
        }
        return;
    case Event::Write: {
        Device& d = devices_[size_t(e.device)];
        if (!send || !Live() || !d.born) return; // a result has no use later
        // Tag values that came before the outcome leave before it.
        Flush(d);
        const WriteOutcome& o = e.outcome;
        sparkplug::PayloadBuilder b(NowMs());
        b.AddString(kWriteResult, QLatin1String(ResultName(o.result)), false,
                    {{"metric", e.metric}, {"reason", o.reason}, {"code", QString::number(o.code)}});
        SendNext(d.data, b);
        return;
    }
    }
}

// Runs one pass: take events, send births if they are due, then held data, then the news. True
// means there is work left that can go on at once; false also covers events that wait for the
// store, since an acknowledgement brings the next pass.
bool SparkplugNode::Pump() {
    std::deque<Event> events;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        overflow = overflow_;
        overflow_ = false;
        if (overflow) {
            events_.clear();
        } else {
            // In a running session a pass takes at most 4096 events, to bound what it adds to the
            // outbox. Otherwise it takes them all, as they only update the tables or are merged
            // into held data.
            const size_t n = Live() && born_ ? std::min(events_.size(), kRoom * 4) : events_.size();
            events.insert(events.end(), std::make_move_iterator(events_.begin()),
                          std::make_move_iterator(events_.begin() + std::ptrdiff_t(n)));
            events_.erase(events_.begin(), events_.begin() + std::ptrdiff_t(n));
        }
    }
    if (overflow) {
        // News was lost: the tables are read again from the links, and all is born anew.
        Log(kWarning, QStringLiteral("sparkplug: too much news at once: births anew from the links' tables"));
        for (size_t k = 0; k < links_.size() && k < last_.size(); ++k) {
            for (size_t i = 0; i < last_[k].size(); ++i) last_[k][i] = links_[k]->Snapshot(int(i));
            for (Device& d : devices_)
                if (d.link == int(k)) d.linkUp = links_[k]->Online();
        }
        born_ = false;
    }
    if (!store_ && held_->Dropped() != heldDroppedLogged_) {
        Log(kWarning, QStringLiteral("sparkplug: held data full (%1 messages): %2 oldest dropped so far")
                          .arg(config_.mqtt.queueLimit)
                          .arg(held_->Dropped()));
        heldDroppedLogged_ = held_->Dropped();
    }
    if (Live() && !born_) {
        // Applied to the tables first so that the births carry these values; sending them
        // afterwards as data would repeat them.
        for (const Event& e : events) Apply(e, false);
        events.clear();
        Birth();
    }
    // Held data first, after the births, as history.
    bool more = false;
    if (Live() && !store_) { // the store sends its own
        std::vector<OutMessage> batch;
        while (held_->Size() > 0) {
            // Checked between batches of 64, so a pass may overshoot a little: from 1023 messages
            // one more full batch brings the outbox to 1087.
            if (outbox_.Size() >= kRoom) {
                more = true;
                break;
            }
            held_->Peek(64, &batch);
            for (OutMessage& m : batch) {
                QByteArray p;
                if (sparkplug::Restamp(m.payload, uint64_t(seq_), true, &p)) {
                    seq_ = (seq_ + 1) & 255;
                    m.payload = p;
                    outbox_.Push(std::move(m));
                }
            }
            // The whole batch goes, including messages Restamp could not read; left in place, they
            // would be peeked again without end.
            held_->Release(batch.size());
        }
    }
    if (more) {
        // The events wait their turn, ahead of those that came since.
        std::lock_guard<std::mutex> lock(eventsMutex_);
        events_.insert(events_.begin(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
        return true;
    }
    for (auto e = events.begin(); e != events.end(); ++e) {
        if (store_ && e->kind != Event::Tag && Live() && born_) {
            // A birth, death or write result goes past the store: it waits until the data
            // before it has been sent. The acknowledgements wake the publisher.
            for (Device& d : devices_) Flush(d);
            // Flush may just have put data into the store, so the check has to come after it. The
            // event at hand and those behind it go back to the front of the queue, ahead of newer
            // ones; the events already applied do not.
            if (StoreBusy()) {
                std::lock_guard<std::mutex> lock(eventsMutex_);
                events_.insert(events_.begin(), std::make_move_iterator(e),
                               std::make_move_iterator(events.end()));
                return false;
            }
        }
        Apply(*e, true);
    }
    // One flush at the end of the pass merges repeated changes of a tag into a single metric.
    for (Device& d : devices_) Flush(d);
    std::lock_guard<std::mutex> lock(eventsMutex_);
    return !events_.empty();
}

// True means the topic is the node's, also when the payload was refused; false leaves the message
// to the caller.
bool SparkplugNode::OnMessage(const std::string& topic, const QByteArray& payload) {
    if (!state_.empty() && topic == state_) {
        if (payload.size() > kMaxStateBytes) return true;
        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        const QJsonValue online = o.value(QStringLiteral("online"));
        if (!online.isBool()) {
            Log(kWarning, QStringLiteral("sparkplug: %1: no STATE payload of the standard's")
                              .arg(QString::fromStdString(topic)));
            return true;
        }
        // A missing timestamp reads as -1: such a STATE is taken, but leaves hostTs_ alone.
        const int64_t ts = int64_t(o.value(QStringLiteral("timestamp")).toDouble(-1));
        // An equal timestamp passes on purpose: after a reconnect hostOnline_ is false again, and
        // the same retained STATE has to be able to set it.
        if (ts >= 0 && ts < hostTs_) return true; // an older STATE than the one known
        if (ts >= 0) hostTs_ = ts;
        if (online.toBool() != hostOnline_)
            Log(kNotice, QStringLiteral("sparkplug: primary host %1 %2")
                             .arg(config_.mqtt.primaryHost,
                                  online.toBool() ? QStringLiteral("online")
                                                  : QStringLiteral("offline: data is held")));
        hostOnline_ = online.toBool();
        // Forgetting the births makes Pump send them anew when the host returns, ahead of the data
        // held meanwhile.
        if (!hostOnline_) {
            born_ = false;
            for (Device& d : devices_) d.born = false;
        }
        wake_();
        return true;
    }
    if (topic == ncmd_) {
        std::vector<sparkplug::CommandMetric> metrics;
        QString why;
        if (!sparkplug::DecodeCommand(payload, &metrics, &why)) {
            Log(kWarning, QStringLiteral("sparkplug: NCMD refused: %1").arg(why));
            return true;
        }
        for (const sparkplug::CommandMetric& m : metrics)
            if (m.name == kRebirth && m.kind == sparkplug::CommandMetric::Boolean && m.integer) {
                Log(kNotice, QStringLiteral("sparkplug: rebirth asked for"));
                // Clearing the flag is all that is needed: the next Pump finds the session live
                // but unborn and calls Birth.
                born_ = false;
                wake_();
            }
        return true;
    }
    const auto found = deviceOfCommandTopic_.constFind(QByteArray::fromStdString(topic));
    if (found == deviceOfCommandTopic_.constEnd()) return false;
    Command(*found, payload);
    return true;
}

// Queues the outcome instead of sending it: it may arrive on a link's thread, while seq_ and
// devices_ are used without a lock. The queue also keeps it behind tag updates that came earlier.
void SparkplugNode::WriteResult(int device, const QString& metric, const WriteOutcome& o) {
    Event e;
    e.kind = Event::Write;
    e.device = device;
    e.metric = metric;
    e.outcome = o;
    Push(std::move(e));
}

// Metrics are handled one by one, so a refused one does not stop the others, and each refusal is
// answered with a result of its own. A payload that does not decode gets one result with an empty
// metric name.
void SparkplugNode::Command(int device, const QByteArray& payload) {
    const Device& d = devices_[size_t(device)];
    const LinkConfig& l = config_.links[size_t(d.link)];
    auto refuse = [&](const QString& metric, const QString& why) {
        Log(kWarning, QStringLiteral("sparkplug: write of %1/%2 refused: %3")
                          .arg(QString::fromStdString(d.id), metric, why));
        WriteOutcome o;
        o.result = WriteOutcome::Refused;
        o.reason = why;
        WriteResult(device, metric, o);
    };
    std::vector<sparkplug::CommandMetric> metrics;
    QString why;
    if (!sparkplug::DecodeCommand(payload, &metrics, &why)) {
        refuse(QString(), why);
        return;
    }
    for (const sparkplug::CommandMetric& m : metrics) {
        const QString name = QString::fromStdString(m.name);
        const int t = l.TagIndex(name);
        // The name is looked up in the whole link, so a tag of another station would be found too;
        // comparing the device keeps a command to its own device's tags.
        if (t < 0 || deviceOf_[size_t(d.link)][size_t(t)] != device) {
            refuse(name, QStringLiteral("device %1 has no metric '%2'").arg(QString::fromStdString(d.id), name));
            continue;
        }
        TagWriteValue v;
        if (!sparkplug::CommandValue(m, l.tags[size_t(t)], &v.json, &why)) {
            refuse(name, why);
            continue;
        }
        // The outcome can come after this method has returned, hence the captures by value; the
        // node itself must outlive writes under way. When the submission fails, refuse reports it
        // instead.
        if (!SubmitTagWrite(config_, links_, l.name, name, v,
                            [this, device, name](const WriteOutcome& o) { WriteResult(device, name, o); },
                            &why))
            refuse(name, why);
    }
}

} // namespace talvek::gateway
