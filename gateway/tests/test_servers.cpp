// The gateway's servers against clients that misbehave: a Modbus TCP client sending a request
// a byte at a time, connections that never send, headers that are not Modbus, requests of
// functions the gateway does not serve; and the clashes between listeners, links and the broker
// that the configuration check finds.
#include "config.h"
#include "gateway_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Generous: the machine may be loaded by other work.
constexpr int kWaitMs = 20000;

// A raw TCP connection to the gateway's Modbus port.
class RawClient {
public:
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool Send(const Bytes& b) {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // One answer: its MBAP header and the length it gives; empty on a timeout or a close.
    Bytes Answer(int timeoutMs = kWaitMs) {
        Bytes out;
        while (out.size() < 6 || out.size() < 6 + size_t(out[4] << 8 | out[5])) {
            pollfd p{fd_, POLLIN, 0};
            uint8_t byte;
            if (::poll(&p, 1, timeoutMs) <= 0 || ::recv(fd_, &byte, 1, 0) != 1) return {};
            out.push_back(byte);
        }
        return out;
    }
    // True once the gateway has closed the connection, within timeoutMs.
    bool ClosedWithin(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        uint8_t byte;
        return ::poll(&p, 1, timeoutMs) > 0 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Read holding registers: transaction id, unit 1, address, count.
Bytes ReadHolding(uint16_t tid, uint16_t address, uint16_t count) {
    return {uint8_t(tid >> 8),
            uint8_t(tid),
            0,
            0,
            0,
            6,
            1,
            3,
            uint8_t(address >> 8),
            uint8_t(address),
            uint8_t(count >> 8),
            uint8_t(count)};
}

int Tid(const Bytes& answer) {
    return answer.size() >= 2 ? answer[0] << 8 | answer[1] : -1;
}

struct ModbusClient {
    explicit ModbusClient(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(ctx, 20, 0);
        connected = modbus_connect(ctx) == 0;
    }
    ~ModbusClient() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // Milliseconds one read of holding register 0 took; -1 when it failed.
    int64_t TimedRead() {
        uint16_t r[2];
        QElapsedTimer t;
        t.start();
        return modbus_read_registers(ctx, 0, 2, r) == 2 ? t.elapsed() : -1;
    }
    modbus_t* ctx;
    bool connected = false;
};

// A gateway serving holding 0..1 from a talvek-sim over TCP, with extra [modbus] keys.
class ModbusServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty())
            GTEST_SKIP() << "no talvek-sim in this build";
        Write("mem.txt", QStringLiteral("h:100 = 1234 7\n"));
        sim_ = std::make_unique<SimProcess>(
            QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--memory"), Path("mem.txt")});
        ASSERT_FALSE(sim_->where().isEmpty());
        Write("tags.csv", QStringLiteral("speed,h:word,100,2,1\n"));
        Write("map.txt", QStringLiteral("holding 0 plc/speed\n"));
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    void Write(const char* name, const QString& text) { WriteText(Path(name), text); }

    // Starts the gateway and waits until holding 0 reads good; the Modbus port, 0 on failure.
    int Start(const QString& modbusKeys) {
        Write("gw.conf", QStringLiteral("[modbus]\nlisten = 127.0.0.1:0\nmap = map.txt\n%1"
                                        "[link plc]\ntcp = %2\ntags = tags.csv\nbinary = yes\n"
                                        "cycle = 20ms\ntimeout = 500ms\n")
                             .arg(modbusKeys, sim_->where()));
        gw_ = std::make_unique<GatewayProcess>(Path("gw.conf"));
        const int port = gw_->ModbusPort();
        if (port <= 0) return 0;
        ModbusClient c(port);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            if (c.TimedRead() >= 0) return port;
            QThread::msleep(20);
        }
        return 0;
    }

    QTemporaryDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(ModbusServerTest, AClientSendingSlowlyDelaysNoOtherClient) {
    const int port = Start(QString());
    ASSERT_GT(port, 0) << gw_->Log().toStdString();
    RawClient slow(port);
    ModbusClient quick(port);
    ASSERT_TRUE(slow.connected() && quick.connected);
    // Half a request, a byte every 0.9 s: a server that waits in the receive for the rest of it
    // keeps every other client waiting as long.
    const Bytes request = ReadHolding(0x0101, 0, 2);
    std::thread trickle([&] {
        for (size_t i = 0; i < 6; ++i) {
            slow.Send({request[i]});
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t worst = 0;
    for (int i = 0; i < 5; ++i) {
        const int64_t ms = quick.TimedRead();
        ASSERT_GE(ms, 0) << modbus_strerror(errno);
        worst = std::max(worst, ms);
    }
    trickle.join();
    // The whole 5.4 s of the trickle would show here; a loaded machine answers well within 2 s.
    EXPECT_LT(worst, 2000);
    // The slow client is answered too, once its request is whole.
    ASSERT_TRUE(slow.Send(Bytes(request.begin() + 6, request.end())));
    const Bytes answer = slow.Answer();
    ASSERT_EQ(answer.size(), 13u);
    EXPECT_EQ(Tid(answer), 0x0101);
    EXPECT_EQ(answer[9] << 8 | answer[10], 1234);
}

TEST_F(ModbusServerTest, RequestsAreFramedByTheirHeaderAndBadHeadersClose) {
    const int port = Start(QString());
    ASSERT_GT(port, 0) << gw_->Log().toStdString();
    // Functions the gateway does not serve, each followed in the same segment by a read: the
    // exception answers carry the request's transaction id, and the read after it is answered
    // in step.
    struct Unserved {
        const char* name;
        Bytes request;
        int function;
    } unserved[] = {
        {"read device identification (0x2B/0x0E)",
         {0x00, 0x01, 0, 0, 0, 5, 1, 0x2B, 0x0E, 0x01, 0x00},
         0x2B},
        {"diagnostics (8) with data",
         {0x00, 0x03, 0, 0, 0, 6, 1, 0x08, 0x00, 0x00, 0x12, 0x34},
         0x08},
        {"a function of no length libmodbus knows",
         {0x00, 0x05, 0, 0, 0, 4, 1, 0x41, 0xAA, 0xBB},
         0x41},
    };
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    for (const Unserved& u : unserved) {
        SCOPED_TRACE(u.name);
        const uint16_t tid = uint16_t(Tid(u.request));
        Bytes both = u.request;
        const Bytes read = ReadHolding(uint16_t(tid + 1), 0, 2);
        both.insert(both.end(), read.begin(), read.end());
        ASSERT_TRUE(c.Send(both));
        const Bytes exception = c.Answer();
        ASSERT_EQ(exception.size(), 9u);
        EXPECT_EQ(Tid(exception), tid);
        EXPECT_EQ(exception[7], u.function | 0x80);
        EXPECT_EQ(exception[8], 0x01); // illegal function
        const Bytes answer = c.Answer();
        ASSERT_EQ(answer.size(), 13u);
        EXPECT_EQ(Tid(answer), tid + 1);
        EXPECT_EQ(answer[9] << 8 | answer[10], 1234);
    }

    // A header that is not Modbus leaves no way to find the next request: the connection is
    // closed, and nothing is answered.
    struct Bad {
        const char* name;
        Bytes header;
    } bad[] = {
        {"protocol id 1", {0x00, 0x07, 0x00, 0x01, 0x00, 0x06, 1, 3, 0, 0, 0, 1}},
        {"length 1", {0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 1}},
        {"length 255", {0x00, 0x09, 0x00, 0x00, 0x00, 0xFF, 1, 3, 0, 0, 0, 1}},
        {"text",
         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        RawClient r(port);
        ASSERT_TRUE(r.connected());
        ASSERT_TRUE(r.Send(b.header));
        EXPECT_TRUE(r.ClosedWithin(kWaitMs));
    }
    // Those closes cost the other clients nothing.
    ModbusClient after(port);
    EXPECT_GE(after.TimedRead(), 0);
}

TEST_F(ModbusServerTest, SilentClientsAreClosedWhenIdleAndMakeRoomForWorkingOnes) {
    const int port = Start(QStringLiteral("max-clients = 4\nidle-timeout = 3s\n"));
    ASSERT_GT(port, 0) << gw_->Log().toStdString();
    // Four connections that never send fill max-clients; a client that works gets in all the
    // same, and so does the next one: the longest idle make room, never a working client.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ModbusClient first(port);
    ASSERT_TRUE(first.connected);
    ASSERT_GE(first.TimedRead(), 0) << modbus_strerror(errno);
    ModbusClient second(port);
    ASSERT_GE(second.TimedRead(), 0) << modbus_strerror(errno);
    EXPECT_GE(first.TimedRead(), 0) << modbus_strerror(errno);
    EXPECT_TRUE(silent[0]->ClosedWithin(kWaitMs));
    EXPECT_TRUE(silent[1]->ClosedWithin(kWaitMs));

    // A connection that sends no whole request within idle-timeout is closed, also one that
    // sends a byte now and then; a client that keeps asking stays.
    RawClient quiet(port), dribble(port);
    const Bytes request = ReadHolding(1, 0, 2);
    QElapsedTimer t;
    t.start();
    bool quietClosed = false;
    for (size_t i = 0; t.elapsed() < kWaitMs && !quietClosed; ++i) {
        if (i < 4) dribble.Send({request[i]});
        ASSERT_GE(first.TimedRead(), 0) << modbus_strerror(errno);
        quietClosed = quiet.ClosedWithin(700);
    }
    EXPECT_TRUE(quietClosed);
    EXPECT_GE(t.elapsed(), 2000); // not before its time (3 s, less the poll's slack)
    EXPECT_TRUE(dribble.ClosedWithin(kWaitMs));
    EXPECT_GE(first.TimedRead(), 0) << modbus_strerror(errno);
}

// The clashes the file alone shows: parsed in-process, one case a row.
class ClashTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(dir_.filePath(QStringLiteral("tags.csv")),
                  QStringLiteral("level,h:word,100,1\n"));
        WriteText(dir_.filePath(QStringLiteral("map.txt")),
                  QStringLiteral("holding 0 plc/level\n"));
    }
    QStringList Errors(const QString& text) {
        talvek::gateway::GatewayConfig c;
        QStringList errors;
        talvek::gateway::ParseConfig(text, dir_.filePath(QStringLiteral("gw.conf")), &c, &errors);
        return errors;
    }
    QTemporaryDir dir_;
};

TEST_F(ClashTest, PortsSharedByListenersLinksAndTheBrokerAreRefused) {
    struct Case {
        const char* name;
        const char* sections; // before the link
        const char* link;     // the link's address key
        const char* error;    // in the message, or null for a good file
    } cases[] = {
        {"modbus and web on one port",
         "[modbus]\nlisten = 127.0.0.1:8500\nmap = map.txt\n[web]\nlisten = 127.0.0.1:8500\n",
         "sim = yes",
         "gw.conf:6: [web] listen 127.0.0.1:8500 takes the port of [modbus] listen 127.0.0.1:8500 "
         "(line 3)"},
        {"web on the default port and modbus on every address",
         "[modbus]\nlisten = 0.0.0.0:8081\nmap = map.txt\n[web]\n", "sim = yes",
         "[web] listen 127.0.0.1:8081 takes the port of [modbus] listen 0.0.0.0:8081"},
        {"localhost and 127.0.0.1",
         "[web]\nlisten = localhost:9000\n[modbus]\nlisten = 127.0.0.1:9000\nmap = map.txt\n",
         "sim = yes", "takes the port of [web] listen localhost:9000"},
        {"a link to the gateway's own Modbus listener",
         "[modbus]\nlisten = 0.0.0.0:1502\nmap = map.txt\n", "tcp = 127.0.0.1:1502",
         "gw.conf:5: link plc: tcp 127.0.0.1:1502 is this gateway's own [modbus] listen (line 3)"},
        {"a link to the gateway's own web console", "[web]\nlisten = 127.0.0.1:8090\n",
         "tcp = localhost:8090", "link plc: tcp localhost:8090 is this gateway's own [web] listen"},
        {"the broker on the gateway's own port", "[mqtt]\nport = 8081\n[web]\n", "sim = yes",
         "[web] listen 127.0.0.1:8081 is the [mqtt] broker's address"},
        {"metrics on the console's port",
         "[web]\nlisten = 127.0.0.1:8500\n[metrics]\nlisten = 0.0.0.0:8500\n", "sim = yes",
         "gw.conf:5: [metrics] listen 0.0.0.0:8500 takes the port of [web] listen "
         "127.0.0.1:8500 (line 3)"},
        {"modbus on the metrics port",
         "[metrics]\nlisten = localhost:9400\n[modbus]\nlisten = 127.0.0.1:9400\nmap = map.txt\n",
         "sim = yes", "takes the port of [metrics] listen localhost:9400"},
        {"a link to the gateway's own metrics", "[web]\n[metrics]\nlisten = 127.0.0.1:9400\n",
         "tcp = 127.0.0.1:9400", "link plc: tcp 127.0.0.1:9400 is this gateway's own [metrics] listen"},
        {"metrics beside the console", "[web]\n[metrics]\nlisten = 127.0.0.1:9400\n", "sim = yes",
         nullptr},
        {"two loopback addresses",
         "[modbus]\nlisten = 127.0.0.1:8500\nmap = map.txt\n[web]\nlisten = 127.0.0.2:8500\n",
         "sim = yes", nullptr},
        {"a link to the same port on another host",
         "[modbus]\nlisten = 0.0.0.0:502\nmap = map.txt\n", "tcp = 10.0.0.5:502", nullptr},
        {"a switched-off section",
         "[modbus]\nenabled = no\nlisten = 127.0.0.1:8081\nmap = map.txt\n[web]\n", "sim = yes",
         nullptr},
        {"ports the system picks",
         "[modbus]\nlisten = 127.0.0.1:0\nmap = map.txt\n[web]\nlisten = 127.0.0.1:0\n",
         "sim = yes", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QStringList errors =
            Errors(QStringLiteral("[gateway]\n%1[link plc]\n%2\ntags = tags.csv\n")
                       .arg(QLatin1String(k.sections), QLatin1String(k.link)));
        if (!k.error) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors.at(0).contains(QLatin1String(k.error))) << errors.at(0).toStdString();
    }
}

// The program says so too, before it would fail to listen: --check of a file with Modbus and
// the web console on one port exits as for a bad configuration.
TEST_F(ClashTest, CheckRefusesAFileWhoseServersShareAPort) {
    const QString conf = dir_.filePath(QStringLiteral("gw.conf"));
    WriteText(conf,
              QStringLiteral("[modbus]\nlisten = 127.0.0.1:8500\nmap = map.txt\n[web]\n"
                             "listen = 127.0.0.1:8500\n[link plc]\nsim = yes\ntags = tags.csv\n"));
    QProcess p;
    p.start(QString::fromUtf8(TALVEK_GATEWAY_EXE),
            {QStringLiteral("--config"), conf, QStringLiteral("--check")});
    ASSERT_TRUE(p.waitForFinished(kWaitMs));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(
        QString::fromUtf8(p.readAllStandardError()).contains(QLatin1String("takes the port of")));
}

} // namespace
