/*
 * Serves Modbus TCP clients from one poll loop. Receive appends bytes to a client's buffer, Serve
 * cuts whole requests out of it, and Reply checks each one, answers a read at once or passes a
 * write to StartWrite. Write outcomes return through completions_, the one queue shared with other
 * threads and guarded by doneMutex_; wake_ then interrupts the poll, Collect counts the outcomes
 * and Settle sends the answer. The client list and the libmodbus context belong to the serving
 * thread and have no lock. Listen has to succeed before Start, and Stop joins the thread before
 * any descriptor is closed.
 */
#include "modbus_server.h"

#include "log.h"
#include "tcp_listener.h"
#include "value_codec.h"
#include "wake.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvek::gateway {

namespace {

// What a client gets for an address whose tag has no good value: the device behind the
// gateway did not give one.
constexpr int kNoGoodValue = MODBUS_EXCEPTION_GATEWAY_TARGET;

// Big-endian, as Modbus sends its words: bytes 0x12 0x34 give 0x1234. The result is an int from 0
// to 65535, so sums such as address plus count do not wrap.
int Word(const uint8_t* p) {
    return p[0] << 8 | p[1];
}

// Cells hold entry << 16 | unit.
constexpr int32_t kNoCell = -1;

} // namespace

// Keeps a reference to the configuration, which therefore has to outlive the server, and the
// positions of its entries must not change afterwards: the cells store indexes into them.
ModbusServer::ModbusServer(const GatewayConfig& config, const std::vector<LinkRunner*>& links)
    : config_(config), links_(links), cells_(4) {
    // Each table covers the full 16-bit address range, so a request address can index it directly
    // once address + count is known to be at most 65536.
    for (auto& t : cells_) t.assign(65536, kNoCell);
    const auto& entries = config_.modbus.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entry 3 at address 100 with two units fills cells 100 and 101 with 0x30000 and 0x30001.
        // If entries share an address within a table, the later one keeps it.
        const MapEntry& e = entries[i];
        for (int u = 0; u < e.units; ++u)
            cells_[size_t(e.table)][size_t(e.address + u)] = int32_t(i) << 16 | u;
    }
}

ModbusServer::~ModbusServer() {
    // The loop uses the sockets and the context until it has been joined, so this comes before
    // they are closed and freed.
    Stop();
    for (Client& c : clients_)
        if (c.fd >= 0) ::close(c.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (ctx_) modbus_free(ctx_);
}

bool ModbusServer::Listen(QString* error) {
    const ModbusConfig& m = config_.modbus;
    const QByteArray host = m.host.toUtf8(), port = QByteArray::number(m.port);
    ctx_ = modbus_new_tcp_pi(host.constData(), port.constData());
    if (!ctx_) {
        *error = QStringLiteral("modbus: %1").arg(QString::fromUtf8(modbus_strerror(errno)));
        return false;
    }
    // The context only builds and sends answers: requests are read and framed here.
    std::string why;
    listenFd_ = net::ListenTcp(m.host.toStdString(), m.port, 16, &why);
    if (listenFd_ < 0) {
        *error = QStringLiteral("modbus: %1").arg(QString::fromStdString(why));
        return false;
    }
    // Asked of the socket rather than taken from the configuration, since port 0 lets the system
    // choose one.
    port_ = net::LocalPort(listenFd_);
    Log(kNotice, QStringLiteral("modbus: listening on %1:%2").arg(m.host).arg(port_));
    return true;
}

void ModbusServer::Start() {
    thread_ = std::thread([this] { Run(); });
}

// The flag is set before the wake, so the loop sees it as soon as poll returns. Calling this
// again, or without Start, is harmless to the thread: it is joined only while joinable.
void ModbusServer::Stop() {
    stop_.store(true);
    wake_.Wake();
    if (thread_.joinable()) thread_.join();
}

void ModbusServer::Run() {
    std::vector<pollfd> fds;
    while (!stop_.load()) {
        // Rebuilt every turn in the order of clients_: slot 0 is the wake descriptor, slot 1 the
        // listener, and client k sits in slot k + 2. A waiting client asks for no input, though
        // poll still reports a hangup or an error on it.
        fds.clear();
        fds.push_back(pollfd{wake_.fd(), POLLIN, 0});
        fds.push_back(pollfd{listenFd_, POLLIN, 0});
        for (const Client& c : clients_) fds.push_back(pollfd{c.fd, short(c.waiting ? 0 : POLLIN), 0});
        ::poll(fds.data(), fds.size(), 200);
        if (fds[0].revents & POLLIN) wake_.Drain();
        // The poll above ends after at most 200 ms even when nothing happens, so write deadlines
        // and idle times are looked at without needing traffic.
        const int64_t now = SteadyMs();
        // Runs before the requests are served: a client whose write is settled here is no longer
        // waiting, and what it sent behind that write is answered in the same turn.
        Collect(now);
        // Requests: what each readable client sent, then every whole request buffered (also
        // those that came behind a write that has just been answered).
        for (size_t i = 2; i < fds.size(); ++i) {
            // The index holds because nothing has been added to or erased from clients_ since fds
            // was filled. Close only sets the descriptor to -1; the erase comes later.
            Client& c = clients_[i - 2];
            if (c.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !Receive(c))
                Close(c, {});
        }
        for (Client& c : clients_)
            if (c.fd >= 0 && !c.waiting && !Serve(c)) Close(c, {});
        // An idle timeout of 0 or less switches the check off. A waiting client is spared, as its
        // silence is the server's doing.
        const int idleMs = config_.modbus.idleTimeoutMs;
        for (Client& c : clients_)
            if (c.fd >= 0 && !c.waiting && idleMs > 0 && now - c.lastRequestMs >= idleMs)
                Close(c, QStringLiteral("no request for %1 ms").arg(now - c.lastRequestMs));
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                      [](const Client& c) { return c.fd < 0; }),
                       clients_.end());
        // Left to the end of the turn because Accept changes clients_, which would break the
        // pairing with fds used above.
        if (fds[1].revents & POLLIN) Accept();
        clientCount_.store(int(clients_.size()));
    }
}

// Outcomes are counted before deadlines are checked, so a write whose last outcome is already
// queued is answered by that outcome even if its time has just run out.
void ModbusServer::Collect(int64_t now) {
    std::deque<Completion> done;
    {
        // The lock covers just the swap. Settling sends on sockets, and a link reporting an
        // outcome should not have to wait for that.
        std::lock_guard<std::mutex> lock(doneMutex_);
        done.swap(completions_);
    }
    for (const Completion& d : done)
        for (Client& c : clients_)
            if (c.id == d.client && c.waiting) {
                // One failed piece fails the whole write, but the answer waits until every piece
                // has reported or the deadline passes. Clients are found by id, so an outcome for
                // one that has gone matches nothing.
                ++c.done;
                if (d.outcome.result == WriteOutcome::Abandoned) c.abandoned = true;
                if (d.outcome.result == WriteOutcome::Refused) c.refused = true;
                if (c.done >= c.pieces) Settle(c);
            }
    for (Client& c : clients_)
        if (c.waiting && now >= c.deadlineMs) {
            // The missing pieces are counted as done and the write is answered as abandoned, even
            // if some of its pieces were carried out.
            c.abandoned = true;
            c.done = c.pieces;
            Settle(c);
        }
}

TagSnapshot ModbusServer::Snapshot(int link, int tag) const {
    return snapshot_ ? snapshot_(link, tag) : links_[size_t(link)]->Snapshot(tag);
}

bool ModbusServer::Submit(int link, WriteRequest request) {
    return submit_ ? submit_(link, std::move(request))
                   : links_[size_t(link)]->Submit(std::move(request));
}

// The two are independent: an empty function leaves that side going to the real link. Set them
// before serving begins, as they are read without a lock.
void ModbusServer::SetLinkStandIns(SnapshotFn snapshot, SubmitFn submit) {
    snapshot_ = std::move(snapshot);
    submit_ = std::move(submit);
}

// Uses the same client list, context and queue as the loop, so it must not be called while the
// thread runs. An incomplete request at the end of the data goes unanswered and still gives true.
bool ModbusServer::ServeBytes(int fd, const uint8_t* data, size_t size) {
    // The context only builds and sends answers: no address is needed for that.
    if (!ctx_) ctx_ = modbus_new_tcp_pi("127.0.0.1", "0");
    if (!ctx_) return false;
    Client client;
    client.fd = fd;
    client.id = nextClientId_++;
    client.in.assign(data, data + size);
    clients_.clear();
    clients_.push_back(std::move(client));
    bool ok = true;
    for (;;) {
        if (!Serve(clients_.back())) {
            ok = false;
            break;
        }
        if (!clients_.back().waiting) break;
        // Outcomes reported during Submit are already queued, so one Collect finds them. If the
        // write still waits, INT64_MAX lies past any deadline and settles it as timed out. The
        // loop then goes back to Serve for the requests behind the write.
        wake_.Drain();
        Collect(SteadyMs());
        if (clients_.back().waiting) Collect(INT64_MAX);
    }
    clients_.clear(); // the descriptor stays the caller's
    return ok;
}

// Takes every pending connection in one go and returns at the first accept that fails, which
// includes there being none left.
void ModbusServer::Accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Answers are small and each is sent whole; without this, Nagle's algorithm could hold one
        // back while an earlier one is unacknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (int(clients_.size()) >= config_.modbus.maxClients) {
            // The client that has gone longest without a whole request makes room: connections
            // that never send (or send a byte now and then) cannot lock out a working client. A
            // client whose write is waiting is not idle.
            Client* idlest = nullptr;
            for (Client& c : clients_)
                if (!c.waiting && (!idlest || c.lastRequestMs < idlest->lastRequestMs)) idlest = &c;
            if (!idlest) {
                Log(kWarning,
                    QStringLiteral("modbus: %1 clients, all waiting on writes: one more refused")
                        .arg(clients_.size()));
                ::close(fd);
                continue;
            }
            // idlest points into clients_, so it is not used again once the erase below has moved
            // the elements.
            Close(*idlest, QStringLiteral("%1 clients already: the longest idle makes room")
                               .arg(clients_.size()));
            clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                          [](const Client& c) { return c.fd < 0; }),
                           clients_.end());
        }
        Client c;
        c.fd = fd;
        c.id = nextClientId_++;
        // Connecting counts as activity. Left at 0, the time would make a new client look the
        // longest idle and the first to be closed.
        c.lastRequestMs = SteadyMs();
        clients_.push_back(std::move(c));
    }
}

bool ModbusServer::Receive(Client& c) {
    // At most one request past the one being framed is taken at a time: a client that sends
    // faster than it is answered waits in its socket's buffer.
    uint8_t buf[2 * MODBUS_TCP_MAX_ADU_LENGTH];
    // The socket is non-blocking, so having nothing to read shows up as an error, which is not a
    // reason to close. A result of 0 means the peer has closed its side.
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return false; // closed by the client, or broken
}

bool ModbusServer::Serve(Client& c) {
    // MBAP header: transaction id, protocol id (0), length of what follows (unit id and PDU).
    constexpr size_t kMbap = 6;
    // Offset of the next request in the buffer. Requests are consumed by moving it, and the bytes
    // are erased once at the end, so q stays valid while Reply runs.
    size_t at = 0;
    // Settle may have failed to send since the last call. It has no way to close the client
    // itself, so the failure is reported from here.
    bool ok = !c.broken;
    while (ok && !c.waiting && c.in.size() - at >= kMbap) {
        const uint8_t* q = c.in.data() + at;
        const int protocol = Word(q + 2), length = Word(q + 4);
        // A header that is not Modbus leaves no way to find where the next request begins: the
        // connection is closed rather than answered out of step.
        if (protocol != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - int(kMbap)) {
            Log(kWarning,
                QStringLiteral("modbus: a client sent a header with protocol %1, length %2: "
                               "closed")
                    .arg(protocol)
                    .arg(length));
            ok = false;
            break;
        }
        // The rest of the request has yet to arrive; its bytes stay buffered. A register read with
        // length 6 needs 12 bytes in all.
        if (c.in.size() - at < kMbap + size_t(length)) break;
        c.lastRequestMs = SteadyMs();
        // One context serves all clients, so it has to be pointed at this socket before each
        // answer.
        modbus_set_socket(ctx_, c.fd);
        Reply(c, q, int(kMbap) + length);
        at += kMbap + size_t(length);
        // An answer that could not be sent whole (a client that does not read its answers
        // until its socket is full) would leave the stream out of step.
        ok = !c.broken;
    }
    // Drops the answered requests and keeps a partial one, or those queued behind a write that has
    // to wait.
    c.in.erase(c.in.begin(), c.in.begin() + std::ptrdiff_t(at));
    return ok;
}

// Leaves the client in the list with descriptor -1, for the caller or the loop to erase, so that
// loops over clients_ are not disturbed. An empty reason closes without a log line.
void ModbusServer::Close(Client& c, const QString& why) {
    if (c.fd < 0) return;
    if (!why.isEmpty()) Log(kNotice, QStringLiteral("modbus: client closed: %1").arg(why));
    ::close(c.fd);
    c.fd = -1;
}

// Checks run from the outside in: function, length, count, address range, mapping, then
// writability and type. Each failure sends one exception and returns, so a write reaches
// StartWrite only after all of it has passed.
void ModbusServer::Reply(Client& c, const uint8_t* query, int length) {
    // 7 for TCP: the 6 bytes counted in Serve and the unit id. The function code is at h, the
    // address at h + 1, and the count or single value at h + 3.
    const int h = modbus_get_header_length(ctx_);
    if (length < h + 1) return;
    const int function = query[h];
    auto exception = [&](int code) {
        if (modbus_reply_exception(ctx_, query, unsigned(code)) < 0) c.broken = true;
    };
    int table = -1;
    bool write = false;
    int maxCount = 0;
    switch (function) {
    case MODBUS_FC_READ_COILS:
        table = MapEntry::Coil, maxCount = MODBUS_MAX_READ_BITS;
        break;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
        table = MapEntry::Discrete, maxCount = MODBUS_MAX_READ_BITS;
        break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        table = MapEntry::Holding, maxCount = MODBUS_MAX_READ_REGISTERS;
        break;
    case MODBUS_FC_READ_INPUT_REGISTERS:
        table = MapEntry::Input, maxCount = MODBUS_MAX_READ_REGISTERS;
        break;
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        table = MapEntry::Coil, write = true, maxCount = MODBUS_MAX_WRITE_BITS;
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        table = MapEntry::Holding, write = true, maxCount = MODBUS_MAX_WRITE_REGISTERS;
        break;
    default:
        if (function & 0x80) {
            // libmodbus adds 0x80 to the function, which for these codes overflows into another
            // function's: the answer is built here, with the function as it was sent.
            // Transaction, protocol 0, length 3; unit, function, exception code.
            uint8_t answer[9] = {query[0], query[1], 0, 0, 0, 3};
            answer[6] = query[h - 1];
            answer[7] = uint8_t(function);
            answer[8] = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
            if (::send(c.fd, answer, sizeof answer, MSG_NOSIGNAL) != ssize_t(sizeof answer))
                c.broken = true;
            return;
        }
        exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        return;
    }
    // The supported functions all carry two words after the function code, so 12 bytes are needed
    // before either is read.
    if (length < h + 5) {
        exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        return;
    }
    const int address = Word(query + h + 1);
    std::vector<uint16_t> values;
    int count = 0;
    if (function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        count = 1;
        const int v = Word(query + h + 3);
        // A single coil is written as 0xFF00 for on or 0 for off; the protocol allows no other
        // value. It is stored as 1 or 0, the form the multiple write also produces.
        if (function == MODBUS_FC_WRITE_SINGLE_COIL && v != 0xFF00 && v != 0) {
            exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            return;
        }
        values.push_back(uint16_t(function == MODBUS_FC_WRITE_SINGLE_COIL ? (v ? 1 : 0) : v));
    } else {
        count = Word(query + h + 3);
        if (count < 1 || count > maxCount) {
            exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            return;
        }
        if (write) {
            // A missing byte count becomes -1, which matches no need. Ten coils need (10 + 7) / 8
            // = 2 bytes, three registers need 6. Both the stated count and the bytes received have
            // to fit.
            const int bytes = length > h + 5 ? query[h + 5] : -1;
            const int need = function == MODBUS_FC_WRITE_MULTIPLE_COILS ? (count + 7) / 8 : 2 * count;
            if (bytes != need || length < h + 6 + need) {
                exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
                return;
            }
            // Coils are packed lowest bit first: coil 9 of the request is bit 1 of d[1].
            const uint8_t* d = query + h + 6;
            for (int i = 0; i < count; ++i)
                values.push_back(function == MODBUS_FC_WRITE_MULTIPLE_COILS
                                     ? uint16_t((d[i / 8] >> (i % 8)) & 1)
                                     : uint16_t(Word(d + 2 * i)));
        }
    }
    // Address 65535 with count 1 is the last that passes; with count 2 it would run off the end of
    // the table.
    if (address + count > 65536) {
        exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        return;
    }
    const std::vector<int32_t>& cells = cells_[size_t(table)];
    // A gap anywhere in the range refuses the whole request. The code below relies on this, since
    // kNoCell >> 16 would be an index of -1.
    for (int a = address; a < address + count; ++a)
        if (cells[size_t(a)] == kNoCell) {
            exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            return;
        }

    if (write) {
        // A pass of its own over the whole range, so that one read-only tag at the end refuses the
        // write before anything is submitted.
        for (int a = address; a < address + count; ++a) {
            const MapEntry& e = config_.modbus.entries[size_t(cells[size_t(a)] >> 16)];
            if (!config_.links[size_t(e.link)].tagOptions[size_t(e.tag)].writable) {
                // Shown, but not to be written: not an address this function may use.
                exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
                return;
            }
        }
        // A typed value of several words (a float32, an int64, a string) is written whole,
        // all its words in one write, and only as a value of its type: a write that begins or
        // ends inside a value would leave the device with half of one value and half of
        // another.
        for (int a = address; a < address + count;) {
            const int entry = cells[size_t(a)] >> 16, unit = cells[size_t(a)] & 0xFFFF;
            const MapEntry& e = config_.modbus.entries[size_t(entry)];
            const runtime::Tag& t = config_.links[size_t(e.link)].tags[size_t(e.tag)];
            // Units of this entry that the request covers, starting at a. With two words per value
            // and an entry of four units at 100, a write of 102 and 103 has unit 2 and n 2 and
            // passes; 101 and 102 starts at unit 1 and is refused.
            const int n = std::min(address + count, e.address + e.units) - a;
            const int per = WordsPerValue(t);
            if (unit % per != 0 || (unit + n) % per != 0) {
                exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
                return;
            }
            // Decoded just to learn whether the words make values of the tag's type. The result is
            // dropped, and StartWrite encodes the words themselves.
            std::vector<runtime::Value> decoded;
            QString why;
            const std::vector<uint16_t> words(values.begin() + (a - address),
                                              values.begin() + (a - address + n));
            if (!TagValues(t, words, &decoded, &why)) {
                Log(kWarning, QStringLiteral("modbus: write of %1 refused: %2").arg(t.name, why));
                exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
                return;
            }
            a += n;
        }
        // A copy, because Serve erases the request from the input buffer long before the device
        // may have answered, and Settle needs it to build the reply.
        c.query.assign(query, query + length);
        StartWrite(c, function, address, values);
        return;
    }

    // A read: every tag it touches must be good.
    modbus_mapping_t* map = modbus_mapping_new_start_address(
        table == MapEntry::Coil ? unsigned(address) : 0, table == MapEntry::Coil ? unsigned(count) : 0,
        table == MapEntry::Discrete ? unsigned(address) : 0,
        table == MapEntry::Discrete ? unsigned(count) : 0,
        table == MapEntry::Holding ? unsigned(address) : 0,
        table == MapEntry::Holding ? unsigned(count) : 0, table == MapEntry::Input ? unsigned(address) : 0,
        table == MapEntry::Input ? unsigned(count) : 0);
    if (!map) {
        exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    }
    // The snapshot is taken when the entry changes, so the units of one tag come from the same
    // snapshot and a value of several words is not mixed from two.
    int lastEntry = -1;
    TagSnapshot snap;
    for (int a = address; a < address + count; ++a) {
        const int entry = cells[size_t(a)] >> 16, unit = cells[size_t(a)] & 0xFFFF;
        if (entry != lastEntry) {
            const MapEntry& e = config_.modbus.entries[size_t(entry)];
            snap = Snapshot(e.link, e.tag);
            lastEntry = entry;
            if (snap.quality != Quality::Good || int(snap.units.size()) <= unit) {
                // From here on each way out has to free the mapping.
                modbus_mapping_free(map);
                exception(kNoGoodValue);
                return;
            }
        }
        const uint16_t v = snap.units[size_t(unit)];
        // The mapping starts at the request's address, so its arrays count from 0: address 102 in
        // a read from 100 goes to index 2.
        const int i = a - address;
        if (table == MapEntry::Coil) map->tab_bits[i] = v ? 1 : 0;
        if (table == MapEntry::Discrete) map->tab_input_bits[i] = v ? 1 : 0;
        if (table == MapEntry::Holding) map->tab_registers[i] = v;
        if (table == MapEntry::Input) map->tab_input_registers[i] = v;
    }
    if (modbus_reply(ctx_, query, length, map) < 0) c.broken = true;
    modbus_mapping_free(map);
}

// Expects a range that Reply has checked: every address mapped, writable and aligned to whole
// values. It does not wait; the answer goes out from Settle, usually in a later turn of the loop.
void ModbusServer::StartWrite(Client& c, int function, int address,
                              const std::vector<uint16_t>& values) {
    const int table = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS
                          ? MapEntry::Coil
                          : MapEntry::Holding;
    const std::vector<int32_t>& cells = cells_[size_t(table)];
    // One write per tag the range touches, of the units it covers.
    struct Piece {
        int entry, offset, count;
        std::vector<uint16_t> units;
    };
    std::vector<Piece> pieces;
    // Neighbouring addresses of the same entry join one piece. If addresses 10 and 11 belong to
    // entry 2 and 12 to entry 5, the pieces are entry 2 with count 2 and entry 5 with count 1,
    // each starting at its unit within the tag.
    for (int i = 0; i < int(values.size()); ++i) {
        const int cell = cells[size_t(address + i)];
        const int entry = cell >> 16, unit = cell & 0xFFFF;
        if (pieces.empty() || pieces.back().entry != entry)
            pieces.push_back(Piece{entry, unit, 0, {}});
        pieces.back().count++;
        pieces.back().units.push_back(values[size_t(i)]);
    }
    // The counters are set before the first Submit, since the refusals below already add to them.
    c.waiting = true;
    c.pieces = int(pieces.size());
    c.done = 0;
    c.abandoned = c.refused = false;
    c.deadlineMs = SteadyMs() + config_.modbus.writeTimeoutMs;
    // The callback carries the id and not a reference, because the client can be moved within
    // clients_ or closed before the outcome comes. It also holds this, so the server has to
    // outlive the callbacks it has handed out.
    const uint64_t id = c.id;
    for (const Piece& p : pieces) {
        const MapEntry& e = config_.modbus.entries[size_t(p.entry)];
        const runtime::Tag& t = config_.links[size_t(e.link)].tags[size_t(e.tag)];
        WriteRequest w;
        w.tag = e.tag;
        w.offset = p.offset;
        w.count = p.count;
        w.bytes = EncodeUnits(t, p.units);
        w.done = [this, id](const WriteOutcome& o) {
            {
                // May run on another thread, so it touches nothing but the queue. The wake follows
                // the push, so that the loop finds the outcome when it gets up.
                std::lock_guard<std::mutex> lock(doneMutex_);
                completions_.push_back(Completion{id, o});
            }
            wake_.Wake();
        };
        if (!Submit(e.link, std::move(w))) {
            // No callback is counted on for a piece that was not accepted, so it is counted as
            // done here. Pieces already accepted still go ahead.
            ++c.done;
            c.refused = true;
        }
    }
    // Reached with all pieces done only when each was refused: accepted ones are counted later, in
    // Collect.
    if (c.done >= c.pieces) Settle(c);
}

// Answers a write once: the stored query is cleared at the end, and an empty one sends nothing.
// Clearing waiting lets the loop read from the client again.
void ModbusServer::Settle(Client& c) {
    c.waiting = false;
    if (c.fd < 0 || c.query.empty()) return;
    modbus_set_socket(ctx_, c.fd);
    const uint8_t* q = c.query.data();
    // Abandoned outranks refused when pieces ended differently: the client then gets the gateway
    // target exception rather than the server failure.
    if (c.abandoned || c.refused) {
        if (modbus_reply_exception(ctx_, q,
                                   c.abandoned
                                       ? unsigned(kNoGoodValue)
                                       : unsigned(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE)) < 0)
            c.broken = true;
    } else {
        // The echo of a write, built by libmodbus from the query over a scratch table.
        const int h = modbus_get_header_length(ctx_);
        const int function = q[h];
        const int address = Word(q + h + 1);
        // Single writes carry the value where multiple writes carry the count, so their count has
        // to be given as 1.
        const int count = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER
                              ? 1
                              : Word(q + h + 3);
        const bool coils = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
        // Covers exactly the written range, because modbus_reply answers with an exception for
        // addresses outside the mapping. The values it stores there are thrown away.
        modbus_mapping_t* map = modbus_mapping_new_start_address(
            coils ? unsigned(address) : 0, coils ? unsigned(count) : 0, 0, 0,
            coils ? 0 : unsigned(address), coils ? 0 : unsigned(count), 0, 0);
        const int rc =
            map ? modbus_reply(ctx_, q, int(c.query.size()), map)
                : modbus_reply_exception(ctx_, q, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        if (map) modbus_mapping_free(map);
        // Closing is left to Serve, which checks this flag first: callers such as Collect are
        // still walking clients_.
        if (rc < 0) c.broken = true;
    }
    c.query.clear();
}

} // namespace talvek::gateway
