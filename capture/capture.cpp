/*
 * Turns records of traffic on a link into packets and appends them to a capture file in pcapng or
 * classic pcap form. Open settles the format and the two clock bases, then writes the file header
 * before handing out the Writer, so records can only follow a header. Write encodes a record with
 * EncodePacket, wraps it for the chosen format and passes the finished bytes to PutLocked, through
 * which all file output goes. The mutex guards the file, the error text and the count; the options
 * and format stay fixed after construction.
 */
#include "capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvek::capture {

namespace {

// The file blocks are written little-endian whatever the machine; the byte-order magic of the
// section header (pcapng) or of the file header (pcap) tells readers so. The record header
// inside each packet is big-endian (network order), see EncodePacket.
void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
// Low half first: 0x1A2B3C4D goes out as 4D 3C 2B 1A.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    PutLe16(out, v & 0xFFFF);
    PutLe16(out, v >> 16);
}
void PutBe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    PutBe16(out, v >> 16);
    PutBe16(out, v & 0xFFFF);
}
// Pads by the size of the whole buffer, not of the last item, so the buffer must itself start on a
// 4-byte boundary of the file. Block bodies do, as they follow an 8-byte block prefix.
void Pad4(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// One pcapng option: code, length, value padded to 4 bytes.
void PutOption(std::vector<uint8_t>& out, uint16_t code, const void* value, size_t length) {
    PutLe16(out, code);
    PutLe16(out, uint32_t(length));
    const auto* p = static_cast<const uint8_t*>(value);
    out.insert(out.end(), p, p + length);
    Pad4(out);
}
void PutStringOption(std::vector<uint8_t>& out, uint16_t code, const std::string& text) {
    // An option's length field has 16 bits.
    if (!text.empty()) PutOption(out, code, text.data(), text.size() < 0xFFFF ? text.size() : 0xFFFF);
}

// Wraps a block body as a pcapng block: type, total length, body, total length again.
std::vector<uint8_t> Block(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    // The 12 bytes are the type and the two length fields. The body must already be a multiple of
    // 4 long, since no padding is added here.
    const uint32_t total = uint32_t(body.size() + 12);
    PutLe32(out, type);
    PutLe32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    PutLe32(out, total);
    return out;
}

// The limit covers the whole packet, so with the 28-byte record header at most 262116 wire bytes
// are kept.
constexpr uint32_t kSnapLength = 262144;

// The comparison is case-sensitive: a name ending in ".PCAP" gets pcapng under Auto.
bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

// The steady clock does not jump when the system time is set, so spacing between records stays
// true. Its epoch is arbitrary, which is why Write uses only differences from monotonicBaseUs.
int64_t MonotonicUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> EncodePacket(const Record& record, LinkKind link, bool deviceSide) {
    std::vector<uint8_t> out;
    // The pushes below must add up to kHeaderSize, in this order: four groups of 4 single or
    // 2-byte fields' worth of bytes and three 32-bit fields, 28 in all. Changing a field means
    // changing the constant and the readers too.
    out.reserve(kHeaderSize + record.size);
    out.push_back('T');
    out.push_back('V');
    out.push_back(kHeaderVersion);
    out.push_back(uint8_t(kHeaderSize));
    out.push_back(uint8_t(record.kind));
    // Timeouts and link changes keep None, as no bytes moved.
    Direction direction = Direction::None;
    if (record.kind == RecordKind::Request) direction = Direction::ToDevice;
    if (record.kind == RecordKind::Answer || record.kind == RecordKind::LateBytes)
        direction = Direction::FromDevice;
    out.push_back(uint8_t(direction));
    out.push_back(uint8_t(record.framing));
    out.push_back(uint8_t(link));
    PutBe32(out, record.sequence);
    out.push_back(record.attempt);
    uint8_t flags = 0;
    if (record.hasOutcome) flags |= kFlagOutcome;
    if (deviceSide) flags |= kFlagDeviceSide;
    // An answer to a resend carries its attempt number but not this flag.
    if (record.kind == RecordKind::Request && record.attempt > 0) flags |= kFlagResend;
    out.push_back(flags);
    PutBe16(out, 0); // reserved
    // A negative value goes out as two's complement, so -1 (any length) becomes FF FF FF FF.
    PutBe32(out, uint32_t(record.expectedLength));
    // Without an outcome the field is 0, which could also be a real result code; only kFlagOutcome
    // tells the two apart.
    PutBe32(out, uint32_t(record.hasOutcome ? record.outcome : 0));
    PutBe32(out, record.elapsedUs);
    if (record.size > 0 && record.bytes != nullptr)
        out.insert(out.end(), record.bytes, record.bytes + record.size);
    return out;
}

std::unique_ptr<Writer> Writer::Open(const std::string& path, const Options& options,
                                     std::string* error) {
    FileFormat format = options.format;
    if (format == FileFormat::Auto) format = EndsWith(path, ".pcap") ? FileFormat::Pcap : FileFormat::PcapNg;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    Options resolved = options;
    // Each base is filled in on its own, so a caller that supplies one should supply the matching
    // other; together they name the same instant on both clocks.
    if (resolved.monotonicBaseUs < 0) resolved.monotonicBaseUs = MonotonicUs();
    if (resolved.wallBaseUs < 0) {
        using namespace std::chrono;
        resolved.wallBaseUs = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    }
    // From here the Writer owns the file, so the failure return below closes it through the
    // destructor. The lock is declared after the writer and is therefore released before the mutex
    // is destroyed.
    std::unique_ptr<Writer> writer(new Writer(file, resolved, format));
    std::lock_guard<std::mutex> lock(writer->mutex_);
    if (!writer->WriteHeaderLocked()) {
        if (error) *error = writer->error_;
        return nullptr;
    }
    return writer;
}

Writer::Writer(std::FILE* file, const Options& options, FileFormat format)
    : file_(file), options_(options), format_(format) {}

// Takes no lock: no other thread may still be using the Writer.
Writer::~Writer() {
    if (file_ != nullptr) std::fclose(file_);
}

// The caller must hold mutex_. The first failure sticks: a failed write may leave part of a record
// in the file, and refusing everything afterwards keeps later records from landing behind that
// fragment.
bool Writer::PutLocked(const std::vector<uint8_t>& bytes) {
    if (!error_.empty()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0) {
        error_ = std::string("capture write failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Writer::WriteHeaderLocked() {
    std::vector<uint8_t> out;
    if (format_ == FileFormat::Pcap) {
        PutLe32(out, 0xA1B2C3D4); // microsecond timestamps
        PutLe16(out, 2);
        PutLe16(out, 4);
        PutLe32(out, 0); // time zone
        PutLe32(out, 0); // accuracy
        PutLe32(out, kSnapLength);
        PutLe32(out, kLinkType);
        return PutLocked(out);
    }
    // Section header block: byte-order magic, version 1.0, section length unknown (-1).
    std::vector<uint8_t> shb;
    PutLe32(shb, 0x1A2B3C4D);
    PutLe16(shb, 1);
    PutLe16(shb, 0);
    PutLe32(shb, 0xFFFFFFFF);
    PutLe32(shb, 0xFFFFFFFF);
    PutStringOption(shb, 4, options_.application); // shb_userappl
    PutLe32(shb, 0);                               // opt_endofopt
    out = Block(0x0A0D0D0A, shb);
    // Interface description block: the link, with microsecond timestamps (if_tsresol 6).
    std::vector<uint8_t> idb;
    PutLe16(idb, kLinkType);
    PutLe16(idb, 0);
    PutLe32(idb, kSnapLength);
    PutStringOption(idb, 2, options_.linkName); // if_name
    const std::string description = options_.deviceSide ? "talvek device side" : "talvek host side";
    PutStringOption(idb, 3, description);      // if_description
    // A power of ten, negated: 6 means units of 10^-6 s, which must match the microsecond stamps
    // Write produces.
    const uint8_t resolution = 6;
    PutOption(idb, 9, &resolution, 1); // if_tsresol
    PutLe32(idb, 0);
    const std::vector<uint8_t> idbBlock = Block(1, idb);
    out.insert(out.end(), idbBlock.begin(), idbBlock.end());
    return PutLocked(out);
}

bool Writer::Write(const Record& record) {
    // Encoding happens before the lock is taken, so threads wait for each other only during file
    // output. Records therefore appear in the order they get the lock, which can differ from the
    // order of their stamps.
    const std::vector<uint8_t> packet = EncodePacket(record, options_.link, options_.deviceSide);
    const int64_t at = record.monotonicUs >= 0 ? record.monotonicUs : MonotonicUs();
    // With wallBaseUs 1000000000 and monotonicBaseUs 500, a record at 1500500 gets 1001500000,
    // which pcap stores as 1001 s and 500000 µs.
    const uint64_t stamp = uint64_t(options_.wallBaseUs + (at - options_.monotonicBaseUs));
    // A record longer than the snapshot length is cut there; its original length is kept.
    const uint32_t original = uint32_t(packet.size());
    const uint32_t length = original < kSnapLength ? original : kSnapLength;
    std::vector<uint8_t> out;
    if (format_ == FileFormat::Pcap) {
        PutLe32(out, uint32_t(stamp / 1000000));
        PutLe32(out, uint32_t(stamp % 1000000));
        PutLe32(out, length);
        PutLe32(out, original);
        out.insert(out.end(), packet.begin(), packet.begin() + length);
    } else {
        std::vector<uint8_t> epb;
        PutLe32(epb, 0); // interface 0
        // pcapng splits the 64-bit microsecond count into two words, high word first, though each
        // word is itself little-endian.
        PutLe32(epb, uint32_t(stamp >> 32));
        PutLe32(epb, uint32_t(stamp));
        PutLe32(epb, length);
        PutLe32(epb, original);
        epb.insert(epb.end(), packet.begin(), packet.begin() + length);
        // The padding is not counted in the length fields. A 30-byte packet makes the body 50
        // bytes, padded to 52; an 8-byte flags option and the 4-byte end marker bring it to 64,
        // and Block's total to 76.
        Pad4(epb);
        // epb_flags bits 0..1: 1 inbound, 2 outbound, seen from the side that records.
        uint32_t flags = 0;
        if (record.kind == RecordKind::Request) flags = options_.deviceSide ? 1 : 2;
        if (record.kind == RecordKind::Answer || record.kind == RecordKind::LateBytes)
            flags = options_.deviceSide ? 2 : 1;
        const bool comment = record.comment != nullptr && record.comment[0] != '\0';
        if (comment) PutStringOption(epb, 1, record.comment); // opt_comment
        if (flags != 0) {
            std::vector<uint8_t> value;
            PutLe32(value, flags);
            PutOption(epb, 2, value.data(), value.size());
        }
        // The end marker is written only when an option precedes it; a timeout without a comment
        // has neither.
        if (comment || flags != 0) PutLe32(epb, 0); // opt_endofopt
        out = Block(6, epb);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!PutLocked(out)) return false;
    // Reached only after a successful flush, so dropped records and the file header are not
    // counted.
    ++count_;
    return true;
}

bool Writer::Ok() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_.empty();
}

// Returns a copy made under the lock, since another thread's Write may set the text.
std::string Writer::Error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

uint64_t Writer::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

} // namespace talvek::capture
