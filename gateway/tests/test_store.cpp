// The store on disk by itself, without a broker: the client library's message ids are made up
// here, and a crash is a child process killed with SIGKILL.
#include "store.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace talvek::gateway {
namespace {

#ifdef TALVEK_GATEWAY_SQLITE

StoredMessage Msg(int n, int64_t ts = 0, int payloadBytes = 0) {
    StoredMessage m;
    m.topic = "p/a/t" + QByteArray::number(n % 7);
    m.payload = "v" + QByteArray::number(n) + ';' + QByteArray(payloadBytes, 'x');
    m.tsMs = ts > 0 ? ts : QDateTime::currentMSecsSinceEpoch();
    m.kind = uint32_t(n % 3);
    return m;
}

int Number(const StoredMessage& m) { return m.payload.mid(1, m.payload.indexOf(';') - 1).toInt(); }

class StoreTest : public ::testing::Test {
protected:
    StoreConfig Config() const {
        StoreConfig c;
        c.path = dir_.filePath(QStringLiteral("q.db"));
        return c;
    }
    std::unique_ptr<Store> Open(const StoreConfig& c) {
        QString error;
        auto s = Store::Open(c, &error);
        EXPECT_TRUE(s) << error.toStdString();
        return s;
    }
    // Sends what the window lets out; the numbers sent, and their made-up message ids.
    std::vector<int> Send(Store& s, size_t window, std::map<int, int>* midOfNumber = nullptr) {
        std::vector<int> sent;
        StoredMessage m;
        while (s.Next(window, &m)) {
            sent.push_back(Number(m));
            s.MarkSent(m, nextMid_);
            if (midOfNumber) (*midOfNumber)[Number(m)] = nextMid_;
            ++nextMid_;
        }
        return sent;
    }
    // Sends and acknowledges everything: the numbers delivered, in order.
    std::vector<int> DeliverAll(Store& s) {
        std::vector<int> all;
        for (;;) {
            std::map<int, int> mids;
            const std::vector<int> sent = Send(s, 64, &mids);
            if (sent.empty()) return all;
            for (int n : sent) s.Acked(mids[n]);
            all.insert(all.end(), sent.begin(), sent.end());
        }
    }
    static std::vector<int> Range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i <= to; ++i) v.push_back(i);
        return v;
    }

    QTemporaryDir dir_;
    int nextMid_ = 1;
};

// Acknowledgements in any order, a lost connection in the middle, some messages committed and
// some not: on the next connection exactly those not acknowledged go again, oldest first, then
// the rest; nothing comes twice, nothing is missing.
TEST_F(StoreTest, ALostConnectionSendsAgainOnlyWhatWasNotAcknowledgedInOrder) {
    struct Case {
        const char* name;
        bool commitBetween; // the first half committed before it is sent
        std::vector<int> acked; // of the first 10 sent
    };
    const Case cases[] = {
        {"none acknowledged, in memory", false, {}},
        {"every other one, in memory", false, {0, 2, 4, 6, 8}},
        {"out of order, committed", true, {9, 1, 5, 0}},
        {"all but the first, committed", true, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        StoreConfig cfg = Config();
        cfg.path = dir.filePath(QStringLiteral("q.db"));
        auto s = Open(cfg);
        for (int i = 0; i < 10; ++i) s->Push(Msg(i));
        if (c.commitBetween) s->Commit(true);
        for (int i = 10; i < 20; ++i) s->Push(Msg(i));
        std::map<int, int> mids;
        EXPECT_EQ(Send(*s, 10, &mids), Range(0, 9)); // the window holds the rest back
        for (int n : c.acked) EXPECT_TRUE(s->Acked(mids[n]));
        EXPECT_EQ(s->Depth(), 20 - c.acked.size());
        s->ConnectionLost();
        if (c.commitBetween) s->Commit(true);
        std::vector<int> expected;
        for (int i = 0; i < 10; ++i)
            if (std::find(c.acked.begin(), c.acked.end(), i) == c.acked.end()) expected.push_back(i);
        for (int i = 10; i < 20; ++i) expected.push_back(i);
        EXPECT_EQ(DeliverAll(*s), expected);
        EXPECT_EQ(s->Depth(), 0u);
        EXPECT_EQ(s->Bytes(), 0);
        EXPECT_EQ(s->Dropped(), 0u);
        EXPECT_FALSE(s->Acked(12345)) << "an id that is none of the store's";
    }
}

// Topic, payload, flags and time come back from the file as they went in.
TEST_F(StoreTest, AMessageComesBackFromTheFileAsItWasStored) {
    StoredMessage m = Msg(5, 1700000000123);
    m.payload += QByteArray("\0\xff\x01", 3); // binary, as Sparkplug's
    m.qos = 0;
    m.retain = false;
    m.kind = 0x80000001u;
    StoreConfig cfg = Config();
    cfg.maxAgeMs = 0; // the time is long past
    {
        auto s = Open(cfg);
        s->Push(m);
        s->Commit(true);
    }
    auto s = Open(cfg);
    EXPECT_EQ(s->Recovered(), 1u);
    StoredMessage back;
    ASSERT_TRUE(s->Next(8, &back));
    EXPECT_EQ(back.topic, m.topic);
    EXPECT_EQ(back.payload, m.payload);
    EXPECT_EQ(back.qos, 0);
    EXPECT_FALSE(back.retain);
    EXPECT_EQ(back.tsMs, 1700000000123);
    EXPECT_EQ(back.kind, 0x80000001u);
    EXPECT_TRUE(back.held) << "left by an earlier run";
}

// A process killed with SIGKILL keeps what it committed, loses what it had not, and sends
// again after the restart what was acknowledged after the last commit (at least once); what
// was acknowledged before a commit is gone for good.
TEST_F(StoreTest, AKilledProcessKeepsWhatItCommittedInOrder) {
    const StoreConfig cfg = Config();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QString error;
        auto s = Store::Open(cfg, &error);
        if (!s) _exit(3);
        for (int i = 0; i < 300; ++i) s->Push(Msg(i));
        std::map<int, int> mids;
        int mid = 1;
        StoredMessage m;
        while (s->Next(100, &m)) { // 0..99 sent
            mids[Number(m)] = mid;
            s->MarkSent(m, mid++);
        }
        for (int i = 0; i < 50; ++i) s->Acked(mids[i]); // 0..49 delivered
        s->Commit(true);
        for (int i = 50; i < 60; ++i) s->Acked(mids[i]); // 50..59 delivered, not committed
        for (int i = 300; i < 400; ++i) s->Push(Msg(i)); // not committed
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto s = Open(cfg);
    EXPECT_EQ(s->Recovered(), 250u);
    EXPECT_EQ(DeliverAll(*s), Range(50, 299));
    // New messages go behind, and new ids never meet old ones.
    s->Push(Msg(1000));
    EXPECT_EQ(DeliverAll(*s), std::vector<int>{1000});
}

TEST_F(StoreTest, ASecondOpenOfTheSameFileIsRefused) {
    auto s = Open(Config());
    QString error;
    EXPECT_FALSE(Store::Open(Config(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("another gateway"))) << error.toStdString();
    s.reset();
    EXPECT_TRUE(Store::Open(Config(), &error)) << error.toStdString();
}

TEST_F(StoreTest, AFileThatIsNoStoreIsRefused) {
    QFile f(Config().path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'z'));
    f.close();
    QString error;
    EXPECT_FALSE(Store::Open(Config(), &error));
    EXPECT_FALSE(error.isEmpty());
}

// Past max-bytes the oldest go, counted, also those in flight, whose acknowledgement then
// changes no count; what stays is the newest, in order, and within the limit.
TEST_F(StoreTest, AFullStoreDropsTheOldestAndCountsThem) {
    StoreConfig cfg = Config();
    cfg.maxBytes = 64 * 1024;
    auto s = Open(cfg);
    const int64_t perMessage = Store::kRowOverhead + 6 + 1000 + 5; // topic, payload, overhead
    for (int i = 0; i < 10; ++i) s->Push(Msg(i, 0, 1000));
    s->Commit(true);
    std::map<int, int> mids;
    EXPECT_EQ(Send(*s, 4, &mids), Range(0, 3));
    for (int i = 10; i < 200; ++i) s->Push(Msg(i, 0, 1000));
    s->Commit(true);
    const uint64_t dropped = s->Dropped();
    EXPECT_GT(dropped, 100u);
    EXPECT_LE(s->Bytes(), cfg.maxBytes);
    EXPECT_GT(s->Bytes(), cfg.maxBytes - 2 * perMessage);
    EXPECT_EQ(s->Depth() + dropped, 200u);
    for (int n = 0; n < 4; ++n) s->Acked(mids[n]); // dropped meanwhile
    EXPECT_EQ(s->Depth() + dropped, 200u);
    s->ConnectionLost();
    EXPECT_EQ(DeliverAll(*s), Range(int(dropped), 199));
    EXPECT_EQ(s->Depth(), 0u);
    EXPECT_EQ(s->Bytes(), 0);
}

// Past max-age the oldest go at the next commit, and while nothing changes as well.
TEST_F(StoreTest, MessagesOlderThanMaxAgeAreDropped) {
    StoreConfig cfg = Config();
    cfg.maxAgeMs = 3600 * 1000;
    auto s = Open(cfg);
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 5; ++i) s->Push(Msg(i, now - 2 * cfg.maxAgeMs));
    for (int i = 5; i < 8; ++i) s->Push(Msg(i, now - cfg.maxAgeMs / 2));
    s->Commit(true);
    EXPECT_EQ(s->Dropped(), 5u);
    EXPECT_EQ(s->Depth(), 3u);
    EXPECT_EQ(DeliverAll(*s), Range(5, 7));
}

// The owner is woken for the first message after it ran out, and when a commit is due by count.
TEST_F(StoreTest, PushWakesTheOwnerOnlyWhenItHasSomethingToDo) {
    StoreConfig cfg = Config();
    cfg.commitCount = 5;
    cfg.commitMs = 60000;
    auto s = Open(cfg);
    StoredMessage m;
    EXPECT_FALSE(s->Next(8, &m));
    EXPECT_TRUE(s->Push(Msg(0)));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(s->Push(Msg(i)));
    EXPECT_TRUE(s->Push(Msg(4))) << "five changes: a commit is due";
    EXPECT_EQ(s->Commit(), -1) << "committed, nothing waits";
    s->Push(Msg(5));
    EXPECT_GE(s->Commit(), 0) << "one change waits for the interval";
}

#else

TEST(StoreTest, WithoutSqliteTheStoreIsRefusedAndSaysWhy) {
    StoreConfig c;
    c.path = QStringLiteral("q.db");
    QString error;
    EXPECT_FALSE(Store::Open(c, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("without SQLite"))) << error.toStdString();
}

#endif

} // namespace
} // namespace talvek::gateway
