// The MQTT messages waiting to go out, in order. Bounded: when it is full the oldest message not
// yet handed to the client library is dropped and counted. A message leaves only when the
// broker has acknowledged it; messages sent but not acknowledged when the connection is lost go
// out again, in their order, on the next connection.
//
// A message handed to the client library cannot be called back: it keeps its place in the
// window until its acknowledgement comes (or the connection goes), also when the queue had to
// forget it, so that no more than `window` messages are ever in the library's hands.
#ifndef TALVEK_GATEWAY_OUTBOX_H
#define TALVEK_GATEWAY_OUTBOX_H

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace talvek::gateway {

struct OutMessage {
    QByteArray topic; // shared with the publisher's topic table: copies cost no allocation
    QByteArray payload;
    bool retain = true;
    QByteArray correlation; // MQTT 5 correlation data; empty: none
    int qos = 1;
};

class Outbox {
public:
    explicit Outbox(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

    // Any thread. Drops the oldest message not yet sent when full (the oldest sent one when
    // every message has been sent). True when every earlier message had been sent: the
    // publisher may be asleep and needs waking.
    bool Push(OutMessage m);

    // Publisher side. The next message not yet sent, while fewer than `window` wait for their
    // acknowledgement; from here on it counts as in flight, and its sequence number goes to
    // MarkSent with the message id the library gave it.
    bool Next(size_t window, OutMessage* m, uint64_t* seq);
    void MarkSent(uint64_t seq, int mid);
    // The broker acknowledged message `mid`.
    void Acked(int mid);
    // The connection is gone: every message not acknowledged is to be sent again.
    void ConnectionLost();
    // Takes every message not yet sent out of the queue (after ConnectionLost: all).
    std::vector<OutMessage> TakeWaiting();

    size_t Size() const;
    size_t InFlight() const;
    uint64_t Dropped() const;
    uint64_t Acknowledged() const;

private:
    struct Item {
        uint64_t seq;
        OutMessage msg;
        bool acked;
    };
    void PopAcked();

    const size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Item> sent_;    // handed to the library on this connection, in order
    std::deque<Item> waiting_; // not sent yet, in order
    uint64_t nextSeq_ = 1;
    uint64_t dropped_ = 0;
    uint64_t acknowledged_ = 0;
    size_t inFlight_ = 0; // sent, not acknowledged: also those the queue has forgotten
    std::unordered_map<int, uint64_t> seqOfMid_;
};

} // namespace talvek::gateway

#endif
