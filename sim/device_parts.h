// Internal pieces of the device, one step of serving a request each: parse a frame into a
// Request, execute it against a station's memory and encode the answer, choose and apply
// faults, and describe it for the trace. Not part of the public API.
#pragma once

#include "sim_core.h"

namespace talvek {
namespace sim {
namespace detail {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr char kHex[] = "0123456789ABCDEF";

// Upper-case hex digit value, or -1: requests carry upper-case digits only.
inline int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// ---- Parse ----

enum class Op { Read, BitSet, BitReset, AsciiWordWrite, BitWrite, WordWrite };

// A request taken apart: what it asks of which area. Pointers point into the frame.
struct Request {
    Op op = Op::Read;
    uint8_t answerCommand = 'r'; // echoed in the answer
    int area = -1;
    int regType = -1;              // binary requests only
    int64_t address = 0;           // first word; first bit for BitWrite
    int64_t count = 0;             // words; bits for BitWrite
    uint16_t mask = 0;             // BitSet / BitReset
    const uint8_t* data = nullptr; // AsciiWordWrite: 4 hex characters a word; binary: raw bytes
};

// The station a frame goes to: ASCII frames carry none and go to the default station.
int FrameStation(const Frame& frame, int defaultStation);

// Takes a good-checksum frame apart and checks it against the areas. Answered means the
// request is well formed and can be executed.
Verdict Parse(const Frame& frame, int zeroCountReadWords, Request& request);

// ---- Execute ----

// Carries out a parsed request on a station's memory and encodes its answer into out; counts
// the request by kind.
void Execute(const Request& request, FrameKind kind, Memory& memory, std::vector<uint8_t>& out,
             Stats& stats);

// Answer form: STX, the command byte, 4 hex characters per word (low byte first, each byte
// high digit first), the byte sum of bytes 1..L-4 as two hex digits, ETX. 4N + 5 bytes.
void EncodeAnswer(std::vector<uint8_t>& out, uint8_t command, const uint16_t* words, size_t n);

// ---- Faults ----

struct FaultChoice {
    bool faulted = false; // one of drop, corrupt, truncate, stray, garbage
    FaultKind kind = FaultKind::Drop;
    int delayMs = 0;
};

// Offline state across requests: probabilistic periods per station and which scripted
// windows have already been counted as a period.
struct OfflineState {
    std::map<int, uint64_t> until;   // probabilistic offline: last silent request number
    std::vector<bool> windowCounted; // per script item
};

// Whether the station is offline for this request; starts and counts periods.
bool IsOffline(const FaultOptions& faults, OfflineState& state, Rng& rng, int station,
               uint64_t requestNo, int64_t nowMs, Stats& stats);

// The fault for an answered request: a script item for this request number first, else the
// probabilities.
FaultChoice ChooseFault(const FaultOptions& faults, Rng& rng, uint64_t requestNo);

// Damages the answer as the choice says and counts it. Returns false when the answer is
// dropped.
bool ApplyFault(const FaultChoice& choice, Rng& rng, std::vector<uint8_t>& answer, Stats& stats);

// ---- Trace ----

// "read h word 100, 10 words" and the like.
std::string Describe(const Request& request, FrameKind kind, int station);

// The trace lines of one exchange.
void TraceExchange(const Exchange& e, const std::function<void(const std::string&)>& trace);

} // namespace detail
} // namespace sim
} // namespace talvek
