/*
 * Gathers what the links, the MQTT publisher and the Modbus server know about themselves into
 * plain structs, and describes each figure of those structs in a table. A sampler thread walks the
 * tags and stations and leaves its findings in states_ and the tag counts, under mutex_. Links()
 * and Gateway() combine that last sample with counters read at the moment of the call. The tables
 * then turn a filled struct into typed values through one getter per row, where a negative number
 * in an optional field becomes "not measured". Start comes after construction, and Stop ends the
 * sampler before the object goes.
 */
#include "figures.h"

#include "log.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"
#include "wake.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

namespace talvek::gateway {

namespace {

using Clock = std::chrono::steady_clock;
// Set when the program is loaded: the uptime counts from here.
const Clock::time_point kStarted = Clock::now();

// Wall clock, for times that are shown; it can jump when the system time is set, so durations and
// rates use a steady clock instead.
int64_t WallMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Readable far end of a link, for example "tcp plc:502" for host plc and port 502. A link of kind
// None gives an empty string.
std::string Peer(const LinkConfig& l) {
    switch (l.kind) {
    case LinkConfig::Tcp:
        return "tcp " + l.tcpHost.toStdString() + ":" + std::to_string(l.tcpPort);
    case LinkConfig::Serial:
        return "serial " + l.serial.device.toStdString();
    case LinkConfig::Sim:
        return "built-in simulator";
    case LinkConfig::None:
        break;
    }
    return "";
}

// Counts the stations whose state equals `up`, so the calls with true and with false together add
// up to all stations of the link.
int64_t Stations(const LinkFigures& l, bool up) {
    return std::count_if(l.stations.begin(), l.stations.end(),
                         [up](const StationFigures& s) { return s.up == up; });
}

using V = FigureValue;
using LF = LinkFigures;
using GF = GatewayFigures;

} // namespace

const std::vector<Figure<LinkFigures>>& LinkFigureTable() {
    using F = Figure<LinkFigures>;
    // Built at the first call and kept until the program ends, so callers may hold the reference.
    // The getters capture nothing, which is what lets them be stored as plain function pointers.
    static const std::vector<F> table = {
        {F::Gauge, "online", "1 while the link is connected to its device, 0 while it is down",
         [](const LF& l) { return V::State(l.online); }},
        {F::Counter, "requests", "Requests sent, each answer (or its absence) handed to the driver",
         [](const LF& l) { return V::Count(l.requests); }},
        {F::Counter, "good", "Answers the driver took as good",
         [](const LF& l) { return V::Count(l.good); }},
        {F::Counter, "retries", "Failed answers whose request is sent again",
         [](const LF& l) { return V::Count(l.retries); }},
        {F::Counter, "abandoned", "Requests given up after their last retry",
         [](const LF& l) { return V::Count(l.abandoned); }},
        {F::Counter, "lateBytes",
         "Bytes thrown away because they came outside a request's own answer window",
         [](const LF& l) { return V::Count(l.lateBytes); }},
        {F::Counter, "untrustedExchanges",
         "Exchanges failed because bytes came outside the request's own answer window",
         [](const LF& l) { return V::Count(l.untrustedExchanges); }},
        {F::Gauge, "answerTimeSeconds",
         "The device's answer time the link learned: time to an answer's first byte beyond the "
         "request's line time, the second longest of the last 32 trusted answers (absent until "
         "one is learned)",
         [](const LF& l) {
             // Microseconds become seconds: 250000 gives 0.25. The test is for below zero, so a
             // measured 0 is still shown.
             return l.answerTimeUs < 0 ? V::NotMeasured() : V::Number(double(l.answerTimeUs) / 1e6);
         }},
        {F::Counter, "passes", "Whole passes of the read plan",
         [](const LF& l) { return V::Count(l.passes); }},
        {F::Gauge, "lastPassSeconds",
         "Duration of the last whole pass of the read plan (absent before the first)",
         [](const LF& l) {
             return l.lastPassUs < 0 ? V::NotMeasured() : V::Number(double(l.lastPassUs) / 1e6);
         }},
        {F::Counter, "updates", "Tag changes the link reported to the outputs",
         [](const LF& l) { return V::Count(l.updates); }},
        {F::Counter, "writesAcknowledged", "Writes the device acknowledged",
         [](const LF& l) { return V::Count(l.writesAcknowledged); }},
        {F::Counter, "writesFailed", "Writes abandoned or refused",
         [](const LF& l) { return V::Count(l.writesFailed); }},
        {F::Gauge, "stationsUp", "Stations of the link's tags that are up (one tag holds a value)",
         [](const LF& l) { return V::Count(Stations(l, true)); }},
        {F::Gauge, "stationsDown",
         "Stations of the link's tags that are down (none of their tags holds a value)",
         [](const LF& l) { return V::Count(Stations(l, false)); }},
    };
    return table;
}

const std::vector<Figure<GatewayFigures>>& GatewayFigureTable() {
    using F = Figure<GatewayFigures>;
    // The three "tags" rows share one help text because they are one metric with three label
    // values, and the Prometheus format allows a single help line per metric name.
    static const char* const kTags = "Tags by quality, as the last sample (every 100 ms) saw them";
    static const std::vector<F> table = {
        {F::Gauge, "uptimeSeconds", "Time since the gateway started",
         [](const GF& g) { return V::Number(g.uptimeSeconds); }},
        {F::Gauge, "tags", kTags, [](const GF& g) { return V::Count(g.tagsGood); }, "quality",
         "good"},
        {F::Gauge, "tags", kTags, [](const GF& g) { return V::Count(g.tagsStale); }, "quality",
         "stale"},
        {F::Gauge, "tags", kTags, [](const GF& g) { return V::Count(g.tagsBad); }, "quality",
         "bad"},
        {F::Gauge, "mqttConnected", "1 while connected to the MQTT broker (absent without [mqtt])",
         [](const GF& g) {
             // Three states in one int: -1 is no MQTT output, 0 is disconnected, 1 is connected.
             return g.mqttConnected < 0 ? V::NotMeasured() : V::State(g.mqttConnected > 0);
         }},
        {F::Gauge, "outboxDepth",
         "MQTT messages queued and not yet acknowledged by the broker (absent without [mqtt])",
         [](const GF& g) { return g.outboxDepth < 0 ? V::NotMeasured() : V::Count(g.outboxDepth); }},
        {F::Counter, "outboxDropped",
         "MQTT messages dropped because the queue was full (absent without [mqtt])",
         [](const GF& g) {
             return g.outboxDropped < 0 ? V::NotMeasured() : V::Count(g.outboxDropped);
         }},
        {F::Gauge, "storeDepth", "Messages held in the disk store (0: the gateway keeps none)",
         [](const GF& g) { return V::Count(g.storeDepth); }},
        {F::Counter, "logDropped", "Log lines dropped because standard error did not take them",
         [](const GF& g) { return V::Count(g.logDropped); }},
        {F::Gauge, "modbusClients", "Modbus TCP clients connected (absent without [modbus])",
         [](const GF& g) {
             return g.modbusClients < 0 ? V::NotMeasured() : V::Count(g.modbusClients);
         }},
    };
    return table;
}

// Each capital becomes an underscore and its small letter, so "lastPassSeconds" gives
// "last_pass_seconds". Two capitals in a row would each get their own underscore.
std::string MetricName(const char* prefix, const char* key, bool counter) {
    std::string out = prefix;
    for (const char* p = key; *p; ++p) {
        // The cast matters: isupper and tolower are undefined for a negative char.
        if (std::isupper(static_cast<unsigned char>(*p))) {
            out += '_';
            out += char(std::tolower(static_cast<unsigned char>(*p)));
        } else {
            out += *p;
        }
    }
    if (counter) out += "_total";
    return out;
}

// links[i] must be the runner of config.links[i], since both are walked by one index from here on.
// The vector of pointers is copied, the runners are not. No lock is taken because the sampler does
// not run yet.
Figures::Figures(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
                 const MqttPublisher* mqtt, const ModbusServer* modbus)
    : config_(config), links_(links), mqtt_(mqtt), modbus_(modbus) {
    const int64_t now = WallMs();
    states_.resize(links_.size());
    for (size_t i = 0; i < links_.size(); ++i) {
        // Starting from the link's present state keeps the first sample from noting a change that
        // did not happen.
        states_[i].online = links_[i]->Online();
        states_[i].sinceMs = now;
        const LinkConfig& lc = config_.links[i];
        // Tags that share a station add one entry, as emplace leaves an existing key alone. Every
        // station begins down.
        for (const runtime::Tag& t : lc.tags)
            states_[i].stations.emplace(lc.settings.StationOf(t), StationState{false, now});
    }
    // Until the first sample every tag counts as bad, so the three counts add up to the number of
    // tags from the start.
    tagsBad_ = 0;
    for (const LinkConfig& lc : config_.links) tagsBad_ += int64_t(lc.tags.size());
}

Figures::~Figures() {
    Stop();
}

// Does nothing while a sampler exists. stopping_ is never cleared, so sampling does not resume
// after Stop.
void Figures::Start() {
    if (sampler_.joinable()) return;
    sampler_ = std::thread([this] { RunSampler(); });
}

void Figures::Stop() {
    {
        // Setting the flag under the mutex keeps the notify from falling between the sampler's
        // test of the flag and its wait. The lock is dropped before the join because the sampler
        // needs it to leave its loop.
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (sampler_.joinable()) sampler_.join();
}

void Figures::RunSampler() {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopping_) {
        // Sampling runs unlocked, so Stop can set the flag meanwhile; the flag is tested again
        // before the wait, which then ends at once. The wait begins after the work, so the period
        // is 100 ms plus the time of one sample.
        lock.unlock();
        Sample();
        lock.lock();
        stopCv_.wait_for(lock, std::chrono::milliseconds(kSampleMs), [this] { return stopping_; });
    }
}

// Asks the links first and takes mutex_ only to store the results, so readers never wait for the
// walk over the tags.
void Figures::Sample() {
    const int64_t wall = WallMs();
    const int64_t steady = SteadyMs();
    // Summed over all links in locals and stored together at the end, so a reader never sees a
    // half-finished count.
    int64_t good = 0, stale = 0, bad = 0;
    for (size_t i = 0; i < links_.size(); ++i) {
        const LinkConfig& lc = config_.links[i];
        // A station's state is the runtime's station health, as the link reports it.
        std::map<int, bool> up;
        for (const int st : links_[i]->Stations()) up[st] = links_[i]->StationUp(st);
        for (size_t t = 0; t < lc.tags.size(); ++t) {
            const Quality q = links_[i]->QualityOf(int(t));
            (q == Quality::Good ? good : q == Quality::Stale ? stale : bad) += 1;
        }
        const bool online = links_[i]->Online();
        const int64_t requests = links_[i]->counters().requests.load();
        std::lock_guard<std::mutex> lock(mutex_);
        LinkState& s = states_[i];
        // The time moves only when the state differs from the last sample; a drop and return
        // between two samples goes unnoticed.
        if (s.online != online) {
            s.online = online;
            s.sinceMs = wall;
        }
        for (const auto& kv : up) {
            StationState& st = s.stations[kv.first];
            if (st.up != kv.second) {
                st.up = kv.second;
                st.sinceMs = wall;
            }
        }
        // The rate over the last two seconds.
        s.samples.emplace_back(steady, requests);
        // Drops the oldest sample while the next one is already 2 s old, so the front is the
        // youngest that still spans the window. With samples each 100 ms, at 2100 the one of 0
        // goes and 100 stays. At least two remain, so after a long stall the rate averages over
        // the gap.
        while (s.samples.size() > 2 && steady - s.samples[1].first >= 2000)
            s.samples.erase(s.samples.begin());
        const double secs = double(s.samples.back().first - s.samples.front().first) / 1000;
        // Under half a second of history the rate is 0, which also avoids dividing by zero at the
        // first sample. Otherwise 400 to 460 requests in 2 s gives 30.
        s.rate = secs < 0.5 ? 0.0
                            : double(s.samples.back().second - s.samples.front().second) / secs;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tagsGood_ = good;
    tagsStale_ = stale;
    tagsBad_ = bad;
}

// Counters are fresh, while state, rate and stations are as of the last sample. The lock is taken
// per link, so two links may show different samples.
std::vector<LinkFigures> Figures::Links() const {
    std::vector<LinkFigures> out(links_.size());
    for (size_t i = 0; i < links_.size(); ++i) {
        LinkFigures& f = out[i];
        const LinkConfig& lc = config_.links[i];
        const LinkCounters& k = links_[i]->counters();
        f.name = lc.name.toStdString();
        f.peer = Peer(lc);
        f.requests = k.requests.load();
        f.good = k.good.load();
        f.retries = k.retries.load();
        f.abandoned = k.abandoned.load();
        f.passes = k.passes.load();
        f.lastPassUs = f.passes > 0 ? k.lastPassUs.load() : -1;
        f.updates = k.updates.load();
        f.writesAcknowledged = k.writesAcknowledged.load();
        f.writesFailed = k.writesFailed.load();
        // With no link object the defaults stay: zero late bytes and exchanges, and an answer time
        // of -1, shown as not measured.
        if (const runtime::Link* link = links_[i]->link()) {
            f.lateBytes = link->LateBytes();
            f.untrustedExchanges = link->LateExchanges();
            f.answerTimeUs = link->AnswerTimeUs();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const LinkState& s = states_[i];
        f.online = s.online;
        f.sinceMs = s.sinceMs;
        // Rounded to one decimal: 12.34 becomes 12.3.
        f.requestsPerSecond = std::round(s.rate * 10) / 10;
        for (const auto& kv : s.stations)
            f.stations.push_back({kv.first, kv.second.up, kv.second.sinceMs});
    }
    return out;
}

GatewayFigures Figures::Gateway() const {
    GatewayFigures g;
    // Whole milliseconds of the steady clock, as seconds: 1234 ms gives 1.234.
    g.uptimeSeconds =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStarted)
                   .count()) /
        1000;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        g.tagsGood = tagsGood_;
        g.tagsStale = tagsStale_;
        g.tagsBad = tagsBad_;
    }
    // An output that is off is a null pointer; its fields keep their -1 and the table reports them
    // as not measured.
    if (mqtt_) {
        g.mqttConnected = mqtt_->Connected() ? 1 : 0;
        g.outboxDepth = int64_t(mqtt_->outbox().Size());
        g.outboxDropped = int64_t(mqtt_->outbox().Dropped());
    }
    if (modbus_) g.modbusClients = modbus_->Clients();
    // The disk store's depth is filled here once the gateway keeps one; until then nothing
    // waits in a store.
    g.storeDepth = 0;
    g.logDropped = int64_t(LogDropped());
    return g;
}

} // namespace talvek::gateway
