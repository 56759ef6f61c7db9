#include "wire_trace.h"

#include "settings.h"

#include <QtCore/QFile>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvek::runtime {

namespace {
int64_t Us(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
} // namespace

WireTrace::WireTrace(std::unique_ptr<capture::Writer> capture, std::FILE* trace, bool ownsTrace,
                     const QString& traceName)
    : capture_(std::move(capture)), trace_(trace), ownsTrace_(ownsTrace), traceName_(traceName),
      recorder_(capture_.get(), trace_ ? capture::Recorder::TraceSink([this](const std::string& line) {
          if (traceFailed_) return;
          if (std::fprintf(trace_, "%s\n", line.c_str()) < 0 || std::fflush(trace_) != 0) {
              traceFailed_ = true;
              traceErrno_ = errno;
          }
      }) : capture::Recorder::TraceSink()) {}

WireTrace::WireTrace(std::unique_ptr<capture::Writer> capture, Lines lines)
    : capture_(std::move(capture)), trace_(nullptr), ownsTrace_(false),
      recorder_(capture_.get(), std::move(lines)) {}

WireTrace::~WireTrace() {
    Flush();
    if (ownsTrace_) std::fclose(trace_);
}

void WireTrace::Expect(bool binary, int expectedLength, bool resend) {
    framing_ = binary ? capture::Framing::Binary : capture::Framing::Ascii;
    expected_ = expectedLength;
    resend_ = resend;
}

void WireTrace::Outcome(int status) { Release(true, status); }

void WireTrace::Flush() { Release(false, 0); }

void WireTrace::Release(bool hasOutcome, int status) {
    if (!open_) return;
    open_ = false;
    // The outcome belongs to the answer's bytes, or to the timeout when none came.
    bool anyBytes = false;
    for (const Held& h : held_) anyBytes = anyBytes || h.kind == LinkEvent::BytesReceived;
    for (const Held& h : held_) {
        switch (h.kind) {
        case LinkEvent::BytesReceived:
            recorder_.Received(h.bytes.data(), h.bytes.size(), hasOutcome, status, h.atUs);
            break;
        case LinkEvent::Timeout:
            recorder_.TimedOut(hasOutcome && !anyBytes, status, h.atUs);
            break;
        case LinkEvent::LateDiscarded:
            recorder_.Discarded(h.bytes.data(), h.bytes.size(), h.atUs);
            break;
        case LinkEvent::Lost:
        case LinkEvent::Connected:
            recorder_.Link(h.kind == LinkEvent::Connected, h.atUs);
            break;
        case LinkEvent::RequestSent:
            break;
        }
    }
    held_.clear();
}

void WireTrace::OnLinkEvent(const LinkEvent& e) {
    const int64_t at = Us(e.time);
    const auto* data = reinterpret_cast<const uint8_t*>(e.data);
    const size_t size = e.size > 0 ? size_t(e.size) : 0;
    if (e.kind == LinkEvent::RequestSent) {
        Flush(); // an exchange the session never finished
        recorder_.Sent(data, size, framing_, expected_, resend_, at);
        open_ = true;
        return;
    }
    if (!open_) {
        // Between exchanges: late bytes thrown away before a request, the link made again.
        if (e.kind == LinkEvent::LateDiscarded) recorder_.Discarded(data, size, at);
        if (e.kind == LinkEvent::Connected || e.kind == LinkEvent::Lost)
            recorder_.Link(e.kind == LinkEvent::Connected, at);
        return;
    }
    // During an exchange the events wait for the driver's verdict, so that the answer's record
    // carries it; they keep their own times and order. A line that delivers an answer in pieces
    // makes one answer record of them.
    if (e.kind == LinkEvent::BytesReceived && !held_.empty() && held_.back().kind == LinkEvent::BytesReceived) {
        held_.back().bytes.insert(held_.back().bytes.end(), data, data + size);
        held_.back().atUs = at;
        return;
    }
    held_.push_back({e.kind, at, std::vector<uint8_t>(data, data + size)});
}

QString WireTrace::Error() const {
    if (capture_ && !capture_->Ok()) return QString::fromStdString(capture_->Error());
    if (traceFailed_) {
        const QString reason = QString::fromLocal8Bit(std::strerror(traceErrno_));
        if (!ownsTrace_) return QStringLiteral("trace to standard error failed: %1").arg(reason);
        return QStringLiteral("%1: cannot write: %2")
            .arg(traceName_.isEmpty() ? QStringLiteral("the trace file") : traceName_, reason);
    }
    return QString();
}

std::unique_ptr<WireTrace> OpenWireTrace(const LinkSettings& s, const Link& link,
                                         const QString& application, const QString& dashes,
                                         WireTrace::Lines lines, QString* error) {
    if (!s.trace && s.traceFile.isEmpty() && s.captureFile.isEmpty()) return nullptr;
    std::unique_ptr<capture::Writer> writer;
    if (!s.captureFile.isEmpty()) {
        capture::Options co;
        co.link = s.kind == LinkSettings::Tcp      ? capture::LinkKind::Tcp
                  : s.kind == LinkSettings::Serial ? capture::LinkKind::Serial
                                                   : capture::LinkKind::Simulator;
        co.linkName = link.Describe().toStdString();
        co.application = application.toStdString();
        std::string why;
        writer = capture::Writer::Open(QFile::encodeName(s.captureFile).toStdString(), co, &why);
        if (!writer) {
            *error = QStringLiteral("%1capture: %2").arg(dashes, QString::fromStdString(why));
            return nullptr;
        }
    }
    if (!s.traceFile.isEmpty()) {
        std::FILE* trace = std::fopen(QFile::encodeName(s.traceFile).constData(), "w");
        if (!trace) {
            *error = QStringLiteral("%1trace-file: cannot create %2: %3")
                         .arg(dashes, s.traceFile, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
        return std::make_unique<WireTrace>(std::move(writer), trace, true,
                                           dashes + QStringLiteral("trace-file ") + s.traceFile);
    }
    if (s.trace && !lines) return std::make_unique<WireTrace>(std::move(writer), stderr, false);
    return std::make_unique<WireTrace>(std::move(writer), s.trace ? std::move(lines) : WireTrace::Lines());
}

} // namespace talvek::runtime
