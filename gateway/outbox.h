// The MQTT messages waiting to go out, in order. Bounded: when it is full the oldest message is
// dropped and counted. A message leaves only when the broker has acknowledged it; messages sent
// but not acknowledged when the connection is lost go out again, in their order, on the next
// connection.
#ifndef TALVEK_GATEWAY_OUTBOX_H
#define TALVEK_GATEWAY_OUTBOX_H

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace talvek::gateway {

struct OutMessage {
    std::string topic;
    QByteArray payload;
    bool retain = true;
    QByteArray correlation; // MQTT 5 correlation data; empty: none
};

class Outbox {
public:
    explicit Outbox(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

    // Any thread. Drops the oldest message when full. True when every earlier message had
    // been sent: the publisher may be asleep and needs waking.
    bool Push(OutMessage m);

    // Publisher side. The next message not yet sent, while fewer than `window` wait for their
    // acknowledgement; its sequence number goes to MarkSent.
    bool Next(size_t window, OutMessage* m, uint64_t* seq);
    void MarkSent(uint64_t seq, int mid);
    // The broker acknowledged message `mid`.
    void Acked(int mid);
    // The connection is gone: every message not acknowledged is to be sent again.
    void ConnectionLost();

    size_t Size() const;
    size_t InFlight() const;
    uint64_t Dropped() const;
    uint64_t Acknowledged() const;

private:
    struct Item {
        uint64_t seq;
        OutMessage msg;
        int mid; // -1: not sent
        bool acked;
    };
    void PopAcked();

    const size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    size_t sent_ = 0; // items_[0..sent_) have been sent on this connection
    uint64_t nextSeq_ = 1;
    uint64_t dropped_ = 0;
    uint64_t acknowledged_ = 0;
    size_t inFlight_ = 0;
    std::unordered_map<int, uint64_t> seqOfMid_;
};

} // namespace talvek::gateway

#endif
