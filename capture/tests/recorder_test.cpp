// The recorder: request numbers, resend attempts, round trips and outcomes, as trace lines and
// as capture records.
#include "recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace talvek::capture;

namespace {

// STX rhC800000479 ETX: read h word 100, 2 words; and its answer STX r3412785616 ETX.
const uint8_t kRead[] = {0x02, 0x72, 0x68, 0x43, 0x38, 0x30, 0x30, 0x30, 0x30, 0x30, 0x34, 0x37, 0x39, 0x03};
const uint8_t kAnswer[] = {0x02, 0x72, 0x33, 0x34, 0x31, 0x32, 0x37, 0x38, 0x35, 0x36, 0x31, 0x36, 0x03};
// A binary read of h word 100, 10 words.
const uint8_t kBinary[] = {0x16, 0x00, 0x00, 0x03, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x64,
                           0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90};

TEST(Recorder, TraceLinesOfAnExchangeWithFaults) {
    std::vector<std::string> lines;
    Recorder rec(nullptr, [&](const std::string& line) { lines.push_back(line); });
    rec.Sent(kRead, sizeof kRead, Framing::Ascii, 13, false, 1000);
    rec.Received(kAnswer, 12, true, 0, 1450);              // cut short: sent again
    rec.Sent(kRead, sizeof kRead, Framing::Ascii, 13, true, 2000);
    rec.TimedOut(true, 41, 202000);                        // nothing: abandoned
    rec.Discarded(kAnswer, sizeof kAnswer, 250000);
    rec.Sent(kBinary, sizeof kBinary, Framing::Binary, 45, false, 300000);
    rec.Received(kAnswer, sizeof kAnswer, false, 0, 300321); // a device side knows no outcome
    rec.Link(false, 400000);
    rec.Link(true, 500000);
    const std::vector<std::string> expected = {
        "1000 send    #1  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  |.rhC800000479.|",
        "1450 recv    #1  12 B  02 72 33 34 31 32 37 38 35 36 31 36  |.r3412785616|  rtt 450 us  outcome 0 resend",
        "2000 send    #2  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  |.rhC800000479.|  attempt 1",
        "202000 timeout #2  waited 200000 us  outcome 41 abandoned: no answer",
        "250000 late    #2  13 B  02 72 33 34 31 32 37 38 35 36 31 36 03  |.r3412785616.|  after 248000 us",
        "300000 send    #3  22 B  16 00 00 03 01 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 90  "
        "|..........d...........|",
        "300321 recv    #3  13 B  02 72 33 34 31 32 37 38 35 36 31 36 03  |.r3412785616.|  rtt 321 us",
        "400000 link    #3  lost",
        "500000 link    #3  up",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(rec.LastSequence(), 3u);
}

TEST(Recorder, OutcomeNames) {
    const struct {
        int32_t code;
        const char* name;
    } cases[] = {
        {1, "good"}, {100, "good, not stored"}, {0, "resend"},
        {11, "abandoned: bad frame or checksum"}, {22, "abandoned: bad frame or checksum"},
        {41, "abandoned: no answer"}, {52, "abandoned: no answer"}, {71, "abandoned: wrong length"},
        {82, "abandoned: wrong length"}, {111, "abandoned: bad frame or checksum (host request)"},
        {141, "abandoned: no answer (host request)"}, {182, "abandoned: wrong length (host request)"},
        {23, "unknown code"}, {-1, "unknown code"},
    };
    for (const auto& c : cases) EXPECT_EQ(OutcomeName(c.code), c.name) << c.code;
}

// Every event reaches the capture file as well, with the numbers of the trace.
TEST(Recorder, WritesTheSameRecordsToTheCapture) {
    const std::string path = ::testing::TempDir() + "talvek_recorder.pcapng";
    std::string error;
    auto writer = Writer::Open(path, Options{}, &error);
    ASSERT_TRUE(writer) << error;
    Recorder rec(writer.get(), nullptr);
    rec.Sent(kRead, sizeof kRead, Framing::Ascii, 13, false);
    rec.Received(kAnswer, sizeof kAnswer, true, 1);
    rec.TimedOut(false, 0);
    rec.Discarded(kAnswer, 3);
    EXPECT_EQ(writer->Count(), 4u);
    EXPECT_TRUE(writer->Ok());
    std::remove(path.c_str());
}

} // namespace
