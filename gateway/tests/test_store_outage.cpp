// The store on disk in the running gateway: a real mosquitto broker stopped and started again,
// the gateway killed with SIGKILL in the middle, a store too small for the outage. The
// simulator's counter steps after every read, so every value the device had is one update,
// and a gap or a repeat in what a subscriber receives is a lost or a duplicated update.
//
// The subscriber has a persistent session and leaves before the broker stops: the broker then
// keeps what arrives for it, with none of its own messages in flight to the subscriber, so that
// a repeat can only come from the gateway.
#include "broker.h"
#include "gateway_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;
constexpr int kCycleMs = 50;
// The store's commit interval (store.h): what a crash may lose.
constexpr int kCommitMs = 200;

struct Update {
    int value;
    int64_t ts;
};

// The good counter updates among `m`, in their order; retained copies sent on subscribing are
// no updates.
std::vector<Update> Updates(const std::vector<Received>& m, const std::string& topic) {
    std::vector<Update> out;
    for (const Received& r : m) {
        if (r.topic != topic || r.retained) continue;
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.payload)).object();
        if (o.value(QStringLiteral("quality")).toString() != QLatin1String("good")) continue;
        out.push_back(Update{o.value(QStringLiteral("value")).toInt(),
                             int64_t(o.value(QStringLiteral("ts")).toDouble())});
    }
    return out;
}

// Where the values do not step by one: the gaps (from, to) and the repeats or steps back.
struct Steps {
    std::vector<std::pair<int, int>> gaps;
    std::vector<int> notForward;
    int missing = 0;
};
Steps Check(const std::vector<Update>& u) {
    Steps s;
    for (size_t i = 1; i < u.size(); ++i) {
        const int d = u[i].value - u[i - 1].value;
        if (d <= 0) s.notForward.push_back(u[i].value);
        if (d > 1) {
            s.gaps.emplace_back(u[i - 1].value, u[i].value);
            s.missing += d - 1;
        }
    }
    return s;
}

class StoreOutageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
        if (!Broker::Available()) GTEST_SKIP() << "no mosquitto broker";
#ifndef TALVEK_GATEWAY_SQLITE
        GTEST_SKIP() << "built without SQLite";
#endif
        ASSERT_TRUE(broker_.Start());
        sim_ = std::make_unique<SimProcess>(QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"),
                                                        QStringLiteral("--live"), QStringLiteral("counter:h:0")});
        ASSERT_FALSE(sim_->where().isEmpty());
        WriteText(Path("count.csv"), QStringLiteral("count,h:word,0,1\n"));
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    QString Config(const QString& cycle, const QString& storeExtra = QString()) {
        const QString path = Path("gw.conf");
        WriteText(path, QStringLiteral("[mqtt]\nport = %1\nprefix = p\nstats = 1s\n[store]\npath = q.db\n%2"
                                       "[link a]\ntcp = %3\ntags = count.csv\ncycle = %4\n")
                            .arg(broker_.port())
                            .arg(storeExtra, sim_->where(), cycle));
        return path;
    }
    void Subscribe() {
        // MQTT 3.1.1: its persistent session needs no expiry interval.
        sub_ = std::make_unique<Subscriber>(broker_.port(), "p/a/#", 4, true, "store-test");
        ASSERT_TRUE(sub_->WaitSubscribed(1, kWaitMs));
    }
    // Takes what the subscriber received and lets it go; the broker keeps its session.
    void Leave() {
        sub_->WaitFor([](const std::vector<Received>&) { return false; }, 300);
        sub_->Leave();
        Take(sub_->Messages());
        sub_.reset();
    }
    // Leaves, then stops the broker a moment later: what the gateway has in flight when the
    // broker stops is not what the subscriber had in flight when it left.
    void LeaveAndStopBroker() {
        Leave();
        QThread::msleep(300);
        broker_.Stop();
    }
    void Take(const std::vector<Received>& m) {
        auto from = m.begin();
        // A resumed session may begin with the message the subscriber took last before it
        // left (the broker's own at-least-once); the gateway sent it once.
        if (!received_.empty() && from != m.end() && from->topic == received_.back().topic &&
            from->payload == received_.back().payload && !from->retained)
            ++from;
        received_.insert(received_.end(), from, m.end());
    }
    bool WaitUntil(const std::function<bool(const Update&, size_t)>& pred) {
        size_t seen = 0, count = 0;
        Update last{};
        return sub_->WaitFor([&](const std::vector<Received>& m) {
            for (; seen < m.size(); ++seen) {
                const std::vector<Update> u = Updates({m[seen]}, "p/a/count");
                if (u.empty()) continue;
                last = u[0];
                ++count;
            }
            return count > 0 && pred(last, count);
        }, kWaitMs);
    }
    std::vector<Update> All() {
        Leave();
        return Updates(received_, "p/a/count");
    }
    static int64_t Now() { return QDateTime::currentMSecsSinceEpoch(); }

    QTemporaryDir dir_;
    Broker broker_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<Subscriber> sub_;
    std::vector<Received> received_;
};

TEST_F(StoreOutageTest, ABrokerRestartDeliversEveryUpdateOfTheOutageInOrderOnceWithItsTime) {
    Subscribe();
    GatewayProcess gw(Config(QStringLiteral("%1ms").arg(kCycleMs)));
    ASSERT_TRUE(WaitUntil([](const Update&, size_t n) { return n >= 5; })) << gw.Log().toStdString();
    LeaveAndStopBroker();
    const int64_t stoppedMs = Now();
    QThread::msleep(3000);
    const int64_t restartMs = Now();
    ASSERT_TRUE(broker_.Start());
    Subscribe();
    // Updates made after the return: the outage's are all before them.
    ASSERT_TRUE(WaitUntil([&](const Update& u, size_t) { return u.ts > restartMs + 1000; }))
        << gw.Log().toStdString();
    const std::vector<Update> u = All();
    const Steps s = Check(u);
    EXPECT_TRUE(s.gaps.empty()) << s.missing << " lost, first after " << s.gaps[0].first << "\n"
                                << gw.Log().toStdString();
    EXPECT_TRUE(s.notForward.empty()) << "repeated or out of order: " << s.notForward[0];
    // Made during the outage, with the time they were read, not the time they were sent.
    int during = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i].ts > stoppedMs + 200 && u[i].ts < restartMs) ++during;
        if (i > 0) {
            EXPECT_GE(u[i].ts, u[i - 1].ts) << u[i].value;
        }
    }
    EXPECT_GE(during, 3000 / kCycleMs / 3) << "updates timed within the outage";
}

TEST_F(StoreOutageTest, AGatewayKilledDuringTheOutageLosesAtMostTheLastCommitInterval) {
    Subscribe();
    const QString conf = Config(QStringLiteral("%1ms").arg(kCycleMs));
    auto gw = std::make_unique<GatewayProcess>(conf);
    ASSERT_TRUE(WaitUntil([](const Update&, size_t n) { return n >= 5; })) << gw->Log().toStdString();
    LeaveAndStopBroker();
    QThread::msleep(2000);
    gw->Kill();
    const int64_t killedMs = Now();
    gw = std::make_unique<GatewayProcess>(conf);
    QThread::msleep(1500);
    ASSERT_TRUE(broker_.Start());
    Subscribe();
    ASSERT_TRUE(WaitUntil([&](const Update& u, size_t) { return u.ts > killedMs + 3000; }))
        << gw->Log().toStdString();
    const std::vector<Update> u = All();
    const Steps s = Check(u);
    EXPECT_TRUE(s.notForward.empty()) << "repeated or out of order: " << s.notForward[0];
    // One gap at most, where the kill was: what had not been committed, and the read the kill
    // broke off.
    ASSERT_LE(s.gaps.size(), 1u);
    EXPECT_LE(s.missing, kCommitMs / kCycleMs + 2) << gw->Log().toStdString();
    // What the first run committed during the outage arrived.
    int beforeKill = 0;
    for (const Update& x : u) beforeKill += x.ts < killedMs ? 1 : 0;
    EXPECT_GE(beforeKill, 5 + 2000 / kCycleMs / 3);
    gw->Stop();
    EXPECT_TRUE(gw->Log().contains(QStringLiteral("of an earlier run"))) << gw->Log().toStdString();
}

TEST_F(StoreOutageTest, AFullStoreDropsTheOldestAndCountsThem) {
    Subscribe();
    // Some 500 updates a second; 64 KiB hold about 550 messages.
    GatewayProcess gw(Config(QStringLiteral("2ms"), QStringLiteral("max-bytes = 64k\n")));
    ASSERT_TRUE(WaitUntil([](const Update&, size_t n) { return n >= 50; })) << gw.Log().toStdString();
    LeaveAndStopBroker();
    QThread::msleep(3000);
    const int64_t restartMs = Now();
    ASSERT_TRUE(broker_.Start());
    Subscribe();
    ASSERT_TRUE(WaitUntil([&](const Update& u, size_t) { return u.ts > restartMs + 1500; }))
        << gw.Log().toStdString();
    // The last $stats says what the store dropped.
    double storeDropped = 0;
    for (const Received& r : sub_->Messages())
        if (r.topic == "p/a/$stats")
            storeDropped = QJsonDocument::fromJson(QByteArray::fromStdString(r.payload))
                               .object()
                               .value(QStringLiteral("store_dropped"))
                               .toDouble();
    const std::vector<Update> u = All();
    const Steps s = Check(u);
    EXPECT_TRUE(s.notForward.empty()) << "repeated or out of order: " << s.notForward[0];
    ASSERT_FALSE(s.gaps.empty()) << "the store did not overflow";
    // The oldest went: what stayed of the outage is its end, right up to the return.
    EXPECT_EQ(s.gaps.size(), 1u);
    EXPECT_GT(s.missing, 100);
    EXPECT_LE(s.missing, storeDropped) << "every update lost is counted";
    gw.Stop();
    EXPECT_TRUE(gw.Log().contains(QStringLiteral("oldest messages dropped"))) << gw.Log().toStdString();
}

} // namespace
