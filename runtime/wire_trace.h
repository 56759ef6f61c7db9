// Frame trace and packet capture of the link: what went out, what came back and when, with the
// driver's outcome for each answer. Attached to the link as its observer only when --trace or
// --capture is given; without them the link and the session pay one null check per exchange.
#ifndef TALVEK_RUNTIME_WIRE_TRACE_H
#define TALVEK_RUNTIME_WIRE_TRACE_H

#include "capture.h"
#include "link.h"
#include "recorder.h"

#include <QtCore/QString>

#include <cstdio>
#include <memory>
#include <vector>

namespace talvek::runtime {

class WireTrace : public LinkObserver {
public:
    // `capture` may be null (no capture file), `trace` null (no trace lines); `ownsTrace`: the
    // trace file is closed with the WireTrace.
    WireTrace(std::unique_ptr<capture::Writer> capture, std::FILE* trace, bool ownsTrace);
    ~WireTrace() override;

    // The session, around one exchange: what the next request is, and the driver's verdict on
    // its answer (the DataCom status).
    void Expect(bool binary, int expectedLength, bool resend);
    void Outcome(int status);
    // Records what is still held (an exchange the session did not finish).
    void Flush();

    void OnLinkEvent(const LinkEvent& event) override;

    // The capture's or the trace file's first write error, if any.
    QString Error() const;

private:
    struct Held {
        LinkEvent::Kind kind;
        int64_t atUs;
        std::vector<uint8_t> bytes;
    };
    void Release(bool hasOutcome, int status);

    std::unique_ptr<capture::Writer> capture_;
    std::FILE* trace_;
    bool ownsTrace_;
    bool traceFailed_ = false;
    int traceErrno_ = 0; // why the first failed write failed
    capture::Recorder recorder_;
    capture::Framing framing_ = capture::Framing::Ascii;
    int expected_ = -1;
    bool resend_ = false;
    bool open_ = false;        // a request was sent and its outcome is not known yet
    std::vector<Held> held_;   // what the link reported since, in order
};

} // namespace talvek::runtime

#endif
