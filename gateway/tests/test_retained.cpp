// The gateway as a program against a real mosquitto broker, with the simulator built into it:
// what a subscriber that connects late is shown after the gateway stopped or crashed, or after
// it was restarted with fewer tags; a stderr that nobody reads; the pace of the read cycle.
#include "broker.h"
#include "gateway_process.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Generous: the machine may be loaded by other work.
constexpr int kWaitMs = 20000;

QJsonObject Json(const std::string& payload) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(payload)).object();
}

std::string QualityOf(const std::map<std::string, std::string>& t, const std::string& topic) {
    auto it = t.find(topic);
    return it == t.end() ? std::string()
                         : Json(it->second).value(QStringLiteral("quality")).toString().toStdString();
}

// talvek-gateway started without QProcess, so that the test decides where its stderr goes and
// how it ends.
class Gateway {
public:
    // stderr into `logFile`, or, when it is empty, into a pipe that nobody reads.
    Gateway(const QString& config, const QString& logFile) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (logFile.isEmpty()) {
            if (::pipe(pipe_) == 0) {
                posix_spawn_file_actions_adddup2(&fa, pipe_[1], STDERR_FILENO);
                posix_spawn_file_actions_addclose(&fa, pipe_[0]);
            }
        } else {
            log_ = logFile.toStdString();
            posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log_.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        }
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string exe = TALVEK_GATEWAY_EXE, cfg = config.toStdString();
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--config"),
                        const_cast<char*>(cfg.c_str()), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pipe_[1] >= 0) ::close(pipe_[1]);
    }
    ~Gateway() {
        Stop(SIGKILL);
        if (pipe_[0] >= 0) ::close(pipe_[0]);
    }
    // Sends `sig` and waits for the end; the exit code, or -1 (killed by a signal, not there).
    int Stop(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int status = 0;
        QElapsedTimer t;
        t.start();
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (t.elapsed() > 15000) ::kill(pid_, SIGKILL);
            QThread::msleep(10);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Log() const {
        QFile f(QString::fromStdString(log_));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

private:
    pid_t pid_ = -1;
    int pipe_[2] = {-1, -1};
    std::string log_;
};

class GatewayRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Broker::Available()) GTEST_SKIP() << "no mosquitto broker";
        ASSERT_TRUE(broker_.Start());
        WriteText(Path("mem.txt"), QStringLiteral("h:100 = 1 2 3 4\n"));
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    // A configuration with a link "press" on the built-in simulator; `more` is added to it.
    QString Config(const char* name, const QString& tags, const QString& more,
                   const QString& cycle = QStringLiteral("50ms")) {
        WriteText(Path(name) + QStringLiteral(".csv"), tags);
        WriteText(Path(name),
                  QStringLiteral("[gateway]\nname = t1\n[mqtt]\nport = %1\nprefix = plant\n"
                                 "stats = 200ms\nrefresh = 1s\n[link press]\nsim = yes\n"
                                 "sim-memory = %2\ntags = %3\ncycle = %4\n")
                          .arg(broker_.port())
                          .arg(Path("mem.txt"), Path(name) + QStringLiteral(".csv"), cycle) +
                      more);
        return Path(name);
    }
    // Waits until every one of `topics` is good on `sub`.
    static bool AllGood(Subscriber& sub, const std::vector<std::string>& topics) {
        return sub.WaitFor([&](const std::vector<Received>& m) {
            const auto t = LatestByTopic(m);
            for (const std::string& topic : topics)
                if (QualityOf(t, topic) != "good") return false;
            return true;
        }, kWaitMs);
    }

    QTemporaryDir dir_;
    Broker broker_;
};

const std::vector<std::string> kTagTopics = {"plant/press/a", "plant/press/b"};
const QString kTags = QStringLiteral("a,h:word,100,1\nb,h:word,101,2\n");

struct StopCase {
    const char* name;
    int signal;
    int afterMs; // how long after the end the late subscriber connects
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class GatewayStopTest : public GatewayRunTest, public ::testing::WithParamInterface<StopCase> {};

// Refresh 1 s and stale-after 2 s: the retained messages expire after 3 s.
TEST_P(GatewayStopTest, ALateSubscriberSeesNoGoodTagOnceTheGatewayIsGone) {
    const StopCase& c = GetParam();
    Gateway gw(Config("gw.conf", kTags, QStringLiteral("stale-after = 2s\n")), Path("gw.log"));
    {
        Subscriber sub(broker_.port(), "plant/#");
        ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
        ASSERT_TRUE(AllGood(sub, kTagTopics)) << gw.Log();
        // Longer than the expiry: while the gateway runs, refreshes keep every message.
        QElapsedTimer t;
        t.start();
        sub.WaitFor([&](const std::vector<Received>&) { return t.elapsed() > 4000; }, 10000);
    }
    const auto running = RetainedNow(broker_.port(), "plant/#");
    for (const std::string& topic : kTagTopics) EXPECT_EQ(QualityOf(running, topic), "good") << topic;
    EXPECT_EQ(running.count("plant/press/$status") ? running.at("plant/press/$status") : "", "online");

    gw.Stop(c.signal);
    QThread::msleep(uint32_t(c.afterMs));
    const auto after = RetainedNow(broker_.port(), "plant/#");
    for (const std::string& topic : kTagTopics)
        EXPECT_NE(QualityOf(after, topic), "good") << topic << "\n" << gw.Log();
    EXPECT_NE(after.count("plant/press/$status") ? after.at("plant/press/$status") : "", "online");
    EXPECT_EQ(after.count("plant/$gateway/t1") ? after.at("plant/$gateway/t1") : "", "offline");
    if (c.signal == SIGTERM) {
        // A clean stop leaves the truth retained, not nothing.
        for (const std::string& topic : kTagTopics) EXPECT_EQ(QualityOf(after, topic), "bad") << topic;
        EXPECT_EQ(after.count("plant/press/$status") ? after.at("plant/press/$status") : "", "offline");
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, GatewayStopTest,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM, 0},
                                           StopCase{"Sigkill", SIGKILL, 4500}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return i.param.name; });

TEST_F(GatewayRunTest, ARestartWithFewerTagsAndLinksClearsTheirRetainedTopics) {
    const QString more = QStringLiteral("[link old]\nsim = yes\nsim-memory = %1\ntags = %2\n")
                             .arg(Path("mem.txt"), Path("old.csv"));
    WriteText(Path("old.csv"), QStringLiteral("x,h:word,100,1\n"));
    {
        Gateway gw(Config("big.conf", kTags + QStringLiteral("c,h:word,103,1\n"), more),
                   Path("big.log"));
        Subscriber sub(broker_.port(), "plant/#");
        ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
        ASSERT_TRUE(AllGood(sub, {"plant/press/a", "plant/press/c", "plant/old/x"})) << gw.Log();
        EXPECT_EQ(gw.Stop(SIGTERM), 0);
    }
    // Not the gateway's: other levels under the prefix, and other gateways' status.
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", broker_.port(), 30), MOSQ_ERR_SUCCESS);
    for (const char* topic : {"plant/$gateway/t2", "plant/press/a/set/note", "plant/lone"})
        mosquitto_publish(m, nullptr, topic, 4, "kept", 1, true);
    for (int i = 0; i < 50; ++i) mosquitto_loop(m, 10, 1);
    mosquitto_disconnect(m);
    mosquitto_loop(m, 10, 1);
    mosquitto_destroy(m);

    Gateway gw(Config("small.conf", kTags, QString()), Path("small.log"));
    {
        Subscriber sub(broker_.port(), "plant/#");
        ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
        ASSERT_TRUE(AllGood(sub, kTagTopics)) << gw.Log();
        // Cleared by an empty retained message each.
        EXPECT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
            const auto t = LatestByTopic(m);
            for (const char* gone : {"plant/press/c", "plant/old/x", "plant/old/$status"})
                if (!t.count(gone) || !t.at(gone).empty()) return false;
            return true;
        }, kWaitMs)) << gw.Log();
    }
    const auto now = RetainedNow(broker_.port(), "plant/#");
    for (const char* gone : {"plant/press/c", "plant/old/x", "plant/old/$status"})
        EXPECT_EQ(now.count(gone), 0u) << gone << "\n" << gw.Log();
    for (const std::string& topic : kTagTopics) EXPECT_EQ(QualityOf(now, topic), "good") << topic;
    for (const char* kept : {"plant/$gateway/t2", "plant/press/a/set/note", "plant/lone"})
        EXPECT_EQ(now.count(kept) ? now.at(kept) : "", "kept") << kept;
}

// The requests counter of the link's $stats, or -1.
int64_t Requests(const std::vector<Received>& m) {
    int64_t r = -1;
    for (const Received& x : m)
        if (x.topic == "plant/press/$stats")
            r = int64_t(Json(x.payload).value(QStringLiteral("requests")).toDouble());
    return r;
}

TEST_F(GatewayRunTest, AStderrNobodyReadsHoldsUpNeitherLinkNorPublisher) {
    Gateway gw(Config("gw.conf", kTags, QString()), QString());
    Subscriber sub(broker_.port(), "plant/#");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    ASSERT_TRUE(AllGood(sub, kTagTopics));
    // Writes to tags that do not exist: every one is refused with a warning of its own, far
    // more than a pipe holds.
    for (int i = 0; i < 4000; ++i) {
        sub.Publish("plant/press/nosuch" + std::to_string(i) + "/set", "1");
        if (i % 100 == 99) sub.WaitFor([](const std::vector<Received>&) { return false; }, 20);
    }
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
        int results = 0;
        for (const Received& r : m) results += r.topic.size() > 7 && r.topic.rfind("/result") == r.topic.size() - 7;
        return results >= 4000;
    }, kWaitMs)) << "the refusals were not all answered";
    // The link goes on polling and its counters keep coming.
    sub.Clear();
    ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) { return Requests(m) > 0; }, kWaitMs));
    const int64_t first = Requests(sub.Messages());
    sub.Clear();
    EXPECT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return Requests(m) > first + 20; },
                            kWaitMs));
    // What did not fit is counted.
    const Received* stats = nullptr;
    for (const Received& r : sub.Messages())
        if (r.topic == "plant/press/$stats") stats = &r;
    ASSERT_NE(stats, nullptr);
    EXPECT_GT(Json(stats->payload).value(QStringLiteral("log_dropped")).toDouble(), 0);
    EXPECT_EQ(Json(stats->payload).value(QStringLiteral("queue_dropped")).toDouble(), 0);
}

TEST_F(GatewayRunTest, TheCycleRunsFromTheFirstRequestOfAPass) {
    // Every answer takes 100 ms: a 200 ms cycle measured from the first request gives 5
    // passes/s, measured from the answer 3.3. The cycle leaves 100 ms for a loaded machine's
    // delays before the first figure drops at all.
    Gateway gw(Config("gw.conf", QStringLiteral("a,h:word,100,1\n"),
                      QStringLiteral("timeout = 1s\nsim-fault = delay=1,delay-ms=100\n"),
                      QStringLiteral("200ms")),
               Path("gw.log"));
    Subscriber sub(broker_.port(), "plant/press/$stats");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    auto passes = [](const Received& r, double* ts) {
        const QJsonObject o = Json(r.payload);
        *ts = o.value(QStringLiteral("ts")).toDouble();
        return o.value(QStringLiteral("passes")).toDouble();
    };
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        double ts = 0;
        return !m.empty() && passes(m.back(), &ts) >= 5;
    }, kWaitMs)) << gw.Log();
    double ts1 = 0, ts2 = 0;
    const double p1 = passes(sub.Messages().back(), &ts1);
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        double ts = 0;
        passes(m.back(), &ts);
        return ts - ts1 >= 5000;
    }, kWaitMs));
    const double p2 = passes(sub.Messages().back(), &ts2);
    const double rate = (p2 - p1) * 1000 / (ts2 - ts1);
    EXPECT_GE(rate, 4.2) << gw.Log();
    EXPECT_LE(rate, 5.5);
}

} // namespace
