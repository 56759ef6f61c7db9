// The gateway publishes as good only values the device held as a whole: talvek-sim's memory is
// switched between two states by its web console, every multi-word region at once in one locked
// write, while the gateway polls it back to back and a subscriber checks each published value
// against the two states.
#include "broker.h"
#include "gateway_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;
constexpr int kFlipMs = 3000; // how long the memory is switched while the gateway polls

// The tags, all in ABCD order so that the words below are the values' bytes, most significant
// first. `f32` shares word 63 with `arr`, so the two are read by requests that both carry it.
constexpr int kArrWords = 64;   // arr h:0..63
constexpr int kF32 = 63;        // f32 h:63..64
constexpr int kText = 100;      // text h:100..199, string:200
constexpr int kTextChars = 200;
constexpr int kF64 = 300;       // f64 h:300..303
constexpr int kI32 = 310;       // i32 h:310..311
constexpr int kLong = 400;      // long h:400..599, string:400: longer than an ASCII request
constexpr int kLongChars = 400;
constexpr int kWords = 600;     // h:0..599, written in one call

// One of the two states of the device. Every word of a tag differs between the two, so a value
// made of words of both is neither.
struct State {
    float f32;
    double f64;
    int32_t i32;
    uint16_t arrBase; // arr[i] = arrBase + i, except word 63, which is f32's high word
    char textChar;    // text: kTextChars of it
    char longChar;    // long: kLongChars of it
};
constexpr State kStates[2] = {
    {1.2345f, 1234.5678901234, 305419896, 0x1000, 'a', 'A'},
    {-6.789f, -8765.4321098765, -1985229329, 0x2000, 'b', 'B'},
};

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

std::vector<int> Words(const State& s) {
    std::vector<int> w(kWords, 0);
    for (int i = 0; i < kArrWords; ++i) w[size_t(i)] = s.arrBase + i;
    const uint32_t f = Bits(s.f32);
    w[kF32] = int(f >> 16);
    w[kF32 + 1] = int(f & 0xFFFF);
    const int pair = (uint8_t(s.textChar) << 8) | uint8_t(s.textChar);
    for (int i = 0; i < kTextChars / 2; ++i) w[size_t(kText + i)] = pair;
    const uint64_t d = Bits(s.f64);
    for (int i = 0; i < 4; ++i) w[size_t(kF64 + i)] = int((d >> (48 - 16 * i)) & 0xFFFF);
    const auto u = uint32_t(s.i32);
    w[kI32] = int(u >> 16);
    w[kI32 + 1] = int(u & 0xFFFF);
    const int longPair = (uint8_t(s.longChar) << 8) | uint8_t(s.longChar);
    for (int i = 0; i < kLongChars / 2; ++i) w[size_t(kLong + i)] = longPair;
    return w;
}

// POSTs a JSON body to the simulator's console on loopback; the HTTP status, 0 when none came.
int Post(int port, const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string WordsBody(const std::vector<int>& w) {
    std::string body = "{\"area\":\"h\",\"word\":0,\"values\":[";
    for (size_t i = 0; i < w.size(); ++i) body += (i ? "," : "") + std::to_string(w[i]);
    return body + "]}";
}

// Which state a published value of a tag is whole in: 0 or 1, or -1 for neither. `long` is
// checked piece by piece elsewhere.
int StateOf(const std::string& tag, const QJsonValue& v) {
    for (int k = 0; k < 2; ++k) {
        const State& s = kStates[k];
        bool match = false;
        if (tag == "f32") match = v.isDouble() && float(v.toDouble()) == s.f32;
        if (tag == "f64") match = v.isDouble() && v.toDouble() == s.f64;
        if (tag == "i32") match = v.isDouble() && v.toDouble() == double(s.i32);
        if (tag == "text") match = v.toString() == QString(kTextChars, QLatin1Char(s.textChar));
        if (tag == "arr") {
            const std::vector<int> w = Words(s);
            const QJsonArray a = v.toArray();
            match = a.size() == kArrWords;
            for (int i = 0; match && i < kArrWords; ++i) match = a[i].toInt(-1) == w[size_t(i)];
        }
        if (match) return k;
    }
    return -1;
}

// `long` is read in pieces of `block` words from its first word, back to back in one pass:
// each piece is whole in one state, the pieces not necessarily in the same one. The state of
// each piece, or an empty list when a piece is neither.
std::vector<int> PieceStates(const QString& text, int block) {
    std::vector<int> out;
    if (text.size() != kLongChars) return out;
    for (int from = 0; from < kLongChars; from += 2 * block) {
        const QString piece = text.mid(from, 2 * block);
        int k = -1;
        for (int j = 0; j < 2; ++j)
            if (piece == QString(piece.size(), QLatin1Char(kStates[j].longChar))) k = j;
        if (k < 0) return {};
        out.push_back(k);
    }
    return out;
}

struct Case {
    const char* name;
    int blockWords;  // asked for
    bool binary;
    bool withText;   // the string:200 tag
    bool withLong;   // the string:400 tag
    int blockUsed;   // what the gateway must raise it to
};

// string:200 is 100 words: the block asked for is below it, equal to it, above it. Without it
// a block of 64 reads arr and f32 in two requests that both carry word 63 (with a larger block
// the driver reads the two in one). With the string:400 (200 words) the ASCII framing carries
// at most 127 words, the binary all 200.
const Case kCases[] = {
    {"BlockBelowTheTags", 2, false, true, false, 100},
    {"BlockEqualToTheArrayOverlapped", 64, false, false, false, 64},
    {"BlockEqualToTheText", 100, false, true, false, 100},
    {"BlockAboveTheTags", 127, false, true, false, 127},
    {"LongerThanAnAsciiRequest", 16, false, true, true, 127},
    {"BinaryCarriesTheLongestWhole", 16, true, true, true, 200},
};

class GatewayWholeValues : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (QString::fromUtf8(TALVEK_SIM_EXE).isEmpty()) GTEST_SKIP() << "no talvek-sim in this build";
        if (!Broker::Available()) GTEST_SKIP() << "no mosquitto";
#ifndef TALVEK_SIM_HAS_WEB
        GTEST_SKIP() << "talvek-sim is built without its web console, which switches the memory";
#endif
        ASSERT_TRUE(broker_.Start());
    }
    QString Path(const char* name) const { return dir_.filePath(QLatin1String(name)); }

    QTemporaryDir dir_;
    Broker broker_;
};

TEST_P(GatewayWholeValues, EveryGoodValueIsOneTheDeviceHeldWhole) {
    const Case& c = GetParam();
    // The fixture itself: every word of every tag differs between the two states.
    const std::vector<int> words[2] = {Words(kStates[0]), Words(kStates[1])};
    for (int i = 0; i < kWords; ++i)
        if (words[0][size_t(i)] != 0 || words[1][size_t(i)] != 0) {
            ASSERT_NE(words[0][size_t(i)], words[1][size_t(i)]) << "word " << i;
        }
    const std::string bodies[2] = {WordsBody(words[0]), WordsBody(words[1])};

    SimProcess sim({QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--web"),
                    QStringLiteral("127.0.0.1:0"), QStringLiteral("--web-writes")});
    ASSERT_FALSE(sim.where().isEmpty());
    ASSERT_NE(sim.webPort(), 0);
    ASSERT_EQ(Post(sim.webPort(), "/api/words", bodies[0]), 200);

    QString tags = QStringLiteral(
        "arr,h:word,0,64\n"
        "f32,h:word,63,2,,float32,ABCD\n"
        "f64,h:word,300,4,,float64,ABCD\n"
        "i32,h:word,310,2,,int32,ABCD\n");
    std::vector<std::string> names = {"arr", "f32", "f64", "i32"};
    if (c.withText) {
        tags += QStringLiteral("text,h:word,100,100,,string:200\n");
        names.push_back("text");
    }
    if (c.withLong) {
        tags += QStringLiteral("long,h:word,400,200,,string:400\n");
        names.push_back("long");
    }
    WriteText(Path("tags.csv"), tags);
    WriteText(Path("gw.conf"),
              QStringLiteral("[gateway]\nname = whole\n[mqtt]\nport = %1\nprefix = wv\n"
                             "[link plc]\ntcp = %2\ntags = tags.csv\ncycle-ms = 0\nblock-words = %3\n"
                             "binary = %4\n")
                  .arg(broker_.port())
                  .arg(sim.where())
                  .arg(c.blockWords)
                  .arg(c.binary ? QStringLiteral("yes") : QStringLiteral("no")));

    Subscriber sub(broker_.port(), "wv/plc/+");
    ASSERT_TRUE(sub.WaitSubscribed(1, kWaitMs));
    GatewayProcess gw(Path("gw.conf"));
    const auto quality = [](const Received& r) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.payload))
            .object()
            .value(QStringLiteral("quality"))
            .toString();
    };
    // Every tag good once, with the first state in place.
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
        for (const std::string& n : names) {
            bool good = false;
            for (const Received& r : m)
                good = good || (r.topic == "wv/plc/" + n && quality(r) == QLatin1String("good"));
            if (!good) return false;
        }
        return true;
    }, kWaitMs)) << gw.Log().toStdString();
    if (c.blockUsed != c.blockWords) {
        const QString raised = QStringLiteral("link plc: block size raised from %1 to %2 words")
                                   .arg(c.blockWords)
                                   .arg(c.blockUsed);
        EXPECT_TRUE(gw.WaitForLog([&](const QString& log) { return log.contains(raised); }, kWaitMs))
            << gw.Log().toStdString();
    }

    // The switching starts once every child is running: the test forks none while it goes on.
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::atomic<int> failedPosts{0};
    std::thread flipper([&] {
        for (int k = 1; !stop.load(); k ^= 1) {
            if (Post(sim.webPort(), "/api/words", bodies[k]) == 200)
                ++flips;
            else
                ++failedPosts;
        }
    });
    QElapsedTimer t;
    t.start();
    sub.WaitFor([&](const std::vector<Received>&) { return t.elapsed() > kFlipMs; }, 2 * kFlipMs);
    stop = true;
    flipper.join();
    const std::vector<Received> m = sub.Messages();
    EXPECT_EQ(failedPosts.load(), 0);
    ASSERT_GT(flips.load(), 20) << "the memory was hardly switched";

    std::map<std::string, std::set<int>> seen; // tag: the states its good values were whole in
    int checked = 0;
    for (const Received& r : m) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.payload)).object();
        const QString q = o.value(QStringLiteral("quality")).toString();
        if (q != QLatin1String("good") && q != QLatin1String("stale")) continue;
        const std::string tag = r.topic.substr(std::string("wv/plc/").size());
        SCOPED_TRACE(tag + ": " + r.payload);
        ++checked;
        if (tag == "long") {
            const std::vector<int> pieces = PieceStates(o.value(QStringLiteral("value")).toString(), c.blockUsed);
            ASSERT_FALSE(pieces.empty()) << "a piece of words of both states";
            seen[tag].insert(pieces.front());
            if (c.blockUsed >= kLongChars / 2) {
                EXPECT_EQ(pieces.size(), 1u);
            }
            continue;
        }
        const int k = StateOf(tag, o.value(QStringLiteral("value")));
        ASSERT_GE(k, 0) << "neither state's value";
        seen[tag].insert(k);
    }
    // The switching reached every tag: each was published whole in both states.
    for (const std::string& n : names) EXPECT_EQ(seen[n].size(), 2u) << n;
    std::printf("[ %s ] %d switches, %d good values checked\n", c.name, flips.load(), checked);
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayWholeValues, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
