// The simulated device: serves framed requests from station memories in four steps (parse,
// execute, faults, report to observers and the trace) and advances live values.
#include "device_parts.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace talvek {
namespace sim {

using namespace detail;

namespace {

Reply& Slot(std::vector<Reply>& replies, size_t& count) {
    if (count < replies.size()) {
        Reply& r = replies[count++];
        r.bytes.clear();
        r.delayMs = 0;
        r.requestSize = 0;
        return r;
    }
    replies.emplace_back();
    ++count;
    return replies.back();
}

void StepLive(const LiveValue& v, Memory& m, int64_t steps) {
    if (steps <= 0) return;
    if (v.kind == LiveKind::Toggle) {
        bool bit = false;
        if (m.ReadBitAt(v.code, v.address, bit)) m.WriteBitAt(v.code, v.address, bit ^ (steps & 1));
        return;
    }
    uint16_t w = 0;
    if (!m.ReadWordAt(v.code, v.address, w)) return;
    if (v.kind == LiveKind::Counter) {
        // Wraps at 65536: only the low 16 bits of the total step count matter.
        const uint64_t add = uint64_t(int64_t(v.step)) * uint64_t(steps);
        m.WriteWordAt(v.code, v.address, uint16_t(w + add));
        return;
    }
    // Ramp: min, min + step, ... up to max, then back to min.
    const int64_t lo = v.minValue, hi = v.maxValue, step = v.step > 0 ? v.step : 1;
    if (hi <= lo) {
        m.WriteWordAt(v.code, v.address, uint16_t(lo));
        return;
    }
    const int64_t positions = (hi - lo) / step + 1;
    int64_t cur = w;
    int64_t index = (cur < lo || cur > hi) ? -1 : (cur - lo) / step;
    index = (index + steps) % positions;
    if (index < 0) index += positions;
    m.WriteWordAt(v.code, v.address, uint16_t(lo + index * step));
}

} // namespace

const char* VerdictName(Verdict v) {
    switch (v) {
    case Verdict::Answered:
        return "answered";
    case Verdict::Offline:
        return "offline";
    case Verdict::Command:
        return "unknown command";
    case Verdict::DeviceCode:
        return "unknown device code or register type";
    case Verdict::Address:
        return "address outside the area";
    case Verdict::Malformed:
        return "malformed";
    }
    return "?";
}

std::string HexString(const uint8_t* data, size_t size) {
    std::string s;
    s.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i) s += ' ';
        s += kHex[data[i] >> 4];
        s += kHex[data[i] & 15u];
    }
    return s;
}

namespace detail {

void TraceExchange(const Exchange& e, const std::function<void(const std::string&)>& trace) {
    const std::string no = "#" + std::to_string(e.requestNo);
    std::string in = no + " <- " + (e.kind == FrameKind::Ascii ? "ascii " : "binary ") +
                     HexString(e.request, e.requestSize);
    if (*e.link) in += std::string(" on ") + e.link;
    trace(in);
    switch (e.verdict) {
    case Verdict::Answered:
        break;
    case Verdict::Offline:
        trace(no + " station " + std::to_string(e.station) + " offline: no answer");
        return;
    default:
        trace(no + " rejected (" + VerdictName(e.verdict) + "): no answer");
        return;
    }
    const std::string note = e.note ? *e.note : std::string();
    if (e.faulted && e.fault == FaultKind::Drop) {
        trace(no + " " + note + " -> answer dropped (fault)");
        return;
    }
    std::string line = no + " " + note + " -> " + HexString(e.answer, e.answerSize);
    if (e.faulted) line += std::string(" [fault ") + FaultName(e.fault) + "]";
    if (e.delayMs > 0) line += " [delayed " + std::to_string(e.delayMs) + " ms]";
    trace(line);
}

} // namespace detail

struct Device::Impl {
    mutable std::mutex mutex;
    Rng rng{1};
    std::map<int, std::unique_ptr<Memory>> stations;
    int cachedStation = -1;
    Memory* cachedMemory = nullptr;
    OfflineState offline;
    int64_t nowUs = 0;
    int64_t nowMs = 0;
    std::function<int64_t()> clock;  // when set, read by CatchUpLocked
    std::vector<int64_t> liveLastMs; // per live value with a period: time of the last step
    std::vector<std::function<void(const Exchange&)>> observers;
    std::function<void(const std::string&)> trace;
    std::string note; // decoding of the current request, for observers
};

Device::Device(const Options& options) : options_(options), impl_(new Impl) {
    impl_->rng.state = options.seed;
    impl_->liveLastMs.assign(options_.live.size(), 0);
}

Device::~Device() = default;

void Device::SetTrace(std::function<void(const std::string&)> trace) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->trace = std::move(trace);
}

void Device::AddObserver(std::function<void(const Exchange&)> observer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observers.push_back(std::move(observer));
}

void Device::SetTimeMs(int64_t nowMs) {
    SetTimeUs(nowMs * 1000);
}

void Device::SetTimeUs(int64_t nowUs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->nowUs = nowUs;
    impl_->nowMs = nowUs / 1000;
}

void Device::SetClock(std::function<int64_t()> nowUs) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->clock = std::move(nowUs);
}

// The device's time from its clock, and the live values that move with time stepped for the
// periods passed since their last step. Whoever reaches memory calls this first, so that
// serving a request and reading between requests see the same values.
void Device::CatchUpLocked() {
    Impl& d = *impl_;
    if (d.clock) {
        const int64_t us = d.clock();
        if (us > d.nowUs) {
            d.nowUs = us;
            d.nowMs = us / 1000;
        }
    }
    for (size_t i = 0; i < options_.live.size(); ++i) {
        const LiveValue& v = options_.live[i];
        if (v.periodMs <= 0) continue;
        const int64_t steps = (d.nowMs - d.liveLastMs[i]) / v.periodMs;
        if (steps <= 0) continue;
        d.liveLastMs[i] += steps * v.periodMs;
        StepLive(v, StationMemory(v.station < 0 ? options_.defaultStation : v.station), steps);
    }
}

Memory& Device::StationMemory(int station) {
    if (station == impl_->cachedStation && impl_->cachedMemory) return *impl_->cachedMemory;
    std::unique_ptr<Memory>& slot = impl_->stations[station];
    if (!slot) slot.reset(new Memory);
    impl_->cachedStation = station;
    impl_->cachedMemory = slot.get();
    return *slot;
}

bool Device::ReadWords(int station, char code, int64_t word, uint16_t* out, size_t n) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CatchUpLocked();
    const int area = Memory::AreaForCode(code);
    if (area < 0 || word < 0 || word + int64_t(n) > Memory::AreaWords(area)) return false;
    const uint16_t* data = StationMemory(station).AreaData(area) + word;
    std::copy(data, data + n, out);
    return true;
}

bool Device::WriteWords(int station, char code, int64_t word, const uint16_t* values, size_t n) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CatchUpLocked();
    const int area = Memory::AreaForCode(code);
    if (area < 0 || word < 0 || word + int64_t(n) > Memory::AreaWords(area)) return false;
    std::copy(values, values + n, StationMemory(station).AreaData(area) + word);
    return true;
}

FaultOptions Device::Faults() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return options_.faults;
}

void Device::SetFaults(const FaultOptions& faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A scripted window that has silenced a request and is still in the new script stays one
    // period: its flag moves with it, so that changing other items does not count it again.
    const std::vector<ScriptFault>& old = options_.faults.script;
    const std::vector<bool>& oldCounted = impl_->offline.windowCounted;
    std::vector<bool> counted(faults.script.size(), false), taken(old.size(), false);
    for (size_t i = 0; i < faults.script.size(); ++i) {
        const ScriptFault& n = faults.script[i];
        for (size_t j = 0; j < old.size(); ++j) {
            const ScriptFault& o = old[j];
            if (taken[j] || o.kind != n.kind || o.from != n.from || o.to != n.to ||
                o.inMs != n.inMs || o.station != n.station || o.delayMs != n.delayMs)
                continue;
            taken[j] = true;
            counted[i] = j < oldCounted.size() && oldCounted[j];
            break;
        }
    }
    options_.faults = faults;
    impl_->offline.windowCounted = std::move(counted);
}

Stats Device::GetStats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return stats_;
}

void Device::Feed(Stream& stream, const uint8_t* data, size_t size, std::vector<Reply>& replies) {
    size_t count = replies.size();
    Feed(stream, data, size, replies, count);
    replies.resize(count);
}

void Device::Feed(Stream& stream, const uint8_t* data, size_t size, std::vector<Reply>& replies,
                  size_t& count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    FeedLocked(stream, data, size, replies, count);
}

void Device::Idle(Stream& stream, std::vector<Reply>& replies) {
    size_t count = replies.size();
    Idle(stream, replies, count);
    replies.resize(count);
}

void Device::Idle(Stream& stream, std::vector<Reply>& replies, size_t& count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    IdleLocked(stream, replies, count);
}

void Device::Feed(const uint8_t* data, size_t size, std::vector<Reply>& replies) {
    Feed(stream_, data, size, replies);
}

void Device::Feed(const uint8_t* data, size_t size, std::vector<Reply>& replies, size_t& count) {
    Feed(stream_, data, size, replies, count);
}

void Device::Idle(std::vector<Reply>& replies) {
    Idle(stream_, replies);
}

void Device::Idle(std::vector<Reply>& replies, size_t& count) {
    Idle(stream_, replies, count);
}

void Device::FeedLocked(Stream& stream, const uint8_t* data, size_t size,
                        std::vector<Reply>& replies, size_t& count) {
    if (count > replies.size()) count = replies.size();
    StreamFramer& framer = stream.framer_;
    stats_.bytesReceived += size;
    framer.Push(data, size);
    const uint64_t checksumBefore = framer.ChecksumErrors();
    const uint64_t skippedBefore = framer.SkippedBytes();
    Frame frame;
    while (framer.Next(frame)) Serve(stream, frame, replies, count);
    const uint64_t badChecksums = framer.ChecksumErrors() - checksumBefore;
    stats_.rejectChecksum += badChecksums;
    stats_.bytesSkipped += framer.SkippedBytes() - skippedBefore;
    if (impl_->trace && badChecksums != 0)
        impl_->trace("frame(s) with a bad checksum rejected: " + std::to_string(badChecksums));
}

void Device::IdleLocked(Stream& stream, std::vector<Reply>& replies, size_t& count) {
    if (count > replies.size()) count = replies.size();
    StreamFramer& framer = stream.framer_;
    const uint64_t checksumBefore = framer.ChecksumErrors();
    const uint64_t skippedBefore = framer.SkippedBytes();
    Frame frame;
    while (framer.Pending() != 0) {
        framer.DiscardPartial();
        while (framer.Next(frame)) Serve(stream, frame, replies, count);
    }
    stats_.rejectChecksum += framer.ChecksumErrors() - checksumBefore;
    const uint64_t skipped = framer.SkippedBytes() - skippedBefore;
    stats_.bytesSkipped += skipped;
    if (impl_->trace && skipped != 0)
        impl_->trace("line idle: incomplete bytes skipped: " + std::to_string(skipped));
}

void Device::Publish(const Exchange& exchange) {
    for (const auto& observer : impl_->observers) observer(exchange);
    if (impl_->trace) TraceExchange(exchange, impl_->trace);
}

void Device::Serve(Stream& stream, const Frame& frame, std::vector<Reply>& replies, size_t& count) {
    Impl& d = *impl_;
    const bool observed = d.trace || !d.observers.empty();
    // Live values that move with time catch up before the request is served.
    CatchUpLocked();
    Exchange e;
    e.connection = stream.Id();
    e.link = stream.Name().c_str();
    e.requestNo = ++stats_.requests;
    e.timeUs = d.nowUs;
    e.kind = frame.kind;
    e.station = FrameStation(frame, options_.defaultStation);
    e.request = frame.data;
    e.requestSize = frame.size;

    // An offline station hears nothing: the request is neither executed nor answered.
    if (IsOffline(options_.faults, d.offline, d.rng, e.station, e.requestNo, d.nowMs, stats_)) {
        e.verdict = Verdict::Offline;
        if (observed) Publish(e);
        return;
    }

    Request request;
    e.verdict = Parse(frame, options_.zeroCountReadWords, request);
    switch (e.verdict) {
    case Verdict::Answered:
        break;
    case Verdict::Command:
        ++stats_.rejectCommand;
        break;
    case Verdict::DeviceCode:
        ++stats_.rejectDeviceCode;
        break;
    case Verdict::Address:
        ++stats_.rejectAddress;
        break;
    case Verdict::Malformed:
        ++stats_.rejectMalformed;
        break;
    case Verdict::Offline: // not a parse outcome
        break;
    }
    if (e.verdict != Verdict::Answered) {
        if (observed) Publish(e);
        return;
    }

    Reply& reply = Slot(replies, count);
    Execute(request, frame.kind, StationMemory(e.station), reply.bytes, stats_);

    // Live values that move per request step once the request is served.
    for (const LiveValue& v : options_.live)
        if (v.periodMs <= 0)
            StepLive(v, StationMemory(v.station < 0 ? options_.defaultStation : v.station), 1);

    const FaultChoice fault = ChooseFault(options_.faults, d.rng, e.requestNo);
    const bool sent = ApplyFault(fault, d.rng, reply.bytes, stats_);
    e.faulted = fault.faulted;
    e.fault = fault.kind;
    if (sent) {
        reply.delayMs = fault.delayMs;
        reply.requestSize = frame.size;
        e.delayMs = fault.delayMs;
        e.answer = reply.bytes.data();
        e.answerSize = reply.bytes.size();
        ++stats_.answers;
    }
    if (observed) {
        d.note = Describe(request, frame.kind, e.station);
        e.note = &d.note;
        Publish(e);
    }
    if (!sent) --count; // give the slot back
}

std::string FormatStats(const Stats& s) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "requests: %llu (ascii read %llu, bit set %llu, bit reset %llu, word write %llu; "
                  "binary read %llu, write %llu)\n"
                  "answers: %llu\n"
                  "faults injected: %llu (drop %llu, corrupt %llu, truncate %llu, stray %llu, "
                  "delay %llu, garbage %llu, offline %llu in %llu periods)\n"
                  "frames rejected: checksum %llu, command %llu, device code %llu, address %llu, "
                  "malformed %llu\n"
                  "bytes: received %llu, skipped %llu\n",
                  (unsigned long long)s.requests, (unsigned long long)s.asciiRead,
                  (unsigned long long)s.asciiBitSet, (unsigned long long)s.asciiBitReset,
                  (unsigned long long)s.asciiWordWrite, (unsigned long long)s.binaryRead,
                  (unsigned long long)s.binaryWrite, (unsigned long long)s.answers,
                  (unsigned long long)s.FaultsTotal(), (unsigned long long)s.faultDrop,
                  (unsigned long long)s.faultCorrupt, (unsigned long long)s.faultTruncate,
                  (unsigned long long)s.faultStray, (unsigned long long)s.faultDelay,
                  (unsigned long long)s.faultGarbage, (unsigned long long)s.faultOffline,
                  (unsigned long long)s.offlinePeriods, (unsigned long long)s.rejectChecksum,
                  (unsigned long long)s.rejectCommand, (unsigned long long)s.rejectDeviceCode,
                  (unsigned long long)s.rejectAddress, (unsigned long long)s.rejectMalformed,
                  (unsigned long long)s.bytesReceived, (unsigned long long)s.bytesSkipped);
    return buf;
}

} // namespace sim
} // namespace talvek
