// The gateway's figures, collected in one place: the web console's JSON (/api/links,
// /api/gateway) and the Prometheus page (/metrics) both read them from here, under one name
// each. A figure's name is its JSON member ("writesAcknowledged"); its metric's name follows
// from it ("talvek_gateway_link_writes_acknowledged_total"), so the two cannot drift apart.
//
// Counters are read from the links' atomics when asked for; what needs a walk over every tag
// (tags by quality, stations up or down, when a state began, the request rate) is noted by a
// sampler thread of its own about every 100 ms, so that a reader's cost does not grow with the
// tags and never holds up a link or the publisher.
#ifndef TALVEK_GATEWAY_FIGURES_H
#define TALVEK_GATEWAY_FIGURES_H

#include "config.h"
#include "link_runner.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvek::gateway {

class MqttPublisher;
class ModbusServer;

struct StationFigures {
    int station = 0;
    bool up = false;
    int64_t sinceMs = 0; // ms UTC: when the sampler saw the state begin
};

struct LinkFigures {
    std::string name, peer;
    bool online = false;
    int64_t sinceMs = 0; // ms UTC: when the sampler saw the state begin
    double requestsPerSecond = 0;
    int64_t requests = 0, good = 0, retries = 0, abandoned = 0, passes = 0, updates = 0;
    int64_t writesAcknowledged = 0, writesFailed = 0;
    int64_t lateBytes = 0, untrustedExchanges = 0;
    int64_t lastPassUs = -1;   // the last whole pass of the read plan; -1 before the first
    int64_t answerTimeUs = -1; // the link's learned answer time; -1 while none is learned
    std::vector<StationFigures> stations;
};

struct GatewayFigures {
    double uptimeSeconds = 0;
    int64_t tagsGood = 0, tagsStale = 0, tagsBad = 0;
    // -1: the output is off, and the figure does not exist.
    int mqttConnected = -1;
    int64_t outboxDepth = -1, outboxDropped = -1;
    int modbusClients = -1;
    int64_t storeDepth = 0;
    int64_t logDropped = 0;
};

// One figure's value: a count, a real number, a state, or none (not measured: not shown).
struct FigureValue {
    enum Type { kNone, kInt, kReal, kBool } type = kNone;
    int64_t i = 0;
    double d = 0;
    static FigureValue Count(int64_t v) { return {kInt, v, 0}; }
    static FigureValue Number(double v) { return {kReal, 0, v}; }
    static FigureValue State(bool v) { return {kBool, v ? 1 : 0, 0}; }
    static FigureValue NotMeasured() { return {}; }
};

// A figure of a link (T = LinkFigures) or of the gateway (T = GatewayFigures). `key` is the JSON
// member; with a `label`, the figures of one key are the members of an object, by their
// `labelValue`, in JSON ("tags": {"good": 10, ...}) and one series each in /metrics
// (talvek_gateway_tags{quality="good"}).
template <class T>
struct Figure {
    enum Kind { Counter, Gauge } kind;
    const char* key;
    const char* help;
    FigureValue (*get)(const T&);
    const char* label = nullptr;
    const char* labelValue = nullptr;
};

const std::vector<Figure<LinkFigures>>& LinkFigureTable();
const std::vector<Figure<GatewayFigures>>& GatewayFigureTable();

// The metric's name of a figure: prefix + the key in snake case, "_total" for a counter:
// ("talvek_gateway_link_", "writesAcknowledged", Counter) -> ..._writes_acknowledged_total.
std::string MetricName(const char* prefix, const char* key, bool counter);
constexpr const char* kLinkMetricPrefix = "talvek_gateway_link_";
constexpr const char* kGatewayMetricPrefix = "talvek_gateway_";

class Figures {
public:
    // The outputs that are off are null. Everything given must outlive this.
    Figures(const GatewayConfig& config, const std::vector<LinkRunner*>& links,
            const MqttPublisher* mqtt, const ModbusServer* modbus);
    ~Figures();
    Figures(const Figures&) = delete;
    Figures& operator=(const Figures&) = delete;

    // The sampler thread; Stop is called by the destructor too.
    void Start();
    void Stop();
    // One look at every tag and link (the sampler's work).
    void Sample();

    // Any thread.
    std::vector<LinkFigures> Links() const;
    GatewayFigures Gateway() const;
    const GatewayConfig& config() const { return config_; }

    static constexpr int kSampleMs = 100;

private:
    struct StationState {
        bool up = false;
        int64_t sinceMs = 0;
    };
    struct LinkState {
        bool online = false;
        int64_t sinceMs = 0;
        std::map<int, StationState> stations;
        std::vector<std::pair<int64_t, int64_t>> samples; // (steady ms, requests), oldest first
        double rate = 0;
    };
    void RunSampler();

    const GatewayConfig& config_;
    std::vector<LinkRunner*> links_;
    const MqttPublisher* mqtt_;
    const ModbusServer* modbus_;
    mutable std::mutex mutex_; // guards states_ and the tag counts
    std::vector<LinkState> states_;
    int64_t tagsGood_ = 0, tagsStale_ = 0, tagsBad_ = 0;
    std::thread sampler_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};

} // namespace talvek::gateway

#endif
