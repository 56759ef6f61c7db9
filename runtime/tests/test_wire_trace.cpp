// The frame trace of the host tool: link events and the driver's outcomes become trace lines
// in the order they happened, one answer record per answer however the line delivered it.
#include "wire_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace talvek::runtime;

namespace {

class WireTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        trace_ = std::make_unique<WireTrace>(nullptr, file_, false);
    }
    void TearDown() override {
        trace_.reset();
        std::fclose(file_);
    }
    // A link event at `us` microseconds.
    void Event(LinkEvent::Kind kind, int64_t us, const char* data = nullptr) {
        LinkEvent e;
        e.kind = kind;
        e.time = std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
        e.data = data;
        e.size = data ? int(std::char_traits<char>::length(data)) : 0;
        trace_->OnLinkEvent(e);
    }
    // The trace lines so far.
    std::vector<std::string> Lines() {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> lines;
        char buf[1024];
        while (std::fgets(buf, sizeof buf, file_)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    std::FILE* file_ = nullptr;
    std::unique_ptr<WireTrace> trace_;
};

// "\x02rhC800000479\x03" and its answer, as text the events carry.
const char kRead[] = "\x02rhC800000479\x03";
const char kAnswerHead[] = "\x02r3412";
const char kAnswerTail[] = "785616\x03";

TEST_F(WireTraceTest, AnswerInPiecesIsOneRecordWithTheOutcome) {
    trace_->Expect(false, 13, false);
    Event(LinkEvent::RequestSent, 1000, kRead);
    Event(LinkEvent::BytesReceived, 1200, kAnswerHead);
    Event(LinkEvent::BytesReceived, 1300, kAnswerTail);
    EXPECT_EQ(Lines().size(), 1u); // the answer waits for the driver's verdict
    trace_->Outcome(1);
    const std::vector<std::string> expected = {
        "1000 send    #1  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  |.rhC800000479.|",
        "1300 recv    #1  13 B  02 72 33 34 31 32 37 38 35 36 31 36 03  |.r3412785616.|  rtt 300 us  outcome 1 good",
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(WireTraceTest, TimeoutsLateBytesAndTheLinkInTheirOrder) {
    // A cut answer: the outcome is the answer's, the timeout follows it.
    trace_->Expect(false, 13, false);
    Event(LinkEvent::RequestSent, 1000, kRead);
    Event(LinkEvent::BytesReceived, 1100, kAnswerHead);
    Event(LinkEvent::Timeout, 201000);
    trace_->Outcome(0);
    // The resend meets silence: the outcome is the timeout's. Late bytes come after it, and
    // the link is made again, before the next request.
    trace_->Expect(false, 13, true);
    Event(LinkEvent::RequestSent, 202000, kRead);
    Event(LinkEvent::Timeout, 402000);
    trace_->Outcome(41);
    Event(LinkEvent::LateDiscarded, 450000, kAnswerTail);
    Event(LinkEvent::Lost, 451000);
    Event(LinkEvent::Connected, 452000);
    // A binary request the session never finished: shown when the next one goes out.
    trace_->Expect(true, 45, false);
    Event(LinkEvent::RequestSent, 500000, "\x16");
    Event(LinkEvent::BytesReceived, 500100, "\x02R");
    trace_->Expect(false, 13, false);
    Event(LinkEvent::RequestSent, 600000, kRead);
    // Bytes after the answer, within the guard, come after it in the trace.
    Event(LinkEvent::BytesReceived, 600100, "\x02r3412785616\x03");
    Event(LinkEvent::LateDiscarded, 601000, "\x02");
    trace_->Outcome(0);
    const std::vector<std::string> expected = {
        "1000 send    #1  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  |.rhC800000479.|",
        "1100 recv    #1  6 B  02 72 33 34 31 32  |.r3412|  rtt 100 us  outcome 0 resend",
        "201000 timeout #1  waited 200000 us",
        "202000 send    #2  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  |.rhC800000479.|  attempt 1",
        "402000 timeout #2  waited 200000 us  outcome 41 abandoned: no answer",
        "450000 late    #2  7 B  37 38 35 36 31 36 03  |785616.|  after 248000 us",
        "451000 link    #2  lost",
        "452000 link    #2  up",
        "500000 send    #3  1 B  16  |.|",
        "500100 recv    #3  2 B  02 52  |.R|  rtt 100 us",
        "600000 send    #4  14 B  02 72 68 43 38 30 30 30 30 30 34 37 39 03  |.rhC800000479.|",
        "600100 recv    #4  13 B  02 72 33 34 31 32 37 38 35 36 31 36 03  |.r3412785616.|  rtt 100 us  outcome 0 resend",
        "601000 late    #4  1 B  02  |.|  after 1000 us",
    };
    EXPECT_EQ(Lines(), expected);
}

} // namespace
