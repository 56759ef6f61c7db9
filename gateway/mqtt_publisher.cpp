#include "mqtt_publisher.h"

#include "log.h"
#include "sparkplug.h"
#include "tag_write.h"
#include "value_codec.h"
#include "wake.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <set>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvek::gateway {

namespace {

// Messages waiting for the broker's acknowledgement at one time.
constexpr size_t kWindow = 256;
constexpr int kMaxBackoffMs = 30000;
constexpr int kConnackTimeoutMs = 10000;
// While the queue overflows, its drops are logged at most this often.
constexpr int kDropLogMs = 10000;
// The retained topics under the prefix are read for at most this long at the first
// connection, and until none came for kScanQuietMs.
constexpr int kScanMs = 3000;
constexpr int kScanQuietMs = 300;

// The expiry of a link's retained tag and status messages: they are published again at least
// every `refresh`, so they must outlive that; past it they stand for as long as the link's
// values may go unconfirmed before they turn stale (or another refresh when they never do).
// Without refresh nothing is published again, and nothing can expire.
uint32_t ExpiryOf(const MqttConfig& m, const LinkConfig& l) {
    if (m.protocol != 5 || m.refreshMs <= 0) return 0;
    const int64_t ms = int64_t(m.refreshMs) + (l.staleAfterMs > 0 ? l.staleAfterMs : m.refreshMs);
    return uint32_t((ms + 999) / 1000);
}

QByteArray JsonString(const QString& s) {
    // A one-element array gives the string escaped as JSON wants it.
    QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
}

} // namespace

MqttPublisher::MqttPublisher(const GatewayConfig& config, const std::vector<LinkRunner*>& links)
    : config_(config), links_(links), outbox_(size_t(config.mqtt.queueLimit)),
      prefix_(config.mqtt.prefix.toStdString()) {
    for (size_t k = 0; k < config_.links.size(); ++k) {
        const LinkConfig& l = config_.links[k];
        std::vector<QByteArray> topics;
        std::vector<QByteArray> units;
        const std::string linkTopic = prefix_ + "/" + l.name.toStdString() + "/";
        const uint32_t expiry = ExpiryOf(config_.mqtt, l);
        statusTopics_.push_back(QByteArray::fromStdString(LinkStatusTopic(int(k))));
        statsTopics_.push_back(QByteArray::fromStdString(linkTopic + "$stats"));
        if (expiry > 0) expiryOfTopic_.insert(statusTopics_.back(), expiry);
        for (size_t i = 0; i < l.tags.size(); ++i) {
            topics.push_back(QByteArray::fromStdString(linkTopic + l.tags[i].name.toStdString()));
            if (expiry > 0) expiryOfTopic_.insert(topics.back(), expiry);
            const QString& unit = l.tagOptions[i].unit;
            units.push_back(unit.isEmpty() ? QByteArray("null") : JsonString(unit));
        }
        tagTopics_.push_back(std::move(topics));
        unitJson_.push_back(std::move(units));
    }
    lastStatus_.assign(config_.links.size(), 0);
#ifdef TALVEK_GATEWAY_SPARKPLUG
    if (config_.mqtt.format == MqttConfig::Sparkplug)
        sparkplug_ = std::make_unique<SparkplugNode>(config_, links_, outbox_, [this] { wake_.Wake(); });
#endif
    for (const LinkConfig& l : config_.links) lastQueued_.emplace_back(l.tags.size());
}

MqttPublisher::~MqttPublisher() {
    if (thread_.joinable()) Finish(0);
}

std::string MqttPublisher::GatewayStatusTopic() const {
    return prefix_ + "/$gateway/" + config_.name.toStdString();
}

std::string MqttPublisher::LinkStatusTopic(int link) const {
    return prefix_ + "/" + config_.links[size_t(link)].name.toStdString() + "/$status";
}

bool MqttPublisher::Prepare(QString* error) {
    const MqttConfig& m = config_.mqtt;
    QString file = m.credentialsFile;
    // Under systemd, LoadCredential=mqtt:FILE hands the file over in the credentials directory.
    const QByteArray credDir = qgetenv("CREDENTIALS_DIRECTORY");
    if (file.isEmpty() && !credDir.isEmpty() &&
        QFileInfo::exists(QString::fromLocal8Bit(credDir) + QStringLiteral("/mqtt")))
        file = QString::fromLocal8Bit(credDir) + QStringLiteral("/mqtt");
    if (!file.isEmpty()) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("credentials %1: cannot open: %2").arg(file, f.errorString());
            return false;
        }
        const QList<QByteArray> lines = f.readAll().split('\n');
        username_ = lines.value(0).trimmed();
        password_ = lines.value(1);
        if (password_.endsWith('\r')) password_.chop(1);
        if (username_.isEmpty()) {
            *error = QStringLiteral("credentials %1: the first line must hold the user name").arg(file);
            return false;
        }
        if (QFileInfo(f).permissions() & (QFile::ReadGroup | QFile::ReadOther))
            Log(kWarning, QStringLiteral("credentials %1 can be read by others than its owner "
                                         "(chmod 600 it)")
                              .arg(file));
    } else if (const char* user = std::getenv("TALVEK_MQTT_USERNAME")) {
        username_ = user;
        if (const char* pass = std::getenv("TALVEK_MQTT_PASSWORD")) password_ = pass;
    }
    if (!wake_.valid()) {
        *error = QStringLiteral("eventfd failed");
        return false;
    }
    if (config_.store.enabled) {
        store_ = Store::Open(config_.store, error);
        if (!store_) return false;
        if (store_->Recovered() > 0)
            Log(kNotice, QStringLiteral("store %1: %2 messages of an earlier run to send first")
                             .arg(config_.store.path)
                             .arg(store_->Recovered()));
        if (sparkplug_) sparkplug_->UseStore(store_.get());
    }
    return true;
}

bool MqttPublisher::Queue(OutMessage m, int64_t tsMs, int64_t* id) {
    if (!store_) return outbox_.Push(std::move(m));
    StoredMessage s;
    s.topic = std::move(m.topic);
    s.payload = std::move(m.payload);
    s.qos = m.qos;
    s.retain = m.retain;
    s.tsMs = tsMs;
    s.held = held_.load(std::memory_order_relaxed);
    return store_->Push(std::move(s), id);
}

void MqttPublisher::Start() {
    thread_ = std::thread([this] { Run(); });
}

void MqttPublisher::Finish(int timeoutMs) {
    finishDeadlineMs_.store(SteadyMs() + timeoutMs);
    finishing_.store(true);
    wake_.Wake();
    if (thread_.joinable()) thread_.join();
    if (scanThread_.joinable()) scanThread_.join();
}

void MqttPublisher::TagUpdate(int link, int tag, const TagSnapshot& s) {
    if (sparkplug_) return sparkplug_->TagUpdate(link, tag, s);
    OutMessage m = TagMessage(link, tag, s);
    if (store_ && RepeatOfHeld(link, tag, m.payload)) return;
    int64_t id = 0;
    if (Queue(std::move(m), s.ts, &id)) wake_.Wake();
    if (store_) lastQueued_[size_t(link)][size_t(tag)].id = id;
}

bool MqttPublisher::RepeatOfHeld(int link, int tag, const QByteArray& payload) {
    // The refresh after a reconnection repeats every tag's last message, for a broker that lost
    // its retained ones. Where that message went into the store after the connection was lost,
    // it is still there or went out on the new connection: the repeat would be a second copy of
    // one update. Not so when the store has dropped it.
    LastQueued& q = lastQueued_[size_t(link)][size_t(tag)];
    const uint64_t losses = losses_.load();
    const bool repeat = losses > 0 && q.losses == losses && q.payload == payload &&
                        SteadyMs() < skipRepeatsUntilMs_.load() && q.id > store_->DroppedThrough();
    if (!repeat) q = LastQueued{losses, payload, 0};
    return repeat;
}

OutMessage MqttPublisher::TagMessage(int link, int tag, const TagSnapshot& s) const {
    OutMessage m;
    m.topic = tagTopics_[size_t(link)][size_t(tag)];
    QByteArray& p = m.payload;
    p.reserve(96);
    p += "{\"value\":";
    p += s.quality == Quality::Bad ? QByteArray("null") : ValuesJson(s.values);
    p += ",\"unit\":";
    p += unitJson_[size_t(link)][size_t(tag)];
    p += ",\"quality\":\"";
    p += QualityName(s.quality);
    p += "\",\"ts\":";
    char ts[24];
    p.append(ts, int(std::to_chars(ts, ts + sizeof ts, qint64(s.ts)).ptr - ts));
    if (!s.reason.isEmpty()) {
        p += ",\"reason\":";
        p += JsonString(s.reason);
    }
    p += '}';
    return m;
}

void MqttPublisher::LinkStatus(int link, bool online) {
    if (sparkplug_) return sparkplug_->LinkStatus(link, online);
    OutMessage m;
    m.topic = statusTopics_[size_t(link)];
    m.payload = online ? "online" : "offline";
    bool wake = false;
    {
        // A refresh of the status never overtakes the update it repeats.
        std::lock_guard<std::mutex> lock(statusMutex_);
        lastStatus_[size_t(link)] = online;
        wake = Queue(std::move(m), QDateTime::currentMSecsSinceEpoch());
    }
    if (wake) wake_.Wake();
}

void MqttPublisher::RefreshStatus() {
    std::lock_guard<std::mutex> lock(statusMutex_);
    for (size_t k = 0; k < statusTopics_.size(); ++k) {
        OutMessage m;
        m.topic = statusTopics_[k];
        m.payload = lastStatus_[k] ? "online" : "offline";
        Queue(std::move(m), QDateTime::currentMSecsSinceEpoch());
    }
}

void MqttPublisher::StationStatus(int link, int station, bool up) {
    if (sparkplug_) sparkplug_->StationStatus(link, station, up);
}

void MqttPublisher::LinkStats(int link, const QByteArray& json) {
    if (sparkplug_) return; // the link counters are JSON's
    OutMessage m;
    m.topic = statsTopics_[size_t(link)];
    m.payload = json;
    // The gateway's own losses beside the link's counters: what the queue and the log dropped.
    if (m.payload.endsWith('}')) {
        m.payload.chop(1);
        m.payload += ",\"queue_dropped\":" + QByteArray::number(qulonglong(outbox_.Dropped())) +
                     ",\"log_dropped\":" + QByteArray::number(qulonglong(LogDropped()));
        if (store_)
            m.payload += ",\"store_depth\":" + QByteArray::number(qulonglong(store_->Depth())) +
                         ",\"store_bytes\":" + QByteArray::number(qlonglong(store_->Bytes())) +
                         ",\"store_dropped\":" + QByteArray::number(qulonglong(store_->Dropped()));
        m.payload += '}';
    }
    m.retain = false;
    if (Queue(std::move(m), QDateTime::currentMSecsSinceEpoch())) wake_.Wake();
}

void MqttPublisher::ConnectCb(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<MqttPublisher*>(self)->OnConnect(rc);
}

void MqttPublisher::DisconnectCb(mosquitto*, void* self, int, const mosquitto_property*) {
    // Handled where the loop calls return their error.
    (void)self;
}

void MqttPublisher::PublishCb(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    static_cast<MqttPublisher*>(self)->OnPublish(mid, reason);
}

void MqttPublisher::MessageCb(mosquitto*, void* self, const mosquitto_message* msg,
                              const mosquitto_property* props) {
    static_cast<MqttPublisher*>(self)->OnMessage(msg, props);
}

mosquitto* MqttPublisher::NewClient(const QByteArray& id, void* userData, const char** why,
                                    int* rc) {
    const MqttConfig& m = config_.mqtt;
    mosquitto* c = mosquitto_new(id.constData(), true, userData);
    if (!c) {
        *why = "cannot create a client";
        *rc = MOSQ_ERR_NOMEM;
        return nullptr;
    }
    mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION,
                         m.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    if (!username_.isEmpty())
        mosquitto_username_pw_set(c, username_.constData(),
                                  password_.isEmpty() ? nullptr : password_.constData());
    if (m.tls) {
        auto local = [](const QString& s) { return s.toLocal8Bit(); };
        const QByteArray ca = local(m.caFile), caPath = local(m.caPath), cert = local(m.certFile),
                         key = local(m.keyFile);
        const int tlsRc = mosquitto_tls_set(c, ca.isEmpty() ? nullptr : ca.constData(),
                                         caPath.isEmpty() ? nullptr : caPath.constData(),
                                         cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (tlsRc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(c);
            *why = "TLS settings refused";
            *rc = tlsRc;
            return nullptr;
        }
        if (m.tlsInsecure) mosquitto_tls_insecure_set(c, true);
    }
    return c;
}

void MqttPublisher::Connect() {
    const MqttConfig& m = config_.mqtt;
    const char* why = nullptr;
    int failure = 0;
    mosq_ = NewClient(m.clientId.toUtf8(), this, &why, &failure);
    if (!mosq_) {
        Lost(why, failure);
        return;
    }
    mosquitto_connect_v5_callback_set(mosq_, &ConnectCb);
    mosquitto_disconnect_v5_callback_set(mosq_, &DisconnectCb);
    mosquitto_publish_v5_callback_set(mosq_, &PublishCb);
    mosquitto_message_v5_callback_set(mosq_, &MessageCb);
    const std::string will = GatewayStatusTopic();
    if (sparkplug_)
        sparkplug_->SetWill(mosq_);
    else
        mosquitto_will_set_v5(mosq_, will.c_str(), 7, "offline", 1, true, nullptr);
    const QByteArray host = m.host.toUtf8();
    connectStartedMs_ = SteadyMs();
    const int rc = mosquitto_connect_bind_async(mosq_, host.constData(), m.port, m.keepaliveS, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) Lost("cannot connect", rc);
}

void MqttPublisher::Lost(const char* why, int rc) {
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    if (connected_ || backoffMs_ == 500)
        Log(kWarning, QStringLiteral("mqtt %1:%2: %3: %4; %5 messages queued")
                          .arg(config_.mqtt.host)
                          .arg(config_.mqtt.port)
                          .arg(QLatin1String(why), QString::fromUtf8(mosquitto_strerror(rc)))
                          .arg(outbox_.Size()));
    if (store_ && connected_) losses_.fetch_add(1);
    connected_ = false;
    justConnected_ = false;
    heldSock_ = -1;
    outbox_.ConnectionLost();
    if (sparkplug_) sparkplug_->Lost();
    if (store_) {
        store_->ConnectionLost();
        held_.store(true);
    }
    nextAttemptMs_ = SteadyMs() + backoffMs_;
    backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
}

void MqttPublisher::OnConnect(int rc) {
    if (rc != 0) {
        Log(kError, QStringLiteral("mqtt %1:%2: connection refused: %3")
                        .arg(config_.mqtt.host)
                        .arg(config_.mqtt.port)
                        .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return; // the broker closes the connection; the loop notices
    }
    // Publishing from inside libmosquitto's callback would take its locks in another order
    // than a publish from the loop: the rest is done once the loop call has returned.
    connected_ = true;
    backoffMs_ = 500;
    justConnected_ = true;
}

void MqttPublisher::Connected() {
    justConnected_ = false;
    HoldOutput();
    Log(kNotice, QStringLiteral("mqtt %1:%2: connected").arg(config_.mqtt.host).arg(config_.mqtt.port));
    if (sparkplug_) {
        sparkplug_->Connected(mosq_);
        everConnected_ = true;
        return;
    }
    OutMessage online;
    online.topic = QByteArray::fromStdString(GatewayStatusTopic());
    online.payload = "online";
    int mid = 0;
    PublishNow(online, &mid);
    const std::string sub = prefix_ + "/+/+/set";
    mosquitto_subscribe_v5(mosq_, nullptr, sub.c_str(), 1, 0, nullptr);
    if (everConnected_) {
        // The broker may have lost its retained messages: every link's status and every tag
        // go out again, behind what is queued.
        RefreshStatus();
        // The links' next housekeeping pass makes the refresh (RepeatOfHeld).
        skipRepeatsUntilMs_.store(SteadyMs() + 2000);
        for (LinkRunner* l : links_) l->RequestRefresh();
        wake_.Wake();
    } else {
        // On a thread of its own: the links' messages meanwhile go out as ever.
        scanThread_ = std::thread([this] { ClearRemoved(); });
    }
    everConnected_ = true;
}

void MqttPublisher::ClearRemoved() {
    struct Scan {
        std::string filter;
        bool subscribed = false;
        bool failed = false;
        int64_t lastMs = 0;
        std::set<std::string> topics;
    } scan;
    scan.filter = prefix_ + "/#";
    const char* why = nullptr;
    int rc = 0;
    mosquitto* c = NewClient((config_.mqtt.clientId + QStringLiteral("-scan")).toUtf8(), &scan,
                             &why, &rc);
    if (!c) return;
    mosquitto_connect_callback_set(c, [](mosquitto* m, void* d, int result) {
        auto* sc = static_cast<Scan*>(d);
        if (result != 0)
            sc->failed = true;
        else
            mosquitto_subscribe(m, nullptr, sc->filter.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(c, [](mosquitto*, void* d, int, int, const int*) {
        auto* sc = static_cast<Scan*>(d);
        sc->subscribed = true;
        sc->lastMs = SteadyMs();
    });
    mosquitto_message_callback_set(c, [](mosquitto*, void* d, const mosquitto_message* msg) {
        auto* sc = static_cast<Scan*>(d);
        // Live messages are the gateway's own; what the broker kept comes flagged retained.
        if (!msg->retain || !msg->topic || msg->payloadlen == 0) return;
        sc->topics.insert(msg->topic);
        sc->lastMs = SteadyMs();
    });
    const QByteArray host = config_.mqtt.host.toUtf8();
    const int64_t start = SteadyMs();
    rc = mosquitto_connect(c, host.constData(), config_.mqtt.port, config_.mqtt.keepaliveS);
    while (rc == MOSQ_ERR_SUCCESS && !scan.failed && !finishing_.load()) {
        const int64_t now = SteadyMs();
        if (now - start > kScanMs || (scan.subscribed && now - scan.lastMs >= kScanQuietMs)) break;
        rc = mosquitto_loop(c, 50, 1);
    }
    const bool complete = scan.subscribed && SteadyMs() - scan.lastMs >= kScanQuietMs;
    mosquitto_disconnect(c);
    mosquitto_destroy(c);
    if (!scan.subscribed) {
        Log(kWarning, QStringLiteral("mqtt: the retained topics under %1 could not be read; "
                                     "those of removed tags stay")
                          .arg(QString::fromStdString(scan.filter)));
        return;
    }

    // <prefix>/<link>/<tag> and <prefix>/<link>/$status are the gateway's; the configuration
    // says which of them it still has.
    std::set<std::string> known;
    for (const auto& topics : tagTopics_)
        for (const QByteArray& t : topics) known.insert(t.toStdString());
    for (const QByteArray& t : statusTopics_) known.insert(t.toStdString());
    const std::string head = prefix_ + "/";
    int cleared = 0;
    for (const std::string& t : scan.topics) {
        if (t.compare(0, head.size(), head) != 0 || known.count(t)) continue;
        const std::string rest = t.substr(head.size());
        const size_t slash = rest.find('/');
        if (slash == 0 || slash == std::string::npos || rest[0] == '$' ||
            rest.find('/', slash + 1) != std::string::npos || slash + 1 == rest.size())
            continue;
        OutMessage m;
        m.topic = QByteArray::fromStdString(t);
        Queue(std::move(m), QDateTime::currentMSecsSinceEpoch()); // empty and retained: clears it
        ++cleared;
    }
    if (cleared > 0) wake_.Wake();
    if (cleared > 0)
        Log(kNotice, QStringLiteral("mqtt: cleared %1 retained topic%2 of tags or links no longer "
                                    "configured")
                         .arg(cleared)
                         .arg(cleared == 1 ? QString() : QStringLiteral("s")));
    if (!complete)
        Log(kWarning, QStringLiteral("mqtt: reading the retained topics under %1 took too long; "
                                     "some of removed tags may stay")
                          .arg(QString::fromStdString(scan.filter)));
}

void MqttPublisher::HoldOutput() {
    // The library makes a write of its own for every packet. Sent as they are made, a busy
    // queue goes out one small segment a message, in step with the broker's
    // acknowledgements, and the broker then spends a wake-up and a read on every message:
    // that, not the gateway, limits what it takes. Held (TCP_CORK) and let go once a pass of
    // the loop, all that a pass writes leaves together: the messages the acknowledgements
    // let the library send, what the window takes from the queue, the acknowledgements of
    // incoming writes. Not held where the socket is no TCP socket.
    const int on = 1;
    const int fd = mosquitto_socket(mosq_);
    heldSock_ = fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0 ? fd : -1;
}

void MqttPublisher::Flush() {
    // Setting TCP_NODELAY sends what is held at once, also while TCP_CORK stays set.
    if (heldSock_ < 0 || !mosq_ || mosquitto_socket(mosq_) != heldSock_) return;
    const int on = 1;
    ::setsockopt(heldSock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void MqttPublisher::OnPublish(int mid, int reason) {
    if (mid == statusMid_) statusAcked_ = true;
    if (reason >= 0x80)
        Log(kWarning, QStringLiteral("mqtt: the broker refused a message (reason %1)").arg(reason));
    if (!store_ || !store_->Acked(mid)) outbox_.Acked(mid);
}

bool MqttPublisher::PublishNow(const OutMessage& m, int* mid, bool expire) {
    mosquitto_property* props = nullptr;
    if (expire && m.retain && !m.payload.isEmpty() && !expiryOfTopic_.isEmpty()) {
        const uint32_t expiry = expiryOfTopic_.value(m.topic, 0);
        if (expiry > 0) mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry);
    }
    if (!m.correlation.isEmpty() && config_.mqtt.protocol == 5)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.constData(),
                                      uint16_t(std::min<int>(int(m.correlation.size()), 65535)));
    const int rc = mosquitto_publish_v5(mosq_, mid, m.topic.constData(), int(m.payload.size()),
                                        m.payload.constData(), m.qos, m.retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::Drain() {
    OutMessage m;
    uint64_t seq = 0;
    while (connected_ && outbox_.Next(kWindow, &m, &seq)) {
        int mid = 0;
        if (!PublishNow(m, &mid)) {
            Lost("publish failed", MOSQ_ERR_CONN_LOST);
            return;
        }
        outbox_.MarkSent(seq, mid);
        // QoS 0 has no acknowledgement: handed to the library, it is done.
        if (m.qos == 0) outbox_.Acked(mid);
    }
    // The edge node's data waits for its births.
    if (store_ && (!sparkplug_ || sparkplug_->Sending())) DrainStore();
}

void MqttPublisher::DrainStore() {
    StoredMessage s;
    while (connected_ && store_->Next(kWindow, &s)) {
        OutMessage m;
        m.topic = s.topic;
        m.payload = s.kind != 0 && sparkplug_ ? sparkplug_->Restamp(s) : s.payload;
        m.qos = s.qos;
        m.retain = s.retain;
        int mid = 0;
        if (!PublishNow(m, &mid)) {
            Lost("publish failed", MOSQ_ERR_CONN_LOST);
            return;
        }
        store_->MarkSent(s, mid);
    }
    // Everything the absence held has been sent: what comes now is live again.
    if (connected_ && store_->Depth() <= store_->InFlight()) held_.store(false, std::memory_order_relaxed);
}

void MqttPublisher::LogDrops(int64_t now) {
    // Once when the queue starts to overflow, then at most every kDropLogMs while it goes on:
    // an overflowing queue drops messages all the time.
    const uint64_t dropped = outbox_.Dropped();
    if (dropped == droppedLogged_ || now < dropLogDueMs_) return;
    Log(kWarning, QStringLiteral("mqtt: queue full (%1 messages): %2 oldest dropped so far")
                      .arg(config_.mqtt.queueLimit)
                      .arg(dropped));
    droppedLogged_ = dropped;
    dropLogDueMs_ = now + kDropLogMs;
}

void MqttPublisher::LogStore(int64_t now) {
    if (!store_) return;
    const QString error = store_->TakeError();
    if (!error.isEmpty()) Log(kError, error); // the log holds a repeated line back
    const uint64_t dropped = store_->Dropped();
    if (dropped == storeDroppedLogged_ || now < storeDropLogDueMs_) return;
    Log(kWarning, QStringLiteral("store %1: full (max-bytes %2, max-age %3 s): %4 oldest messages "
                                 "dropped so far")
                      .arg(config_.store.path)
                      .arg(config_.store.maxBytes)
                      .arg(config_.store.maxAgeMs / 1000)
                      .arg(dropped));
    storeDroppedLogged_ = dropped;
    storeDropLogDueMs_ = now + kDropLogMs;
}

void MqttPublisher::OnMessage(const mosquitto_message* msg, const mosquitto_property* props) {
    const std::string topic = msg->topic ? msg->topic : "";
    const std::string resultTopic = topic + "/result";
    QByteArray correlation;
    void* data = nullptr;
    uint16_t len = 0;
    if (props && mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        correlation = QByteArray(static_cast<const char*>(data), len);
        std::free(data);
    }
    const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
    if (sparkplug_) {
        sparkplug_->OnMessage(topic, payload);
        return;
    }
    QJsonValue correlationField;
    auto answer = [this, resultTopic, correlation](const WriteOutcome& o, const QJsonValue& field) {
        QJsonObject r;
        r.insert(QStringLiteral("result"), QLatin1String(ResultName(o.result)));
        r.insert(QStringLiteral("code"), o.code);
        // The library's text of an abandonment's code, so that no client decodes the number.
        if (o.result == WriteOutcome::Abandoned)
            r.insert(QStringLiteral("codeText"), runtime::CodeText(o.code));
        r.insert(QStringLiteral("reason"), o.reason);
        if (!field.isUndefined() && !field.isNull()) r.insert(QStringLiteral("correlation"), field);
        r.insert(QStringLiteral("ts"), double(QDateTime::currentMSecsSinceEpoch()));
        OutMessage m;
        m.topic = QByteArray::fromStdString(resultTopic);
        m.payload = QJsonDocument(r).toJson(QJsonDocument::Compact);
        m.retain = false;
        m.correlation = correlation;
        if (outbox_.Push(std::move(m))) wake_.Wake();
    };
    auto refuse = [&](const QString& why) {
        WriteOutcome o;
        o.result = WriteOutcome::Refused;
        o.reason = why;
        Log(kWarning, QStringLiteral("mqtt: write on %1 refused: %2")
                          .arg(QString::fromStdString(topic), why));
        answer(o, correlationField);
    };

    // <prefix>/<link>/<tag>/set
    const std::string head = prefix_ + "/";
    if (topic.compare(0, head.size(), head) != 0) return;
    const QStringList levels = QString::fromStdString(topic.substr(head.size())).split(QLatin1Char('/'));
    if (levels.size() != 3 || levels.at(2) != QLatin1String("set")) return;

    QJsonValue value;
    const QByteArray trimmed = payload.trimmed();
    const bool object = trimmed.startsWith('{');
    if (object) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(trimmed, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) {
            refuse(QStringLiteral("the payload is not a JSON object: %1").arg(err.errorString()));
            return;
        }
        value = doc.object().value(QStringLiteral("value"));
        correlationField = doc.object().value(QStringLiteral("correlation"));
        if (value.isUndefined()) {
            refuse(QStringLiteral("the object has no \"value\""));
            return;
        }
    }
    TagWriteValue v;
    if (object)
        v.json = value;
    else
        v.raw = trimmed;
    QString why;
    if (!SubmitTagWrite(config_, links_, levels.at(0), levels.at(1), v,
                        [answer, correlationField](const WriteOutcome& o) { answer(o, correlationField); },
                        &why))
        refuse(why);
}

void MqttPublisher::PublishFinal() {
    // Past the queue, straight to the library, which keeps what the broker cannot take yet:
    // what is still queued would only say what these say. Without expiry: they stay.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (size_t k = 0; k < tagTopics_.size(); ++k) {
        TagSnapshot bad;
        bad.ts = now;
        for (size_t i = 0; i < tagTopics_[k].size(); ++i)
            PublishNow(TagMessage(int(k), int(i), bad), nullptr, false);
        OutMessage off;
        off.topic = statusTopics_[k];
        off.payload = "offline";
        PublishNow(off, nullptr, false);
    }
}

void MqttPublisher::Run() {
    bool offlineSent = false;
    for (;;) {
        const int64_t now = SteadyMs();
        if (finishing_.load()) {
            const bool late = now >= finishDeadlineMs_.load();
            if (!connected_) {
                if (mosq_) mosquitto_destroy(mosq_);
                mosq_ = nullptr;
                if (outbox_.Size() > 0)
                    Log(kWarning, QStringLiteral("mqtt: no broker at the end: %1 messages not delivered")
                                      .arg(outbox_.Size()));
                break;
            }
            const bool storeSends = store_ && store_->Depth() > 0 && (!sparkplug_ || sparkplug_->Sending());
            if (!late && (outbox_.Size() > 0 || storeSends)) {
                // still sending what is queued
            } else if (!offlineSent) {
                OutMessage off;
                if (sparkplug_) {
                    off = sparkplug_->Death(); // the host sets every metric of the node stale
                } else {
                    PublishFinal();
                    off.topic = QByteArray::fromStdString(GatewayStatusTopic());
                    off.payload = "offline";
                }
                statusAcked_ = false;
                PublishNow(off, &statusMid_);
                offlineSent = true;
                finishDeadlineMs_.store(std::max(finishDeadlineMs_.load(), now) + 2000);
            } else if (statusAcked_ || late) {
                if (outbox_.Size() > 0)
                    Log(kWarning, QStringLiteral("mqtt: %1 messages not delivered at the end")
                                      .arg(outbox_.Size()));
                // A normal disconnect: the broker does not send the will.
                mosquitto_disconnect_v5(mosq_, 0, nullptr);
                mosquitto_loop_write(mosq_, 1);
                Flush();
                mosquitto_destroy(mosq_);
                mosq_ = nullptr;
                connected_ = false;
                break;
            }
        }
        if (!mosq_ && now >= nextAttemptMs_) Connect();
        if (mosq_ && !connected_ && now - connectStartedMs_ > kConnackTimeoutMs)
            Lost("no answer from the broker", MOSQ_ERR_TIMEOUT);
        // Also while the broker is away: what changes meanwhile is held.
        if (sparkplug_ && !offlineSent && sparkplug_->Pump()) wake_.Wake();
        if (connected_ && !offlineSent) {
            if (!sparkplug_ && config_.mqtt.refreshMs > 0 && now >= nextStatusRefreshMs_) {
                // Status topics change seldom: refreshed as the tags are, they do not expire
                // while the gateway runs.
                if (nextStatusRefreshMs_ > 0) RefreshStatus();
                nextStatusRefreshMs_ = now + config_.mqtt.refreshMs;
            }
            Drain();
        }
        LogDrops(now);
        int commitInMs = -1;
        if (store_) {
            commitInMs = store_->Commit();
            LogStore(now);
        }

        pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = pollfd{wake_.fd(), POLLIN, 0};
        const int sock = mosq_ ? mosquitto_socket(mosq_) : -1;
        if (sock >= 0)
            fds[n++] = pollfd{sock, short(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        int timeout = 200;
        if (!mosq_) timeout = int(std::clamp<int64_t>(nextAttemptMs_ - now, 0, 200));
        if (finishing_.load()) timeout = std::min(timeout, 20);
        if (commitInMs >= 0) timeout = std::min(timeout, std::max(commitInMs, 1));
        Flush();
        ::poll(fds, n, timeout);
        if (fds[0].revents & POLLIN) wake_.Drain();
        if (!mosq_) continue;
        int rc = MOSQ_ERR_SUCCESS;
        if (n > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) rc = mosquitto_loop_read(mosq_, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 64);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS) Lost(connected_ ? "connection lost" : "cannot connect", rc);
        else if (justConnected_)
            Connected();
    }
    if (store_) {
        store_->Commit(true);
        LogStore(SteadyMs());
        if (store_->Depth() > 0)
            Log(kNotice, QStringLiteral("store %1: %2 messages kept for the next start")
                             .arg(config_.store.path)
                             .arg(store_->Depth()));
    }
}

} // namespace talvek::gateway
