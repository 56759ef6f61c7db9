// The gateway as a Sparkplug B 3.0 edge node ([mqtt] format = sparkplug), beside the JSON
// topics of mqtt_publisher.h: it shares their connection, queue and write path.
//
// spBv1.0/<group>/NBIRTH|NDEATH|NCMD/<edge-node> for the node; one device per link
// (<link>), or in station mode one per station of the link's tags (<link>-<station>), with
// DBIRTH|DDEATH|DDATA|DCMD/<edge-node>/<device>. A device is born while its link is online
// (and its station up); a DDEATH follows when it goes. Values go out by exception, as the
// link reports changes (with the tag's deadband). NDEATH is the connection's will, with the
// bdSeq of that connection, and is published on a clean stop as well.
//
// With a primary host application (primary-host), births wait for its STATE online; while it
// is offline, and while the broker is away, tag changes are held and sent after the next
// births, with a fresh seq and every metric is_historical: in memory (HeldData), or with
// [store] in the publisher's store on disk (UseStore), where they outlive a crash.
//
// The link threads and the write callbacks only queue their news; everything else runs on the
// publisher's thread.
#ifndef TALVEK_GATEWAY_SPARKPLUG_H
#define TALVEK_GATEWAY_SPARKPLUG_H

#include "config.h"
#include "link_runner.h"
#include "outbox.h"
#include "store.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace talvek::gateway {

namespace sparkplug {
class PayloadBuilder;
}

// Messages kept while they cannot be sent, in order: in memory, bounded; without [store].
class HeldData {
public:
    virtual ~HeldData() = default;
    // Keeps a message; when full the oldest goes (counted).
    virtual void Hold(const OutMessage& m, int64_t tsMs) = 0;
    // The oldest `max` messages kept, in order; they stay until Release.
    virtual void Peek(size_t max, std::vector<OutMessage>* out) = 0;
    // The oldest `n` have been sent.
    virtual void Release(size_t n) = 0;
    virtual size_t Size() const = 0;
    virtual uint64_t Dropped() const = 0;
};

class MemoryHeldData final : public HeldData {
public:
    explicit MemoryHeldData(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
    void Hold(const OutMessage& m, int64_t tsMs) override;
    void Peek(size_t max, std::vector<OutMessage>* out) override;
    void Release(size_t n) override;
    size_t Size() const override { return held_.size(); }
    uint64_t Dropped() const override { return dropped_; }

private:
    size_t limit_;
    std::deque<OutMessage> held_;
    uint64_t dropped_ = 0;
};

class SparkplugNode {
public:
    // `wake`: wakes the publisher's thread (any thread).
    SparkplugNode(const GatewayConfig& config, const std::vector<LinkRunner*>& links, Outbox& outbox,
                  std::function<void()> wake);
    virtual ~SparkplugNode();

    // The publisher calls these through its pointer alone (virtual), so that a build without
    // protobuf-c, which has no node, links without this file.
    // Any thread: the links' news.
    virtual void TagUpdate(int link, int tag, const TagSnapshot& s);
    virtual void LinkStatus(int link, bool online);
    virtual void StationStatus(int link, int station, bool up);

    // The publisher's thread. Before every connection attempt: the next bdSeq and its NDEATH
    // as the will.
    virtual void SetWill(mosquitto* mosq);
    virtual void Connected(mosquitto* mosq);
    // After the outbox took back what was not delivered: the session's data in it is held.
    virtual void Lost();
    // A message on one of the node's topics; false when it is none of them.
    virtual bool OnMessage(const std::string& topic, const QByteArray& payload);
    // Turns the queued news into messages (or held data). True when work is left for the
    // next pass (the outbox had no more room).
    virtual bool Pump();
    // The NDEATH of the current connection, for a clean stop.
    virtual OutMessage Death() const;

    // With [store], set before Start: the data goes into `store` (kind kStoredData), held and
    // live, at QoS 1: the broker's acknowledgement releases it, and one QoS keeps one order at
    // the broker. Births, deaths and write results stay in the outbox.
    virtual void UseStore(Store* store);
    // The payload of a message of the store whose kind is not 0, as the publisher sends it
    // (and sends it again): the next seq, and every metric is_historical when the message was
    // made before the current births.
    virtual QByteArray Restamp(const StoredMessage& m);
    // The node is born for a host: the store's data may go out.
    virtual bool Sending() const;

    static constexpr uint32_t kStoredData = 1;

private:
    struct Device {
        int link = 0;
        int station = -1; // -1: the link's device
        std::string id;
        QByteArray birth, death, data;
        std::vector<int> tags;
        bool stationUp = true; // until the link says otherwise
        bool linkUp = false;
        bool born = false;
        std::vector<int> pending; // tags changed since the last DDATA
        bool Up() const { return linkUp && stationUp; }
    };
    struct Event {
        enum Kind { Tag, Link, Station, Write } kind = Tag;
        int link = 0, index = 0; // tag, or station
        bool flag = false;
        TagSnapshot snap;
        int device = 0;
        QString metric;
        WriteOutcome outcome;
    };

    void Push(Event e);
    bool Live() const;
    void Apply(const Event& e, bool send);
    void Birth();
    void DeviceBirth(Device& d);
    void Flush(Device& d);
    // Gives the payload the next seq and queues it.
    void SendNext(const QByteArray& topic, sparkplug::PayloadBuilder& b);
    void HoldData(const QByteArray& topic, const QByteArray& payload);
    // Into the store, behind what it has.
    void Keep(const QByteArray& topic, const QByteArray& payload);
    // The store has data not yet sent: what would go past it (births, deaths, write results)
    // waits.
    bool StoreBusy() const;
    void WriteResult(int device, const QString& metric, const WriteOutcome& o);
    void Command(int device, const QByteArray& payload);

    const GatewayConfig& config_;
    std::vector<LinkRunner*> links_;
    Outbox& outbox_;
    std::function<void()> wake_;
    std::unique_ptr<HeldData> held_;
    Store* store_ = nullptr;
    int64_t liveFrom_ = 0; // the store's first id after the current births
    std::vector<Device> devices_;
    std::vector<std::vector<int>> deviceOf_;         // per link, per tag
    std::vector<std::vector<TagSnapshot>> last_;     // per link, per tag
    std::vector<std::vector<std::string>> names_;    // metric names
    QHash<QByteArray, int> deviceOfCommandTopic_;
    std::string nbirth_, ndeath_, ncmd_, dcmdFilter_, state_;

    std::mutex eventsMutex_;
    std::deque<Event> events_;
    bool overflow_ = false;
    size_t eventLimit_;

    bool connected_ = false;
    bool hostOnline_ = false;
    int64_t hostTs_ = -1;
    bool born_ = false;
    bool everBorn_ = false;
    int connects_ = 0;
    int bdSeq_ = 0;
    int seq_ = 0;
    QByteArray deathPayload_;
    uint64_t heldDroppedLogged_ = 0;
};

} // namespace talvek::gateway

#endif
