// The simulated device: serves framed requests from station memories, applies faults and
// advances live values.
#include "sim_core.h"

#include <cstdio>

namespace talvek {
namespace sim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr char kHex[] = "0123456789ABCDEF";

// splitmix64: small, fast and good enough for fault draws; the same seed gives the same run.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uniform in [lo, hi].
    uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }
    bool Chance(double p) { return p > 0 && Unit() < p; }
};

// Upper-case hex digit value, or -1: requests carry upper-case digits only.
inline int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte field: two hex characters, high digit first.
inline bool ByteField(const uint8_t* p, unsigned& value) {
    const int hi = HexValue(p[0]);
    const int lo = HexValue(p[1]);
    if (hi < 0 || lo < 0) return false;
    value = unsigned(hi << 4 | lo);
    return true;
}

// Address field: three byte fields, least significant byte first (24-bit byte address).
inline bool AddressField(const uint8_t* p, int64_t& address) {
    unsigned b0 = 0, b1 = 0, b2 = 0;
    if (!ByteField(p, b0) || !ByteField(p + 2, b1) || !ByteField(p + 4, b2)) return false;
    address = int64_t(b0) | int64_t(b1) << 8 | int64_t(b2) << 16;
    return true;
}

inline uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Answer: STX, the command byte, 4 hex characters per word (low byte first, each byte high
// digit first), the byte sum of bytes 1..L-4 as two hex digits, ETX. 4N + 5 bytes.
void EncodeAnswer(std::vector<uint8_t>& out, uint8_t command, const uint16_t* words, size_t n) {
    const size_t length = 4 * n + 5;
    out.resize(length);
    uint8_t* p = out.data();
    p[0] = kStx;
    p[1] = command;
    unsigned sum = command;
    size_t k = 2;
    for (size_t i = 0; i < n; ++i) {
        const unsigned lo = words[i] & 0xFFu;
        const unsigned hi = words[i] >> 8;
        const uint8_t c0 = uint8_t(kHex[lo >> 4]), c1 = uint8_t(kHex[lo & 15u]);
        const uint8_t c2 = uint8_t(kHex[hi >> 4]), c3 = uint8_t(kHex[hi & 15u]);
        p[k] = c0;
        p[k + 1] = c1;
        p[k + 2] = c2;
        p[k + 3] = c3;
        sum += unsigned(c0) + c1 + c2 + c3;
        k += 4;
    }
    p[k] = uint8_t(kHex[(sum >> 4) & 15u]);
    p[k + 1] = uint8_t(kHex[sum & 15u]);
    p[k + 2] = kEtx;
}

enum class Outcome { Answered, Command, DeviceCode, Address, Malformed };

const char* FaultName(FaultKind k) {
    switch (k) {
    case FaultKind::Drop:
        return "drop";
    case FaultKind::Corrupt:
        return "corrupt";
    case FaultKind::Truncate:
        return "truncate";
    case FaultKind::Stray:
        return "stray";
    case FaultKind::Delay:
        return "delay";
    case FaultKind::Garbage:
        return "garbage";
    case FaultKind::Offline:
        return "offline";
    }
    return "?";
}

Reply& Slot(std::vector<Reply>& replies, size_t& count) {
    if (count < replies.size()) {
        Reply& r = replies[count++];
        r.bytes.clear();
        r.delayMs = 0;
        return r;
    }
    replies.emplace_back();
    ++count;
    return replies.back();
}

} // namespace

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

struct Device::Impl {
    Rng rng{1};
    std::map<int, std::unique_ptr<Memory>> stations;
    int cachedStation = -1;
    Memory* cachedMemory = nullptr;
    std::map<int, uint64_t> offlineUntil; // probabilistic offline: last silent request number
    int64_t nowMs = 0;
    std::vector<int64_t> liveLastMs; // per live value with a period: time of the last step
    std::vector<uint16_t> words;     // scratch for read answers
    std::function<void(const std::string&)> trace;
    std::string note; // trace: decoding of the current request
};

Device::Device(const Options& options) : options_(options), impl_(new Impl) {
    impl_->rng.state = options.seed;
    impl_->liveLastMs.assign(options_.live.size(), 0);
    impl_->words.reserve(256);
}

Device::~Device() = default;

void Device::SetTrace(std::function<void(const std::string&)> trace) {
    impl_->trace = std::move(trace);
}

void Device::SetTimeMs(int64_t nowMs) {
    impl_->nowMs = nowMs;
}

Memory& Device::StationMemory(int station) {
    if (station == impl_->cachedStation && impl_->cachedMemory) return *impl_->cachedMemory;
    std::unique_ptr<Memory>& slot = impl_->stations[station];
    if (!slot) slot.reset(new Memory);
    impl_->cachedStation = station;
    impl_->cachedMemory = slot.get();
    return *slot;
}

void Device::ResetStream() {
    framer_.Reset();
}

namespace {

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

void Device::Feed(const uint8_t* data, size_t size, std::vector<Reply>& replies) {
    size_t count = replies.size();
    Feed(data, size, replies, count);
    replies.resize(count);
}

void Device::Feed(const uint8_t* data, size_t size, std::vector<Reply>& replies, size_t& count) {
    if (count > replies.size()) count = replies.size();
    stats_.bytesReceived += size;
    framer_.Push(data, size);
    const uint64_t checksumBefore = framer_.ChecksumErrors();
    Frame frame;
    while (framer_.Next(frame)) HandleFrame(frame, replies, count);
    stats_.rejectChecksum = framer_.ChecksumErrors();
    stats_.bytesSkipped = framer_.SkippedBytes();
    if (impl_->trace && framer_.ChecksumErrors() != checksumBefore)
        impl_->trace("frame(s) with a bad checksum rejected: " +
                     std::to_string(framer_.ChecksumErrors() - checksumBefore));
}

void Device::Idle(std::vector<Reply>& replies) {
    size_t count = replies.size();
    Idle(replies, count);
    replies.resize(count);
}

void Device::Idle(std::vector<Reply>& replies, size_t& count) {
    if (count > replies.size()) count = replies.size();
    const uint64_t skippedBefore = framer_.SkippedBytes();
    Frame frame;
    while (framer_.Pending() != 0) {
        framer_.DiscardPartial();
        while (framer_.Next(frame)) HandleFrame(frame, replies, count);
    }
    stats_.rejectChecksum = framer_.ChecksumErrors();
    stats_.bytesSkipped = framer_.SkippedBytes();
    if (impl_->trace && framer_.SkippedBytes() != skippedBefore)
        impl_->trace("line idle: incomplete bytes skipped: " +
                     std::to_string(framer_.SkippedBytes() - skippedBefore));
}

void Device::HandleFrame(const Frame& frame, std::vector<Reply>& replies, size_t& count) {
    Impl& d = *impl_;
    const uint64_t requestNo = ++stats_.requests;
    const uint8_t* f = frame.data;
    const size_t length = frame.size;
    const bool ascii = frame.kind == FrameKind::Ascii;
    const int station = ascii ? options_.defaultStation : int(f[4]);
    const bool tracing = bool(d.trace);
    if (tracing) {
        d.note.clear();
        d.trace("#" + std::to_string(requestNo) + " <- " + (ascii ? "ascii " : "binary ") +
                HexString(f, length));
    }

    // Live values that move with time catch up before the request is served.
    for (size_t i = 0; i < options_.live.size(); ++i) {
        const LiveValue& v = options_.live[i];
        if (v.periodMs <= 0) continue;
        const int64_t steps = (d.nowMs - d.liveLastMs[i]) / v.periodMs;
        if (steps <= 0) continue;
        d.liveLastMs[i] += steps * v.periodMs;
        StepLive(v, StationMemory(v.station < 0 ? options_.defaultStation : v.station), steps);
    }

    // An offline station hears nothing: the request is neither executed nor answered.
    bool offline = false;
    for (const ScriptFault& s : options_.faults.script) {
        if (s.kind != FaultKind::Offline || s.station != station) continue;
        const uint64_t at = s.inMs ? uint64_t(d.nowMs < 0 ? 0 : d.nowMs) : requestNo;
        if (at >= s.from && at <= s.to) offline = true;
    }
    if (!offline) {
        auto it = d.offlineUntil.find(station);
        if (it != d.offlineUntil.end() && requestNo <= it->second) offline = true;
    }
    if (!offline && d.rng.Chance(options_.faults.offline)) {
        const uint64_t len =
            uint64_t(options_.faults.offlineRequests > 0 ? options_.faults.offlineRequests : 1);
        d.offlineUntil[station] = requestNo + len - 1;
        ++stats_.offlinePeriods;
        offline = true;
    }
    if (offline) {
        ++stats_.faultOffline;
        if (tracing)
            d.trace("#" + std::to_string(requestNo) + " station " + std::to_string(station) +
                    " offline: no answer");
        return;
    }

    Memory& mem = StationMemory(station);
    Reply& reply = Slot(replies, count);
    std::vector<uint8_t>& out = reply.bytes;
    Outcome outcome = Outcome::Answered;
    char buf[160];

    if (ascii) {
        const uint8_t cmd = f[1];
        const char code = length > 2 ? char(f[2]) : 0;
        const int area = Memory::AreaForCode(code);
        const bool bitArea = area >= 0 && code != 'o' && code != 'b' && code != 'c';
        const bool wordArea = area >= 0 && code != 'l' && code != 'm';
        int64_t address = 0;
        unsigned field = 0;
        if (cmd != 'r' && cmd != 'w' && cmd != 'o' && cmd != 'n') {
            outcome = Outcome::Command;
        } else if (area < 0 || (cmd == 'w' && !wordArea) ||
                   ((cmd == 'o' || cmd == 'n') && !bitArea)) {
            outcome = Outcome::DeviceCode;
        } else if (length < 14 || !AddressField(f + 3, address) || !ByteField(f + 9, field) ||
                   (address & 1)) {
            // Addresses are byte addresses of words: always even.
            outcome = Outcome::Malformed;
        } else if (cmd == 'r') {
            const int64_t bytes = field == 0 ? 2 * int64_t(options_.zeroCountReadWords) : field;
            const int64_t word = address / 2, n = bytes / 2;
            if (length != 14 || (bytes & 1)) {
                outcome = Outcome::Malformed;
            } else if (word + n > Memory::AreaWords(area)) {
                outcome = Outcome::Address;
            } else {
                EncodeAnswer(out, 'r', mem.AreaData(area) + word, size_t(n));
                ++stats_.asciiRead;
                if (tracing) {
                    std::snprintf(buf, sizeof buf, "read %c word %lld, %lld words", code,
                                  (long long)word, (long long)n);
                    d.note = buf;
                }
            }
        } else if (cmd == 'o' || cmd == 'n') {
            // The mask is sent low byte first: bits 0..7, then bits 8..15.
            unsigned high = 0;
            const int64_t word = address / 2;
            if (length != 16 || !ByteField(f + 11, high)) {
                outcome = Outcome::Malformed;
            } else if (word >= Memory::AreaWords(area)) {
                outcome = Outcome::Address;
            } else {
                const uint16_t mask = uint16_t(field | high << 8);
                uint16_t& w = mem.AreaData(area)[word];
                // Bit set ORs the mask in; bit reset ANDs it (its one clear bit is cleared).
                w = cmd == 'o' ? uint16_t(w | mask) : uint16_t(w & mask);
                EncodeAnswer(out, cmd, nullptr, 0);
                ++(cmd == 'o' ? stats_.asciiBitSet : stats_.asciiBitReset);
                if (tracing) {
                    std::snprintf(buf, sizeof buf, "bit %s %c word %lld mask %04X",
                                  cmd == 'o' ? "set" : "reset", code, (long long)word, mask);
                    d.note = buf;
                }
            }
        } else { // 'w'
            // 4N + 14 bytes; the byte count field holds 2N mod 256, so the frame length
            // gives N and the field must agree with it.
            const size_t n = (length - 14) / 4;
            const int64_t word = address / 2;
            bool good = (length - 14) % 4 == 0 && ((2 * n) & 0xFF) == field;
            for (size_t i = 0; good && i < n; ++i) {
                unsigned lo = 0, hi = 0;
                good = ByteField(f + 11 + 4 * i, lo) && ByteField(f + 13 + 4 * i, hi);
            }
            if (!good) {
                outcome = Outcome::Malformed;
            } else if (word + int64_t(n) > Memory::AreaWords(area)) {
                outcome = Outcome::Address;
            } else {
                uint16_t* target = mem.AreaData(area) + word;
                for (size_t i = 0; i < n; ++i) {
                    unsigned lo = 0, hi = 0;
                    ByteField(f + 11 + 4 * i, lo);
                    ByteField(f + 13 + 4 * i, hi);
                    target[i] = uint16_t(lo | hi << 8);
                }
                EncodeAnswer(out, 'w', nullptr, 0);
                ++stats_.asciiWordWrite;
                if (tracing) {
                    std::snprintf(buf, sizeof buf, "word write %c word %lld, %zu words", code,
                                  (long long)word, n);
                    d.note = buf;
                }
            }
        }
    } else {
        // Binary: length, ownerId, writeFlag, reqKind, station, regType (2), address (4),
        // count (2), auxA (4), auxB (4), data, sum; multi-byte fields most significant first.
        const uint8_t writeFlag = f[2];
        const int regType = int16_t(uint16_t(Be16(f + 5)));
        const int64_t address = int32_t(Be32(f + 7));
        const int64_t n = Be16(f + 11);
        const size_t dataSize = length - 22;
        const uint8_t* data = f + 21;
        const int area = Memory::AreaForRegType(regType);
        const int64_t words = Memory::AreaWords(area);
        if (writeFlag > 1) {
            outcome = Outcome::Command;
        } else if (area < 0) {
            outcome = Outcome::DeviceCode;
        } else if (writeFlag == 0) {
            // Reads address words for every type: a bit-type read covers whole words.
            if (address < 0 || address + n > words) {
                outcome = Outcome::Address;
            } else {
                EncodeAnswer(out, 'R', mem.AreaData(area) + address, size_t(n));
                ++stats_.binaryRead;
                if (tracing) {
                    std::snprintf(buf, sizeof buf,
                                  "read type %d (%c) station %d word %lld, %lld words", regType,
                                  Memory::CodeForArea(area), station, (long long)address,
                                  (long long)n);
                    d.note = buf;
                }
            }
        } else if (Memory::IsBitType(regType)) {
            // Bit write: bit address, count bits, one data byte per bit (1 sets, else clears).
            if (int64_t(dataSize) != n) {
                outcome = Outcome::Malformed;
            } else if (address < 0 || address + n > 16 * words) {
                outcome = Outcome::Address;
            } else {
                uint16_t* w = mem.AreaData(area);
                for (int64_t i = 0; i < n; ++i) {
                    const int64_t b = address + i;
                    const uint16_t mask = uint16_t(1u << (b % 16));
                    w[b / 16] =
                        data[i] == 1 ? uint16_t(w[b / 16] | mask) : uint16_t(w[b / 16] & ~mask);
                }
                EncodeAnswer(out, 'W', nullptr, 0);
                ++stats_.binaryWrite;
                if (tracing) {
                    std::snprintf(buf, sizeof buf,
                                  "bit write type %d (%c) station %d bit %lld, %lld bits", regType,
                                  Memory::CodeForArea(area), station, (long long)address,
                                  (long long)n);
                    d.note = buf;
                }
            }
        } else {
            // Word write: two data bytes per word, low byte first.
            if (int64_t(dataSize) != 2 * n) {
                outcome = Outcome::Malformed;
            } else if (address < 0 || address + n > words) {
                outcome = Outcome::Address;
            } else {
                uint16_t* w = mem.AreaData(area) + address;
                for (int64_t i = 0; i < n; ++i) w[i] = uint16_t(data[2 * i] | data[2 * i + 1] << 8);
                EncodeAnswer(out, 'W', nullptr, 0);
                ++stats_.binaryWrite;
                if (tracing) {
                    std::snprintf(buf, sizeof buf,
                                  "word write type %d (%c) station %d word %lld, %lld words",
                                  regType, Memory::CodeForArea(area), station, (long long)address,
                                  (long long)n);
                    d.note = buf;
                }
            }
        }
    }

    if (outcome != Outcome::Answered) {
        --count; // give the slot back
        const char* why = "";
        switch (outcome) {
        case Outcome::Command:
            ++stats_.rejectCommand;
            why = "unknown command";
            break;
        case Outcome::DeviceCode:
            ++stats_.rejectDeviceCode;
            why = "unknown device code or register type";
            break;
        case Outcome::Address:
            ++stats_.rejectAddress;
            why = "address outside the area";
            break;
        case Outcome::Malformed:
            ++stats_.rejectMalformed;
            why = "malformed";
            break;
        case Outcome::Answered:
            break;
        }
        if (tracing)
            d.trace("#" + std::to_string(requestNo) + " rejected (" + why + "): no answer");
        return;
    }

    // Live values that move per request step once the request is served.
    for (const LiveValue& v : options_.live)
        if (v.periodMs <= 0)
            StepLive(v, StationMemory(v.station < 0 ? options_.defaultStation : v.station), 1);

    // Faults: a script item for this request number first, else the probabilities.
    const char* fault = nullptr;
    FaultKind kind = FaultKind::Delay;
    bool haveKind = false;
    int delayMs = 0;
    for (const ScriptFault& s : options_.faults.script) {
        if (s.kind == FaultKind::Offline || requestNo < s.from || requestNo > s.to) continue;
        if (s.kind == FaultKind::Delay) {
            if (delayMs == 0) delayMs = s.delayMs > 0 ? s.delayMs : options_.faults.delayMs;
        } else if (!haveKind) {
            kind = s.kind;
            haveKind = true;
        }
    }
    const FaultOptions& fo = options_.faults;
    if (!haveKind) {
        if (d.rng.Chance(fo.drop))
            kind = FaultKind::Drop, haveKind = true;
        else if (d.rng.Chance(fo.garbage))
            kind = FaultKind::Garbage, haveKind = true;
        else if (d.rng.Chance(fo.truncate))
            kind = FaultKind::Truncate, haveKind = true;
        else if (d.rng.Chance(fo.corrupt))
            kind = FaultKind::Corrupt, haveKind = true;
        else if (d.rng.Chance(fo.stray))
            kind = FaultKind::Stray, haveKind = true;
    }
    if (delayMs == 0 && d.rng.Chance(fo.delay)) delayMs = fo.delayMs > 0 ? fo.delayMs : 1;

    if (haveKind) {
        fault = FaultName(kind);
        const size_t L = out.size();
        switch (kind) {
        case FaultKind::Drop:
            ++stats_.faultDrop;
            --count;
            if (tracing)
                d.trace("#" + std::to_string(requestNo) + " " + d.note +
                        " -> answer dropped (fault)");
            return;
        case FaultKind::Corrupt: {
            // One of the two checksum characters becomes another hex digit.
            const size_t at = L - 3 + size_t(d.rng.Next() & 1);
            const int v = HexValue(out[at]);
            out[at] = uint8_t(kHex[(v + 1 + int(d.rng.Range(0, 14))) & 15]);
            ++stats_.faultCorrupt;
            break;
        }
        case FaultKind::Truncate:
            out.resize(size_t(d.rng.Range(1, L - 1)));
            ++stats_.faultTruncate;
            break;
        case FaultKind::Stray: {
            const size_t extra = size_t(d.rng.Range(1, 3));
            const bool before = d.rng.Next() & 1;
            uint8_t bytes[3];
            for (size_t i = 0; i < extra; ++i) bytes[i] = uint8_t(d.rng.Next());
            out.insert(before ? out.begin() : out.end(), bytes, bytes + extra);
            ++stats_.faultStray;
            break;
        }
        case FaultKind::Garbage: {
            out.resize(size_t(d.rng.Range(1, L + 8)));
            for (uint8_t& b : out) b = uint8_t(d.rng.Next());
            ++stats_.faultGarbage;
            break;
        }
        case FaultKind::Delay:
        case FaultKind::Offline:
            break;
        }
    }
    if (delayMs > 0) {
        reply.delayMs = delayMs;
        ++stats_.faultDelay;
    }
    ++stats_.answers;
    if (tracing) {
        std::string line = "#" + std::to_string(requestNo) + " " + d.note + " -> " +
                           HexString(out.data(), out.size());
        if (fault) line += std::string(" [fault ") + fault + "]";
        if (delayMs > 0) line += " [delayed " + std::to_string(delayMs) + " ms]";
        d.trace(line);
    }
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
