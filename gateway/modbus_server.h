// The Modbus TCP side of the gateway, through libmodbus: a map file shows tags at coils,
// discrete inputs, holding registers and input registers. Reads are answered from the tag
// table (the values the link took from the register image, with their quality), and only with
// good values; writes become SetRegisterData and are answered once the device has
// acknowledged them. One thread serves every client over non-blocking sockets, each with its
// own input buffer, so that a client sending a request slowly delays nobody else; requests are
// framed by their MBAP length. A client whose write is waiting is not read from until it is
// answered, while the others go on.
#ifndef TALVEK_GATEWAY_MODBUS_SERVER_H
#define TALVEK_GATEWAY_MODBUS_SERVER_H

#include "config.h"
#include "link_runner.h"
#include "wake.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;

namespace talvek::gateway {

class ModbusServer {
public:
    ModbusServer(const GatewayConfig& config, const std::vector<LinkRunner*>& links);
    ~ModbusServer();

    // Binds the listening socket; false with a message when the address cannot be had.
    bool Listen(QString* error);
    void Start();
    void Stop();
    int port() const { return port_; } // the port bound (useful with port 0)
    // Clients connected, as of the last turn of the server's loop. Any thread.
    int Clients() const { return clientCount_.load(); }

    // For tests and fuzzing: the links' snapshots and write queues replaced by stand-ins, and
    // one client's bytes served on `fd` without a listening socket or the poll loop. Every
    // whole request is answered in turn; a write waits for the outcomes `submit` reports (on
    // the calling thread, before it returns) and is otherwise answered as timed out. False
    // when the stream is out of step, as the loop would close the connection.
    using SnapshotFn = std::function<TagSnapshot(int link, int tag)>;
    using SubmitFn = std::function<bool(int link, WriteRequest request)>;
    void SetLinkStandIns(SnapshotFn snapshot, SubmitFn submit);
    bool ServeBytes(int fd, const uint8_t* data, size_t size);

private:
    struct Client {
        int fd = -1;
        uint64_t id = 0;
        std::vector<uint8_t> in;   // bytes received and not yet framed
        int64_t lastRequestMs = 0; // when its last whole request came (or it connected)
        bool broken = false;       // an answer could not be sent: to be closed
        // A write waiting for its pieces' outcomes.
        bool waiting = false;
        std::vector<uint8_t> query;
        int pieces = 0;
        int done = 0;
        bool abandoned = false, refused = false;
        int64_t deadlineMs = 0;
    };
    struct Completion {
        uint64_t client;
        WriteOutcome outcome;
    };
    void Run();
    void Accept();
    // Reads what the client sent; false when it is to be closed.
    bool Receive(Client& c);
    // Answers the whole requests in its buffer (until a write has to wait); false when the
    // stream is out of step and the connection is to be closed.
    bool Serve(Client& c);
    void Close(Client& c, const QString& why);
    void Reply(Client& c, const uint8_t* query, int length);
    void StartWrite(Client& c, int function, int address, const std::vector<uint16_t>& values);
    void Settle(Client& c);
    // Outcomes of writes that have come, and writes whose time is up at `now`, answered.
    void Collect(int64_t now);
    TagSnapshot Snapshot(int link, int tag) const;
    bool Submit(int link, WriteRequest request);

    const GatewayConfig& config_;
    std::vector<LinkRunner*> links_;
    SnapshotFn snapshot_; // stand-ins, when set
    SubmitFn submit_;
    // Per table, per address: the map entry (index) and the unit within its tag, or -1.
    std::vector<std::vector<int32_t>> cells_;
    modbus_t* ctx_ = nullptr;
    int listenFd_ = -1;
    WakeFd wake_;
    int port_ = 0;
    std::vector<Client> clients_;
    std::atomic<int> clientCount_{0};
    uint64_t nextClientId_ = 1;
    std::mutex doneMutex_;
    std::deque<Completion> completions_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace talvek::gateway

#endif
