// Figures of talvek-gateway on loopback, against real talvek-sim processes and a mosquitto
// broker started here:
//   - latency from a change in the PLC to an MQTT subscriber (median, p99): the simulator's
//     live counter steps every P ms from the moment it starts serving, so value v exists from
//     start + v·P on; the subscriber notes when v arrives. Beside it the broker alone: a plain
//     publisher in this program sends the same payload every P ms and the subscriber notes
//     when each arrives;
//   - updates published per second with 10,000 tags that all change on every read, and what
//     the same broker and subscriber take from a plain libmosquitto publisher sending as many
//     distinct topics with payloads of the gateway's size, QoS and retain flag;
//   - the gateway's CPU time per 1,000 updates, at 10,000 updates a second;
//   - memory per link, and the per-link request rate as links are added to one process;
//   - latency through a bridge: two gateways poll one simulator with such a counter (one clock
//     for both); cell 1's publishes to the central broker, cell 2's to an edge broker bridged
//     to the central one with examples/mosquitto-edge-bridge.conf. Subscribers note each value
//     of cell 1 at the central broker, and of cell 2 at its edge broker and at the central one;
//   - memory at overload: 10,000 tags changing on every read, polled back to back, offer more
//     than the broker takes; the gateway's resident memory over the run against its figure once
//     the queue is full (goal: at most twice that), and the drops its $stats count;
//   - /metrics scrape time at 10,000 tags: one series per figure, none per tag.
//   - the store on disk ([store]) across a broker outage of N s (--store-seconds, 600; 20 with
//     --quick) at 1,000 updates a second (25 counters, one pass every 25 ms): a subscriber
//     with a persistent session counts per tag what is missing, repeated or out of order, and
//     the rate at which the outage's updates arrive once the broker is back; then the same with
//     the gateway killed (SIGKILL) in the middle of the outage and started again at once: what
//     is lost against what the commit interval allows;
//   - Sparkplug B with [store] (--only sparkplug-store): the primary host offline for N s
//     (--store-seconds; 60, or 10 with --quick), then back: the rate of the held data.
// Usage: talvek-gateway-bench --gateway EXE --sim EXE --broker EXE [--quick]
//                             [--link 'KEY = VALUE']...
//                             [--only latency|bridge|throughput|links|overload|metrics|sparkplug|sparkplug-store|store]
//                             [--overload-seconds N] [--store-seconds N]
// --link adds a setting to every link ("guard = 5", "answer-window = off"), to see what the
// links' timing costs apart from the gateway's own work.
#include "free_port.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString gatewayExe, simExe, brokerExe;
QString linkExtra; // settings added to every [link] section ("guard = 5\n")
QTemporaryDir work;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void WriteText(const QString& path, const QByteArray& text) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text);
}

struct Sim {
    QProcess p;
    QString where;
    int64_t startUs = 0; // when it said where it listens: its clock starts then
    explicit Sim(const QStringList& args) {
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(simExe, QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")} + args);
        p.waitForStarted(5000);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && where.isEmpty()) {
            if (!p.canReadLine()) p.waitForReadyRead(50);
            if (!p.canReadLine()) continue;
            const QString line = QString::fromUtf8(p.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("listening on "))) {
                startUs = NowUs();
                where = line.mid(13);
            }
        }
    }
    ~Sim() {
        p.terminate();
        if (!p.waitForFinished(5000)) p.kill();
        p.waitForFinished(1000);
    }
};

struct Proc {
    QProcess p;
    Proc(const QString& exe, const QStringList& args) {
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(exe, args);
        p.waitForStarted(5000);
    }
    ~Proc() {
        p.terminate();
        if (!p.waitForFinished(15000)) p.kill();
        p.waitForFinished(1000);
    }
    qint64 pid() const { return p.processId(); }
};

// CPU seconds (user + system) and resident memory (kB) of a process.
double CpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // Fields after the name: state is the first; utime and stime are the 12th and 13th.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}
long RssKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The metrics of a Sparkplug B payload: its top-level field 2 entries, read off the wire
// format without a decoder. -1 when the bytes are no protobuf message. With `historical`: also
// the metrics among them that say is_historical (their field 5).
long SparkplugMetrics(const uint8_t* p, size_t n, long* historical = nullptr) {
    long metrics = 0;
    size_t at = 0;
    auto varint = [&](uint64_t* v) {
        *v = 0;
        for (int shift = 0; at < n && shift < 64; shift += 7) {
            const uint8_t b = p[at++];
            *v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (at < n) {
        uint64_t key = 0, v = 0;
        if (!varint(&key)) return -1;
        switch (key & 7) {
        case 0: if (!varint(&v)) return -1; break;
        case 1: at += 8; break;
        case 5: at += 4; break;
        case 2:
            if (!varint(&v) || v > n - at) return -1;
            if ((key >> 3) == 2) {
                ++metrics;
                // A metric: its fields, for is_historical = 1.
                const size_t end = at + size_t(v);
                while (historical && at < end) {
                    uint64_t k = 0, x = 0;
                    if (!varint(&k)) return -1;
                    if ((k & 7) == 0) {
                        if (!varint(&x)) return -1;
                        if (k == (5 << 3) && x == 1) ++*historical;
                    } else if ((k & 7) == 2) {
                        if (!varint(&x) || x > end - at) return -1;
                        at += size_t(x);
                    } else if ((k & 7) == 1 || (k & 7) == 5) {
                        at += (k & 7) == 1 ? 8 : 4;
                    } else {
                        return -1;
                    }
                }
                at = end;
            } else {
                at += size_t(v);
            }
            break;
        default: return -1;
        }
    }
    return at == n ? metrics : -1;
}

// A subscriber on its own network thread; it keeps counts and, for one topic, arrival times;
// of Sparkplug DDATA also the bytes and metrics.
struct Sub {
    mosquitto* m = nullptr;
    std::string filter;
    std::mutex mu;
    std::atomic<long> count{0};
    std::atomic<long> bytes{0}, metrics{0};
    std::string timedTopic;
    std::vector<std::pair<int, int64_t>> arrivals; // value, µs
    std::map<std::string, std::pair<long, int64_t>> stats; // link: requests, ts (ms)
    std::map<std::string, std::vector<std::pair<long, int64_t>>> statsHistory;

    Sub(int port, std::string f) : filter(std::move(f)) {
        m = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m, [](mosquitto* mq, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(mq, nullptr, static_cast<Sub*>(self)->filter.c_str(), 1);
        });
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            const int64_t now = NowUs();
            auto* s = static_cast<Sub*>(self);
            const std::string topic = msg->topic;
            const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
            if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/$stats") == 0) {
                const QJsonObject o = QJsonDocument::fromJson(payload).object();
                std::lock_guard<std::mutex> lock(s->mu);
                s->statsHistory[topic].emplace_back(long(o.value(QStringLiteral("requests")).toDouble()),
                                                    int64_t(o.value(QStringLiteral("ts")).toDouble()));
                return;
            }
            s->count++;
            s->bytes += msg->payloadlen;
            if (topic.find("/DDATA/") != std::string::npos)
                s->metrics += std::max(0L, SparkplugMetrics(static_cast<const uint8_t*>(msg->payload),
                                                            size_t(msg->payloadlen)));
            if (topic == s->timedTopic) {
                const QJsonObject o = QJsonDocument::fromJson(payload).object();
                if (o.value(QStringLiteral("quality")).toString() != QLatin1String("good")) return;
                std::lock_guard<std::mutex> lock(s->mu);
                s->arrivals.emplace_back(o.value(QStringLiteral("value")).toInt(), now);
            }
        });
        mosquitto_connect(m, "127.0.0.1", port, 30);
        mosquitto_loop_start(m);
        QThread::msleep(200);
    }
    ~Sub() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
};

QString Conf(int brokerPort, QString links, const QString& extraMqtt = QString()) {
    if (!linkExtra.isEmpty())
        links.replace(QRegularExpression(QStringLiteral("(\\[link [^\\]]*\\]\n)")),
                      QStringLiteral("\\1") + linkExtra);
    return QStringLiteral("[mqtt]\nport = %1\nprefix = b\n%2\n%3").arg(brokerPort).arg(extraMqtt, links);
}

// A payload of the gateway's form and size for a good one-word tag.
QByteArray TagPayload(int value, int64_t ts) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf,
                                "{\"value\":%d,\"unit\":null,\"quality\":\"good\",\"ts\":%lld}",
                                value, static_cast<long long>(ts));
    return QByteArray(buf, n);
}

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A plain libmosquitto publisher, connected as the gateway connects (MQTT 5): what the broker
// takes without the gateway in front of it. Threaded, the library's network thread writes and
// reads while any thread publishes; otherwise a publish is written on the caller's thread at
// once, and Poll takes the broker's acknowledgements.
struct Pub {
    mosquitto* m = nullptr;
    bool threaded;
    std::atomic<bool> connected{false};
    std::atomic<long> sent{0}, acked{0};
    std::mutex mu;
    std::condition_variable acks;

    Pub(int port, bool threadedLoop) : threaded(threadedLoop) {
        m = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(
            m, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
                if (rc == 0) static_cast<Pub*>(self)->connected.store(true);
            });
        mosquitto_publish_v5_callback_set(
            m, [](mosquitto*, void* self, int, int, const mosquitto_property*) {
                auto* p = static_cast<Pub*>(self);
                p->acked++;
                p->acks.notify_one();
            });
        mosquitto_connect(m, "127.0.0.1", port, 30);
        if (threaded) mosquitto_loop_start(m);
        for (int i = 0; i < 500 && !connected.load(); ++i)
            if (threaded)
                QThread::msleep(10);
            else
                Poll(10);
    }
    ~Pub() {
        mosquitto_disconnect(m);
        if (threaded)
            mosquitto_loop_stop(m, false);
        else
            Poll(0);
        mosquitto_destroy(m);
    }
    void Poll(int timeoutMs) { mosquitto_loop(m, timeoutMs, 1); }
    // QoS 1, as the gateway publishes its JSON topics (Sparkplug's data: QoS 0).
    void Publish(const std::string& topic, const QByteArray& payload, bool retain, int qos = 1) {
        if (mosquitto_publish_v5(m, nullptr, topic.c_str(), int(payload.size()),
                                 payload.constData(), qos, retain, nullptr) == MOSQ_ERR_SUCCESS)
            sent++;
    }
    // Waits while `window` messages wait for their acknowledgement, as the gateway's queue
    // does.
    void AwaitWindow(long window) {
        std::unique_lock<std::mutex> lock(mu);
        while (sent.load() - acked.load() >= window)
            acks.wait_for(lock, std::chrono::milliseconds(1));
    }
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Publish to subscriber through the broker alone: a payload of the gateway's form every
// `periodMs`, its value the number of the message; milliseconds from each send to its arrival.
std::vector<double> BrokerAlone(int brokerPort, int periodMs, int seconds) {
    Sub sub(brokerPort, "b/p/count");
    sub.timedTopic = "b/p/count";
    Pub pub(brokerPort, false);
    const int n = seconds * 1000 / periodMs;
    std::vector<int64_t> sentUs(size_t(n), 0);
    const int64_t start = NowUs();
    for (int v = 0; v < n; ++v) {
        const int64_t due = start + int64_t(v) * periodMs * 1000;
        while (due - NowUs() > 2000) pub.Poll(1);
        const int64_t wait = due - NowUs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        sentUs[size_t(v)] = NowUs();
        pub.Publish("b/p/count", TagPayload(v, WallMs()), true);
    }
    QThread::msleep(200);
    std::vector<double> ms;
    std::lock_guard<std::mutex> lock(sub.mu);
    for (const auto& a : sub.arrivals)
        if (a.first >= 0 && a.first < n && sentUs[size_t(a.first)] > 0)
            ms.push_back(double(a.second - sentUs[size_t(a.first)]) / 1000.0);
    return ms;
}

void Latency(int brokerPort, int seconds) {
    const int periodMs = 5;
    Sim sim({QStringLiteral("--live"), QStringLiteral("counter:h:0@%1ms").arg(periodMs)});
    WriteText(work.filePath(QStringLiteral("one.csv")), "count,h:word,0,1\n");
    WriteText(work.filePath(QStringLiteral("lat.conf")),
              Conf(brokerPort, QStringLiteral("[link a]\ntcp = %1\ntags = one.csv\ncycle = 0\n").arg(sim.where))
                  .toUtf8());
    Sub sub(brokerPort, "b/a/count");
    sub.timedTopic = "b/a/count";
    Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("lat.conf"))});
    QThread::msleep(1000); // the first values, and the refresh of the start, are not counted
    {
        std::lock_guard<std::mutex> lock(sub.mu);
        sub.arrivals.clear();
    }
    QThread::sleep(unsigned(seconds));
    std::vector<double> ms;
    {
        std::lock_guard<std::mutex> lock(sub.mu);
        for (const auto& a : sub.arrivals)
            ms.push_back(double(a.second - sim.startUs - int64_t(a.first) * periodMs * 1000) / 1000.0);
    }
    const std::vector<double> alone = BrokerAlone(brokerPort, periodMs, seconds);
    std::printf("| change in the PLC to the MQTT subscriber (counter every %d ms, %zu changes) | "
                "median %.2f ms, p99 %.2f ms (broker alone: median %.2f ms, p99 %.2f ms) |\n",
                periodMs, ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
                Percentile(alone, 0.5), Percentile(alone, 0.99));
}

// Milliseconds from each value's existence at `sim` to its arrival at `sub`, by value.
std::map<int, double> Delays(Sub& sub, const Sim& sim, int periodMs) {
    std::map<int, double> ms;
    std::lock_guard<std::mutex> lock(sub.mu);
    for (const auto& a : sub.arrivals)
        if (!ms.count(a.first))
            ms[a.first] = double(a.second - sim.startUs - int64_t(a.first) * periodMs * 1000) / 1000.0;
    return ms;
}

std::vector<double> Values(const std::map<int, double>& m) {
    std::vector<double> v;
    for (const auto& x : m) v.push_back(x.second);
    return v;
}

void Bridge(int centralPort, int seconds) {
    const int periodMs = 10;
    QFile example(QStringLiteral(TALVEK_EXAMPLES_DIR "/mosquitto-edge-bridge.conf"));
    if (!example.open(QIODevice::ReadOnly)) {
        std::printf("| latency through a bridge | no examples/mosquitto-edge-bridge.conf |\n");
        return;
    }
    const int edgePort = FreePort();
    WriteText(work.filePath(QStringLiteral("edge.conf")),
              QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n").arg(edgePort).toUtf8() +
                  example.readAll().replace("central.plant.example:1883",
                                            QStringLiteral("127.0.0.1:%1").arg(centralPort).toUtf8()));
    Proc edge(brokerExe, {QStringLiteral("-c"), work.filePath(QStringLiteral("edge.conf"))});
    QThread::msleep(1000); // the bridge connects
    WriteText(work.filePath(QStringLiteral("one.csv")), "count,h:word,0,1\n");
    const QStringList live = {QStringLiteral("--live"), QStringLiteral("counter:h:0@%1ms").arg(periodMs)};
    Sim sim(live);
    Sub direct(centralPort, "plant/cell1/a/count"), atEdge(edgePort, "plant/cell2/a/count"),
        bridged(centralPort, "plant/cell2/a/count");
    direct.timedTopic = "plant/cell1/a/count";
    atEdge.timedTopic = bridged.timedTopic = "plant/cell2/a/count";
    auto conf = [&](int cell, int port, const QString& sim) {
        const QString path = work.filePath(QStringLiteral("cell%1.conf").arg(cell));
        WriteText(path, QStringLiteral("[gateway]\nname = cell%1\n[mqtt]\nport = %2\nprefix = plant/cell%1\n"
                                       "stats = 0\n[link a]\ntcp = %3\ntags = one.csv\ncycle = 0\n%4")
                            .arg(cell)
                            .arg(port)
                            .arg(sim, linkExtra)
                            .toUtf8());
        return QStringList{QStringLiteral("--config"), path};
    };
    Proc gw1(gatewayExe, conf(1, centralPort, sim.where)), gw2(gatewayExe, conf(2, edgePort, sim.where));
    QThread::msleep(1000); // the first values, and the refresh of the start, are not counted
    for (Sub* s : {&direct, &atEdge, &bridged}) {
        std::lock_guard<std::mutex> lock(s->mu);
        s->arrivals.clear();
    }
    QThread::sleep(unsigned(seconds));
    const std::map<int, double> d1 = Delays(direct, sim, periodMs), e2 = Delays(atEdge, sim, periodMs),
                                b2 = Delays(bridged, sim, periodMs);
    std::vector<double> hop; // the bridge's share: central minus edge, value by value
    for (const auto& b : b2)
        if (e2.count(b.first)) hop.push_back(b.second - e2.at(b.first));
    std::printf("| change in the PLC to a subscriber on the central broker, counter every %d ms | "
                "cell 1 direct: median %.2f ms, p99 %.2f ms (%zu changes); cell 2 through the edge "
                "broker's bridge: median %.2f ms, p99 %.2f ms (%zu changes); cell 2 at its edge broker: "
                "median %.2f ms, p99 %.2f ms; the bridge's share, change by change: median %.2f ms, "
                "p99 %.2f ms |\n",
                periodMs, Percentile(Values(d1), 0.5), Percentile(Values(d1), 0.99), d1.size(),
                Percentile(Values(b2), 0.5), Percentile(Values(b2), 0.99), b2.size(),
                Percentile(Values(e2), 0.5), Percentile(Values(e2), 0.99), Percentile(hop, 0.5),
                Percentile(hop, 0.99));
}

// 10,000 one-word tags in area a, every word counting up by one on every request served.
QString ManyTags(int n, QStringList* live) {
    QByteArray tags = "name,type,address,count\n";
    for (int i = 0; i < n; ++i) {
        tags += "t" + QByteArray::number(i) + ",a:word," + QByteArray::number(i) + ",1\n";
        *live << QStringLiteral("--live") << QStringLiteral("counter:a:%1").arg(i);
    }
    const QString path = work.filePath(QStringLiteral("many.csv"));
    WriteText(path, tags);
    return path;
}

// Updates a second the subscriber receives from a plain publisher sending `n` distinct topics
// back to back, with the gateway's payload size, QoS, retain flag and queue window.
double PlainRate(int brokerPort, int n, int seconds) {
    Sub sub(brokerPort, "b/p/#");
    Pub pub(brokerPort, true);
    std::vector<std::string> topics;
    for (int i = 0; i < n; ++i) topics.push_back("b/p/t" + std::to_string(i));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (int pass = 0; !stop.load(); ++pass)
            for (int i = 0; i < n && !stop.load(); ++i) {
                pub.AwaitWindow(256);
                pub.Publish(topics[size_t(i)], TagPayload(pass & 0xFFFF, WallMs()), true);
            }
    });
    QThread::msleep(2000);
    const long c0 = sub.count.load();
    const int64_t t0 = NowUs();
    QThread::sleep(unsigned(seconds));
    const long c1 = sub.count.load();
    const double dt = double(NowUs() - t0) / 1e6;
    stop.store(true);
    flood.join();
    return double(c1 - c0) / dt;
}

void Throughput(int brokerPort, int seconds) {
    const int n = 10000;
    QStringList live;
    ManyTags(n, &live);
    const double plain = PlainRate(brokerPort, n, seconds);
    for (int paced = 0; paced < 2; ++paced) {
        Sim sim(live);
        // Back to back the link offers far more than the broker takes; paced at one pass a
        // second it offers 10,000 updates a second.
        WriteText(work.filePath(QStringLiteral("many.conf")),
                  Conf(brokerPort,
                       QStringLiteral("[link a]\ntcp = %1\ntags = many.csv\ncycle = %2\n")
                           .arg(sim.where)
                           .arg(paced ? QStringLiteral("1s") : QStringLiteral("0")),
                       QStringLiteral("refresh = 0\nstats = 0\n"))
                      .toUtf8());
        Sub sub(brokerPort, "b/a/#");
        Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("many.conf"))});
        QThread::msleep(2000);
        const long c0 = sub.count.load();
        const double cpu0 = CpuSeconds(gw.pid());
        const int64_t t0 = NowUs();
        QThread::sleep(unsigned(seconds));
        const long c1 = sub.count.load();
        const double cpu1 = CpuSeconds(gw.pid());
        const double dt = double(NowUs() - t0) / 1e6;
        const double rate = double(c1 - c0) / dt;
        if (!paced)
            std::printf(
                "| updates published with %d tags, all changing on every read | %.0f updates/s "
                "received by a subscriber; a plain publisher to the same broker %.0f updates/s; "
                "ratio %.2f; gateway RSS %ld kB |\n",
                n, rate, plain, plain > 0 ? rate / plain : 0.0, RssKb(gw.pid()));
        else
            std::printf("| gateway CPU time at %.0f updates/s (%d tags, one pass a second) | %.1f ms per "
                        "1,000 updates |\n",
                        rate, n, rate > 0 ? (cpu1 - cpu0) * 1000.0 / (rate * dt / 1000.0) : 0.0);
    }
}

// Sparkplug B: DDATA of 10,000 tags changing on every read, in metrics a second, against a
// plain publisher of payloads of the same size (QoS 0, not retained, the same window).
void Sparkplug(int brokerPort, int seconds) {
    const int n = 10000;
    QStringList live;
    ManyTags(n, &live);
    Sim sim(live);
    WriteText(work.filePath(QStringLiteral("sp.conf")),
              Conf(brokerPort, QStringLiteral("[link a]\ntcp = %1\ntags = many.csv\ncycle = 0\n").arg(sim.where),
                   QStringLiteral("format = sparkplug\ngroup-id = b\nrefresh = 0\nstats = 0\n"))
                  .toUtf8());
    Sub sub(brokerPort, "spBv1.0/b/DDATA/#");
    Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("sp.conf"))});
    QThread::msleep(2000);
    const long c0 = sub.count.load(), b0 = sub.bytes.load(), m0 = sub.metrics.load();
    const double cpu0 = CpuSeconds(gw.pid());
    const int64_t t0 = NowUs();
    QThread::sleep(unsigned(seconds));
    const long c1 = sub.count.load(), b1 = sub.bytes.load(), m1 = sub.metrics.load();
    const double cpu1 = CpuSeconds(gw.pid());
    const double dt = double(NowUs() - t0) / 1e6;
    const long msgs = std::max(1L, c1 - c0);
    const double metricsPerMsg = double(m1 - m0) / double(msgs);
    const int size = int((b1 - b0) / msgs);
    const double rate = double(m1 - m0) / dt;

    Sub floor(brokerPort, "b/raw");
    Pub pub(brokerPort, true);
    const QByteArray payload(std::max(size, 1), 'x');
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load()) {
            pub.AwaitWindow(256);
            pub.Publish("b/raw", payload, false, 0);
        }
    });
    QThread::msleep(1000);
    const long f0 = floor.count.load();
    const int64_t ft0 = NowUs();
    QThread::sleep(unsigned(seconds));
    const double floorMsgs = double(floor.count.load() - f0) / (double(NowUs() - ft0) / 1e6);
    stop.store(true);
    flood.join();
    std::printf("| Sparkplug DDATA with %d tags, all changing on every read | %.0f metrics/s in %.0f "
                "DDATA/s (%.0f metrics, %d bytes each); a plain publisher of %d-byte payloads %.0f "
                "messages/s, %.0f metrics/s at that size; ratio %.2f; gateway CPU %.0f%% |\n",
                n, rate, double(msgs) / dt, metricsPerMsg, size, size, floorMsgs,
                floorMsgs * metricsPerMsg, floorMsgs > 0 ? rate / (floorMsgs * metricsPerMsg) : 0.0,
                100.0 * (cpu1 - cpu0) / dt);
}

// The Sparkplug edge node with [store]: the primary host offline for `seconds` while 1,000 tags
// change on every read (a pass every 10 ms), then online again: the rate at which the held
// data, historical DDATA, arrives at a subscriber after the births.
void SparkplugStore(int brokerPort, int seconds) {
    const int n = 1000;
    QStringList live;
    ManyTags(n, &live);
    Sim sim(live);
    const QString db = work.filePath(QStringLiteral("sp-store.db"));
    QFile::remove(db);
    WriteText(work.filePath(QStringLiteral("sp-store.conf")),
              Conf(brokerPort,
                   QStringLiteral("[store]\npath = %1\nmax-bytes = 2G\n[link a]\ntcp = %2\ntags = many.csv\n"
                                  "cycle = 10ms\n")
                       .arg(db, sim.where),
                   QStringLiteral("format = sparkplug\ngroup-id = b\nprimary-host = benchhost\n"))
                  .toUtf8());
    struct Tally {
        std::mutex mu;
        long ddata = 0, metrics = 0, historical = 0, histMessages = 0;
        int64_t firstUs = 0, lastUs = 0;
    } t;
    mosquitto* m = mosquitto_new(nullptr, true, &t);
    mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int rc) {
        if (rc == 0) mosquitto_subscribe(mq, nullptr, "spBv1.0/b/DDATA/#", 1);
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto& t = *static_cast<Tally*>(self);
        long hist = 0;
        const long metrics = SparkplugMetrics(static_cast<const uint8_t*>(msg->payload), size_t(msg->payloadlen), &hist);
        std::lock_guard<std::mutex> lock(t.mu);
        ++t.ddata;
        t.metrics += std::max(0L, metrics);
        if (hist <= 0) return;
        const int64_t now = NowUs();
        if (t.histMessages++ == 0) t.firstUs = now;
        t.lastUs = now;
        t.historical += hist;
    });
    mosquitto_connect(m, "127.0.0.1", brokerPort, 30);
    mosquitto_loop_start(m);
    Pub host(brokerPort, true);
    auto state = [&](bool online) {
        host.Publish("spBv1.0/STATE/benchhost",
                     QStringLiteral("{\"online\":%1,\"timestamp\":%2}")
                         .arg(online ? QStringLiteral("true") : QStringLiteral("false"))
                         .arg(WallMs())
                         .toUtf8(),
                     true);
    };
    state(true);
    Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("sp-store.conf"))});
    QThread::sleep(3);
    state(false);
    long heldFrom = 0;
    QThread::msleep(500);
    {
        std::lock_guard<std::mutex> lock(t.mu);
        heldFrom = t.metrics;
    }
    QThread::sleep(unsigned(seconds));
    state(true);
    const int64_t backUs = NowUs();
    // Until the history has come: none for 3 s after the last, or 5 min.
    for (;;) {
        QThread::msleep(500);
        std::lock_guard<std::mutex> lock(t.mu);
        const int64_t quiet = NowUs() - std::max(t.lastUs, backUs);
        if ((t.histMessages > 0 && quiet > 3000000) || NowUs() - backUs > 300000000) break;
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    std::lock_guard<std::mutex> lock(t.mu);
    const double s = double(t.lastUs - t.firstUs) / 1e6;
    std::printf("| Sparkplug with [store]: primary host offline %d s, %d tags changing every 10 ms | %ld "
                "historical metrics in %ld DDATA delivered after the return at %.0f metrics/s, %.0f "
                "DDATA/s (the first %.2f s after the STATE online); live before the hold %ld metrics |\n",
                seconds, n, t.historical, t.histMessages, s > 0 ? double(t.historical) / s : 0.0,
                s > 0 ? double(t.histMessages) / s : 0.0, double(t.firstUs - backUs) / 1e6, heldFrom);
}

// Per-link request rate (requests/s) from the links' counters, and the gateway's memory.
void Links(int brokerPort, const std::vector<int>& counts, int cycleMs, int seconds) {
    WriteText(work.filePath(QStringLiteral("one.csv")), "count,h:word,0,1\n");
    double base = 0;
    long rss1 = 0;
    int served = 0;
    for (int n : counts) {
        std::vector<std::unique_ptr<Sim>> sims;
        QString links;
        for (int i = 0; i < n; ++i) {
            sims.push_back(std::make_unique<Sim>(QStringList{}));
            links += QStringLiteral("[link l%1]\ntcp = %2\ntags = one.csv\ncycle = %3ms\n")
                         .arg(i)
                         .arg(sims.back()->where)
                         .arg(cycleMs);
        }
        WriteText(work.filePath(QStringLiteral("links.conf")),
                  Conf(brokerPort, links, QStringLiteral("stats = 1s\n")).toUtf8());
        Sub sub(brokerPort, "b/+/$stats");
        Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("links.conf"))});
        QThread::sleep(unsigned(seconds + 2));
        const long rss = RssKb(gw.pid());
        std::vector<double> rates;
        {
            std::lock_guard<std::mutex> lock(sub.mu);
            for (const auto& h : sub.statsHistory) {
                const auto& v = h.second;
                if (v.size() < 3) continue;
                const auto& a = v[v.size() - 1 - std::min<size_t>(v.size() - 2, size_t(seconds))];
                const auto& b = v.back();
                if (b.second > a.second) rates.push_back(double(b.first - a.first) * 1000.0 / double(b.second - a.second));
            }
        }
        const double median = Percentile(rates, 0.5), worst = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
        if (base == 0) {
            base = median;
            rss1 = rss;
        }
        const bool holds = worst >= 0.9 * base && int(rates.size()) == n;
        if (holds) served = n;
        std::printf("| %d link%s, cycle %s | %.0f requests/s a link (slowest %.0f), %s; RSS %ld kB%s |\n", n,
                    n == 1 ? "" : "s", cycleMs ? qPrintable(QStringLiteral("%1 ms").arg(cycleMs)) : "0 (back to back)",
                    median, worst, holds ? "within 10 % of one link" : "below 90 % of one link", rss,
                    n > 1 ? qPrintable(QStringLiteral(", %1 kB a link more").arg(double(rss - rss1) / (n - 1), 0, 'f', 0))
                          : "");
        std::fflush(stdout);
        if (!holds && cycleMs == 0) break;
    }
    std::printf("| links one process serves at cycle %d ms before a link's rate falls by 10 %% | %d (of those tried) |\n",
                cycleMs, served);
}

// The last $stats of link a, as the gateway sent it.
struct LastStats {
    mosquitto* m = nullptr;
    std::mutex mu;
    QJsonObject last;
    explicit LastStats(int port) {
        m = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(mq, nullptr, "b/a/$stats", 1);
        });
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<LastStats*>(self);
            const QJsonObject o =
                QJsonDocument::fromJson(QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen))
                    .object();
            std::lock_guard<std::mutex> lock(s->mu);
            s->last = o;
        });
        mosquitto_connect(m, "127.0.0.1", port, 30);
        mosquitto_loop_start(m);
    }
    ~LastStats() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
    double Get(const char* key) {
        std::lock_guard<std::mutex> lock(mu);
        return last.value(QLatin1String(key)).toDouble();
    }
};

// The gateway at overload for `seconds`: 10,000 tags that change on every read, polled back to
// back, with a subscriber on every tag. Its resident memory is sampled every second; the steady
// figure is the one when the queue first drops (it is full then), and the run's highest is
// set against it.
void Overload(int brokerPort, int seconds) {
    const int n = 10000;
    QStringList live;
    ManyTags(n, &live);
    Sim sim(live);
    WriteText(work.filePath(QStringLiteral("over.conf")),
              Conf(brokerPort,
                   QStringLiteral("[link a]\ntcp = %1\ntags = many.csv\ncycle = 0\n").arg(sim.where),
                   QStringLiteral("refresh = 0\nstats = 1s\n"))
                  .toUtf8());
    Sub sub(brokerPort, "b/a/#");
    LastStats stats(brokerPort);
    Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("over.conf"))});
    long steady = 0, peak = 0, last = 0;
    double droppedAtSteady = 0;
    int steadyAtS = -1;
    QString curve;
    const int64_t t0 = NowUs();
    for (int s = 1; s <= seconds; ++s) {
        QThread::msleep(uint32_t(std::max<int64_t>(0, t0 + int64_t(s) * 1000000 - NowUs()) / 1000));
        last = RssKb(gw.pid());
        const double dropped = stats.Get("queue_dropped");
        if (steadyAtS < 0 && dropped > 0) {
            steady = last;
            steadyAtS = s;
            droppedAtSteady = dropped;
        }
        if (steadyAtS >= 0) peak = std::max(peak, last);
        if (s % std::max(1, seconds / 6) == 0)
            curve += QStringLiteral("%1%2 s %3 MB").arg(curve.isEmpty() ? QString() : QStringLiteral(", ")).arg(s).arg(double(last) / 1024, 0, 'f', 1);
    }
    const double dropped = stats.Get("queue_dropped"), updates = stats.Get("updates");
    if (steadyAtS < 0) {
        std::printf("| overload, %d tags back to back, %d s | the queue never overflowed (%.0f updates): "
                    "no overload reached; RSS %s |\n",
                    n, seconds, updates, qPrintable(curve));
        return;
    }
    const double ratio = double(peak) / double(steady);
    std::printf("| overload, %d tags back to back, %d s | RSS %.1f MB when the queue first dropped (at "
                "%d s), highest after %.1f MB: %.2f× (goal ≤ 2×, %s); RSS %s; $stats queue_dropped "
                "%.0f (%.0f/s after it filled), updates %.0f, log_dropped %.0f |\n",
                n, seconds, double(steady) / 1024, steadyAtS, double(peak) / 1024, ratio,
                ratio <= 2.0 ? "met" : "missed", qPrintable(curve), dropped,
                seconds > steadyAtS ? (dropped - droppedAtSteady) / (seconds - steadyAtS) : 0.0, updates,
                stats.Get("log_dropped"));
}

// One GET of `path` on 127.0.0.1:port over a new connection, read to its end; the answer's
// body (empty on failure) and the time from connect to the last byte.
std::string HttpGet(int port, const char* path, double* ms) {
    const int64_t t0 = NowUs();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = std::string("GET ") + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[65536];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
        }
    }
    ::close(fd);
    *ms = double(NowUs() - t0) / 1000.0;
    const size_t body = answer.find("\r\n\r\n");
    return answer.compare(0, 12, "HTTP/1.1 200") == 0 && body != std::string::npos
               ? answer.substr(body + 4)
               : std::string();
}

// /metrics scrape time with 10,000 tags on one link polled back to back and published to the
// broker: the time from connect to the scrape's last byte, over many scrapes one after another,
// and the gateway's CPU time per scrape beyond its polling.
void Metrics(int brokerPort, int scrapes) {
    const int n = 10000;
    QByteArray tags = "name,type,address,count\n";
    for (int i = 0; i < n; ++i) tags += "t" + QByteArray::number(i) + ",a:word," + QByteArray::number(i) + ",1\n";
    WriteText(work.filePath(QStringLiteral("many.csv")), tags);
    Sim sim({});
    const int port = FreePort();
    WriteText(work.filePath(QStringLiteral("metrics.conf")),
              Conf(brokerPort,
                   QStringLiteral("[metrics]\nlisten = 127.0.0.1:%1\n[link a]\ntcp = %2\ntags = many.csv\ncycle = 0\n")
                       .arg(port)
                       .arg(sim.where),
                   QStringLiteral("refresh = 0\nstats = 0\n"))
                  .toUtf8());
    Proc gw(gatewayExe, {QStringLiteral("--config"), work.filePath(QStringLiteral("metrics.conf"))});
    // Until every tag has been read once: a scrape of a gateway at work.
    double ms = 0;
    std::string text;
    for (int i = 0; i < 600; ++i) {
        text = HttpGet(port, "/metrics", &ms);
        if (text.find("talvek_gateway_tags{quality=\"good\"} " + std::to_string(n) + "\n") != std::string::npos) break;
        QThread::msleep(50);
    }
    if (text.find("talvek_gateway_tags{quality=\"good\"} " + std::to_string(n)) == std::string::npos) {
        std::printf("| /metrics scrape, %d tags | the tags were not all good in 30 s: not measured |\n", n);
        return;
    }
    // The gateway's CPU over an idle second and over the scrapes, per second: the difference is
    // the scrapes' share.
    const double idle0 = CpuSeconds(gw.pid());
    const int64_t i0 = NowUs();
    QThread::sleep(2);
    const double idleRate = (CpuSeconds(gw.pid()) - idle0) / (double(NowUs() - i0) / 1e6);
    std::vector<double> times;
    size_t bytes = 0;
    const double cpu0 = CpuSeconds(gw.pid());
    const int64_t t0 = NowUs();
    for (int i = 0; i < scrapes; ++i) {
        bytes = HttpGet(port, "/metrics", &ms).size();
        times.push_back(ms);
    }
    const double dt = double(NowUs() - t0) / 1e6;
    const double cpuPerScrape = ((CpuSeconds(gw.pid()) - cpu0) - idleRate * dt) / scrapes;
    long series = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
        if (at + 1 < text.size() && text[at + 1] != '#') ++series;
    std::printf("| /metrics scrape, %d tags on one link polled back to back, %d scrapes | median %.2f ms, "
                "p99 %.2f ms, max %.2f ms; %zu bytes, %ld series; gateway CPU %.2f ms a scrape beyond its "
                "polling |\n",
                n, scrapes, Percentile(times, 0.5), Percentile(times, 0.99),
                *std::max_element(times.begin(), times.end()), bytes, series, cpuPerScrape * 1000);
}

// 1,000 updates a second: this many counters, one pass every as many ms.
constexpr int kStoreTags = 25;

// A subscriber with a persistent session (MQTT 3.1.1, QoS 1) on the counters b/a/t*: per
// topic the last value, and what was missing, repeated or out of order. Made anew after the
// broker returns, on the same session.
struct Tally {
    std::mutex mu;
    std::map<std::string, int> last;
    std::map<std::string, bool> resumed; // the next message may be the broker's own repeat
    long received = 0, missing = 0, repeated = 0, backlog = 0;
    long repeatedOutage = 0; // of updates made while the broker was away
    int64_t firstBacklogUs = 0, lastBacklogUs = 0;
    int64_t stoppedMs = 0, returnedMs = 0; // wall times of the broker's stop and return
    std::string repeats;                   // where the first few were
};
struct SessionSub {
    mosquitto* m = nullptr;
    Tally* t;
    std::atomic<bool> subscribed{false};
    SessionSub(int port, Tally* tally) : t(tally) {
        m = mosquitto_new("bench-store", false, this);
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(mq, nullptr, "b/a/+", 1);
        });
        mosquitto_subscribe_callback_set(m, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<SessionSub*>(self)->subscribed.store(true);
        });
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            if (msg->retain) return; // what the broker kept, sent on subscribing: no update
            Tally& t = *static_cast<SessionSub*>(self)->t;
            const QJsonObject o =
                QJsonDocument::fromJson(QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen))
                    .object();
            if (o.value(QStringLiteral("quality")).toString() != QLatin1String("good")) return;
            const int v = o.value(QStringLiteral("value")).toInt();
            const int64_t ts = int64_t(o.value(QStringLiteral("ts")).toDouble());
            std::lock_guard<std::mutex> lock(t.mu);
            auto it = t.last.find(msg->topic);
            if (it != t.last.end()) {
                const bool resumed = t.resumed[msg->topic];
                t.resumed[msg->topic] = false;
                if (resumed && v == it->second) return; // taken before leaving, sent again
                const int d = (v - it->second) & 0xFFFF; // the word counter wraps
                if (d == 0 || d > 0x8000) {
                    if (t.stoppedMs > 0 && ts >= t.stoppedMs) ++t.repeatedOutage;
                    if (++t.repeated <= 3)
                        t.repeats += std::string(msg->topic) + " " + std::to_string(v) + " after " +
                                     std::to_string(it->second) + (ts < t.stoppedMs ? ", before the stop" : "") + "; ";
                    return;
                }
                t.missing += d - 1;
            }
            t.last[msg->topic] = v;
            ++t.received;
            if (t.returnedMs > 0 && ts >= t.stoppedMs && ts < t.returnedMs) {
                const int64_t now = NowUs();
                if (t.backlog++ == 0) t.firstBacklogUs = now;
                t.lastBacklogUs = now;
            }
        });
        mosquitto_connect(m, "127.0.0.1", port, 30);
        mosquitto_loop_start(m);
        for (int i = 0; i < 500 && !subscribed.load(); ++i) QThread::msleep(10);
    }
    // Leaves with a DISCONNECT; the broker keeps the session and what comes for it.
    ~SessionSub() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
        std::lock_guard<std::mutex> lock(t->mu);
        for (auto& r : t->resumed) r.second = true;
        for (auto& l : t->last) t->resumed[l.first] = true;
    }
};

// A broker of its own with persistence, for the outage.
struct PersistentBroker {
    int port = FreePort();
    QString dir;
    std::unique_ptr<Proc> p;
    explicit PersistentBroker(const QString& name) {
        dir = work.filePath(name);
        QDir().mkpath(dir);
        QFile::setPermissions(work.path(), QFile::permissions(work.path()) | QFileDevice::ExeOther);
        // Started as root, mosquitto runs as its own user: it writes its file here.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                       QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
        WriteText(dir + QStringLiteral("/mosquitto.conf"),
                  QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence true\n"
                                 "persistence_location %2/\nmax_queued_messages 0\n"
                                 "max_inflight_messages 1000\n")
                      .arg(port)
                      .arg(dir)
                      .toUtf8());
    }
    void Start() {
        p = std::make_unique<Proc>(brokerExe, QStringList{QStringLiteral("-c"), dir + QStringLiteral("/mosquitto.conf")});
        QThread::msleep(300);
    }
    void Stop() { p.reset(); }
};

// The broker away for `seconds` at 1,000 updates a second; with `kill`, the gateway killed in
// the middle and started again at once.
void StoreOutage(int seconds, bool kill) {
    // The counters step after every request: one request a pass, so that a value skipped is an
    // update lost.
    const int n = kStoreTags;
    QStringList live;
    const QString tags = ManyTags(n, &live);
    Sim sim(live);
    PersistentBroker broker(kill ? QStringLiteral("broker-kill") : QStringLiteral("broker"));
    broker.Start();
    const QString db = work.filePath(kill ? QStringLiteral("store-kill.db") : QStringLiteral("store.db"));
    WriteText(work.filePath(QStringLiteral("store.conf")),
              Conf(broker.port,
                   QStringLiteral("[store]\npath = %1\nmax-bytes = 2G\n[link a]\ntcp = %2\ntags = %3\n"
                                  "cycle = %4ms\n")
                       .arg(db, sim.where, tags)
                       .arg(kStoreTags),
                   QStringLiteral("refresh = 0\nstats = 0\n"))
                  .toUtf8());
    const QStringList args{QStringLiteral("--config"), work.filePath(QStringLiteral("store.conf"))};
    Tally tally;
    auto sub = std::make_unique<SessionSub>(broker.port, &tally);
    auto gw = std::make_unique<Proc>(gatewayExe, args);
    QThread::sleep(3);
    sub.reset();
    QThread::msleep(300);
    broker.Stop();
    const int64_t outageUs = NowUs();
    {
        std::lock_guard<std::mutex> lock(tally.mu);
        tally.stoppedMs = WallMs();
    }
    long peakRss = 0;
    bool killed = false;
    long lostBefore = 0;
    while (NowUs() - outageUs < int64_t(seconds) * 1000000) {
        QThread::msleep(1000);
        peakRss = std::max(peakRss, RssKb(gw->pid()));
        if (kill && !killed && NowUs() - outageUs >= int64_t(seconds) * 500000) {
            gw->p.kill();
            gw->p.waitForFinished(5000);
            gw = std::make_unique<Proc>(gatewayExe, args);
            killed = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(tally.mu);
        tally.returnedMs = WallMs();
        lostBefore = tally.missing;
    }
    broker.Start();
    sub = std::make_unique<SessionSub>(broker.port, &tally);
    // Until the outage's updates have all come: none for 5 s after the last, or 10 min.
    const int64_t backUs = NowUs();
    for (;;) {
        QThread::msleep(500);
        peakRss = std::max(peakRss, RssKb(gw->pid()));
        std::lock_guard<std::mutex> lock(tally.mu);
        const int64_t quiet = NowUs() - std::max(tally.lastBacklogUs, backUs);
        if ((tally.backlog > 0 && quiet > 5000000) || NowUs() - backUs > 600000000) break;
    }
    QThread::sleep(2);
    std::lock_guard<std::mutex> lock(tally.mu);
    const double replayS = double(tally.lastBacklogUs - tally.firstBacklogUs) / 1e6;
    const long lost = tally.missing - lostBefore;
    if (!tally.repeats.empty()) std::fprintf(stderr, "repeats: %s\n", tally.repeats.c_str());
    if (!kill)
        std::printf("| store: broker away %d s at 1,000 updates/s (%d tags) | %ld outage updates "
                    "delivered after the return at %.0f updates/s (first after %.1f s); lost %ld, "
                    "repeated or out of order %ld (%ld more made before the stop: the broker's resend "
                    "to the resumed session); %ld received in all; gateway RSS at most %.1f MB |\n",
                    seconds, kStoreTags, tally.backlog, replayS > 0 ? double(tally.backlog) / replayS : 0.0,
                    double(tally.firstBacklogUs - backUs) / 1e6, lost, tally.repeatedOutage,
                    tally.repeated - tally.repeatedOutage, tally.received,
                    double(peakRss) / 1024);
    else
        std::printf("| store: the same, gateway killed (SIGKILL) after %d s and started again | lost %ld "
                    "(the commit interval, 200 ms, allows about 200 at this rate, and one pass of %d "
                    "in progress); repeated or out of order %ld (%ld more made before the stop); %ld outage updates delivered after "
                    "the return at %.0f updates/s |\n",
                    seconds / 2, lost, kStoreTags, tally.repeatedOutage,
                    tally.repeated - tally.repeatedOutage, tally.backlog,
                    replayS > 0 ? double(tally.backlog) / replayS : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool quick = false;
    QString only; // one of the parts: latency, bridge, throughput, links, overload, metrics, sparkplug, store
    int overloadSeconds = 0; // 0: 60, or 15 with --quick
    int storeSeconds = 0;    // 0: 600, or 20 with --quick
    const QStringList a = app.arguments();
    for (int i = 1; i < int(a.size()); ++i) {
        if (a.at(i) == QLatin1String("--gateway") && i + 1 < int(a.size())) gatewayExe = a.at(++i);
        else if (a.at(i) == QLatin1String("--sim") && i + 1 < int(a.size())) simExe = a.at(++i);
        else if (a.at(i) == QLatin1String("--broker") && i + 1 < int(a.size())) brokerExe = a.at(++i);
        else if (a.at(i) == QLatin1String("--quick")) quick = true;
        else if (a.at(i) == QLatin1String("--link") && i + 1 < int(a.size()))
            linkExtra += a.at(++i) + QLatin1Char('\n');
        else if (a.at(i) == QLatin1String("--only") && i + 1 < int(a.size()))
            only = a.at(++i);
        else if (a.at(i) == QLatin1String("--overload-seconds") && i + 1 < int(a.size()))
            overloadSeconds = std::max(2, a.at(++i).toInt());
        else if (a.at(i) == QLatin1String("--store-seconds") && i + 1 < int(a.size()))
            storeSeconds = std::max(4, a.at(++i).toInt());
    }
    if (gatewayExe.isEmpty() || simExe.isEmpty() || brokerExe.isEmpty()) {
        std::fprintf(stderr,
                     "usage: talvek-gateway-bench --gateway EXE --sim EXE --broker EXE [--quick] "
                     "[--link 'KEY = VALUE']... [--only latency|bridge|throughput|links|overload|metrics|sparkplug|sparkplug-store|store] "
                     "[--overload-seconds N] [--store-seconds N]\n");
        return 2;
    }
    mosquitto_lib_init();
    const int port = FreePort();
    WriteText(work.filePath(QStringLiteral("mosquitto.conf")),
              QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n").arg(port).toUtf8());
    Proc broker(brokerExe, {QStringLiteral("-c"), work.filePath(QStringLiteral("mosquitto.conf"))});
    QThread::msleep(300);
    const int s = quick ? 2 : 5;
    std::printf("| Figure | Value |\n|---|---|\n");
    std::fflush(stdout);
    auto part = [&](const char* name) { return only.isEmpty() || only == QLatin1String(name); };
    if (!linkExtra.isEmpty())
        std::printf("| links' settings | %s |\n", qPrintable(linkExtra.trimmed().replace(
                                                      QLatin1Char('\n'), QStringLiteral("; "))));
    if (part("latency")) Latency(port, s);
    std::fflush(stdout);
    if (part("bridge")) Bridge(port, s);
    std::fflush(stdout);
    if (part("throughput")) Throughput(port, s);
    std::fflush(stdout);
    // Not in the default run: it needs a gateway built with Sparkplug B.
    if (only == QLatin1String("sparkplug")) Sparkplug(port, s);
    if (only == QLatin1String("sparkplug-store")) SparkplugStore(port, storeSeconds > 0 ? storeSeconds : quick ? 10 : 60);
    std::fflush(stdout);
    if (part("links")) {
        Links(port, quick ? std::vector<int>{1, 2, 4} : std::vector<int>{1, 2, 4, 8, 16}, 0, s);
        Links(port, quick ? std::vector<int>{1, 8, 32} : std::vector<int>{1, 16, 64, 128, 256}, 10,
              s);
    }
    std::fflush(stdout);
    if (part("overload")) Overload(port, overloadSeconds > 0 ? overloadSeconds : quick ? 15 : 60);
    std::fflush(stdout);
    if (part("metrics")) Metrics(port, quick ? 200 : 1000);
    if (part("store"))
        for (const bool kill : {false, true})
            StoreOutage(storeSeconds > 0 ? storeSeconds : quick ? 20 : 600, kill);
    mosquitto_lib_cleanup();
    return 0;
}
