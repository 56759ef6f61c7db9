// Device simulator core: a PLC CPU that answers both request framings.
//
// Plain C++17, no Qt and no I/O. The core takes request bytes in any chunking and hands back
// the answers as bytes (with an optional delay); a transport (TCP, pseudo-terminal, a test)
// moves them. It has its own parser and encoder, independent of the driver library, so that
// it checks the driver instead of echoing it.
//
// Answer form (both framings):
//   byte 0        0x02 (STX)
//   byte 1        the request's command letter: 'r', 'w', 'o' or 'n' for ASCII requests,
//                 'R' (read) or 'W' (write) for binary requests
//   bytes 2..     read answers only: four hex characters per word, low byte first, each byte
//                 high digit first (word 0x1234 is "3412")
//   L-3, L-2      byte sum of bytes 1..L-4, low 8 bits, two upper-case hex digits
//   L-1           0x03 (ETX)
// A read answer of N words is 4N + 5 bytes, a write answer 5 bytes.
#pragma once

#include "talvek_version.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvek {
namespace sim {

constexpr const char* kVersion = TALVEK_VERSION_STRING;

// ---- Device memory ----

// Eleven areas, each known by its device code. Bit types and word types of one device code
// share an area: bit address B is bit B % 16 of word B / 16.
class Memory {
public:
    static constexpr int kAreaCount = 11;

    Memory();

    // Area index 0..10 for a device code ('h', 'i', 'j', 'k', 'n', 'o', 'a', 'b', 'c', 'l',
    // 'm'), or -1.
    static int AreaForCode(char code);
    // Area index for a register type 0..16, or -1 for any other value.
    static int AreaForRegType(int regType);
    // Device code of an area index (0 for an index outside 0..10).
    static char CodeForArea(int area);
    static bool IsBitType(int regType) { return regType >= 0 && regType <= 7; }
    static bool IsWordType(int regType) { return regType >= 8 && regType <= 16; }
    // Number of 16-bit words of an area (0 for an index outside 0..10).
    static int AreaWords(int area);

    // Word access by register type (a bit type reaches its area word-wise too). All accessors
    // return false, and change nothing, for an unknown type or an address outside the area.
    bool ReadWord(int regType, int64_t word, uint16_t& value) const;
    bool WriteWord(int regType, int64_t word, uint16_t value);
    bool ReadBit(int regType, int64_t bit, bool& value) const;
    bool WriteBit(int regType, int64_t bit, bool value);

    // The same by device code.
    bool ReadWordAt(char code, int64_t word, uint16_t& value) const;
    bool WriteWordAt(char code, int64_t word, uint16_t value);
    bool ReadBitAt(char code, int64_t bit, bool& value) const;
    bool WriteBitAt(char code, int64_t bit, bool value);

    // Direct word array of an area (nullptr for an index outside 0..10).
    uint16_t* AreaData(int area);
    const uint16_t* AreaData(int area) const;

private:
    std::array<std::vector<uint16_t>, kAreaCount> areas_;
};

// ---- Fault injection ----

enum class FaultKind {
    Drop,     // no answer
    Corrupt,  // one checksum character changed
    Truncate, // the answer cut short
    Stray,    // one to three random bytes added before or after the answer
    Delay,    // the answer sent after a delay
    Garbage,  // random bytes in place of the answer
    Offline,  // the station answers nothing for a while
};

// One item of a fault script. Requests are numbered from 1 in the order they arrive over all
// streams (every frame with a good checksum counts, whatever its station).
struct ScriptFault {
    FaultKind kind = FaultKind::Drop;
    uint64_t from = 0; // first request number (or first millisecond when inMs)
    uint64_t to = 0;   // last request number (or last millisecond), inclusive
    bool inMs = false; // offline only: from/to are milliseconds since the device started
    int station = -1;  // offline only
    int delayMs = 0;   // delay only
};

struct FaultOptions {
    // Probabilities 0..1, drawn per answer in this order: offline, drop, garbage, truncate,
    // corrupt, stray, delay (at most one of drop/garbage/truncate/corrupt/stray per answer;
    // a delay can come on top).
    double drop = 0;
    double corrupt = 0;
    double truncate = 0;
    double stray = 0;
    double delay = 0;
    double garbage = 0;
    double offline = 0;       // chance per request that its station goes offline
    int delayMs = 200;        // delay of a probabilistic delay
    int offlineRequests = 20; // length of a probabilistic offline period, in requests
    std::vector<ScriptFault> script;
};

// Parses a fault script: comma-separated items
//   drop:N | drop:N-M | corrupt:.. | truncate:.. | stray:.. | garbage:..
//   delay:N[-M]@MS           (answer delayed by MS milliseconds)
//   offline:S:N-M            (station S silent for requests N..M)
//   offline:S:Ams-Bms        (station S silent from A to B ms after start)
// Returns false and sets *error for a malformed script.
bool ParseFaultScript(const std::string& text, std::vector<ScriptFault>& out,
                      std::string* error = nullptr);

// ---- Live values ----

enum class LiveKind {
    Counter, // word incremented (wrapping at 65536)
    Ramp,    // word from min to max by step, then back to min
    Toggle,  // bit inverted
};

struct LiveValue {
    LiveKind kind = LiveKind::Counter;
    char code = 'h';      // device code of the area
    int64_t address = 0;  // word number (counter, ramp) or bit number (toggle)
    int station = -1;     // -1: the default station
    int minValue = 0;     // ramp only
    int maxValue = 65535; // ramp only
    int step = 1;         // counter and ramp
    int periodMs = 0;     // 0: advanced once per request served; else every periodMs
};

// Parses one live value:
//   counter:AREA:WORD[:STEP] | ramp:AREA:WORD:MIN:MAX[:STEP] | toggle:AREA:BIT
// each optionally followed by @MSms (advance by time instead of per request) and #STATION.
// Toggle bit addresses are bit numbers of the area (word * 16 + bit); WORD.BIT is accepted.
bool ParseLiveValue(const std::string& text, LiveValue& out, std::string* error = nullptr);

// ---- Stream framing ----

enum class FrameKind { Ascii, Binary };

struct Frame {
    FrameKind kind = FrameKind::Ascii;
    const uint8_t* data = nullptr; // valid until the next Push or Next call
    size_t size = 0;
};

// Splits a request byte stream into complete frames with good checksums.
//   ASCII:  STX, printable characters, two checksum characters, ETX.
//   Binary: length byte, header, data, sum byte; the frame length comes from the header
//           (write data = count bytes for bit types, 2 * count for word types) and must agree
//           with the length byte modulo 256.
// A frame starting with 0x02 is ASCII unless its byte 2 is 0x01 (the write flag of a binary
// write whose length byte is 0x02); byte 2 of an ASCII frame is a device code letter.
// Bytes that start no frame are skipped one at a time and counted.
class StreamFramer {
public:
    StreamFramer();

    void Push(const uint8_t* data, size_t size);
    // Next complete frame, or false when the buffered bytes hold none (yet).
    bool Next(Frame& frame);
    // The line has gone idle: give up the incomplete candidate at the front (its first byte
    // counts as skipped) and look for frames behind it.
    void DiscardPartial();
    void Reset();

    size_t Pending() const { return buffer_.size() - start_; }
    uint64_t SkippedBytes() const { return skipped_; }
    uint64_t ChecksumErrors() const { return checksumErrors_; }

private:
    enum class Scan { Frame, NeedMore, Invalid, BadChecksum };
    Scan ScanAt(size_t pos, size_t& length, FrameKind& kind);
    Scan ScanAscii(size_t pos, size_t& length);
    Scan ScanBinary(size_t pos, size_t& length) const;
    void Compact();

    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t asciiScanned_ = 0; // ASCII candidate at start_: bytes known to be printable
    uint64_t skipped_ = 0;
    uint64_t checksumErrors_ = 0;
};

// ---- The device ----

struct Options {
    int defaultStation = 1; // station of ASCII requests (they carry none)
    uint64_t seed = 1;
    // An ASCII read's byte count is 2N mod 256, so "00" stands for 0 or for 128 words; this
    // says which (0 or 128).
    int zeroCountReadWords = 128;
    FaultOptions faults;
    std::vector<LiveValue> live;
};

struct Reply {
    std::vector<uint8_t> bytes;
    int delayMs = 0;
    size_t requestSize = 0; // bytes of the request this answers (for line-time pacing)
};

struct Stats {
    uint64_t bytesReceived = 0;
    uint64_t bytesSkipped = 0; // bytes that started no frame
    uint64_t requests = 0;     // frames with a good checksum
    // requests by kind
    uint64_t asciiRead = 0;
    uint64_t asciiBitSet = 0;
    uint64_t asciiBitReset = 0;
    uint64_t asciiWordWrite = 0;
    uint64_t binaryRead = 0;
    uint64_t binaryWrite = 0;
    uint64_t answers = 0; // replies handed out (faulted ones included)
    // frames rejected, by reason (no answer)
    uint64_t rejectChecksum = 0;
    uint64_t rejectCommand = 0;    // unknown command letter or write flag
    uint64_t rejectDeviceCode = 0; // unknown device code or register type
    uint64_t rejectAddress = 0;    // address or range outside the area
    uint64_t rejectMalformed = 0;  // bad hex field, odd byte address or count, bad length
    // faults injected
    uint64_t faultDrop = 0;
    uint64_t faultCorrupt = 0;
    uint64_t faultTruncate = 0;
    uint64_t faultStray = 0;
    uint64_t faultDelay = 0;
    uint64_t faultGarbage = 0;
    uint64_t faultOffline = 0; // requests left unanswered because the station was offline
    // Offline periods that silenced at least one request: each scripted window counts once,
    // each probabilistic period once.
    uint64_t offlinePeriods = 0;

    uint64_t FaultsTotal() const {
        return faultDrop + faultCorrupt + faultTruncate + faultStray + faultDelay + faultGarbage +
               faultOffline;
    }
};

// What became of one request.
enum class Verdict {
    Answered,   // carried out and answered (the answer may carry a fault, or be dropped)
    Offline,    // its station was offline: neither carried out nor answered
    Command,    // rejected: unknown command letter or write flag
    DeviceCode, // rejected: unknown device code or register type, or a command the area lacks
    Address,    // rejected: a range outside the area
    Malformed,  // rejected: a bad field or length
};

// One request and what the device did with it, handed to observers as it happens (for a
// trace, a packet capture, a live view). The pointers are valid during the call only.
struct Exchange {
    uint64_t connection = 0; // id of the stream the request came in on
    const char* link = "";   // that stream's name ("tcp 127.0.0.1:40000", "pty /dev/pts/3")
    uint64_t requestNo = 0;  // 1, 2, ... over every stream
    int64_t timeUs = 0;      // the device's clock (SetTimeUs) when it was served
    FrameKind kind = FrameKind::Ascii;
    int station = 0;
    const uint8_t* request = nullptr;
    size_t requestSize = 0;
    Verdict verdict = Verdict::Answered;
    // Answered only: the bytes handed out, after any fault; none when dropped.
    const uint8_t* answer = nullptr;
    size_t answerSize = 0;
    bool faulted = false;              // a fault other than a delay was applied
    FaultKind fault = FaultKind::Drop; // which, when faulted
    int delayMs = 0;                   // the answer is held this long (0: sent at once)
    const std::string* note = nullptr; // decoding of the request, e.g. "read h word 100, 10 words"
};

const char* FaultName(FaultKind kind);
const char* VerdictName(Verdict verdict);

// The bytes of one client: a framer of its own, so that several clients can share a device
// without their partial frames mixing. Create one per connection; Device::Feed takes it.
class Stream {
public:
    explicit Stream(uint64_t id = 0, std::string name = std::string())
        : id_(id), name_(std::move(name)) {}
    uint64_t Id() const { return id_; }
    const std::string& Name() const { return name_; }
    // True when bytes of an incomplete frame are buffered.
    bool HasPartial() const { return framer_.Pending() != 0; }
    // Forget buffered bytes (a new client on the same line).
    void Reset() { framer_.Reset(); }

private:
    friend class Device;
    uint64_t id_;
    std::string name_;
    StreamFramer framer_;
};

// The simulated PLC: station memories, faults, live values, statistics.
//
// Bytes in, answers out: Feed takes request bytes of a stream in any chunking and appends one
// Reply per answered request. Feed, Idle and the locked accessors below may be called from
// different threads (one mutex guards the device); StationMemory is for setup and for code on
// the feeding thread. Observers and the trace run inside Feed/Idle with that mutex held: they
// must not call the device's locked accessors.
class Device {
public:
    explicit Device(const Options& options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Consumes request bytes of a stream (any chunking) and appends one reply per complete
    // valid request, unless a fault drops it.
    void Feed(Stream& stream, const uint8_t* data, size_t size, std::vector<Reply>& replies);
    // The same, writing the replies into replies[count ..] and reusing the elements (and
    // their buffers) already there: no allocation per request once warm. On return count is
    // the number of replies in use; elements past it are spare.
    void Feed(Stream& stream, const uint8_t* data, size_t size, std::vector<Reply>& replies,
              size_t& count);
    // The stream's line has gone idle: whatever is buffered will not complete. Frames found
    // behind an incomplete candidate are served (their replies appended); every other byte
    // is skipped.
    void Idle(Stream& stream, std::vector<Reply>& replies);
    void Idle(Stream& stream, std::vector<Reply>& replies, size_t& count);

    // The same on the device's own stream, for a single client.
    void Feed(const uint8_t* data, size_t size, std::vector<Reply>& replies);
    void Feed(const uint8_t* data, size_t size, std::vector<Reply>& replies, size_t& count);
    void Idle(std::vector<Reply>& replies);
    void Idle(std::vector<Reply>& replies, size_t& count);
    bool HasPartial() const { return stream_.HasPartial(); }
    void ResetStream() { stream_.Reset(); }

    // Current time, for time-driven live values, offline periods and the time stamps of
    // exchanges. The transport sets it before Feed; it starts at 0 and only moves when set.
    void SetTimeMs(int64_t nowMs);
    void SetTimeUs(int64_t nowUs);
    // Or a clock the device reads itself (microseconds; safe to call from any thread): each
    // time it serves a request and each time a locked accessor reaches memory, so that a
    // reader between two requests sees the time-driven live values of that moment. The time
    // only moves forward: a clock behind the time last set is read as that time.
    void SetClock(std::function<int64_t()> nowUs);

    // Memory of a station (created on first use, zeroed). Not locked: for setup, and for
    // code on the thread that feeds the device.
    Memory& StationMemory(int station);

    // Locked accessors, safe from any thread. Words of an area by device code; false (and
    // nothing copied or changed) when the range is not wholly inside the area. Time-driven live
    // values are brought up to the device's time first, as when a request is served, so that
    // ReadWords gives what a read request would answer and a write is not stepped again for
    // time that passed before it.
    bool ReadWords(int station, char code, int64_t word, uint16_t* out, size_t n);
    bool WriteWords(int station, char code, int64_t word, const uint16_t* values, size_t n);
    FaultOptions Faults() const;
    void SetFaults(const FaultOptions& faults);
    Stats GetStats() const;

    const Options& GetOptions() const { return options_; }

    // Called for every request with what became of it.
    void AddObserver(std::function<void(const Exchange&)> observer);
    // Called with lines of text: every request and its answer in hex with the decoding, and
    // framing events (bad checksums, bytes given up on an idle line).
    void SetTrace(std::function<void(const std::string&)> trace);

private:
    struct Impl;
    void FeedLocked(Stream& stream, const uint8_t* data, size_t size, std::vector<Reply>& replies,
                    size_t& count);
    void IdleLocked(Stream& stream, std::vector<Reply>& replies, size_t& count);
    void CatchUpLocked();
    void Serve(Stream& stream, const Frame& frame, std::vector<Reply>& replies, size_t& count);
    void Publish(const Exchange& exchange);

    Options options_;
    Stats stats_;
    Stream stream_;
    std::unique_ptr<Impl> impl_;
};

// Loads initial memory from text, one assignment a line ('#' starts a comment):
//   h:100 = 0x1234         word 100 of area h
//   h:100 = 1 2 0x3        words 100, 101, 102
//   h:100.3 = 1            bit 3 of word 100
//   l:35 = 1               areas l and m are bit areas: the address is a bit number
//   station 2              following lines go to station 2 (until the next station line)
// Lines before any station line go to the device's default station.
bool LoadMemoryText(Device& device, const std::string& text, std::string* error = nullptr);

// Multi-line summary: requests by kind, answers, faults injected, frames rejected by reason.
std::string FormatStats(const Stats& stats);

// Hex dump helper: "02 72 68 ..." for the trace and tools.
std::string HexString(const uint8_t* data, size_t size);

} // namespace sim
} // namespace talvek
