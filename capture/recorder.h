// The events of one link — a request sent, its answer, a timeout, late bytes discarded — turned
// into capture records and trace lines. The recorder numbers the requests, counts resends and
// measures round trips; a program calls it from its link code and pays nothing when it has no
// recorder.
//
// Trace lines (format version 1, one per event, see docs/capture.md):
//   TIME_US send    #SEQ  LEN B  HEX  |TEXT|  [attempt N]
//   TIME_US recv    #SEQ  LEN B  HEX  |TEXT|  rtt US us  [outcome CODE NAME]
//   TIME_US timeout #SEQ  waited US us  [outcome CODE NAME]
//   TIME_US late    #SEQ  LEN B  HEX  |TEXT|  after US us
//   TIME_US link    #SEQ  up|lost
// TIME_US is the monotonic clock in microseconds; TEXT shows printable ASCII as it is and every
// other byte as '.'.
#ifndef TALVEK_CAPTURE_RECORDER_H
#define TALVEK_CAPTURE_RECORDER_H

#include "capture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvek::capture {

// The name of a driver result code (the status DataCom reports): "good", "resend",
// "abandoned: no answer", ...
std::string OutcomeName(int32_t code);

// Hex bytes separated by spaces, and their printable form.
std::string HexBytes(const uint8_t* bytes, size_t size);
std::string PrintableBytes(const uint8_t* bytes, size_t size);

// The trace line of a record (without a line end); `monotonicUs` must be set.
std::string TraceLine(const Record& record);

class Recorder {
public:
    using TraceSink = std::function<void(const std::string& line)>;
    // Either may be absent: a null writer records no capture, an empty sink traces nothing.
    Recorder(Writer* writer, TraceSink trace);

    // The request in `bytes` has been sent at `atUs` (MonotonicUs(); -1: now). `resend`: the
    // same request again after a failed answer.
    void Sent(const uint8_t* bytes, size_t size, Framing framing, int32_t expectedLength, bool resend,
              int64_t atUs = -1);
    // The answer's bytes, collected by `atUs`; `hasOutcome`/`outcome`: the driver's verdict.
    void Received(const uint8_t* bytes, size_t size, bool hasOutcome, int32_t outcome, int64_t atUs = -1);
    // The wait for the answer ended by its time limit at `atUs`.
    void TimedOut(bool hasOutcome, int32_t outcome, int64_t atUs = -1);
    // Bytes that came after the wait and were thrown away before the next request.
    void Discarded(const uint8_t* bytes, size_t size, int64_t atUs = -1);

    // The link was opened (up) or lost.
    void Link(bool up, int64_t atUs = -1);

    uint32_t LastSequence() const { return sequence_; }

private:
    void Emit(Record& record);
    // A record about the last request sent: an answer, a timeout, late bytes.
    Record Following(RecordKind kind, int64_t atUs) const;

    Writer* writer_;
    TraceSink trace_;
    uint32_t sequence_ = 0;
    uint8_t attempt_ = 0;
    Framing framing_ = Framing::Unknown;
    int32_t expected_ = -1;
    int64_t sentAtUs_ = 0;
};

} // namespace talvek::capture

#endif
