// The MQTT side of the gateway, through libmosquitto: tag values, link and gateway status and
// link counters go out through a bounded queue (QoS 1, in order, kept while the broker is
// away); writes come in on <prefix>/<link>/<tag>/set and their outcome goes back on
// .../set/result. One thread of its own; the links only queue messages.
//
// What the broker keeps retained tells the truth also when the gateway is gone: on a clean
// stop every tag is published bad and every link offline before the disconnect; with MQTT 5
// retained tag and link status messages carry a message expiry longer than the time between
// two refreshes, so that after a crash the broker drops them; and at the first connection
// retained topics under the prefix that the configuration no longer has are cleared.
#ifndef TALVEK_GATEWAY_MQTT_PUBLISHER_H
#define TALVEK_GATEWAY_MQTT_PUBLISHER_H

#include "config.h"
#include "link_runner.h"
#include "outbox.h"
#include "store.h"
#include "wake.h"

#include <QtCore/QHash>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace talvek::gateway {

class SparkplugNode;

class MqttPublisher final : public UpdateSink {
public:
    MqttPublisher(const GatewayConfig& config, const std::vector<LinkRunner*>& links);
    ~MqttPublisher() override;

    // Reads the credentials (file or environment). False with a message when they cannot be
    // had.
    bool Prepare(QString* error);
    void Start();
    // Sets every link offline, sends what is queued (for at most `timeoutMs`), sets the
    // gateway offline and disconnects.
    void Finish(int timeoutMs);

    void TagUpdate(int link, int tag, const TagSnapshot& snapshot) override;
    void LinkStatus(int link, bool online) override;
    void LinkStats(int link, const QByteArray& json) override;
    void StationStatus(int link, int station, bool up) override;

    const Outbox& outbox() const { return outbox_; }
    // Connected to the broker (its CONNACK taken). Any thread.
    bool Connected() const { return connected_.load(); }
    // With [store]: the messages' queue on disk (null without). Write results, which answer a
    // request of the moment, keep to the outbox.
    const Store* store() const { return store_.get(); }

    // Topics, for messages and tests.
    std::string GatewayStatusTopic() const;
    std::string LinkStatusTopic(int link) const;

private:
    // Into the store when there is one, else (and for write results) into the outbox; true
    // when the publisher needs waking. `tsMs`: when the message was made; `id`: its place in
    // the store.
    bool Queue(OutMessage m, int64_t tsMs, int64_t* id = nullptr);
    bool RepeatOfHeld(int link, int tag, const QByteArray& payload);
    void DrainStore();
    void Run();
    void Connect();
    void Lost(const char* why, int rc);
    void Drain();
    // The connection's output is held from the connection on and let go by Flush, once a pass
    // of the loop, before it sleeps.
    void HoldOutput();
    void Flush();
    void LogDrops(int64_t nowMs);
    void LogStore(int64_t nowMs);
    // `expire`: with the expiry of the message's topic, if it has one.
    bool PublishNow(const OutMessage& m, int* mid, bool expire = true);
    OutMessage TagMessage(int link, int tag, const TagSnapshot& snapshot) const;
    // Every link's last status again, in the order of the updates.
    void RefreshStatus();
    // The truth for after the stop, past the queue: every tag bad, every link offline.
    void PublishFinal();
    // Reads the retained topics under the prefix (a client of its own, for a short moment) and
    // queues the clearing of those the configuration has no tag or link for. On scanThread_.
    void ClearRemoved();
    // A client with this gateway's protocol, credentials and TLS settings; null on failure.
    mosquitto* NewClient(const QByteArray& id, void* userData, const char** why, int* rc);
    void OnConnect(int rc);
    void Connected();
    void OnPublish(int mid, int reason);
    void OnMessage(const mosquitto_message* msg, const mosquitto_property* props);

    static void ConnectCb(mosquitto*, void*, int, int, const mosquitto_property*);
    static void DisconnectCb(mosquitto*, void*, int, const mosquitto_property*);
    static void PublishCb(mosquitto*, void*, int, int, const mosquitto_property*);
    static void MessageCb(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);

    const GatewayConfig& config_;
    std::vector<LinkRunner*> links_;
    Outbox outbox_;
    std::unique_ptr<Store> store_;
    // Messages queued now wait behind what the broker's absence held (StoredMessage::held).
    std::atomic<bool> held_{false};
    struct LastQueued {
        uint64_t losses = 0; // losses_ when it was queued
        QByteArray payload;
        int64_t id = 0; // in the store
    };
    std::vector<std::vector<LastQueued>> lastQueued_; // per link (its thread's), per tag
    std::atomic<uint64_t> losses_{0};                 // connections lost, with the store
    std::atomic<int64_t> skipRepeatsUntilMs_{0};
    uint64_t storeDroppedLogged_ = 0;
    int64_t storeDropLogDueMs_ = 0;
    std::vector<std::vector<QByteArray>> tagTopics_;     // per link, per tag
    std::vector<QByteArray> statusTopics_, statsTopics_; // per link
    std::vector<std::vector<QByteArray>> unitJson_;      // per link, per tag: "\"°C\"" or "null"
    QHash<QByteArray, uint32_t> expiryOfTopic_;          // retained topics that expire
    std::mutex statusMutex_;                             // orders status updates and refreshes
    std::vector<char> lastStatus_;                       // per link: online
    int64_t nextStatusRefreshMs_ = 0;
    std::string prefix_;
    QByteArray username_, password_;

    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false}; // written on the publisher's thread only
    bool everConnected_ = false;
    bool justConnected_ = false;
    int statusMid_ = -1;
    bool statusAcked_ = false;
    int64_t nextAttemptMs_ = 0;
    int backoffMs_ = 500;
    int64_t connectStartedMs_ = 0;
    uint64_t droppedLogged_ = 0;
    int64_t dropLogDueMs_ = 0; // the next drop message is not logged before
    int heldSock_ = -1;        // the connection's socket while its output is held
    WakeFd wake_;
    std::atomic<bool> finishing_{false};
    std::atomic<int64_t> finishDeadlineMs_{0};
    std::thread thread_;
    std::thread scanThread_; // ClearRemoved, once
    std::unique_ptr<SparkplugNode> sparkplug_;
};

} // namespace talvek::gateway

#endif
