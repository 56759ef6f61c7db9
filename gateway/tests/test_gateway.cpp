// The gateway as a program, against the real pieces: talvek-sim processes over TCP, a mosquitto
// broker, MQTT clients and libmodbus clients, all on loopback and started here.
#include "broker.h"
#include "gateway_process.h"
#include "hostile_line.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace {

// Generous: the machine may be loaded by other work.
constexpr int kWaitMs = 20000;

// Text that is no JSON, such as the plain "online" of a status topic, gives an empty object.
// Lookups in it then yield an empty string, 0 or an undefined value instead of failing, so the
// wait conditions can call this on whatever has arrived so far.
QJsonObject Json(const std::string& payload) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
}

// The last message on a topic, or null.
const Received* Last(const std::vector<Received>& m, const std::string& topic) {
    // The search runs from the back, so of several messages on one topic the one added last wins.
    // The pointer refers into `m` and is good just as long as that vector lives and is not
    // changed: do not pass a temporary and keep the result.
    for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (it->topic == topic) return &*it;
    return nullptr;
}

// A topic without a message and a payload without a "quality" field both give an empty string.
// That equals neither "good" nor "bad", so a wait on either quality goes on until a real message
// comes.
QString Quality(const std::vector<Received>& m, const std::string& topic) {
    const Received* r = Last(m, topic);
    return r ? Json(r->payload).value(QStringLiteral("quality")).toString() : QString();
}

// Returns a copy, so unlike Last it may be called on a temporary such as sub.Messages(). A topic
// that has had no message looks the same as one whose last payload was empty.
std::string Payload(const std::vector<Received>& m, const std::string& topic) {
    const Received* r = Last(m, topic);
    return r ? r->payload : std::string();
}

// Publishes a write on `topic` and waits for its result; false when none came in time.
bool WriteAndWait(Subscriber& sub, const std::string& topic, const std::string& payload,
                  const std::string& correlation, Received* result) {
    // Clearing comes before publishing: several cases write the same tag, and the result of an
    // earlier write would otherwise end the wait at once. It also drops the tag values received so
    // far, so a caller that looks at the messages afterwards sees just those since this write.
    sub.Clear();
    sub.Publish(topic, payload, correlation);
    return sub.WaitFor([&](const std::vector<Received>& m) {
        // The result topic is the request's own with "/result" added: a write on
        // w/plc/setpoint/set is answered on w/plc/setpoint/set/result. The correlation is not
        // compared here, that is left to the caller. The message is copied out because `r` points
        // into the vector handed to this condition.
        const Received* r = Last(m, topic + "/result");
        if (r) *result = *r;
        return r != nullptr;
    }, kWaitMs);
}

// GoogleTest builds a new fixture for each test, so each has its own directory and its own broker.
// Simulators, subscribers and gateways are locals of the test bodies and are therefore gone before
// the broker and the directory are destroyed.
class GatewayTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so no test has to check for the
    // simulator itself.
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    void Write(const char* name, const QString& text) { WriteText(Path(name), text); }
    // Has to succeed before a test uses broker_.port(). It gives false both when there is no
    // broker to run and when the broker does not start, and the callers skip the test in both
    // cases. The tests that use Modbus alone or expect no start do not call it.
    bool NeedBroker() {
        if (!Broker::Available()) return false;
        return broker_.Start();
    }

    // Holds the memory, tag, map and configuration files of one test and removes them with the
    // fixture. Declared before broker_, so it is destroyed after it.
    QTemporaryDir dir_;
    Broker broker_;
};

// Station 2 never answers; station 1 holds these values.
const char kMemory[] = "h:100 = 1234 7\nh:102.0 = 1\nh:102.2 = 1\ni:0 = 215 218\nl:36 = 1\nh:110 = 5\n";
// The span of 100000000 ms is nearly 28 hours, far longer than a test runs, so station 2 is silent
// from the simulator's start to its end.
const char kOffline2[] = "offline:2:0ms-100000000ms";

TEST_F(GatewayTest, ValuesArriveWithTheirQualityAndStatusTopicsFollowTheGateway) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    Write("mem.txt", QLatin1String(kMemory));
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with
    // other programs. The simulator therefore has to run before gw.conf is written, because
    // where() supplies the address that goes into it.
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt"), QStringLiteral("--faults"), QLatin1String(kOffline2)});
    ASSERT_FALSE(sim.where().isEmpty());
    // The columns are name, table and kind, address, count and station. `level` and `remote` read
    // the same address from stations 1 and 2, so a mix-up of stations would show as a good value
    // on `remote`. Bit address 1020 is bit 0 of word 102, and four bits from there cover 102.0 to
    // 102.3.
    Write("tags.csv", QStringLiteral("level,h:word,100,1,1\nflags,h:bit,1020,4,1\nremote,h:word,100,1,2\n"));
    Write("gw.conf", QStringLiteral("[gateway]\nname = t1\n[mqtt]\nport = %1\nprefix = plant\nstats = 200ms\n"
                                    "[link press]\ntcp = %2\ntags = tags.csv\nbinary = yes\n"
                                    "per-station = yes\ncycle = 50ms\ntimeout = 100ms\nretries = 1\n"
                                    "unit.level = mm\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    // The subscription is confirmed before the gateway starts, so its messages are seen from the
    // first one on. The checks below that go over the whole history depend on this order.
    Subscriber sub(broker_.port(), "plant/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));

    // Good values are the device's; the tag the device never answers for is bad, with no value.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        // Waiting for two abandoned requests proves that station 2 was really asked and given up
        // on. Without it the checks on `remote` could pass simply because nothing had been tried
        // yet.
        const Received* stats = Last(m, "plant/press/$stats");
        return Quality(m, "plant/press/level") == QLatin1String("good") &&
               Quality(m, "plant/press/flags") == QLatin1String("good") && stats &&
               Json(stats->payload).value(QStringLiteral("abandoned")).toInt() >= 2;
    }, kWaitMs)) << gw.Log().toStdString();
    // One snapshot serves the checks that follow, so they all judge the same moment while the
    // gateway goes on publishing.
    const std::vector<Received> m = sub.Messages();
    const QJsonObject level = Json(Payload(m, "plant/press/level"));
    EXPECT_EQ(level.value(QStringLiteral("value")).toInt(), 1234);
    EXPECT_EQ(level.value(QStringLiteral("unit")).toString(), QStringLiteral("mm"));
    // A missing field would give 0, and a time in whole seconds since 1970 would stay below 1e10,
    // so both fail here.
    EXPECT_GT(level.value(QStringLiteral("ts")).toDouble(), 1.6e12);
    // kMemory sets bits 102.0 and 102.2 and leaves the two others alone, which gives 1, 0, 1, 0.
    // Bits are published as the numbers 0 and 1, not as true and false.
    EXPECT_EQ(Json(Payload(m, "plant/press/flags")).value(QStringLiteral("value")).toArray(),
              (QJsonArray{1, 0, 1, 0}));
    const QJsonObject remote = Json(Payload(m, "plant/press/remote"));
    EXPECT_EQ(remote.value(QStringLiteral("quality")).toString(), QStringLiteral("bad"));
    // The "value" field must be there and hold null: a field that is left out reads as undefined,
    // for which isNull() is false.
    EXPECT_TRUE(remote.value(QStringLiteral("value")).isNull());
    for (const Received& r : m)
        if (r.topic == "plant/press/remote") {
            // Goes over the whole history, since a good value that was soon replaced by a bad one
            // would not show in the last message.
            EXPECT_NE(Json(r.payload).value(QStringLiteral("quality")).toString(), QStringLiteral("good"));
        }
    EXPECT_EQ(Payload(m, "plant/$gateway/t1"), "online");
    EXPECT_EQ(Payload(m, "plant/press/$status"), "online");

    // A clean stop sets the link and the gateway offline.
    EXPECT_EQ(gw.Stop(), 0);
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Payload(m, "plant/$gateway/t1") == "offline" &&
               Payload(m, "plant/press/$status") == "offline";
    }, kWaitMs));
}

// A device that answers in 10 ms and repeats every answer 8 ms later, behind a line that keeps
// what the device sends across connections: every value published as good is the device's.
TEST_F(GatewayTest, RepeatedAnswersNeverPublishAnotherBlocksValues) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    QString memory, tags;
    // The value tells which block and which word it belongs to. Word 17 is in block 1 and holds
    // 0x1000 * 2 + 17 = 0x2011, and the last word, 63, holds 0x403F. No two of the 64 words are
    // equal, so a value from the wrong place cannot pass for the right one.
    for (int w = 0; w < 64; ++w) memory += QStringLiteral("h:%1 = %2\n").arg(w).arg(0x1000 * (1 + w / 16) + w);
    // Tag b2, for example, covers words 32 to 47. Each tag is as long as one block of `block-words
    // = 16`, so the answer for one block has the right length for any other and just the values
    // can tell them apart.
    for (int b = 0; b < 4; ++b) tags += QStringLiteral("b%1,h:word,%2,16\n").arg(b).arg(16 * b);
    Write("mem.txt", memory);
    Write("tags.csv", tags);
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt")});
    ASSERT_NE(sim.port(), 0);
    talvek::runtime::test::LineFaults faults;
    faults.answerMs = 10;
    faults.repeatEveryMs = 8;
    // The line stands between the two programs: it is given the simulator's port, and the
    // gateway's configuration gets the line's address. It has to exist before gw.conf is written.
    talvek::runtime::test::HostileLine line(sim.port(), faults, false);
    ASSERT_NE(line.port(), 0);
    Write("gw.conf", QStringLiteral("[gateway]\nname = t1\n[mqtt]\nport = %1\nprefix = plant\n"
                                    "[link press]\ntcp = %2\ntags = tags.csv\nblock-words = 16\n")
                         .arg(broker_.port())
                         .arg(line.where()));
    Subscriber sub(broker_.port(), "plant/press/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    // Every tag good, and a few seconds of repeats on top.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        for (int b = 0; b < 4; ++b)
            if (Quality(m, "plant/press/b" + std::to_string(b)) != QLatin1String("good")) return false;
        return true;
    }, kWaitMs)) << gw.Log().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Four blocks make four answers a pass, so more than 8 means that the link went past its
    // second pass with repeats under way.
    EXPECT_GT(line.answers(), 8);
    int good = 0;
    // Looks at the whole history and not at the last values, because a wrong value published as
    // good and corrected a moment later is exactly what this test is after.
    for (const Received& r : sub.Messages()) {
        const QJsonObject o = Json(r.payload);
        // rfind with position 0 is a test for the prefix. It drops topics such as $status, whose
        // payload is no tag value. Messages of another quality are passed over because the claim
        // is about good values.
        if (r.topic.rfind("plant/press/b", 0) != 0 || o.value(QStringLiteral("quality")) != QLatin1String("good"))
            continue;
        // The number after the prefix selects the expected words: plant/press/b2 gives 2, so words
        // 32 to 47 are wanted, from 0x3020 to 0x302F.
        const int b = std::stoi(r.topic.substr(std::string("plant/press/b").size()));
        QJsonArray want;
        for (int w = 16 * b; w < 16 * b + 16; ++w) want.append(0x1000 * (1 + w / 16) + w);
        EXPECT_EQ(o.value(QStringLiteral("value")).toArray(), want) << r.topic;
        ++good;
    }
    // The wait above saw each of the four tags good, so fewer than four here would mean that the
    // loop had compared less than it should.
    EXPECT_GE(good, 4);
    EXPECT_EQ(gw.Stop(), 0);
}

TEST_F(GatewayTest, AValueNotConfirmedInTimeTurnsStaleAndKeepsTheDevicesNumber) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    Write("mem.txt", QLatin1String(kMemory));
    // Every answer comes 150 ms late: a pass of three blocks takes longer than stale-after.
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt"), QStringLiteral("--delay"), QStringLiteral("1"),
                    QStringLiteral("--delay-ms"), QStringLiteral("150")});
    ASSERT_FALSE(sim.where().isEmpty());
    // The addresses lie hundreds of words apart and a block holds 4 words, so the three tags
    // cannot share a request. At 150 ms an answer one pass takes at least 450 ms, well over the
    // 250 ms of stale-after, while the timeout of 1 s still accepts the late answers.
    Write("tags.csv", QStringLiteral("level,h:word,100,1\nfar,h:word,600,1\nfarther,h:word,1200,1\n"));
    Write("gw.conf", QStringLiteral("[mqtt]\nport = %1\nprefix = s\n[link a]\ntcp = %2\ntags = tags.csv\n"
                                    "cycle = 0\ntimeout = 1s\nblock-words = 4\nstale-after = 250ms\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    // Subscribes to this one topic, so the history is the plain sequence of the tag's states that
    // the condition below walks through.
    Subscriber sub(broker_.port(), "s/a/level");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    // good, then stale with the same number and the time of its read, then good again.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        // The walk starts again from the first message at each call, so no state is carried
        // between calls. A step is taken just on the quality it waits for, and repeated good
        // messages in between change nothing. One message cannot take two steps, because
        // neighbouring steps need different qualities.
        int step = 0;
        for (const Received& r : m) {
            const QJsonObject o = Json(r.payload);
            const QString q = o.value(QStringLiteral("quality")).toString();
            if (step == 0 && q == QLatin1String("good")) step = 1;
            if (step == 1 && q == QLatin1String("stale") && o.value(QStringLiteral("value")).toInt() == 1234)
                step = 2;
            if (step == 2 && q == QLatin1String("good")) step = 3;
        }
        return step == 3;
    }, kWaitMs)) << gw.Log().toStdString();
}

TEST_F(GatewayTest, AKilledSimulatorTurnsItsTagsBadWhileTheOtherLinksGoOn) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    // The counter in word 0 steps every 50 ms by the simulator's own clock, whether it is read or
    // not. Twenty steps therefore stand for about one second.
    const QStringList live = {QStringLiteral("--live"), QStringLiteral("counter:h:0@50ms")};
    std::map<std::string, std::unique_ptr<SimProcess>> sims;
    QString conf = QStringLiteral("[mqtt]\nport = %1\nprefix = p\n").arg(broker_.port());
    // Every link reads the same addresses from a device of its own: its own driver object,
    // its own image.
    Write("count.csv", QStringLiteral("count,h:word,0,1\nid,h:word,1,1\n"));
    int id = 0;
    for (const char* name : {"a", "b", "c"}) {
        const QString memory = Path(name) + QStringLiteral(".mem");
        // The ids become 100, 200 and 300 for a, b and c. The three links read the same address,
        // so a value shared between links by mistake would show up in these numbers. The file
        // stays in place and serves again when b is restarted.
        WriteText(memory, QStringLiteral("h:1 = %1\n").arg(++id * 100));
        sims[name] = std::make_unique<SimProcess>(
            QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"), memory} +
            live);
        ASSERT_FALSE(sims[name]->where().isEmpty());
        conf += QStringLiteral("[link %1]\ntcp = %2\ntags = count.csv\ncycle = 20ms\ntimeout = 100ms\n"
                               "retries = 1\n")
                    .arg(QLatin1String(name), sims[name]->where());
    }
    Write("gw.conf", conf);
    Subscriber sub(broker_.port(), "p/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    // Gives the counter when it is good and -1 for everything else: no message yet, another
    // quality, or a value that is no integer. A result of 0 or more therefore means a good value,
    // which the conditions below use.
    auto value = [](const std::vector<Received>& m, const std::string& link) {
        const QJsonObject o = Json(Payload(m, "p/" + link + "/count"));
        return o.value(QStringLiteral("quality")).toString() == QLatin1String("good")
                   ? o.value(QStringLiteral("value")).toInt(-1)
                   : -1;
    };
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return value(m, "a") >= 0 && value(m, "b") >= 0 && value(m, "c") >= 0 &&
               Quality(m, "p/a/id") == QLatin1String("good") &&
               Quality(m, "p/b/id") == QLatin1String("good") &&
               Quality(m, "p/c/id") == QLatin1String("good");
    }, kWaitMs)) << gw.Log().toStdString();
    {
        const std::vector<Received> m = sub.Messages();
        EXPECT_EQ(Json(Payload(m, "p/a/id")).value(QStringLiteral("value")).toInt(), 100);
        EXPECT_EQ(Json(Payload(m, "p/b/id")).value(QStringLiteral("value")).toInt(), 200);
        EXPECT_EQ(Json(Payload(m, "p/c/id")).value(QStringLiteral("value")).toInt(), 300);
    }

    // The port is kept before the stop, because the gateway goes on trying the address in its
    // configuration and the new simulator has to listen exactly there.
    const int port = sims["b"]->port();
    sims["b"]->Stop();
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return Quality(m, "p/b/count") == QLatin1String("bad") && Payload(m, "p/b/$status") == "offline";
    }, kWaitMs)) << gw.Log().toStdString();
    // Meanwhile the other two keep counting: a second (20 steps) more after b went bad.
    const std::vector<Received> atLoss = sub.Messages();
    // The starting counts are taken after b was seen bad, so the 20 further steps of a and c lie
    // wholly within b's outage.
    const int a0 = value(atLoss, "a"), c0 = value(atLoss, "c");
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return value(m, "a") >= a0 + 20 && value(m, "c") >= c0 + 20 &&
               Quality(m, "p/b/count") == QLatin1String("bad");
    }, kWaitMs));

    // The simulator comes back on its port: the link reconnects and its tag is good again.
    sims["b"] = std::make_unique<SimProcess>(
        QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--memory"),
                    Path("b") + QStringLiteral(".mem")} +
        live);
    ASSERT_FALSE(sims["b"]->where().isEmpty());
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return value(m, "b") >= 0 && Payload(m, "p/b/$status") == "online";
    }, kWaitMs)) << gw.Log().toStdString();
}

// A link outage of 20 s in station mode: the simulator is stopped and started again on its
// port with new values. The outage marks no station down for long: every station's new value
// is published good within a few seconds of the device's return.
TEST_F(GatewayTest, AfterALinkOutageEveryStationIsReadAgainSoon) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    // Writes the file and returns its path, so using it as a constructor argument puts the new
    // values in place before the simulator starts. Station st holds base + st: 11, 12, 13 for base
    // 10 and 21, 22, 23 for base 20, so values from before and after the outage cannot be
    // confused.
    auto memory = [&](int base) {
        QString m;
        for (int st = 1; st <= 3; ++st) m += QStringLiteral("station %1\nh:100 = %2\n").arg(st).arg(base + st);
        WriteText(Path("mem.txt"), m);
        return Path("mem.txt");
    };
    auto sim = std::make_unique<SimProcess>(
        QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"), memory(10)});
    ASSERT_FALSE(sim->where().isEmpty());
    // Copied because the simulator object is destroyed below, while its address is needed again to
    // start the new one on the same port.
    const QString where = sim->where();
    Write("tags.csv", QStringLiteral("s1,h:word,100,1,1\ns2,h:word,100,1,2\ns3,h:word,100,1,3\n"));
    Write("gw.conf", QStringLiteral("[mqtt]\nport = %1\nprefix = o\n[link plc]\ntcp = %2\ntags = tags.csv\n"
                                    "binary = yes\nper-station = yes\ncycle = 20ms\n")
                         .arg(broker_.port())
                         .arg(where));
    Subscriber sub(broker_.port(), "o/plc/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    // Builds a condition for WaitFor that holds once the last message of each of the three
    // stations is good and has its value for `base`. The inner lambda takes `base` by value
    // because it outlives this call; a reference would dangle.
    auto all = [&](int base) {
        return [base](const std::vector<Received>& m) {
            for (int st = 1; st <= 3; ++st) {
                const QJsonObject o = Json(Payload(m, "o/plc/s" + std::to_string(st)));
                if (o.value(QStringLiteral("quality")).toString() != QLatin1String("good") ||
                    o.value(QStringLiteral("value")).toInt() != base + st)
                    return false;
            }
            return true;
        };
    };
    ASSERT_TRUE(sub.WaitFor(all(10), kWaitMs)) << gw.Log().toStdString();
    sim.reset();
    // The long pause begins after the gateway has noticed the loss, so the whole 20 s count as
    // outage from its point of view.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Quality(m, "o/plc/s1") == QLatin1String("bad") && Payload(m, "o/plc/$status") == "offline";
    }, kWaitMs)) << gw.Log().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    sim = std::make_unique<SimProcess>(
        QStringList{QStringLiteral("--tcp"), where, QStringLiteral("--memory"), memory(20)});
    // The clock starts when the new simulator object has been built, so the time measured is the
    // reconnection and the first reads, not the launch of the process.
    QElapsedTimer back;
    back.start();
    ASSERT_FALSE(sim->where().isEmpty());
    // The wait allows far more than the 4 s demanded below. A slow return thus still ends with a
    // measured time in the report instead of a bare timeout.
    ASSERT_TRUE(sub.WaitFor(all(20), kWaitMs)) << gw.Log().toStdString();
    const qint64 ms = back.elapsed();
    RecordProperty("values_after_return_ms", int(ms));
    std::printf("values of every station good %lld ms after the device returned\n", static_cast<long long>(ms));
    EXPECT_LT(ms, 4000) << gw.Log().toStdString();
}

TEST_F(GatewayTest, ABrokerRestartLosesNoUpdateThatFitsInTheQueue) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    // The counter steps after every read: every value the device has is read once, whatever
    // the machine's load does to the timing.
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--live"),
                    QStringLiteral("counter:h:0")});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("count.csv", QStringLiteral("count,h:word,0,1\n"));
    Write("gw.conf", QStringLiteral("[mqtt]\nport = %1\nprefix = p\n[link a]\ntcp = %2\n"
                                    "tags = count.csv\ncycle = 50ms\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    // A persistent session: the broker keeps what arrives for it while it reconnects.
    Subscriber sub(broker_.port(), "p/a/count", 4, true, "gateway-test-restart");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    std::set<int> seen;
    // Rebuilds the set from the whole history at each call, so calling it repeatedly counts
    // nothing twice. As a set it also absorbs a value that is delivered more than once, which
    // matters around a reconnection.
    auto collect = [&](const std::vector<Received>& m) {
        seen.clear();
        for (const Received& r : m) {
            const QJsonObject o = Json(r.payload);
            if (o.value(QStringLiteral("quality")).toString() == QLatin1String("good"))
                seen.insert(o.value(QStringLiteral("value")).toInt());
        }
        return seen;
    };
    // Three different values show that the flow is running before the broker goes away. They also
    // guarantee that the set is not empty when its largest element is taken below.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return collect(m).size() >= 3; },
                            kWaitMs))
        << gw.Log().toStdString();

    broker_.Stop();
    // The highest value that arrived before the stop. It is the mark for the wait after the
    // restart.
    const int before = *collect(sub.Messages()).rbegin();
    // The broker stays away for a while: several changes wait in the gateway's queue.
    QThread::msleep(1500);
    // The gateway and the subscriber hold on to the port they were given, so the broker has to
    // return on the same one.
    ASSERT_TRUE(broker_.Start());
    // At one read per 50 ms cycle, 1.5 s of absence covers up to about 30 steps. Asking for 12
    // past the mark makes sure that values from the time around the outage have come in before the
    // gaps are counted.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        const std::set<int> s = collect(m);
        return !s.empty() && *s.rbegin() >= before + 12;
    }, kWaitMs)) << gw.Log().toStdString();
    const std::set<int> s = collect(sub.Messages());
    std::vector<int> missing;
    // The range runs from the first value seen to the last, so the counter need not start at 0.
    // With 3, 4 and 6 received, 5 is reported as missing.
    for (int v = *s.begin(); v <= *s.rbegin(); ++v)
        if (!s.count(v)) missing.push_back(v);
    EXPECT_TRUE(missing.empty()) << "missing " << missing.size() << " values, first "
                                 << (missing.empty() ? 0 : missing[0]) << "\n"
                                 << gw.Log().toStdString();
}

TEST_F(GatewayTest, WritesOverMqttReachTheDeviceAndTheirResultsArePublished) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    Write("mem.txt", QLatin1String(kMemory));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt"), QStringLiteral("--faults"), QLatin1String(kOffline2)});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("tags.csv", QStringLiteral("setpoint,h:word,110,1,1\npair,h:word,120,2,1\nlocked,h:word,130,1,1\n"
                                     "door,l:bit,35,3,1\nremote,h:word,110,1,2\n"));
    // Writes to station 1 are acknowledged at the first or second try: the timeout leaves room
    // for a loaded machine.
    Write("gw.conf", QStringLiteral("[mqtt]\nport = %1\nprefix = w\n[link plc]\ntcp = %2\n"
                                    "tags = tags.csv\nbinary = yes\nper-station = yes\ncycle = 50ms\n"
                                    "timeout = 500ms\nretries = 1\nwritable.locked = no\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    Subscriber sub(broker_.port(), "w/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    auto gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    // Waits until the device has been read once, so the writes below meet a link that is up and do
    // not race with the start.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Quality(m, "w/plc/setpoint") == QLatin1String("good");
    }, kWaitMs)) << gw->Log().toStdString();

    // There are two ways to carry a correlation, and they are checked apart: MQTT 5 correlation
    // data must come back as message data, and a "correlation" field in a JSON request must come
    // back inside the result.
    struct Case {
        const char* tag;
        const char* payload;
        const char* correlation; // MQTT 5 correlation data
        const char* result;
        const char* field; // the "correlation" field of a JSON request, echoed
    };
    // The refusals have different causes: `locked` is set read-only in gw.conf, "abc" is no
    // number, 70000 is above 65535, the most a word can hold, and `nosuch` is in no tag list. The
    // refused writes to `setpoint` follow the acknowledged 321, so reading 321 back at the end
    // also shows that they changed nothing.
    const Case cases[] = {
        {"setpoint", "321", "c-1", "acknowledged", nullptr},
        {"pair", "{\"value\":[7,8],\"correlation\":\"c-2\"}", "", "acknowledged", "c-2"},
        {"door", "[true,false,true]", "c-3", "acknowledged", nullptr},
        {"locked", "1", "c-4", "refused", nullptr},
        {"setpoint", "\"abc\"", "c-5", "refused", nullptr},
        {"setpoint", "70000", "c-6", "refused", nullptr},
        {"nosuch", "1", "c-7", "refused", nullptr},
        // Station 2 never answers: the station health marks it down, and a write to it is
        // refused with the reason instead of waiting for every retry to be abandoned.
        {"remote", "9", "c-8", "refused", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.payload);
        Received got;
        ASSERT_TRUE(WriteAndWait(sub, std::string("w/plc/") + c.tag + "/set", c.payload, c.correlation,
                                 &got))
            << gw->Log().toStdString();
        const QJsonObject r = Json(got.payload);
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QLatin1String(c.result)) << got.payload;
        // This holds for the empty correlation too: a request without one must get a result
        // without one.
        EXPECT_EQ(got.correlation, c.correlation);
        if (c.field) {
            EXPECT_EQ(r.value(QStringLiteral("correlation")).toString(), QLatin1String(c.field));
        }
        if (std::string(c.tag) == "remote") {
            EXPECT_TRUE(r.value(QStringLiteral("reason")).toString().contains(
                QStringLiteral("station 2 is down")))
                << got.payload;
            // Nothing of it is the device's: the tag stays bad.
            for (const Received& m : sub.Messages())
                if (m.topic == "w/plc/remote") {
                    EXPECT_NE(Json(m.payload).value(QStringLiteral("quality")).toString(),
                              QStringLiteral("good"));
                }
        }
    }
    EXPECT_EQ(gw->Stop(), 0);

    // A fresh gateway has an empty image: the values it reads are the device's.
    sub.Clear();
    gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    EXPECT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        // Compares as JSON, so the type counts as well as the number: the text "321" would not
        // equal 321. The door was written as true, false, true and reads back as 1, 0, 1.
        auto good = [&](const char* t, const QJsonValue& v) {
            const QJsonObject o = Json(Payload(m, t));
            return o.value(QStringLiteral("quality")).toString() == QLatin1String("good") &&
                   o.value(QStringLiteral("value")) == v;
        };
        return good("w/plc/setpoint", 321) && good("w/plc/pair", QJsonArray{7, 8}) &&
               good("w/plc/door", QJsonArray{1, 0, 1});
    }, kWaitMs)) << gw->Log().toStdString();
}

// MQTT 3.1.1 has no message properties, so there is no correlation data beside the payload and the
// JSON field is the one way left to match a result with its request.
TEST_F(GatewayTest, OverMqtt311AWriteCarriesItsCorrelationInThePayload) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    Write("mem.txt", QLatin1String(kMemory));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt")});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("tags.csv", QStringLiteral("setpoint,h:word,110,1\n"));
    Write("gw.conf", QStringLiteral("[mqtt]\nport = %1\nprefix = v3\nprotocol = 3.1.1\n[link plc]\n"
                                    "tcp = %2\ntags = tags.csv\ncycle = 50ms\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    Subscriber sub(broker_.port(), "v3/#", 4);
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    // The 5 is what kMemory puts in word 110. Seeing it first shows that the later 77 comes from
    // the write.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Json(Payload(m, "v3/plc/setpoint")).value(QStringLiteral("value")).toInt() == 5;
    }, kWaitMs)) << gw.Log().toStdString();
    // The correlation is an object here, not a string, so the gateway has to hand back the JSON
    // value as it is. Reading `id` out of the result checks that its structure survived.
    sub.Publish("v3/plc/setpoint/set", "{\"value\": 77, \"correlation\": {\"id\": 9}}");
    // Waits for both the result and the new value, because they are separate messages and this
    // test does not depend on which comes first.
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        return Last(m, "v3/plc/setpoint/set/result") != nullptr &&
               Json(Payload(m, "v3/plc/setpoint")).value(QStringLiteral("value")).toInt() == 77;
    }, kWaitMs)) << gw.Log().toStdString();
    const QJsonObject r = Json(Payload(sub.Messages(), "v3/plc/setpoint/set/result"));
    EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QStringLiteral("acknowledged"));
    EXPECT_EQ(r.value(QStringLiteral("correlation")).toObject().value(QStringLiteral("id")).toInt(), 9);
}

// A libmodbus client with the gateway's answers in mind: a write is answered only once the
// device has acknowledged it.
struct ModbusClient {
    // Owns the libmodbus context, which the destructor closes and frees, so an object must not be
    // copied. The response timeout is 10 s: a write waits for the device, and with 500 ms and one
    // retry that can take about a second. A failed connection is recorded in `connected`, for the
    // test to check.
    explicit ModbusClient(int port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(ctx, 10, 0);
        connected = modbus_connect(ctx) == 0;
    }
    ~ModbusClient() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    modbus_t* ctx;
    bool connected = false;
};

TEST_F(GatewayTest, ModbusReadsAreTheDevicesValuesAndWritesReachTheDevice) {
    Write("mem.txt", QLatin1String(kMemory));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt"), QStringLiteral("--faults"), QLatin1String(kOffline2)});
    ASSERT_FALSE(sim.where().isEmpty());
    Write("tags.csv", QStringLiteral("speed,h:word,100,2,1\ntemps,i:word,0,2,1\ndoor,l:bit,35,3,1\n"
                                     "flags,h:bit,1020,4,1\nremote,h:word,100,1,2\nlocked,h:word,130,1,1\n"));
    // A tag takes as many addresses as it has words or bits: `speed` fills holding registers 0 and
    // 1, `temps` input registers 10 and 11, `door` coils 0 to 2 and `flags` discrete inputs 5 to
    // 8. The gaps between them are what the refusals below aim at.
    Write("map.txt", QStringLiteral("# table address link/tag\nholding 0 plc/speed\ninput 10 plc/temps\n"
                                    "coil 0 plc/door\ndiscrete 5 plc/flags\nholding 20 plc/remote\n"
                                    "holding 30 plc/locked\n"));
    // Station 1's values stay good and its writes are acknowledged only while its answers
    // come in time: the timeout leaves room for a loaded machine.
    Write("gw.conf", QStringLiteral("[modbus]\nlisten = 127.0.0.1:0\nmap = map.txt\n[link plc]\ntcp = %1\n"
                                    "tags = tags.csv\nbinary = yes\nper-station = yes\ncycle = 20ms\n"
                                    "timeout = 500ms\nretries = 1\nwritable.locked = no\n")
                         .arg(sim.where()));
    auto gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    int port = gw->ModbusPort();
    ASSERT_GT(port, 0) << gw->Log().toStdString();
    // Asks over one connection every 20 ms until the condition holds or the time is up. It
    // captures `port` by reference, so after the second gateway has started and `port` is set
    // anew, the same helper talks to that one.
    auto waitUntil = [&](const std::function<bool(modbus_t*)>& ok) {
        ModbusClient c(port);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            if (ok(c.ctx)) return true;
            QThread::msleep(20);
        }
        return false;
    };
    // The number of registers returned must match as well as their contents. A tag that has no
    // good value yet is answered with an exception, which makes the call return -1, and the wait
    // simply tries again.
    auto waitRegisters = [&](int address, std::vector<uint16_t> want) {
        return waitUntil([&](modbus_t* ctx) {
            std::vector<uint16_t> got(want.size());
            return modbus_read_registers(ctx, address, int(want.size()), got.data()) == int(want.size()) &&
                   got == want;
        });
    };
    ASSERT_TRUE(waitRegisters(0, {1234, 7})) << gw->Log().toStdString();
    // Every tag of station 1 read once: the first pass may read them in any order.
    ASSERT_TRUE(waitUntil([](modbus_t* ctx) {
        uint16_t r[2];
        uint8_t b[4];
        return modbus_read_input_registers(ctx, 10, 2, r) == 2 && modbus_read_bits(ctx, 0, 3, b) == 3 &&
               modbus_read_input_bits(ctx, 5, 4, b) == 4;
    })) << gw->Log().toStdString();

    ModbusClient c(port);
    ASSERT_TRUE(c.connected);
    uint16_t regs[4] = {};
    uint8_t bits[4] = {};
    ASSERT_EQ(modbus_read_input_registers(c.ctx, 10, 2, regs), 2);
    EXPECT_EQ(regs[0], 215);
    EXPECT_EQ(regs[1], 218);
    ASSERT_EQ(modbus_read_bits(c.ctx, 0, 3, bits), 3);
    // `door` begins at l:35 and just l:36 is set, so the middle coil is the one that is on.
    EXPECT_EQ(std::vector<int>(bits, bits + 3), (std::vector<int>{0, 1, 0}));
    ASSERT_EQ(modbus_read_input_bits(c.ctx, 5, 4, bits), 4);
    EXPECT_EQ(std::vector<int>(bits, bits + 4), (std::vector<int>{1, 0, 1, 0}));

    struct Refusal {
        const char* what;
        std::function<int()> call;
        int error;
    };
    // libmodbus turns an exception answer into -1 and a matching errno. Address 2 lies just past
    // `speed`, and three registers from 0 run over its end, so both are illegal addresses. Input
    // register 0 is refused although holding register 0 is mapped, since the tables are separate.
    // `remote` is mapped but its station is silent, hence the gateway target error.
    const Refusal refusals[] = {
        {"unmapped holding register", [&] { return modbus_read_registers(c.ctx, 2, 1, regs); }, EMBXILADD},
        {"range running past a tag", [&] { return modbus_read_registers(c.ctx, 0, 3, regs); }, EMBXILADD},
        {"input register not in the map", [&] { return modbus_read_input_registers(c.ctx, 0, 1, regs); },
         EMBXILADD},
        {"tag without a good value", [&] { return modbus_read_registers(c.ctx, 20, 1, regs); }, EMBXGTAR},
        {"write to a read-only tag", [&] { return modbus_write_register(c.ctx, 30, 1); }, EMBXILADD},
        {"write the device never acknowledges", [&] { return modbus_write_register(c.ctx, 20, 5); },
         EMBXGTAR},
        {"function the gateway does not serve",
         [&] { return modbus_write_and_read_registers(c.ctx, 0, 1, regs, 0, 1, regs); }, EMBXILFUN},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // Reset before each call, so an error left by the previous refusal cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(r.call(), -1);
        EXPECT_EQ(errno, r.error) << modbus_strerror(errno);
    }

    // Several clients read while the link polls and another client writes.
    std::atomic<int> good{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            ModbusClient r(port);
            uint16_t t[2];
            for (int k = 0; k < 50; ++k)
                (modbus_read_input_registers(r.ctx, 10, 2, t) == 2 && t[0] == 215 && t[1] == 218 ? good : wrong)++;
        });
    // A single register of the two-word tag may be written here because the tag has no type that
    // binds its words together. The pair written next replaces 4321, so the device ends with 11
    // and 12. Coil 2 is l:37, which turns `door` into 0, 1, 1.
    EXPECT_EQ(modbus_write_register(c.ctx, 0, 4321), 1);
    const uint16_t pair[2] = {11, 12};
    EXPECT_EQ(modbus_write_registers(c.ctx, 0, 2, pair), 2);
    EXPECT_EQ(modbus_write_bit(c.ctx, 2, 1), 1);
    // The threads use `port` and the counters by reference, so they are joined before the totals
    // are read and before the gateway stops.
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(good.load(), 150);
    EXPECT_EQ(wrong.load(), 0) << gw->Log().toStdString();
    EXPECT_EQ(gw->Stop(), 0);

    // A fresh gateway reads the written values back from the device.
    gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    // The gateway listens on port 0, so a new process may get another port and the old number
    // cannot be used again.
    port = gw->ModbusPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(waitRegisters(0, {11, 12})) << gw->Log().toStdString();
    // The coils may come later in the first pass: until read they are served as no value.
    EXPECT_TRUE(waitUntil([](modbus_t* ctx) {
        uint8_t b[3] = {};
        return modbus_read_bits(ctx, 0, 3, b) == 3 && std::vector<int>(b, b + 3) == std::vector<int>{0, 1, 1};
    })) << gw->Log().toStdString();
}

TEST_F(GatewayTest, TypedTagsArePublishedAndWrittenAsEngineeringValuesAndServedAsWords) {
    if (!NeedBroker()) GTEST_SKIP() << "no mosquitto broker";
    // speed: float32 1500.5 (0x44BB9000) low word first; temp: 615 × 0.1 − 40 = 21.5 °C;
    // code: 0x12A4 is no BCD; flow: float32 1.5 (0x3FC00000) high word first, the link's order.
    Write("mem.txt", QStringLiteral("h:200 = 0x9000 0x44BB 615 0x12A4 0x3FC0 0x0000\n"));
    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--memory"),
                    Path("mem.txt")});
    ASSERT_FALSE(sim.where().isEmpty());
    // After the count come type, word order, scale, offset and unit. `speed` names its own order,
    // CDAB, while `flow` leaves it out and takes the link's ABCD. The two tags thus check that a
    // tag's order goes before the link's.
    Write("tags.csv", QStringLiteral("speed,h:word,200,2,float32,CDAB,,,rpm\n"
                                     "temp,h:word,202,1,int16,,0.1,-40,°C\ncode,h:word,203,1,bcd16\n"
                                     "flow,h:word,204,2,float32\n"));
    Write("map.txt", QStringLiteral("holding 0 plc/speed\nholding 2 plc/temp\nholding 3 plc/code\n"
                                    "holding 4 plc/flow\n"));
    Write("gw.conf", QStringLiteral("[mqtt]\nport = %1\nprefix = ty\n[modbus]\nlisten = 127.0.0.1:0\n"
                                    "map = map.txt\n[link plc]\ntcp = %2\ntags = tags.csv\n"
                                    "order = ABCD\ncycle = 20ms\n")
                         .arg(broker_.port())
                         .arg(sim.where()));
    Subscriber sub(broker_.port(), "ty/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    auto gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    // The comparison is exact, without a tolerance: 615 scaled must be published as 21.5 itself,
    // not as a number close to it.
    auto good = [](const std::vector<Received>& m, const char* topic, double value) {
        const QJsonObject o = Json(Payload(m, topic));
        return o.value(QStringLiteral("quality")).toString() == QLatin1String("good") &&
               o.value(QStringLiteral("value")).toDouble() == value;
    };
    // `code` cannot become good, because the digit A in 0x12A4 is above 9. Its "reason" field is
    // waited for instead, as the sign that the words were read and rejected.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return good(m, "ty/plc/speed", 1500.5) && good(m, "ty/plc/temp", 21.5) &&
               good(m, "ty/plc/flow", 1.5) &&
               Json(Payload(m, "ty/plc/code")).contains(QStringLiteral("reason"));
    }, kWaitMs)) << gw->Log().toStdString();
    {
        const std::vector<Received> m = sub.Messages();
        EXPECT_EQ(Json(Payload(m, "ty/plc/speed")).value(QStringLiteral("unit")).toString(), QStringLiteral("rpm"));
        EXPECT_EQ(Json(Payload(m, "ty/plc/temp")).value(QStringLiteral("unit")).toString(), QStringLiteral("°C"));
        // Words that are no BCD: bad, no number, and why.
        for (const Received& r : m)
            if (r.topic == "ty/plc/code") {
                const QJsonObject o = Json(r.payload);
                EXPECT_EQ(o.value(QStringLiteral("quality")).toString(), QStringLiteral("bad")) << r.payload;
                EXPECT_TRUE(o.value(QStringLiteral("value")).isNull()) << r.payload;
            }
        EXPECT_TRUE(Json(Payload(m, "ty/plc/code")).value(QStringLiteral("reason")).toString().contains(
            QStringLiteral("bcd16")))
            << Payload(m, "ty/plc/code");
    }

    // Modbus serves the words as the device holds them, in address order.
    const int port = gw->ModbusPort();
    ASSERT_GT(port, 0) << gw->Log().toStdString();
    {
        ModbusClient c(port);
        ASSERT_TRUE(c.connected);
        uint16_t regs[6] = {};
        // Three registers cross from `speed` into `temp`, which is allowed because the two tags
        // are mapped side by side. The third is the raw 615 and not 21.5: scaling applies to the
        // MQTT values.
        ASSERT_EQ(modbus_read_registers(c.ctx, 0, 3, regs), 3);
        EXPECT_EQ(std::vector<uint16_t>(regs, regs + 3), (std::vector<uint16_t>{0x9000, 0x44BB, 615}));
        ASSERT_EQ(modbus_read_registers(c.ctx, 4, 2, regs), 2);
        EXPECT_EQ(std::vector<uint16_t>(regs, regs + 2), (std::vector<uint16_t>{0x3FC0, 0x0000}));
        errno = 0;
        EXPECT_EQ(modbus_read_registers(c.ctx, 3, 1, regs), -1);
        EXPECT_EQ(errno, EMBXGTAR);
        // Half a float, or words that are no BCD, are not written; a whole float is.
        errno = 0;
        // Register 4 is the first of the two words of `flow`, so writing it alone is refused as an
        // illegal address. The next write covers all of `code`, but 0x00AB has digits above 9, so
        // there the value is illegal and not the address.
        EXPECT_EQ(modbus_write_register(c.ctx, 4, 0x4020), -1);
        EXPECT_EQ(errno, EMBXILADD);
        errno = 0;
        EXPECT_EQ(modbus_write_register(c.ctx, 3, 0x00AB), -1);
        EXPECT_EQ(errno, EMBXILVAL);
        const uint16_t flow[2] = {0x4020, 0x0000}; // 2.5
        EXPECT_EQ(modbus_write_registers(c.ctx, 4, 2, flow), 2);
    }

    struct Case {
        const char* tag;
        const char* payload;
        const char* result;
        const char* reason; // part of it, when refused
    };
    // A value is turned back into the raw word before the range is checked: 25 becomes (25 + 40) /
    // 0.1 = 650 and fits, while 4000 becomes 40400, above the int16 limit of 32767. The refused
    // writes come after the good ones to the same tags, so the values read at the end also show
    // that they left the device alone.
    const Case cases[] = {
        {"speed", "2.5", "acknowledged", nullptr},
        {"temp", "25", "acknowledged", nullptr},
        {"temp", "4000", "refused", "does not fit int16"},
        {"speed", "\"nan\"", "refused", "NaN cannot be written"},
        {"temp", "\"warm\"", "refused", "is not a number for int16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.payload);
        Received got;
        ASSERT_TRUE(WriteAndWait(sub, std::string("ty/plc/") + c.tag + "/set", c.payload, "", &got))
            << gw->Log().toStdString();
        const QJsonObject r = Json(got.payload);
        EXPECT_EQ(r.value(QStringLiteral("result")).toString(), QLatin1String(c.result)) << got.payload;
        if (c.reason) {
            EXPECT_TRUE(r.value(QStringLiteral("reason")).toString().contains(QLatin1String(c.reason)))
                << got.payload;
        }
    }
    EXPECT_EQ(gw->Stop(), 0);

    // A fresh gateway, an empty image: the device holds the right words for the values.
    sub.Clear();
    gw = std::make_unique<GatewayProcess>(Path("gw.conf"));
    // `speed` and `temp` were written over MQTT and `flow` over Modbus, so this covers both ways
    // in. It also makes sure the three tags are good before the registers are read, which would
    // otherwise be answered with an exception.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        return good(m, "ty/plc/speed", 2.5) && good(m, "ty/plc/temp", 25) && good(m, "ty/plc/flow", 2.5);
    }, kWaitMs)) << gw->Log().toStdString();
    const int again = gw->ModbusPort();
    ASSERT_GT(again, 0);
    ModbusClient d(again);
    uint16_t regs[6] = {};
    ASSERT_EQ(modbus_read_registers(d.ctx, 0, 3, regs), 3);
    // 2.5 = 0x40200000, low word first; (25 + 40) / 0.1 = 650.
    EXPECT_EQ(std::vector<uint16_t>(regs, regs + 3), (std::vector<uint16_t>{0x0000, 0x4020, 650}));
    // The same 2.5 as in `speed`, but with the high word first, as the link's order says.
    ASSERT_EQ(modbus_read_registers(d.ctx, 4, 2, regs), 2);
    EXPECT_EQ(std::vector<uint16_t>(regs, regs + 2), (std::vector<uint16_t>{0x4020, 0x0000}));
}

TEST_F(GatewayTest, ABadConfigurationStopsTheStartWithItsLineAndExitCode2) {
    Write("tags.csv", QStringLiteral("a,h:word,0,1\n"));
    Write("gw.conf", QStringLiteral("[mqtt]\nport = 99999\n[link x]\ntcp = 127.0.0.1:1\ntags = tags.csv\n"
                                    "cycle = soon\n"));
    GatewayProcess gw(Path("gw.conf"));
    // Waits for the process to end by itself instead of stopping it, so the 2 is the exit code the
    // gateway chose.
    EXPECT_EQ(gw.Wait(kWaitMs), 2);
    const QString log = gw.Log();
    // Both messages are wanted from the one run, which shows that reading goes on after the first
    // error. Each begins with the full path and the line number.
    EXPECT_TRUE(log.contains(Path("gw.conf") + QStringLiteral(":2: invalid value '99999' for port"))) << log.toStdString();
    EXPECT_TRUE(log.contains(Path("gw.conf") + QStringLiteral(":6: invalid value 'soon' for cycle"))) << log.toStdString();
}

} // namespace
