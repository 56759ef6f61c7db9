// The gateway's Modbus TCP server over one client's byte stream, with a tag table whose
// qualities and values, and whose writes' outcomes, the input chooses. Every whole request up
// to a header that is not Modbus gets exactly one answer, in order, with its transaction and
// unit, its function or the function's exception, and a well-formed length.
#include "fuzz_gateway.h"
#include "fuzz_targets.h"

#include "modbus_server.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace talvek::gateway;
namespace runtime = talvek::runtime;

namespace {

struct Harness {
    int fds[2] = {-1, -1};
    ModbusServer server{FuzzPlantConfig(), FuzzPlantLinks()};
    uint8_t goodMask = 0, outcome = 0;
    uint16_t fill = 0;

    FUZZ_HARNESS Harness() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            FuzzFail("socketpair", __FILE__, __LINE__);
        const int big = 4 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const GatewayConfig& config = FuzzPlantConfig();
        server.SetLinkStandIns(
            [this, &config](int link, int tag) {
                TagSnapshot s;
                if (!((goodMask >> (tag % 8)) & 1)) return s;
                s.quality = Quality::Good;
                const runtime::Tag& t = config.links[size_t(link)].tags[size_t(tag)];
                for (int i = 0; i < t.count; ++i) s.units.push_back(uint16_t(fill * (i + 1)));
                return s;
            },
            [this](int, WriteRequest w) {
                const int o = (outcome >> 2 * (w.tag % 4)) & 3;
                FUZZ_CHECK(w.count >= 1 && w.offset >= 0);
                if (o == 3) return false; // queue full
                if (o == 2) return true;  // never settled: times out
                WriteOutcome r;
                r.result = o == 0 ? WriteOutcome::Acknowledged : WriteOutcome::Abandoned;
                w.done(r);
                return true;
            });
    }
};

int Word(const uint8_t* p) {
    return p[0] << 8 | p[1];
}

} // namespace

int FuzzModbusServer(const uint8_t* data, size_t size) {
    static Harness* h = new Harness;
    if (size < 4) return 0;
    h->goodMask = data[0];
    h->outcome = data[1];
    h->fill = uint16_t(data[2] << 8 | data[3]);
    const uint8_t* stream = data + 4;
    const size_t n = size - 4;

    const bool inStep = h->server.ServeBytes(h->fds[0], stream, n);

    // The whole requests before the first header that is not Modbus.
    std::vector<size_t> requests;
    bool bad = false;
    for (size_t at = 0; n - at >= 6;) {
        const int protocol = Word(stream + at + 2), length = Word(stream + at + 4);
        if (protocol != 0 || length < 2 || length > 254) {
            bad = true;
            break;
        }
        if (n - at < 6 + size_t(length)) break;
        requests.push_back(at);
        at += 6 + size_t(length);
    }
    FUZZ_CHECK(inStep == !bad);

    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t got = ::recv(h->fds[1], buf, sizeof buf, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    size_t at = 0;
    for (size_t r : requests) {
        const uint8_t* q = stream + r;
        FUZZ_CHECK(out.size() - at >= 9);
        const uint8_t* a = out.data() + at;
        const int length = Word(a + 4);
        FUZZ_CHECK(Word(a) == Word(q) && Word(a + 2) == 0 && a[6] == q[6]);
        FUZZ_CHECK(length >= 3 && out.size() - at >= 6 + size_t(length));
        FUZZ_CHECK(a[7] == q[7] || a[7] == (q[7] | 0x80));
        if (a[7] & 0x80) FUZZ_CHECK(length == 3);
        at += 6 + size_t(length);
    }
    FUZZ_CHECK(at == out.size());
    return 0;
}
