#include "recorder.h"

#include "talvek_cpu_codes.h"

#include <cstdio>

namespace talvek::capture {

std::string OutcomeName(int32_t code) {
    using namespace talvek::cpu;
    if (code == kStatusResend) return "resend";
    if (code == kStatusGood) return "good";
    if (code == kStatusHostGood) return "good, not stored";
    std::string name;
    switch (FamilyOf(code)) {
    case Family::kBadFrame:
        name = "abandoned: bad frame or checksum";
        break;
    case Family::kNoAnswer:
        name = "abandoned: no answer";
        break;
    case Family::kWrongLength:
        name = "abandoned: wrong length";
        break;
    default:
        return "unknown code";
    }
    return OwnerOf(code) == Owner::kHost ? name + " (host request)" : name;
}

std::string HexBytes(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string PrintableBytes(const uint8_t* bytes, size_t size) {
    std::string out(size, '.');
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F) out[i] = char(bytes[i]);
    return out;
}

std::string TraceLine(const Record& r) {
    char head[96];
    static const char* const kinds[] = {"?", "send", "recv", "timeout", "late", "link", "link"};
    const unsigned k = unsigned(r.kind) <= 6 ? unsigned(r.kind) : 0;
    std::snprintf(head, sizeof head, "%lld %-7s #%u", static_cast<long long>(r.monotonicUs), kinds[k],
                  static_cast<unsigned>(r.sequence));
    std::string line = head;
    char part[96];
    if (r.kind == RecordKind::LinkUp || r.kind == RecordKind::LinkDown)
        return line + (r.kind == RecordKind::LinkUp ? "  up" : "  lost");
    if (r.kind != RecordKind::Timeout) {
        std::snprintf(part, sizeof part, "  %llu B  ", static_cast<unsigned long long>(r.size));
        line += part;
        line += HexBytes(r.bytes, r.size);
        line += "  |" + PrintableBytes(r.bytes, r.size) + "|";
    }
    switch (r.kind) {
    case RecordKind::Request:
        if (r.attempt > 0) {
            std::snprintf(part, sizeof part, "  attempt %u", unsigned(r.attempt));
            line += part;
        }
        break;
    case RecordKind::Answer:
        std::snprintf(part, sizeof part, "  rtt %u us", static_cast<unsigned>(r.elapsedUs));
        line += part;
        break;
    case RecordKind::Timeout:
        std::snprintf(part, sizeof part, "  waited %u us", static_cast<unsigned>(r.elapsedUs));
        line += part;
        break;
    case RecordKind::LateBytes:
        std::snprintf(part, sizeof part, "  after %u us", static_cast<unsigned>(r.elapsedUs));
        line += part;
        break;
    default:
        break;
    }
    if (r.hasOutcome) {
        std::snprintf(part, sizeof part, "  outcome %d ", static_cast<int>(r.outcome));
        line += part;
        line += OutcomeName(r.outcome);
    }
    return line;
}

Recorder::Recorder(Writer* writer, TraceSink trace) : writer_(writer), trace_(std::move(trace)) {}

void Recorder::Emit(Record& record) {
    if (record.monotonicUs < 0) record.monotonicUs = MonotonicUs();
    if (writer_ != nullptr) writer_->Write(record);
    if (trace_) trace_(TraceLine(record));
}

namespace {
uint32_t Since(int64_t from, int64_t to) {
    const int64_t d = to - from;
    return d <= 0 ? 0 : (d > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(d));
}
} // namespace

void Recorder::Sent(const uint8_t* bytes, size_t size, Framing framing, int32_t expectedLength,
                    bool resend, int64_t atUs) {
    ++sequence_;
    attempt_ = resend ? uint8_t(attempt_ < 255 ? attempt_ + 1 : 255) : 0;
    framing_ = framing;
    expected_ = expectedLength;
    Record r;
    r.kind = RecordKind::Request;
    r.framing = framing;
    r.sequence = sequence_;
    r.attempt = attempt_;
    r.expectedLength = expectedLength;
    r.monotonicUs = atUs;
    r.bytes = bytes;
    r.size = size;
    if (r.monotonicUs < 0) r.monotonicUs = MonotonicUs();
    sentAtUs_ = r.monotonicUs;
    Emit(r);
}

Record Recorder::Following(RecordKind kind, int64_t atUs) const {
    Record r;
    r.kind = kind;
    r.framing = framing_;
    r.sequence = sequence_;
    r.expectedLength = kind == RecordKind::LateBytes ? -1 : expected_;
    r.monotonicUs = atUs < 0 ? MonotonicUs() : atUs;
    r.elapsedUs = Since(sentAtUs_, r.monotonicUs);
    return r;
}

void Recorder::Received(const uint8_t* bytes, size_t size, bool hasOutcome, int32_t outcome, int64_t atUs) {
    Record r = Following(RecordKind::Answer, atUs);
    r.hasOutcome = hasOutcome;
    r.outcome = outcome;
    r.bytes = bytes;
    r.size = size;
    Emit(r);
}

void Recorder::TimedOut(bool hasOutcome, int32_t outcome, int64_t atUs) {
    Record r = Following(RecordKind::Timeout, atUs);
    r.hasOutcome = hasOutcome;
    r.outcome = outcome;
    Emit(r);
}

void Recorder::Link(bool up, int64_t atUs) {
    Record r = Following(up ? RecordKind::LinkUp : RecordKind::LinkDown, atUs);
    r.expectedLength = -1;
    r.elapsedUs = 0;
    Emit(r);
}

void Recorder::Discarded(const uint8_t* bytes, size_t size, int64_t atUs) {
    Record r = Following(RecordKind::LateBytes, atUs);
    r.bytes = bytes;
    r.size = size;
    Emit(r);
}

} // namespace talvek::capture
