// Fault injection (seeded and scripted), live values and the text formats.
#include "sim_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace talvek::sim;
using namespace simtest;

namespace {

const Bytes kRead = Stx("rhC80000147A");             // h word 100, 10 words
const Bytes kWriteI10 = Stx("wi14000004341278560D"); // i words 10, 11
// Nothing has written these ten words, so the sum is 0x72 + 40 x 0x30 = 0x7F2, sent as F2.
const std::string kReadAnswer = Text(Stx("r0000000000000000000000000000000000000000F2"));

// Answers to n reads, one reply list per request ("" where nothing came back).
std::vector<std::string> Poll(Device& d, int n, const Bytes& frame = kRead) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        auto r = FeedAll(d, frame);
        // All replies to one request join into one string, so on a fresh device out[i] belongs to
        // request i + 1 even when nothing came back.
        std::string s;
        for (const Reply& x : r)
            s += Text(x.bytes) + (x.delayMs ? "+delay" + std::to_string(x.delayMs) : "");
        out.push_back(s);
    }
    return out;
}

Options Faulty(uint64_t seed) {
    Options o;
    o.seed = seed;
    o.faults.drop = 0.1;
    o.faults.corrupt = 0.1;
    o.faults.truncate = 0.1;
    o.faults.stray = 0.1;
    o.faults.garbage = 0.1;
    o.faults.delay = 0.1;
    // At 0.02 a period begins about once in 50 requests, but it silences 5 of them, so roughly a
    // tenth of the run goes unanswered.
    o.faults.offline = 0.02;
    o.faults.offlineRequests = 5;
    return o;
}

TEST(Faults, SameSeedSameRunOtherSeedOtherRun) {
    Device a(Faulty(42)), b(Faulty(42)), c(Faulty(43));
    const auto ra = Poll(a, 400), rb = Poll(b, 400), rc = Poll(c, 400);
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, rc);
    const Stats& s = a.GetStats();
    EXPECT_EQ(s.requests, 400u);
    // Every kind fired at least once, and every request is accounted for.
    EXPECT_GT(s.faultDrop, 0u);
    EXPECT_GT(s.faultCorrupt, 0u);
    EXPECT_GT(s.faultTruncate, 0u);
    EXPECT_GT(s.faultStray, 0u);
    EXPECT_GT(s.faultGarbage, 0u);
    EXPECT_GT(s.faultDelay, 0u);
    EXPECT_GT(s.faultOffline, 0u);
    EXPECT_GT(s.offlinePeriods, 0u);
    // Damaged and delayed answers still count as answers. Dropped and offline requests get none,
    // so the three counters add up to 400.
    EXPECT_EQ(s.answers + s.faultDrop + s.faultOffline, s.requests);
    // Unharmed answers (delayed or not) are the answers less the damaged ones.
    const size_t clean = size_t(std::count_if(ra.begin(), ra.end(), [](const std::string& x) {
        // "+delay" is 6 characters, so the comparison stops before the milliseconds, which
        // Faulty() leaves at their default.
        return x == kReadAnswer ||
               x.compare(0, kReadAnswer.size() + 6, kReadAnswer + "+delay") == 0;
    }));
    // The subtraction holds only while one answer takes at most one kind of damage; two kinds on
    // the same answer would be subtracted twice.
    EXPECT_EQ(clean, s.answers - s.faultCorrupt - s.faultTruncate - s.faultStray - s.faultGarbage);
}

TEST(Faults, ProbabilityIsRoughlyHonoured) {
    Options o;
    o.seed = 7;
    o.faults.drop = 0.25;
    Device d(o);
    Poll(d, 2000);
    // 500 drops are expected with a standard deviation of about 19 (root of 2000 x 0.25 x 0.75),
    // so the bounds lie some five deviations away. The fixed seed keeps the count the same from
    // run to run.
    EXPECT_GT(d.GetStats().faultDrop, 400u);
    EXPECT_LT(d.GetStats().faultDrop, 600u);
    EXPECT_EQ(d.GetStats().answers, 2000u - d.GetStats().faultDrop);
}

TEST(Faults, ScriptedFaultsHitTheirRequests) {
    Options o;
    std::string error;
    // The script counts requests from 1 and r from 0: drop:2 shows in r[1], offline 8-9 in r[7]
    // and r[8]. The ASCII reads carry no station and go to station 1, which is why the offline
    // window catches them.
    ASSERT_TRUE(ParseFaultScript("drop:2, corrupt:3, truncate:4, stray:5, garbage:6, delay:7@300, "
                                 "offline:1:8-9",
                                 o.faults.script, &error))
        << error;
    Device d(o);
    const auto r = Poll(d, 10);
    EXPECT_EQ(r[0], kReadAnswer);
    EXPECT_EQ(r[1], "");
    // Corrupt: same length, a checksum character changed.
    ASSERT_EQ(r[2].size(), kReadAnswer.size());
    EXPECT_NE(r[2], kReadAnswer);
    EXPECT_FALSE(ChecksumOk(Bytes(r[2].begin(), r[2].end())));
    // The last three characters are the two checksum digits and ETX; the 42 before them must be
    // untouched.
    EXPECT_EQ(r[2].substr(0, kReadAnswer.size() - 3),
              kReadAnswer.substr(0, kReadAnswer.size() - 3));
    // Truncate: a proper prefix.
    EXPECT_LT(r[3].size(), kReadAnswer.size());
    EXPECT_FALSE(r[3].empty());
    EXPECT_EQ(kReadAnswer.compare(0, r[3].size(), r[3]), 0);
    // Stray: the answer with one to three extra bytes around it.
    EXPECT_GE(r[4].size(), kReadAnswer.size() + 1);
    EXPECT_LE(r[4].size(), kReadAnswer.size() + 3);
    EXPECT_NE(r[4].find(kReadAnswer), std::string::npos);
    EXPECT_FALSE(r[5].empty());
    EXPECT_NE(r[5], kReadAnswer);
    EXPECT_EQ(r[6], kReadAnswer + "+delay300");
    EXPECT_EQ(r[7], "");
    EXPECT_EQ(r[8], "");
    EXPECT_EQ(r[9], kReadAnswer);
    const Stats& s = d.GetStats();
    EXPECT_EQ(s.faultDrop, 1u);
    EXPECT_EQ(s.faultCorrupt, 1u);
    EXPECT_EQ(s.faultTruncate, 1u);
    EXPECT_EQ(s.faultStray, 1u);
    EXPECT_EQ(s.faultGarbage, 1u);
    EXPECT_EQ(s.faultDelay, 1u);
    EXPECT_EQ(s.faultOffline, 2u);
    // Offline counts each silenced request, not each window: six single faults + 2 = 8.
    EXPECT_EQ(s.FaultsTotal(), 8u);
    // 10 requests less 1 dropped and 2 offline; the corrupted, cut, padded, garbage and delayed
    // ones are all counted here.
    EXPECT_EQ(s.answers, 7u);
}

TEST(Faults, OfflineStationIgnoresWritesOthersAnswer) {
    Options o;
    // Request numbers run across the whole device, not per station, so the request to station 2
    // below uses up number 2 and ends the window.
    ASSERT_TRUE(ParseFaultScript("offline:1:1-2", o.faults.script));
    Device d(o);
    EXPECT_TRUE(FeedAll(d, kWriteI10).empty()); // request 1: station 1 offline, not executed
    uint16_t w = 0;
    d.StationMemory(1).ReadWordAt('i', 10, w);
    EXPECT_EQ(w, 0);
    // Request 2 goes to station 2 (binary read of type 8, word 100, 10 words): answered.
    const Bytes station2 = Hex("16 00 00 03 02 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 91");
    EXPECT_EQ(FeedAll(d, station2).size(), 1u);
    EXPECT_EQ(FeedAll(d, kWriteI10).size(), 1u); // request 3: back online
    d.StationMemory(1).ReadWordAt('i', 10, w);
    EXPECT_EQ(w, 0x1234);
}

TEST(Faults, OfflineByTime) {
    Options o;
    ASSERT_TRUE(ParseFaultScript("offline:1:100ms-200ms", o.faults.script));
    Device d(o);
    // The window follows the time set here, not the request number: the three reads fall before,
    // inside and after 100 to 200 ms.
    d.SetTimeMs(99);
    EXPECT_EQ(FeedAll(d, kRead).size(), 1u);
    d.SetTimeMs(150);
    EXPECT_TRUE(FeedAll(d, kRead).empty());
    d.SetTimeMs(201);
    EXPECT_EQ(FeedAll(d, kRead).size(), 1u);
}

TEST(Faults, ProbabilisticOfflinePeriodsLastTheirLength) {
    Options o;
    o.faults.offline = 1.0;
    o.faults.offlineRequests = 3;
    Device d(o);
    Poll(d, 7);
    EXPECT_EQ(d.GetStats().faultOffline, 7u);
    // The third period has silenced only request 7 so far, so a period is counted when it begins,
    // not when it ends.
    EXPECT_EQ(d.GetStats().offlinePeriods, 3u); // requests 1-3, 4-6, 7-9
    EXPECT_EQ(d.GetStats().answers, 0u);
}

TEST(Faults, ScriptedOfflineWindowsCountAsPeriods) {
    // Two windows of station 1 (requests 2-4 and 8-9), one of station 2 that no request hits.
    Options o;
    ASSERT_TRUE(ParseFaultScript("offline:1:2-4,offline:2:1-20,offline:1:8-9", o.faults.script));
    Device d(o);
    Poll(d, 12);
    const Stats s = d.GetStats();
    // Requests 2, 3, 4, 8 and 9. The window of station 2 spans all twelve requests, but they all
    // go to station 1, so it never adds a period.
    EXPECT_EQ(s.faultOffline, 5u);
    EXPECT_EQ(s.offlinePeriods, 2u);
    EXPECT_NE(FormatStats(s).find("offline 5 in 2 periods"), std::string::npos) << FormatStats(s);
}

TEST(Faults, ChangedSettingsKeepAWindowThatHasBegunOnePeriod) {
    // Station 1 silent for requests 2-20; the settings change twice while it is.
    Options o;
    ASSERT_TRUE(ParseFaultScript("offline:1:2-20", o.faults.script));
    Device d(o);
    Poll(d, 3);
    FaultOptions f = d.Faults();
    f.drop = 0.5;
    std::vector<ScriptFault> front;
    ASSERT_TRUE(ParseFaultScript("offline:2:1-5", front)); // a window put in front of it
    // The running window moves from index 0 to 1 here and back to 0 at the erase, so its begun
    // state must not hang on its position in the script.
    f.script.insert(f.script.begin(), front.begin(), front.end());
    d.SetFaults(f);
    Poll(d, 2);
    f.script.erase(f.script.begin());
    d.SetFaults(f);
    Poll(d, 2);
    // Requests 2 to 7 all count as offline although drop is now 0.5, so a silenced request is not
    // counted as a drop as well.
    EXPECT_EQ(d.GetStats().faultOffline, 6u);
    EXPECT_EQ(d.GetStats().offlinePeriods, 1u);
    // The same window put in again is new: it counts once more.
    f.script.clear();
    // Applying the empty script is what makes the device forget the window; without this call the
    // push below would merely continue it.
    d.SetFaults(f);
    f.script.push_back(o.faults.script[0]);
    d.SetFaults(f);
    // Request 8 still lies within 2-20, so the window silences it and begins anew.
    Poll(d, 1);
    EXPECT_EQ(d.GetStats().offlinePeriods, 2u);
}

TEST(LiveValues, PerRequest) {
    Options o;
    LiveValue v;
    ASSERT_TRUE(ParseLiveValue("counter:h:100", v));
    o.live.push_back(v);
    // The numbers after the address are lowest value, highest value and step.
    ASSERT_TRUE(ParseLiveValue("ramp:h:101:10:20:5", v));
    o.live.push_back(v);
    ASSERT_TRUE(ParseLiveValue("toggle:h:102.0", v));
    o.live.push_back(v);
    Device d(o);
    // h words 100..102 as the reads see them: counter, ramp, toggled bit 0.
    std::vector<std::string> words;
    for (int i = 0; i < 4; ++i) {
        auto r = FeedAll(d, Stx("rhC80000067B")); // 3 words
        ASSERT_EQ(r.size(), 1u);
        // Cuts STX and 'r' in front and two checksum digits and ETX behind, leaving 12 hex digits
        // for 3 words.
        words.push_back(Text(Bytes(r[0].bytes.begin() + 2, r[0].bytes.end() - 3)));
    }
    // Values step after each served request: counter 0,1,2,3; ramp 0 (before its first
    // step), 10, 15, 20; toggle 0,1,0,1.
    EXPECT_EQ(words[0], "000000000000");
    // Low byte first: 0100 is 1, 0A00 is 10, 0100 is 1.
    EXPECT_EQ(words[1], "01000A000100");
    EXPECT_EQ(words[2], "02000F000000");
    EXPECT_EQ(words[3], "030014000100");
    uint16_t w = 0;
    // Reading memory directly serves no request and so steps nothing; the value shown is the one
    // left by the step after the fourth read.
    d.StationMemory(1).ReadWordAt('h', 101, w);
    EXPECT_EQ(w, 10); // after 20 comes 10 again
}

TEST(LiveValues, ByTimeAndStation) {
    Options o;
    LiveValue v;
    // Word 0 of "b" in station 3 grows by 2 every 100 ms.
    ASSERT_TRUE(ParseLiveValue("counter:b:0:2@100ms#3", v));
    o.live.push_back(v);
    Device d(o);
    // Byte 5 is station 3 and byte 7 register type 0x0E, the word type of "b".
    const Bytes readB3 = Hex("16 00 00 03 03 00 0E 00 00 00 00 00 01 00 00 00 00 00 00 00 00 2B");
    d.SetTimeMs(50);
    auto r = FeedAll(d, readB3);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("R000012"))); // 0x52 + 4 x '0' = 0x112
    d.SetTimeMs(250);                                  // two periods: +4
    r = FeedAll(d, readB3);
    ASSERT_EQ(r.size(), 1u);
    // 250 ms holds two whole periods, so the word is 4. The read at 50 ms did not step it, as this
    // value goes by time alone.
    EXPECT_EQ(Text(r[0].bytes), Text(Stx("R040016")));
}

TEST(TextFormats, FaultScripts) {
    std::vector<ScriptFault> s;
    ASSERT_TRUE(ParseFaultScript("offline:3:100-200,drop:50,corrupt:60-70,delay:5-6@250ms", s));
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].kind, FaultKind::Offline);
    EXPECT_EQ(s[0].station, 3);
    EXPECT_EQ(s[0].from, 100u);
    EXPECT_EQ(s[0].to, 200u);
    EXPECT_FALSE(s[0].inMs);
    EXPECT_EQ(s[1].kind, FaultKind::Drop);
    EXPECT_EQ(s[1].from, 50u);
    EXPECT_EQ(s[1].to, 50u);
    EXPECT_EQ(s[2].kind, FaultKind::Corrupt);
    EXPECT_EQ(s[3].kind, FaultKind::Delay);
    EXPECT_EQ(s[3].delayMs, 250);
    // An empty script is valid and empties the list, which still held the four faults from above.
    EXPECT_TRUE(ParseFaultScript("", s));
    EXPECT_TRUE(s.empty());
    // Among these are a reversed range, a trailing comma and a delay without its time. Windows in
    // ms are refused for corrupt, though offline takes them.
    for (const char* bad :
         {"drop", "drop:x", "drop:5-3", "explode:1", "offline:3", "offline:300:1-2", "delay:5",
          "delay:5@", "drop:1,", "corrupt:1ms-2ms"}) {
        // Declared afresh for each script, so a message left by the previous one cannot satisfy
        // the check below.
        std::string error;
        EXPECT_FALSE(ParseFaultScript(bad, s, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(TextFormats, LiveValues) {
    LiveValue v;
    // In "l" the address is a bit number, so 35 needs no ".bit" part as a word area such as "h"
    // does.
    ASSERT_TRUE(ParseLiveValue("toggle:l:35", v));
    EXPECT_EQ(v.kind, LiveKind::Toggle);
    EXPECT_EQ(v.code, 'l');
    EXPECT_EQ(v.address, 35);
    ASSERT_TRUE(ParseLiveValue("ramp:a:7:0:100:10@500ms#2", v));
    EXPECT_EQ(v.kind, LiveKind::Ramp);
    EXPECT_EQ(v.maxValue, 100);
    EXPECT_EQ(v.step, 10);
    EXPECT_EQ(v.periodMs, 500);
    EXPECT_EQ(v.station, 2);
    // "h" ends at word 2047 and "o" has 128 words, or 2048 bits, so both 2048s are out of range.
    // The ramp 9:5 has its lowest value above its highest, and a counter takes no bit.
    for (const char* bad :
         {"counter:z:1", "counter:h", "counter:h:2048", "ramp:h:1:5", "ramp:h:1:9:5",
          "toggle:o:2048", "wobble:h:1", "counter:h:1@0ms", "counter:h:1#999", "counter:h:1.3"}) {
        EXPECT_FALSE(ParseLiveValue(bad, v)) << bad;
    }
}

TEST(TextFormats, MemoryFile) {
    Device d{Options{}};
    std::string error;
    ASSERT_TRUE(LoadMemoryText(d,
                               "# initial values\n"
                               "h:100 = 0x1234\n"
                               "h:200 = 1 2 0x3   # three words\n"
                               "h:5.3 = 1\n"
                               "l:35 = 1 1\n"
                               "station 2\n"
                               "c:0 = 65535\n",
                               &error))
        << error;
    Memory& m = d.StationMemory(1);
    uint16_t w = 0;
    m.ReadWordAt('h', 100, w);
    EXPECT_EQ(w, 0x1234);
    m.ReadWordAt('h', 202, w);
    EXPECT_EQ(w, 3);
    m.ReadWordAt('h', 5, w);
    // Bit 3 alone: 1 << 3 = 8.
    EXPECT_EQ(w, 8);
    m.ReadWordAt('l', 2, w);
    // 35 = 2 x 16 + 3, so the two values land in bits 3 and 4 of word 2.
    EXPECT_EQ(w, 0x0018); // bits 35 and 36
    d.StationMemory(2).ReadWordAt('c', 0, w);
    EXPECT_EQ(w, 0xFFFF);
    // The "station 2" line redirects the lines after it, so station 1 keeps its zero here.
    m.ReadWordAt('c', 0, w);
    EXPECT_EQ(w, 0);
    for (const char* bad : {"h:100", "z:1 = 1", "h:2048 = 1", "h:1 = 70000", "l:1 = 2", "h:x = 1",
                            "station x", "h:1.16 = 1", "h:1 = 1 zz"}) {
        EXPECT_FALSE(LoadMemoryText(d, bad, &error)) << bad;
        EXPECT_NE(error.find("line 1"), std::string::npos) << bad;
    }
}

TEST(TextFormats, MemoryFileMayStartWithAByteOrderMark) {
    Device d{Options{}};
    std::string error;
    // A hex escape runs on through any hex digit; "h" is none, so \xBF ends where it should. An
    // area letter from a to f would need the literal split.
    ASSERT_TRUE(LoadMemoryText(d, "\xEF\xBB\xBFh:100 = 0x1234\r\nh:101 = 7\r\n", &error)) << error;
    uint16_t w[2] = {0, 0};
    ASSERT_TRUE(d.ReadWords(1, 'h', 100, w, 2));
    EXPECT_EQ(w[0], 0x1234);
    EXPECT_EQ(w[1], 7);
    // Only at the start: elsewhere those bytes are no area.
    EXPECT_FALSE(LoadMemoryText(d, "h:1 = 1\n\xEF\xBB\xBFh:2 = 1\n", &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(TextFormats, StatsSummaryNamesEveryCounter) {
    Options o;
    ASSERT_TRUE(ParseFaultScript("drop:1", o.faults.script));
    Device d(o);
    // The third frame fails its checksum and is not counted as a request: 2 requests, the first
    // dropped, leave 1 answer.
    FeedAll(d, Cat({kRead, kRead, Stx("rhC80000147B")}));
    const std::string s = FormatStats(d.GetStats());
    EXPECT_NE(s.find("requests: 2 (ascii read 2"), std::string::npos) << s;
    EXPECT_NE(s.find("answers: 1"), std::string::npos) << s;
    EXPECT_NE(s.find("drop 1"), std::string::npos) << s;
    EXPECT_NE(s.find("checksum 1"), std::string::npos) << s;
}

} // namespace
