// The core as a program drives it: a stream per client, observers of every exchange, and the
// locked accessors used from another thread.
#include "sim_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace talvek::sim;
using namespace simtest;

namespace {

const Bytes kReadI10 = Stx("ri1400000464");          // i words 10, 11
const Bytes kWriteI10 = Stx("wi14000004341278560D"); // i words 10, 11 = 0x1234, 0x5678
const std::string kReadI10Answer = Text(Stx("r3412785616"));

std::vector<std::string> Answers(Device& d, Stream& s, const Bytes& bytes) {
    std::vector<Reply> replies;
    d.Feed(s, bytes.data(), bytes.size(), replies);
    std::vector<std::string> out;
    for (const Reply& r : replies) out.push_back(Text(r.bytes));
    return out;
}

TEST(DeviceStreams, PartialFramesOfOneClientDoNotMixWithAnother) {
    Device d{Options{}};
    Stream a(1, "a"), b(2, "b");
    // Half a read on a, a whole write and read on b, the rest of the read on a.
    EXPECT_TRUE(Answers(d, a, Bytes(kReadI10.begin(), kReadI10.begin() + 7)).empty());
    EXPECT_TRUE(a.HasPartial());
    EXPECT_EQ(Answers(d, b, Cat({kWriteI10, kReadI10})),
              (std::vector<std::string>{Text(Stx("w77")), kReadI10Answer}));
    EXPECT_EQ(Answers(d, a, Bytes(kReadI10.begin() + 7, kReadI10.end())),
              (std::vector<std::string>{kReadI10Answer}));
    const Stats s = d.GetStats();
    EXPECT_EQ(s.requests, 3u);
    EXPECT_EQ(s.bytesSkipped, 0u);
    // An idle line gives up only its own stream's bytes.
    Answers(d, a, Bytes{0x02, 'r'});
    Answers(d, b, Bytes(kReadI10.begin(), kReadI10.begin() + 3));
    std::vector<Reply> replies;
    d.Idle(a, replies);
    EXPECT_FALSE(a.HasPartial());
    EXPECT_TRUE(b.HasPartial());
    EXPECT_EQ(Answers(d, b, Bytes(kReadI10.begin() + 3, kReadI10.end())).size(), 1u);
}

struct Seen {
    uint64_t connection, requestNo;
    int64_t timeUs;
    std::string link;
    Verdict verdict;
    std::string request, answer;
    bool faulted;
    FaultKind fault;
    int delayMs;
    std::string note;
};

TEST(DeviceObserver, EveryRequestIsReportedWithWhatBecameOfIt) {
    Options o;
    ASSERT_TRUE(ParseFaultScript("drop:2,delay:3@40,offline:1:5-5", o.faults.script));
    Device d(o);
    std::vector<Seen> seen;
    d.AddObserver([&](const Exchange& e) {
        seen.push_back(Seen{
            e.connection, e.requestNo, e.timeUs, e.link, e.verdict,
            std::string(e.request, e.request + e.requestSize),
            std::string(e.answer ? std::string(e.answer, e.answer + e.answerSize) : std::string()),
            e.faulted, e.fault, e.delayMs, e.note ? *e.note : ""});
    });
    Stream s(7, "tcp 127.0.0.1:40000");
    d.SetTimeUs(1234567);
    Answers(d, s, Cat({kWriteI10, kReadI10, kReadI10, Stx("ri0010000460"), kReadI10}));
    ASSERT_EQ(seen.size(), 5u);
    struct Want {
        Verdict verdict;
        std::string answer;
        bool faulted;
        int delayMs;
        const char* note;
    };
    const Want want[] = {
        {Verdict::Answered, Text(Stx("w77")), false, 0, "word write i word 10, 2 words"},
        {Verdict::Answered, "", true, 0, "read i word 10, 2 words"}, // dropped
        {Verdict::Answered, kReadI10Answer, false, 40, "read i word 10, 2 words"},
        {Verdict::Address, "", false, 0, ""}, // i word 2048 is past the area
        {Verdict::Offline, "", false, 0, ""},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].connection, 7u);
        EXPECT_EQ(seen[i].link, "tcp 127.0.0.1:40000");
        EXPECT_EQ(seen[i].requestNo, i + 1);
        EXPECT_EQ(seen[i].timeUs, 1234567);
        EXPECT_EQ(seen[i].verdict, want[i].verdict);
        EXPECT_EQ(seen[i].answer, want[i].answer);
        EXPECT_EQ(seen[i].faulted, want[i].faulted);
        EXPECT_EQ(seen[i].delayMs, want[i].delayMs);
        EXPECT_EQ(seen[i].note, want[i].note);
    }
    EXPECT_EQ(seen[1].fault, FaultKind::Drop);
    EXPECT_EQ(seen[0].request, Text(kWriteI10));
}

TEST(DeviceThreads, MemoryAndFaultsChangeWhileAnotherThreadFeeds) {
    Device d{Options{}};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0}, torn{0};
    // The feeding thread reads i words 10, 11; the other thread writes both words with one
    // value at a time, so an answer holding two different words would be a torn write.
    std::thread feeder([&] {
        Stream s(1);
        std::vector<Reply> replies;
        while (!stop) {
            replies.clear();
            d.Feed(s, kReadI10.data(), kReadI10.size(), replies);
            for (const Reply& r : replies) {
                ++answered;
                if (r.bytes.size() == 13 &&
                    !std::equal(r.bytes.begin() + 2, r.bytes.begin() + 6, r.bytes.begin() + 6))
                    ++torn;
            }
        }
    });
    while (answered.load() == 0) std::this_thread::yield();
    for (uint16_t v = 0; v < 2000; ++v) {
        const uint16_t words[2] = {v, v};
        ASSERT_TRUE(d.WriteWords(1, 'i', 10, words, 2));
        if (v == 1000) {
            FaultOptions f = d.Faults();
            f.drop = 1.0;
            d.SetFaults(f);
        }
    }
    stop = true;
    feeder.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(d.Faults().drop, 1.0);
    uint16_t out[2] = {0, 0};
    ASSERT_TRUE(d.ReadWords(1, 'i', 10, out, 2));
    EXPECT_EQ(out[0], 1999);
    EXPECT_FALSE(d.ReadWords(1, 'i', 2047, out, 2)); // past the area
    EXPECT_FALSE(d.WriteWords(1, 'z', 0, out, 1));   // no such area
}

} // namespace
