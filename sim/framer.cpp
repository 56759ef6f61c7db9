// Request stream framing for both framings.
//
// ASCII frames are STX, printable characters and ETX; their content never holds STX or ETX,
// so ETX ends them. Binary frames are delimited by their header: a read is 22 bytes, a write
// 22 + D bytes where D follows from the count and register type (one byte per bit, two per
// word), because the length byte only holds (22 + D) mod 256. Every candidate must pass its
// checksum before it is taken; a candidate that fails is given up and the scan moves one byte
// on (or past a whole checksum-failed ASCII frame), so the stream resynchronises after noise.
#include "sim_core.h"

namespace talvek {
namespace sim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// Largest word write: the whole "a" area, 32768 words of four characters, plus 14.
constexpr size_t kMaxAsciiFrame = 4 * 32768 + 14;
// Length byte, ownerId, writeFlag, reqKind, station, regType (2), address (4), count (2),
// auxA (4), auxB (4): 21 header bytes; a read adds only the sum byte.
constexpr size_t kBinaryRead = 22;

inline char HexDigit(unsigned v) {
    return "0123456789ABCDEF"[v & 15u];
}

} // namespace

StreamFramer::StreamFramer() {
    buffer_.reserve(4096);
}

void StreamFramer::Reset() {
    buffer_.clear();
    start_ = 0;
    asciiScanned_ = 0;
}

void StreamFramer::Compact() {
    if (start_ == 0) return;
    if (start_ == buffer_.size()) {
        buffer_.clear();
    } else {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        if (asciiScanned_ >= start_)
            asciiScanned_ -= start_;
        else
            asciiScanned_ = 0;
    }
    start_ = 0;
}

void StreamFramer::Push(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // Consumed bytes are dropped before new ones arrive, so frame pointers handed out by
    // Next stay valid until this call.
    Compact();
    buffer_.insert(buffer_.end(), data, data + size);
}

StreamFramer::Scan StreamFramer::ScanAscii(size_t pos, size_t& length) {
    const size_t end = buffer_.size();
    size_t i = asciiScanned_ > pos ? asciiScanned_ : pos + 1;
    for (; i < end; ++i) {
        const uint8_t c = buffer_[i];
        if (c == kEtx) break;
        if (c < 0x20 || c > 0x7E) return Scan::Invalid;
        if (i - pos + 1 >= kMaxAsciiFrame) return Scan::Invalid;
    }
    if (i == end) {
        asciiScanned_ = i;
        return Scan::NeedMore;
    }
    length = i - pos + 1;
    // STX, command, two checksum characters, ETX at the least.
    if (length < 5) return Scan::Invalid;
    unsigned sum = 0;
    for (size_t k = pos + 1; k + 3 < pos + length; ++k) sum += buffer_[k];
    if (buffer_[pos + length - 3] != uint8_t(HexDigit(sum >> 4)) ||
        buffer_[pos + length - 2] != uint8_t(HexDigit(sum)))
        return Scan::BadChecksum;
    return Scan::Frame;
}

StreamFramer::Scan StreamFramer::ScanBinary(size_t pos, size_t& length) const {
    const size_t avail = buffer_.size() - pos;
    const uint8_t lengthByte = buffer_[pos];
    if (avail < 3) return Scan::NeedMore;
    const uint8_t writeFlag = buffer_[pos + 2];
    // A read (and any other direction value) has the fixed 22-byte layout.
    if (writeFlag != 1 && lengthByte != kBinaryRead) return Scan::Invalid;
    if (avail < 13) return Scan::NeedMore;
    size_t frameLength = kBinaryRead;
    if (writeFlag == 1) {
        // regType at offsets 5..6 and count at 11..12, most significant byte first.
        const int regType = int16_t(uint16_t(buffer_[pos + 5] << 8 | buffer_[pos + 6]));
        const size_t count = size_t(buffer_[pos + 11]) << 8 | buffer_[pos + 12];
        size_t data = 0;
        bool known = true;
        if (regType >= 0 && regType <= 7)
            data = count; // one byte per bit
        else if (regType >= 8 && regType <= 16)
            data = 2 * count; // two bytes per word
        else
            known = false;
        if (!known || ((kBinaryRead + data) & 0xFF) != lengthByte) {
            // The data does not match the count (or the type is unknown): the length byte
            // is then the only guide, taken as unwrapped.
            if (lengthByte < kBinaryRead) return Scan::Invalid;
            data = size_t(lengthByte) - kBinaryRead;
        }
        frameLength = kBinaryRead + data;
    }
    if (avail < frameLength) return Scan::NeedMore;
    unsigned sum = 0;
    for (size_t k = pos; k < pos + frameLength - 1; ++k) sum += buffer_[k];
    if (uint8_t(sum) != buffer_[pos + frameLength - 1]) return Scan::BadChecksum;
    length = frameLength;
    return Scan::Frame;
}

StreamFramer::Scan StreamFramer::ScanAt(size_t pos, size_t& length, FrameKind& kind) {
    if (buffer_[pos] == kStx) {
        // Byte 2 tells the framings apart: a device code letter in an ASCII frame, the write
        // flag 0x01 in a binary write whose length byte happens to be 0x02.
        if (buffer_.size() - pos < 3) return Scan::NeedMore;
        if (buffer_[pos + 2] != 0x01) {
            kind = FrameKind::Ascii;
            return ScanAscii(pos, length);
        }
    }
    kind = FrameKind::Binary;
    return ScanBinary(pos, length);
}

bool StreamFramer::Next(Frame& frame) {
    while (start_ < buffer_.size()) {
        size_t length = 0;
        FrameKind kind = FrameKind::Ascii;
        switch (ScanAt(start_, length, kind)) {
        case Scan::Frame:
            frame.kind = kind;
            frame.data = buffer_.data() + start_;
            frame.size = length;
            start_ += length;
            asciiScanned_ = 0;
            return true;
        case Scan::NeedMore:
            return false;
        case Scan::BadChecksum:
            ++checksumErrors_;
            // An ASCII frame is well delimited: nothing else can start inside it. A binary
            // candidate may be noise that covers the start of a real frame, so move one on.
            start_ += kind == FrameKind::Ascii ? length : 1;
            asciiScanned_ = 0;
            break;
        case Scan::Invalid:
            ++skipped_;
            ++start_;
            asciiScanned_ = 0;
            break;
        }
    }
    return false;
}

void StreamFramer::DiscardPartial() {
    if (start_ < buffer_.size()) {
        ++skipped_;
        ++start_;
        asciiScanned_ = 0;
    }
}

} // namespace sim
} // namespace talvek
