// Two gateways of one plant, each with its own name, prefix and talvek-sim: cell 1 publishes to
// the central broker, cell 2 to an edge broker bridged to the central one by the bridge of
// examples/mosquitto-edge-bridge.conf. What a subscriber on the central broker sees while all
// runs, across an outage of the central broker, and after cell 2's gateway crashed.
#include "broker.h"
#include "gateway_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace {

// Generous: the machine may be loaded by other work.
constexpr int kWaitMs = 20000;

QJsonObject Json(const std::string& payload) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
}

QString ReadText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

const QString kBridgeExample = QStringLiteral(TALVEK_EXAMPLES_DIR "/mosquitto-edge-bridge.conf");

// The example's bridge, to the central broker on `port` of this machine.
QString EdgeBridge(int port) {
    QString text = ReadText(kBridgeExample);
    text.replace(QStringLiteral("central.plant.example:1883"), QStringLiteral("127.0.0.1:%1").arg(port));
    return text;
}

struct Cell {
    std::string name;   // the gateway's name
    std::string prefix; // its topics' prefix
    int a, b;           // the device's words h:100 and h:101
    std::string Topic(const std::string& rest) const { return prefix + "/" + rest; }
    std::string GatewayTopic() const { return prefix + "/$gateway/" + name; }
};

const Cell kCell1{"cell1", "plant/cell1", 11, 12};
const Cell kCell2{"cell2", "plant/cell2", 21, 22}; // the prefix of the example's bridge

std::string QualityOf(const std::map<std::string, std::string>& t, const std::string& topic) {
    auto it = t.find(topic);
    return it == t.end() ? std::string()
                         : Json(it->second).value(QStringLiteral("quality")).toString().toStdString();
}
int ValueOf(const std::map<std::string, std::string>& t, const std::string& topic) {
    auto it = t.find(topic);
    return it == t.end() ? -1 : Json(it->second).value(QStringLiteral("value")).toInt(-1);
}
std::string PayloadOf(const std::map<std::string, std::string>& t, const std::string& topic) {
    auto it = t.find(topic);
    return it == t.end() ? std::string() : it->second;
}

// The cell's gateway and link online, its tags good with the device's values.
bool CellGood(const std::map<std::string, std::string>& t, const Cell& c) {
    return PayloadOf(t, c.GatewayTopic()) == "online" && PayloadOf(t, c.Topic("press/$status")) == "online" &&
           QualityOf(t, c.Topic("press/a")) == "good" && ValueOf(t, c.Topic("press/a")) == c.a &&
           QualityOf(t, c.Topic("press/b")) == "good" && ValueOf(t, c.Topic("press/b")) == c.b &&
           QualityOf(t, c.Topic("press/count")) == "good";
}

// Per topic under `prefix`, the payloads in order of arrival up to and including the message
// at `end` (an index into `m`), a message equal to the one just before it on its topic left
// out and counted in `copies`.
std::map<std::string, std::vector<std::string>> PerTopic(const std::vector<Received>& m, size_t end,
                                                         const std::string& prefix, int* copies) {
    std::map<std::string, std::vector<std::string>> out;
    for (size_t i = 0; i <= end && i < m.size(); ++i) {
        if (m[i].topic.rfind(prefix, 0) != 0) continue;
        std::vector<std::string>& seq = out[m[i].topic];
        // A payload a topic already had (same value, same ts) is a copy, wherever it comes.
        if (std::find(seq.begin(), seq.end(), m[i].payload) != seq.end())
            ++*copies;
        else
            seq.push_back(m[i].payload);
    }
    return out;
}

size_t IndexOf(const std::vector<Received>& m, const std::string& topic, const std::string& payload) {
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i].topic == topic && m[i].payload == payload) return i;
    return m.size();
}

int CountOn(const std::vector<Received>& m, const std::string& topic) {
    int n = 0;
    for (const Received& r : m) n += r.topic == topic;
    return n;
}

class ManyGatewaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Broker::Available()) GTEST_SKIP() << "no mosquitto broker";
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
        ASSERT_TRUE(central_.Start());
        ASSERT_TRUE(edge_.Start(EdgeBridge(central_.port())));
        // The bridge is up once its state is 1 on the central broker.
        Subscriber state(central_.port(), "$SYS/broker/connection/edge-cell2/state");
        ASSERT_TRUE(state.WaitFor([](const std::vector<Received>& m) {
            return !m.empty() && m.back().payload == "1";
        }, kWaitMs)) << "the bridge did not connect";
        WriteText(Path("tags.csv"), QStringLiteral("a,h:word,100,1\nb,h:word,101,1\ncount,h:word,102,1\n"));
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }

    // Starts both cells' simulators and gateways; `mqtt` and `link` are added to those
    // sections of both configurations. Cell 2's word 102 counts up every 300 ms.
    void StartCells(const QString& mqtt, const QString& link) {
        for (const Cell* c : {&kCell1, &kCell2}) {
            const QString name = QString::fromStdString(c->name);
            WriteText(Path(c->name.c_str()) + QStringLiteral(".mem"),
                      QStringLiteral("h:100 = %1 %2\n").arg(c->a).arg(c->b));
            QStringList args = {QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                                Path(c->name.c_str()) + QStringLiteral(".mem")};
            if (c == &kCell2) args << QStringLiteral("--live") << QStringLiteral("counter:h:102@300ms");
            sims_.push_back(std::make_unique<SimProcess>(args));
            ASSERT_FALSE(sims_.back()->where().isEmpty());
            const QString conf = Path(c->name.c_str()) + QStringLiteral(".conf");
            WriteText(conf, QStringLiteral("[gateway]\nname = %1\n[mqtt]\nport = %2\nprefix = %3\n%4"
                                           "[link press]\ntcp = %5\ntags = tags.csv\ncycle = 50ms\n%6")
                                .arg(name)
                                .arg(c == &kCell1 ? central_.port() : edge_.port())
                                .arg(QString::fromStdString(c->prefix), mqtt, sims_.back()->where(), link));
            gateways_.push_back(std::make_unique<GatewayProcess>(conf));
        }
    }
    std::string Logs() {
        std::string s;
        for (auto& g : gateways_) s += g->Log().toStdString();
        return s;
    }
    bool BothGood(Subscriber& central) {
        return central.WaitFor([](const std::vector<Received>& m) {
            const auto t = LatestByTopic(m);
            return CellGood(t, kCell1) && CellGood(t, kCell2);
        }, kWaitMs);
    }

    QTemporaryDir dir_;
    Broker central_, edge_;
    std::vector<std::unique_ptr<SimProcess>> sims_;
    std::vector<std::unique_ptr<GatewayProcess>> gateways_; // cell 1, cell 2
};

TEST(ManyGatewaysGuide, ShowsTheBridgeOfTheExample) {
    const QString example = ReadText(kBridgeExample);
    ASSERT_FALSE(example.isEmpty());
    EXPECT_TRUE(ReadText(QStringLiteral(TALVEK_EXAMPLES_DIR "/../docs/gateway.md")).contains(example))
        << "docs/gateway.md should quote examples/mosquitto-edge-bridge.conf as it is";
}

TEST_F(ManyGatewaysTest, TheCentralBrokerCarriesBothCellsUnderTheirOwnTopicsAndWritesReachTheEdge) {
    Subscriber central(central_.port(), "plant/#");
    ASSERT_TRUE(central.WaitSubscribed(1, kWaitMs));
    StartCells(QString(), QString());
    ASSERT_TRUE(BothGood(central)) << Logs();
    // Each gateway has a status topic of its own.
    std::set<std::string> statuses;
    for (const Received& r : central.Messages())
        if (r.topic.find("/$gateway/") != std::string::npos) statuses.insert(r.topic);
    EXPECT_EQ(statuses, (std::set<std::string>{kCell1.GatewayTopic(), kCell2.GatewayTopic()}));

    // A write from the central side crosses the bridge once, and its result comes back once.
    const std::string set = kCell2.Topic("press/a/set");
    central.Publish(set, "77");
    ASSERT_TRUE(central.WaitFor([&](const std::vector<Received>& m) {
        const auto t = LatestByTopic(m);
        return QualityOf(t, kCell2.Topic("press/a")) == "good" && ValueOf(t, kCell2.Topic("press/a")) == 77;
    }, kWaitMs)) << Logs();
    // Time for a looping copy to show up.
    QElapsedTimer t;
    t.start();
    central.WaitFor([&](const std::vector<Received>&) { return t.elapsed() > 1500; }, 5000);
    const auto& m = central.Messages();
    EXPECT_EQ(CountOn(m, set), 1);
    ASSERT_EQ(CountOn(m, set + "/result"), 1);
    EXPECT_EQ(Json(LatestByTopic(m).at(set + "/result")).value(QStringLiteral("result")).toString(),
              QStringLiteral("acknowledged"));
    EXPECT_EQ(ValueOf(LatestByTopic(m), kCell1.Topic("press/a")), kCell1.a);
}

TEST_F(ManyGatewaysTest, ACentralBrokerOutageLosesNothingOfTheEdgeCellNorReordersIt) {
    // A persistent session at QoS 1: the central broker keeps what arrives for it meanwhile.
    Subscriber central(central_.port(), "plant/#", 5, true, "central-historian");
    Subscriber edge(edge_.port(), "plant/cell2/#");
    ASSERT_TRUE(central.WaitSubscribed(1, kWaitMs));
    ASSERT_TRUE(edge.WaitSubscribed(1, kWaitMs));
    StartCells(QString(), QString());
    ASSERT_TRUE(BothGood(central)) << Logs();

    central_.Stop();
    const std::string count = kCell2.Topic("press/count");
    const int before = CountOn(edge.Messages(), count);
    // Several seconds of changes, waiting in the bridge's queue.
    ASSERT_TRUE(edge.WaitFor([&](const std::vector<Received>& m) { return CountOn(m, count) >= before + 12; },
                             kWaitMs))
        << Logs();
    ASSERT_TRUE(central_.Start());
    const std::vector<Received> atEdge = edge.Messages();
    const size_t cut = IndexOf(atEdge, count, LatestByTopic(atEdge).at(count));
    ASSERT_TRUE(central.WaitFor([&](const std::vector<Received>& m) {
        return IndexOf(m, count, atEdge[cut].payload) < m.size();
    }, kWaitMs)) << Logs();

    // Topic by topic, what reached the central subscriber up to that message is what the edge
    // broker had from the gateway, in its order; only copies of a topic's earlier messages may
    // come in between (the bridge sends its retained messages again on each attempt to connect,
    // and such a copy can arrive after newer messages from its queue).
    const std::vector<Received>& m = central.Messages();
    int copiesEdge = 0, copiesCentral = 0;
    const auto want = PerTopic(atEdge, cut, kCell2.prefix + "/", &copiesEdge);
    const auto got = PerTopic(m, IndexOf(m, count, atEdge[cut].payload), kCell2.prefix + "/", &copiesCentral);
    EXPECT_EQ(copiesEdge, 0);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& w : want) {
        ASSERT_TRUE(got.count(w.first)) << w.first;
        EXPECT_EQ(got.at(w.first), w.second) << w.first;
    }
    ASSERT_GE(want.at(count).size(), size_t(before + 12));
    std::cout << "[ bridge ] " << want.at(count).size() - size_t(before) << " changes of " << count
              << " during the outage, all delivered in order; " << copiesCentral
              << " copies of retained messages from the bridge's reconnects\n";

    // The direct cell is back too.
    EXPECT_TRUE(BothGood(central)) << Logs();
}

TEST_F(ManyGatewaysTest, ACrashedEdgeGatewayTurnsOfflineCentrallyAndItsTagsExpireWhileTheOtherStaysGood) {
    Subscriber central(central_.port(), "plant/#");
    ASSERT_TRUE(central.WaitSubscribed(1, kWaitMs));
    // Retained values expire 3 s after the last refresh.
    StartCells(QStringLiteral("refresh = 1s\n"), QStringLiteral("stale-after = 2s\n"));
    ASSERT_TRUE(BothGood(central)) << Logs();

    gateways_[1]->Kill();
    // The edge broker publishes the last will, and the bridge carries it.
    ASSERT_TRUE(central.WaitFor([](const std::vector<Received>& m) {
        return PayloadOf(LatestByTopic(m), kCell2.GatewayTopic()) == "offline";
    }, kWaitMs)) << Logs();
    QElapsedTimer t;
    t.start();
    central.WaitFor([&](const std::vector<Received>&) { return t.elapsed() > 4500; }, 10000);

    const auto late = RetainedNow(central_.port(), "plant/#");
    EXPECT_TRUE(CellGood(late, kCell1)) << Logs();
    EXPECT_EQ(PayloadOf(late, kCell2.GatewayTopic()), "offline");
    EXPECT_NE(PayloadOf(late, kCell2.Topic("press/$status")), "online");
    for (const char* tag : {"press/a", "press/b", "press/count"})
        EXPECT_NE(QualityOf(late, kCell2.Topic(tag)), "good") << tag;
    // The live subscriber has nothing good from cell 2 after the will.
    const auto& m = central.Messages();
    const size_t will = IndexOf(m, kCell2.GatewayTopic(), "offline");
    for (size_t i = will; i < m.size(); ++i) {
        if (m[i].topic.rfind(kCell2.prefix, 0) != 0) continue;
        EXPECT_NE(Json(m[i].payload).value(QStringLiteral("quality")).toString(), QStringLiteral("good"))
            << m[i].topic;
    }
}

} // namespace
