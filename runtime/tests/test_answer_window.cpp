// The answer window's arithmetic: when a request's own answer may begin, how long the line is
// watched after it, and the timeout that follows from the line.
#include "answer_window.h"

#include <gtest/gtest.h>

using namespace talvek::runtime;

namespace {

TEST(AnswerWindow, TimeoutFollowsTheLineUnlessGiven) {
    struct Row {
        int timeoutMs, baud, request, expected;
        int64_t us;
    } rows[] = {
        {-1, 0, 14, 261, 200000},            // no line rate: the device allowance alone
        {-1, 9600, 14, 261, 200000 + 358073}, // 275 bytes of 10 bits at 9600: 286459 us, and a quarter
        {-1, 1200, 14, 513, 200000 + 5489583},
        {-1, 115200, 14, 45, 200000 + 6402},
        {150, 9600, 14, 261, 150000}, // a given timeout holds whatever the line
    };
    for (const Row& r : rows) {
        AnswerWindow w(r.timeoutMs, 0, WindowSetting{}, LineRate{r.baud, 10});
        EXPECT_EQ(w.TimeoutUs(r.request, r.expected), r.us) << r.baud << " " << r.expected;
    }
}

TEST(AnswerWindow, WatchesUntilTheLatestLearnedBeginningAndNoLonger) {
    AnswerWindow w(-1, 0, WindowSetting{}, LineRate{});
    // Nothing learned yet: four times the answer's own first byte, at least 1 ms.
    EXPECT_EQ(w.WatchUntilUs(14, 100, 150), 1100);
    EXPECT_EQ(w.WatchUntilUs(14, 20000, 20100), 80000);
    for (int i = 0; i < 10; ++i) w.Learn(14, 20000);
    // A few answers learned: the whole answer time again as a margin, and a few microseconds.
    EXPECT_EQ(w.WatchUntilUs(14, 20000, 20100), 40005);
    for (int i = 0; i < 10; ++i) w.Learn(14, 20000);
    // Sixteen and more: half of it.
    EXPECT_EQ(w.WatchUntilUs(14, 20000, 20100), 30005);
    // One slow answer does not widen the window, a second does.
    w.Learn(14, 40000);
    EXPECT_EQ(w.WatchUntilUs(14, 20000, 20100), 30005);
    w.Learn(14, 40000);
    EXPECT_EQ(w.WatchUntilUs(14, 20000, 20100), 60005);
    // An answer that began later than the window: watched half as long again beyond its start.
    EXPECT_EQ(w.WatchUntilUs(14, 80000, 80100), 120005);
    // Answers too early to be the own one, once enough are learned; none after a failure.
    EXPECT_EQ(w.EarliestUs(), 10000);
    w.Failed();
    EXPECT_EQ(w.EarliestUs(), 0);
}

TEST(AnswerWindow, OnASerialLineTheWindowHasPassedBeforeALongAnswerEnds) {
    // 115200 baud: a 14-byte request takes 1216 us, a 64-word answer (261 bytes) 22657 us.
    AnswerWindow w(-1, 0, WindowSetting{}, LineRate{115200, 10});
    for (int i = 0; i < 10; ++i) w.Learn(14, 1216 + 500);
    const int64_t end = 1216 + 500 + 22657;
    EXPECT_LT(w.WatchUntilUs(14, 1716, end), end);
}

TEST(AnswerWindow, SettingsAndTheHoldOffAfterRepeats) {
    WindowSetting s;
    ASSERT_TRUE(ParseWindowSetting("off", &s));
    EXPECT_EQ(s.mode, WindowSetting::Off);
    ASSERT_TRUE(ParseWindowSetting("2.5", &s));
    EXPECT_EQ(s.mode, WindowSetting::Fixed);
    EXPECT_EQ(s.fixedUs, 2500);
    for (const char* bad : {"", "-1", "abc", "1e9", "60001"})
        EXPECT_FALSE(ParseWindowSetting(bad, &s)) << bad;

    AnswerWindow off(-1, 3, WindowSetting{WindowSetting::Off, 0}, LineRate{});
    EXPECT_EQ(off.WatchUntilUs(14, 100, 200), 3200); // only the guard after the answer
    off.StrayAfterAnswer(8000);
    EXPECT_EQ(off.HoldoffUs(), 0);

    AnswerWindow w(-1, 0, WindowSetting{}, LineRate{});
    w.StrayAfterAnswer(8000);
    EXPECT_EQ(w.HoldoffUs(), 16005);
    w.StrayAfterAnswer(900000000); // bounded by a timeout
    EXPECT_EQ(w.HoldoffUs(), 200000);
    for (int i = 0; i < 64; ++i) w.CleanExchange();
    EXPECT_EQ(w.HoldoffUs(), 100000);
    // Repeats that keep coming 8 ms after the answer bring a wait widened by one slow moment
    // back down to their own gap, twice over.
    for (int i = 0; i < 100; ++i) w.StrayAfterAnswer(8000);
    EXPECT_LT(w.HoldoffUs(), 16100);
    EXPECT_GE(w.HoldoffUs(), 16005);
}

} // namespace
