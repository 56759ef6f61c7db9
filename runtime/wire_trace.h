// Frame trace and packet capture of the link: what went out, what came back and when, with the
// driver's outcome for each answer. Attached to the link as its observer only when trace,
// trace-file or capture is given (talvek-host's options, a gateway link's keys); without them
// the link and the session pay one null check per exchange.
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

struct LinkSettings;

class WireTrace : public LinkObserver {
public:
    using Lines = capture::Recorder::TraceSink;
    // `capture` may be null (no capture file), `trace` null (no trace lines); `ownsTrace`: the
    // trace file is closed with the WireTrace. `traceName` names the file in the message of a
    // failed write ("--trace-file FILE").
    WireTrace(std::unique_ptr<capture::Writer> capture, std::FILE* trace, bool ownsTrace,
              const QString& traceName = QString());
    // The trace lines to `lines` (a log) rather than to a file; `lines` may be empty.
    WireTrace(std::unique_ptr<capture::Writer> capture, Lines lines);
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
    QString traceName_;
    bool traceFailed_ = false;
    int traceErrno_ = 0; // why the first failed write failed
    capture::Recorder recorder_;
    capture::Framing framing_ = capture::Framing::Ascii;
    int expected_ = -1;
    bool resend_ = false;
    bool open_ = false;        // a request was sent and its outcome is not known yet
    std::vector<Held> held_;   // what the link reported since, in order
};

// What a link's trace, trace-file and capture settings ask for: the capture file, its interface
// named after `link` and its section after `application` ("talvek-host 1.0.0"); the trace
// lines into trace-file, or else with trace to `lines` (empty: standard error). `dashes` is
// "--" for the command line and "" for a file, to name the keys as the user wrote them. Null
// when none is given, or when a file cannot be created: then *error says why ("--capture:
// cannot create FILE: REASON").
std::unique_ptr<WireTrace> OpenWireTrace(const LinkSettings& s, const Link& link,
                                         const QString& application, const QString& dashes,
                                         WireTrace::Lines lines, QString* error);

} // namespace talvek::runtime

#endif
