// The gateway as a Sparkplug B edge node, against a mosquitto broker and talvek-sim processes
// started here. Payloads are read by an independent decoder: the protobuf runtime of Python
// with a module protoc generates from the .proto (sparkplug_decode.py), not the gateway's code.
#include "broker.h"
#include "config.h"
#include "gateway_process.h"
#include "mqtt_publisher.h"
#include "sim_process.h"
#include "sparkplug_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>

namespace {

constexpr int kWaitMs = 20000;

struct Sp {
    std::string topic;
    std::string type; // NBIRTH, DDATA, ...
    std::string device;
    QJsonObject p; // the payload as protobuf's JSON mapping gives it; empty when it did not decode
};

bool HaveDecoder() {
    return QString::fromUtf8(TALVEK_SPARKPLUG_PYTHON).size() > 0;
}

// Decodes the Sparkplug messages among `m` (STATE and commands left out), in order.
std::vector<Sp> Decode(const std::vector<Received>& m) {
    std::vector<Sp> out;
    QByteArray input;
    for (const Received& r : m) {
        const QStringList levels = QString::fromStdString(r.topic).split(QLatin1Char('/'));
        if (levels.size() < 4 || levels[0] != QLatin1String("spBv1.0")) continue;
        const std::string type = levels[2].toStdString();
        if (type == "NCMD" || type == "DCMD") continue;
        out.push_back(Sp{r.topic, type, levels.size() > 4 ? levels[4].toStdString() : std::string(), {}});
        input += QByteArray::fromStdString(r.payload).toHex() + '\n';
    }
    if (out.empty()) return out;
    QProcess py;
    py.start(QString::fromUtf8(TALVEK_SPARKPLUG_PYTHON),
             {QStringLiteral(TALVEK_SPARKPLUG_DECODER), QStringLiteral(TALVEK_SPARKPLUG_PROTO)});
    py.waitForStarted(10000);
    py.write(input);
    py.closeWriteChannel();
    py.waitForFinished(60000);
    const QList<QByteArray> lines = py.readAllStandardOutput().split('\n');
    for (size_t i = 0; i < out.size() && int(i) < lines.size(); ++i)
        out[i].p = QJsonDocument::fromJson(lines[int(i)]).object();
    return out;
}

int64_t Num(const QJsonValue& v) { return v.isString() ? v.toString().toLongLong() : qint64(v.toDouble()); }

QJsonObject Metric(const QJsonObject& p, const QString& name) {
    for (const QJsonValue& m : p.value(QStringLiteral("metrics")).toArray())
        if (m.toObject().value(QStringLiteral("name")).toString() == name) return m.toObject();
    return {};
}

// A property's value object, or empty.
QJsonObject Prop(const QJsonObject& metric, const QString& key) {
    const QJsonObject set = metric.value(QStringLiteral("properties")).toObject();
    const QJsonArray keys = set.value(QStringLiteral("keys")).toArray();
    for (int i = 0; i < keys.size(); ++i)
        if (keys[i].toString() == key) return set.value(QStringLiteral("values")).toArray()[i].toObject();
    return {};
}

int64_t Seq(const Sp& s) { return Num(s.p.value(QStringLiteral("seq"))); }

// Every message of the node but NDEATH has a seq one above the one before it, modulo 256,
// and an NBIRTH starts again at 0. Returns the number of wraps seen.
int CheckSeq(const std::vector<Sp>& all) {
    EXPECT_FALSE(all.empty());
    int64_t prev = -1;
    int wraps = 0;
    for (const Sp& s : all) {
        if (s.type == "NDEATH") continue;
        EXPECT_TRUE(s.p.contains(QStringLiteral("seq"))) << s.topic;
        const int64_t seq = Seq(s);
        if (s.type == "NBIRTH") {
            EXPECT_EQ(seq, 0);
        } else if (prev >= 0) {
            EXPECT_EQ(seq, (prev + 1) % 256) << s.topic;
            if (seq == 0) ++wraps;
        }
        prev = seq;
    }
    return wraps;
}

size_t Count(const std::vector<Received>& m, const std::string& topic) {
    return size_t(std::count_if(m.begin(), m.end(), [&](const Received& r) { return r.topic == topic; }));
}

// Literal NCMD and DCMD payloads (protobuf wire bytes, written out by hand).
const std::string kRebirth = std::string("\x12\x1a\x0a\x14", 4) + "Node Control/Rebirth" +
                             std::string("\x20\x0b\x70\x01", 4);

class SparkplugTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
        if (!HaveDecoder()) GTEST_SKIP() << "no python3 with protobuf for decoding";
        if (!Broker::Available() || !broker_.Start()) GTEST_SKIP() << "no mosquitto broker";
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    void Write(const char* name, const QString& text) { WriteText(Path(name), text); }
    // A simulator with the counter `live` at h:`word`, the tag count on it, and gw.conf for
    // edge node `name` of group h with the primary host scada; `extra`: more sections.
    std::unique_ptr<SimProcess> CounterNode(const char* live, int word, const char* name, int cycleMs,
                                            const QString& extra = QString()) {
        auto sim = std::make_unique<SimProcess>(QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                                                            QStringLiteral("--live"), QLatin1String(live)});
        Write("tags.csv", QStringLiteral("count,h:word,%1,1\n").arg(word));
        Write("gw.conf", QStringLiteral("[gateway]\nname = %1\n[mqtt]\nport = %2\nformat = sparkplug\n"
                                        "group-id = h\nprimary-host = scada\n%3[link a]\ntcp = %4\n"
                                        "tags = tags.csv\ncycle = %5ms\n")
                             .arg(QLatin1String(name))
                             .arg(broker_.port())
                             .arg(extra, sim->where())
                             .arg(cycleMs));
        return sim;
    }

    QTemporaryDir dir_;
    Broker broker_;
};

TEST_F(SparkplugTest, BirthsDataInSequenceRebirthAndDeathOnACleanStop) {
    Write("mem.txt", QStringLiteral("h:100 = 1234\nh:102.0 = 1\nh:102.2 = 1\nh:110 = 0xFFFE\n"));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt"), QStringLiteral("--live"), QStringLiteral("counter:h:200")});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("tags.csv", QStringLiteral("level,h:word,100,1\nflags,h:bit,1020,4\nsigned,h:word,110,1,int16\n"
                                     "count,h:word,200,1\n"));
    Write("gw.conf", QStringLiteral("[gateway]\nname = t1\n[mqtt]\nport = %1\nformat = sparkplug\n"
                                    "group-id = plant\n[link press]\ntcp = %2\ntags = tags.csv\n"
                                    "cycle = 10ms\nunit.level = mm\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    Subscriber sub(broker_.port(), "spBv1.0/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    const std::string data = "spBv1.0/plant/DDATA/t1/press";
    // Enough data for seq to wrap.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, data) >= 300; }, 60000))
        << gw.Log().toStdString();
    std::vector<Sp> all = Decode(sub.Messages());
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all[0].type, "NBIRTH");
    EXPECT_EQ(Num(Metric(all[0].p, QStringLiteral("bdSeq")).value(QStringLiteral("long_value"))), 0);
    EXPECT_EQ(Metric(all[0].p, QStringLiteral("bdSeq")).value(QStringLiteral("datatype")).toInt(), 4);
    EXPECT_EQ(Metric(all[0].p, QStringLiteral("Node Control/Rebirth")).value(QStringLiteral("datatype")).toInt(), 11);
    ASSERT_EQ(all[1].type, "DBIRTH");
    EXPECT_EQ(all[1].device, "press");
    // The device is born with its link; a value not read yet is a null, bad metric, and
    // comes as data once read.
    auto first = [&](const char* name) {
        for (const Sp& s : all) {
            const QJsonObject m = Metric(s.p, QLatin1String(name));
            if (!m.isEmpty() && !m.value(QStringLiteral("is_null")).toBool()) return m;
            if (!m.isEmpty()) {
                EXPECT_EQ(Prop(m, QStringLiteral("Quality")).value(QStringLiteral("int_value")).toInt(), 0);
            }
        }
        return QJsonObject();
    };
    const QJsonObject level = first("level");
    EXPECT_EQ(level.value(QStringLiteral("datatype")).toInt(), 6);
    EXPECT_EQ(level.value(QStringLiteral("int_value")).toInt(), 1234);
    EXPECT_EQ(Prop(level, QStringLiteral("Quality")).value(QStringLiteral("int_value")).toInt(), 192);
    EXPECT_EQ(Prop(level, QStringLiteral("engUnit")).value(QStringLiteral("string_value")).toString(), QStringLiteral("mm"));
    const QJsonObject flags = first("flags");
    EXPECT_EQ(flags.value(QStringLiteral("datatype")).toInt(), 32);
    // BooleanArray: the count (4, 32-bit little-endian), then the bits from the high one on.
    EXPECT_EQ(QByteArray::fromBase64(flags.value(QStringLiteral("bytes_value")).toString().toLatin1()),
              QByteArray("\x04\x00\x00\x00\xa0", 5));
    const QJsonObject sgn = first("signed");
    EXPECT_EQ(sgn.value(QStringLiteral("datatype")).toInt(), 2);
    EXPECT_EQ(Num(sgn.value(QStringLiteral("int_value"))), 0xFFFFFFFEll); // -2, two's complement
    EXPECT_EQ(Metric(all[1].p, QStringLiteral("count")).value(QStringLiteral("datatype")).toInt(), 6);
    EXPECT_GE(CheckSeq(all), 1);
    // By exception: the data carries the counter, not the values that stand still.
    int64_t last = -1;
    int levels = 0;
    for (const Sp& s : all) {
        if (s.type != "DDATA") continue;
        const QJsonObject l = Metric(s.p, QStringLiteral("level"));
        if (!l.isEmpty() && !l.value(QStringLiteral("is_null")).toBool()) ++levels;
        if (Metric(s.p, QStringLiteral("count")).isEmpty()) continue;
        const QJsonObject c = Metric(s.p, QStringLiteral("count"));
        if (c.value(QStringLiteral("is_null")).toBool()) continue;
        EXPECT_GT(c.value(QStringLiteral("int_value")).toInt(), last);
        last = c.value(QStringLiteral("int_value")).toInt();
    }
    EXPECT_LE(levels, 1);

    // Rebirth: NBIRTH again from seq 0 with the session's bdSeq, and the device's birth.
    sub.Clear();
    sub.Publish("spBv1.0/plant/NCMD/t1", kRebirth);
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Count(m, "spBv1.0/plant/NBIRTH/t1") >= 1 && Count(m, "spBv1.0/plant/DBIRTH/t1/press") >= 1;
    }, kWaitMs)) << gw.Log().toStdString();

    // A clean stop publishes the NDEATH, with the bdSeq of the NBIRTH.
    EXPECT_EQ(gw.Stop(), 0);
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Count(m, "spBv1.0/plant/NDEATH/t1") >= 1;
    }, kWaitMs));
    all = Decode(sub.Messages());
    const auto nbirth = std::find_if(all.begin(), all.end(), [](const Sp& s) { return s.type == "NBIRTH"; });
    ASSERT_NE(nbirth, all.end());
    EXPECT_EQ(Seq(*nbirth), 0);
    EXPECT_EQ(Num(Metric(nbirth->p, QStringLiteral("bdSeq")).value(QStringLiteral("long_value"))), 0);
    CheckSeq(std::vector<Sp>(nbirth, all.end()));
    EXPECT_EQ(all.back().type, "NDEATH");
    EXPECT_FALSE(all.back().p.contains(QStringLiteral("seq")));
    EXPECT_EQ(Num(Metric(all.back().p, QStringLiteral("bdSeq")).value(QStringLiteral("long_value"))), 0);
}

TEST_F(SparkplugTest, EveryConnectionHasTheNextBdSeqAndACrashLeavesItsNdeath) {
    Write("mem.txt", QStringLiteral("h:100 = 5\n"));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt")});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("tags.csv", QStringLiteral("level,h:word,100,1\n"));
    Write("gw.conf", QStringLiteral("[gateway]\nname = t2\n[mqtt]\nport = %1\nformat = sparkplug\n"
                                    "group-id = g\nedge-node-id = edge7\n[link a]\ntcp = %2\ntags = tags.csv\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    GatewayProcess gw(Path("gw.conf"));
    const std::string nbirth = "spBv1.0/g/NBIRTH/edge7", ndeath = "spBv1.0/g/NDEATH/edge7";
    {
        Subscriber sub(broker_.port(), "spBv1.0/#");
        ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, nbirth) >= 1; }, kWaitMs))
            << gw.Log().toStdString();
    }
    // The broker goes and comes back: the second connection has bdSeq 1.
    broker_.Stop();
    ASSERT_TRUE(broker_.Start());
    Subscriber sub(broker_.port(), "spBv1.0/#");
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, nbirth) >= 1; }, 60000))
        << gw.Log().toStdString();
    gw.Kill();
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, ndeath) >= 1; }, kWaitMs));
    const std::vector<Sp> all = Decode(sub.Messages());
    int64_t born = -1, died = -1;
    for (const Sp& s : all) {
        const int64_t bd = Num(Metric(s.p, QStringLiteral("bdSeq")).value(QStringLiteral("long_value")));
        if (s.type == "NBIRTH") born = bd;
        if (s.type == "NDEATH") died = bd;
    }
    EXPECT_EQ(born, 1);
    EXPECT_EQ(died, 1);
}

// DCMD payloads written out by hand: Metric{name, datatype UInt16, int_value} and others.
std::string Dcmd(const std::string& metric) {
    return std::string("\x12", 1) + char(metric.size()) + metric;
}
std::string IntMetric(const std::string& name, int v) {
    std::string m = std::string("\x0a", 1) + char(name.size()) + name + std::string("\x20\x06\x50", 3);
    for (unsigned u = unsigned(v);; u >>= 7) {
        if (u < 0x80) {
            m += char(u);
            break;
        }
        m += char((u & 0x7f) | 0x80);
    }
    return m;
}

TEST_F(SparkplugTest, DcmdWritesGoThroughTheWritePathAndAStationThatDoesNotAnswerIsNeverGood) {
    Write("mem.txt", QStringLiteral("h:110 = 5\n"));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt"), QStringLiteral("--faults"), QStringLiteral("offline:2:0ms-100000000ms")});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("tags.csv", QStringLiteral("setpoint,h:word,110,1,1\nlocked,h:word,130,1,1\nremote,h:word,110,1,2\n"));
    Write("gw.conf", QStringLiteral("[gateway]\nname = t3\n[mqtt]\nport = %1\nformat = sparkplug\n"
                                    "group-id = w\n[link plc]\ntcp = %2\ntags = tags.csv\nbinary = yes\n"
                                    "per-station = yes\ncycle = 50ms\ntimeout = 500ms\nretries = 1\n"
                                    "writable.locked = no\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    Subscriber sub(broker_.port(), "spBv1.0/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    auto gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    const std::string d1 = "spBv1.0/w/DDATA/t3/plc-1", d2 = "spBv1.0/w/DDATA/t3/plc-2";
    // Station 2 never answers: the link's station health marks it down once station 1 has
    // answered, and its device dies (or is never born).
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Count(m, "spBv1.0/w/DBIRTH/t3/plc-1") >= 1 &&
               (Count(m, "spBv1.0/w/DDEATH/t3/plc-2") >= 1 || Count(m, "spBv1.0/w/DBIRTH/t3/plc-2") == 0);
    }, kWaitMs)) << gw->Log().toStdString();

    struct Case {
        const char* device;
        std::string payload;
        const char* metric;
        const char* result;
    };
    const Case cases[] = {
        {"plc-1", Dcmd(IntMetric("setpoint", 321)), "setpoint", "acknowledged"},
        {"plc-1", Dcmd(IntMetric("locked", 1)), "locked", "refused"},
        {"plc-1", Dcmd(IntMetric("setpoint", 70000)), "setpoint", "refused"},
        {"plc-1", Dcmd(std::string("\x0a\x08setpoint\x7a\x03" "abc", 15)), "setpoint", "refused"},
        {"plc-1", Dcmd(IntMetric("remote", 9)), "remote", "refused"}, // station 2's, not this device's
        {"plc-1", std::string("\x12\xff\x01", 3), "", "refused"},     // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.metric + " " + c.result);
        const std::string data = std::string("spBv1.0/w/DDATA/t3/") + c.device;
        const size_t before = Count(sub.Messages(), data);
        sub.Publish(std::string("spBv1.0/w/DCMD/t3/") + c.device, c.payload);
        // The outcome: a DDATA of the device's "Device Control/Write Result".
        QJsonObject result;
        ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
            if (Count(m, data) <= before) return false;
            for (const Sp& s : Decode(m)) {
                const QJsonObject r = Metric(s.p, QStringLiteral("Device Control/Write Result"));
                if (s.topic == data && !r.isEmpty() && s.type == "DDATA") result = r;
            }
            return !result.isEmpty();
        }, kWaitMs)) << gw->Log().toStdString();
        EXPECT_EQ(result.value(QStringLiteral("string_value")).toString(), QLatin1String(c.result));
        EXPECT_EQ(Prop(result, QStringLiteral("metric")).value(QStringLiteral("string_value")).toString(),
                  QLatin1String(c.metric));
        sub.Clear();
    }
    // A command to the dead device of station 2 writes nothing and brings no good value.
    sub.Publish("spBv1.0/w/DCMD/t3/plc-2", Dcmd(IntMetric("remote", 9)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (const Sp& s : Decode(sub.Messages())) {
        const QJsonObject r = Metric(s.p, QStringLiteral("remote"));
        if (r.isEmpty()) continue;
        EXPECT_TRUE(r.value(QStringLiteral("is_null")).toBool()) << s.topic;
        EXPECT_FALSE(r.contains(QStringLiteral("int_value")));
        EXPECT_EQ(Prop(r, QStringLiteral("Quality")).value(QStringLiteral("int_value")).toInt(), 0);
    }
    EXPECT_EQ(gw->Stop(), 0);

    // A fresh gateway has an empty image: its birth has the device's value, the one written.
    sub.Clear();
    gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        for (const Sp& s : Decode(m)) {
            const QJsonObject sp = Metric(s.p, QStringLiteral("setpoint"));
            if (!sp.isEmpty() && sp.value(QStringLiteral("int_value")).toInt() == 321 &&
                Prop(sp, QStringLiteral("Quality")).value(QStringLiteral("int_value")).toInt() == 192)
                return true;
        }
        return false;
    }, kWaitMs)) << gw->Log().toStdString();
    // The device of the station that never answers was born with a null, bad value.
    for (const Sp& s : Decode(sub.Messages())) {
        if (s.device != "plc-2" || s.type == "DDEATH") continue;
        const QJsonObject r = Metric(s.p, QStringLiteral("remote"));
        EXPECT_TRUE(r.isEmpty() || r.value(QStringLiteral("is_null")).toBool()) << s.topic;
    }
}

std::string State(bool online, int64_t ts) {
    return QStringLiteral("{\"online\":%1,\"timestamp\":%2}")
        .arg(online ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(ts)
        .toStdString();
}

TEST_F(SparkplugTest, WhileThePrimaryHostIsOfflineDataIsHeldAndSentAsHistoryAfterTheBirths) {
    const auto sim = CounterNode("counter:h:200@50ms", 200, "t4", 20);
    ASSERT_FALSE(sim->where().isEmpty());
    Subscriber sub(broker_.port(), "spBv1.0/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    const std::string state = "spBv1.0/STATE/scada", nbirth = "spBv1.0/h/NBIRTH/t4",
                      data = "spBv1.0/h/DDATA/t4/a";
    // No births before the host is online.
    EXPECT_FALSE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, nbirth) > 0; }, 1500));
    const int64_t t0 = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        if (Count(m, nbirth) > 0 && Count(m, data) > 0) return true;
        sub.Publish(state, State(true, t0));
        QThread::msleep(100);
        return false;
    }, kWaitMs)) << gw.Log().toStdString();

    // The host goes; an older STATE saying online changes nothing.
    sub.Publish(state, State(false, t0 + 1));
    sub.Publish(state, State(true, t0));
    // Whatever was on its way comes; then nothing while the host is away.
    ASSERT_FALSE(sub.WaitFor([&](const std::vector<Received>&) { return false; }, 500));
    sub.Clear();
    EXPECT_FALSE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, data) > 0; }, 1500));

    // Back: births first, then what changed meanwhile, as history, then live data.
    sub.Publish(state, State(true, t0 + 2));
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return Count(m, nbirth) > 0 && Count(m, data) > 10;
    }, kWaitMs)) << gw.Log().toStdString();
    const std::vector<Sp> all = Decode(sub.Messages());
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].type, "NBIRTH");
    EXPECT_EQ(all[1].type, "DBIRTH");
    CheckSeq(all);
    int historical = 0;
    bool liveSeen = false;
    int64_t lastTs = 0;
    for (size_t i = 2; i < all.size(); ++i) {
        const QJsonObject c = Metric(all[i].p, QStringLiteral("count"));
        if (c.isEmpty()) continue;
        const bool hist = c.value(QStringLiteral("is_historical")).toBool();
        if (hist) {
            EXPECT_FALSE(liveSeen) << "history after live data";
            ++historical;
            EXPECT_GE(Num(c.value(QStringLiteral("timestamp"))), lastTs);
            lastTs = Num(c.value(QStringLiteral("timestamp")));
        } else {
            liveSeen = true;
        }
    }
    EXPECT_GE(historical, 3);
}

// With [store] the held data is on disk: the primary host goes, the gateway is killed while it
// holds, and a new run sends what the first one held once the host is back. The simulator's
// counter steps on every read, so every value is one update of the device, and a gap or a
// repeat among the values is an update lost or sent twice.
TEST_F(SparkplugTest, HeldDataInTheStoreOutlivesAKillAndArrivesAsHistoryAfterTheBirths) {
#ifndef TALVEK_GATEWAY_SQLITE
    GTEST_SKIP() << "built without SQLite";
#endif
    constexpr int kCycleMs = 50;
    constexpr int kCommitMs = 200; // the store's commit interval: what a kill may lose
    const auto sim = CounterNode("counter:h:0", 0, "t6", kCycleMs, QStringLiteral("[store]\npath = q.db\n"));
    ASSERT_FALSE(sim->where().isEmpty());
    Subscriber sub(broker_.port(), "spBv1.0/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    auto gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    const std::string state = "spBv1.0/STATE/scada", nbirth = "spBv1.0/h/NBIRTH/t6",
                      ndeath = "spBv1.0/h/NDEATH/t6", data = "spBv1.0/h/DDATA/t6/a";
    auto pass = [&](int ms) { sub.WaitFor([](const std::vector<Received>&) { return false; }, ms); };
    auto now = [] { return int64_t(QDateTime::currentMSecsSinceEpoch()); };
    const int64_t t0 = now();
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        if (Count(m, nbirth) > 0 && Count(m, data) > 3) return true;
        sub.Publish(state, State(true, t0));
        QThread::msleep(100);
        return false;
    }, kWaitMs)) << gw->Log().toStdString();

    // The host goes: what was sent live before it, the last value among it.
    sub.Publish(state, State(false, t0 + 1));
    pass(500);
    int64_t lastLive = -1;
    for (const Sp& s : Decode(sub.Messages())) {
        const QJsonObject c = Metric(s.p, QStringLiteral("count"));
        if (!c.isEmpty() && !c.value(QStringLiteral("is_null")).toBool())
            lastLive = Num(c.value(QStringLiteral("int_value")));
    }
    ASSERT_GE(lastLive, 0);
    pass(2000);
    gw->Kill();
    const int64_t killedMs = now();
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, ndeath) > 0; }, kWaitMs));
    gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    pass(1500);
    sub.Clear();
    const int64_t backMs = now();
    sub.Publish(state, State(true, t0 + 2));
    // Until live data made a second after the return has come: the history is before it.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        if (Count(m, data) == 0) return false;
        const std::vector<Sp> d = Decode({m.back()});
        const QJsonObject c = d.empty() ? QJsonObject() : Metric(d[0].p, QStringLiteral("count"));
        return !c.isEmpty() && !c.value(QStringLiteral("is_historical")).toBool() &&
               Num(c.value(QStringLiteral("timestamp"))) > backMs + 1000;
    }, kWaitMs)) << gw->Log().toStdString();

    const std::vector<Sp> all = Decode(sub.Messages());
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].type, "NBIRTH");
    EXPECT_EQ(all[1].type, "DBIRTH");
    CheckSeq(all);
    const int64_t born = Num(Metric(all[1].p, QStringLiteral("count")).value(QStringLiteral("int_value")));
    std::vector<int64_t> values, times;
    bool liveSeen = false;
    for (size_t i = 2; i < all.size(); ++i) {
        ASSERT_EQ(all[i].type, "DDATA") << i;
        const QJsonObject c = Metric(all[i].p, QStringLiteral("count"));
        if (!c.value(QStringLiteral("is_historical")).toBool()) {
            liveSeen = true;
            continue;
        }
        EXPECT_FALSE(liveSeen) << "history after live data";
        values.push_back(Num(c.value(QStringLiteral("int_value"))));
        times.push_back(Num(c.value(QStringLiteral("timestamp"))));
    }
    ASSERT_GE(values.size(), size_t(2000 / kCycleMs / 3)) << gw->Log().toStdString();
    // From the first value held on, every update once, in order: none lost, none twice.
    EXPECT_EQ(values.front(), lastLive + 1);
    for (size_t i = 1; i < values.size(); ++i) {
        EXPECT_EQ(values[i], values[i - 1] + 1) << i;
        EXPECT_GE(times[i], times[i - 1]) << i;
    }
    // Their own times, read by the first run; it lost at most what it had not committed.
    EXPECT_LT(times.back(), killedMs);
    EXPECT_GE(times.back(), killedMs - kCommitMs - 6 * kCycleMs) << "lost at the kill: "
                                                                  << (killedMs - times.back()) << " ms";
    EXPECT_GT(born, values.back());
    // Acknowledged, the store let them go: nothing is left for the next start.
    EXPECT_EQ(gw->Stop(), 0);
    EXPECT_TRUE(gw->Log().contains(QStringLiteral("of an earlier run"))) << gw->Log().toStdString();
    EXPECT_FALSE(gw->Log().contains(QStringLiteral("kept for the next start"))) << gw->Log().toStdString();
}

// The station path, with the publisher called as the links call it: a station that goes down
// takes its device with it (DDEATH), comes back with a birth of the latest values, and a bad
// value is a null with its quality.
TEST(SparkplugPublisher, StationDevicesDieAndAreBornAgainWithTheirStations) {
    if (!HaveDecoder()) GTEST_SKIP() << "no python3 with protobuf for decoding";
    Broker broker;
    if (!Broker::Available() || !broker.Start()) GTEST_SKIP() << "no mosquitto broker";
    QTemporaryDir dir;
    WriteText(dir.filePath(QStringLiteral("tags.csv")), QStringLiteral("a,h:word,100,1,1\nb,h:word,100,1,2\n"));
    const QString conf = QStringLiteral("[gateway]\nname = t5\n[mqtt]\nport = %1\nformat = sparkplug\n"
                                        "group-id = s\n[link plc]\ntcp = 127.0.0.1:9\ntags = tags.csv\n"
                                        "binary = yes\nper-station = yes\n")
                             .arg(broker.port());
    talvek::gateway::GatewayConfig config;
    QStringList errors;
    ASSERT_TRUE(talvek::gateway::ParseConfig(conf, dir.filePath(QStringLiteral("gw.conf")), &config, &errors))
        << errors.join(QLatin1Char('\n')).toStdString();
    Subscriber sub(broker.port(), "spBv1.0/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    talvek::gateway::MqttPublisher pub(config, {});
    QString error;
    ASSERT_TRUE(pub.Prepare(&error));
    pub.Start();
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) { return Count(m, "spBv1.0/s/NBIRTH/t5") > 0; },
                            kWaitMs));
    auto good = [](int v) {
        talvek::gateway::TagSnapshot s;
        s.quality = talvek::gateway::Quality::Good;
        s.units = {uint16_t(v)};
        s.ts = QDateTime::currentMSecsSinceEpoch();
        talvek::runtime::Value value;
        value.i = v;
        s.values = {value};
        return s;
    };
    const std::string birth1 = "spBv1.0/s/DBIRTH/t5/plc-1", birth2 = "spBv1.0/s/DBIRTH/t5/plc-2",
                      death2 = "spBv1.0/s/DDEATH/t5/plc-2", data1 = "spBv1.0/s/DDATA/t5/plc-1",
                      data2 = "spBv1.0/s/DDATA/t5/plc-2";
    pub.LinkStatus(0, true);
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return Count(m, birth1) == 1 && Count(m, birth2) == 1;
    }, kWaitMs));
    pub.TagUpdate(0, 1, good(7));
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, data2) == 1; }, kWaitMs));
    pub.StationStatus(0, 2, false);
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, death2) == 1; }, kWaitMs));
    pub.TagUpdate(0, 1, good(11)); // a dead device has no data
    talvek::gateway::TagSnapshot bad;
    bad.ts = QDateTime::currentMSecsSinceEpoch();
    bad.reason = QStringLiteral("no answer");
    pub.TagUpdate(0, 0, bad);
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, data1) == 1; }, kWaitMs));
    pub.StationStatus(0, 2, true);
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Count(m, birth2) == 2; }, kWaitMs));
    pub.Finish(3000);
    const std::vector<Received> m = sub.Messages();
    EXPECT_EQ(Count(m, data2), 1u);
    EXPECT_EQ(Count(m, birth1), 1u);
    const std::vector<Sp> all = Decode(m);
    CheckSeq(all);
    for (const Sp& s : all) {
        if (s.topic == data1) {
            const QJsonObject a = Metric(s.p, QStringLiteral("a"));
            EXPECT_TRUE(a.value(QStringLiteral("is_null")).toBool());
            EXPECT_FALSE(a.contains(QStringLiteral("int_value")));
            EXPECT_EQ(Prop(a, QStringLiteral("Quality")).value(QStringLiteral("int_value")).toInt(), 0);
            EXPECT_EQ(Prop(a, QStringLiteral("reason")).value(QStringLiteral("string_value")).toString(),
                      QStringLiteral("no answer"));
        }
        if (s.topic == birth2 && &s != &*std::find_if(all.begin(), all.end(), [&](const Sp& x) { return x.topic == birth2; })) {
            EXPECT_EQ(Metric(s.p, QStringLiteral("b")).value(QStringLiteral("int_value")).toInt(), 11);
        }
    }
    EXPECT_EQ(all.back().type, "NDEATH");
}

} // namespace
