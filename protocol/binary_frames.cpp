// Binary request frames: the record serialised member by member, most significant byte first,
// between a length byte and a one-byte sum.
#include "protocol/frames.h"

#include "protocol/frame_util.h"

#include <cstring>

namespace {

// Offset of the data bytes (and, in a read frame, of the sum byte).
constexpr int kHeader = 21;

// The low `width` bytes of a member, most significant first (two's complement).
inline uint8_t* PutBig(uint8_t* p, int32_t value, int width) {
    const uint32_t v = uint32_t(value);
    for (int i = width - 1; i >= 0; --i) *p++ = uint8_t(v >> (8 * i));
    return p;
}

// Offsets 1..20: the nine numeric members in their fixed widths.
inline void PutMembers(uint8_t* p, const VarInfo& var) {
    p = PutBig(p, var.ownerId, 1);
    p = PutBig(p, var.writeFlag, 1);
    p = PutBig(p, var.reqKind, 1);
    p = PutBig(p, var.station, 1);
    p = PutBig(p, var.regType, 2);
    p = PutBig(p, var.address, 4);
    p = PutBig(p, var.count, 2);
    p = PutBig(p, var.auxA, 4);
    PutBig(p, var.auxB, 4);
}

// Length byte (the whole frame modulo 256) at offset 0, sum of offsets 0 .. length - 2 last.
inline void PutLengthAndSum(uint8_t* frame, int length) {
    frame[0] = uint8_t(length & 0xFF);
    frame[length - 1] = uint8_t(ByteSum(frame, length - 1) & 0xFF);
}

// The station travels in one byte and the count in two: cut, they would name another station,
// or other words or bits than the record's, and a read's expected answer length would no longer
// match what the device sends.
inline bool FitsFrame(const VarInfo& var) {
    return var.station >= 0 && var.station <= kMaxStation && var.count >= 0 &&
           var.count <= kMaxBinaryCount;
}

} // namespace

bool BuildBinaryRead(const VarInfo& var, RequestEntry& entry) {
    // Put together on the stack and copied in one piece: written byte by byte into the fresh
    // buffer, MinGW gcc 12 at -O3 takes it for Qt's shared empty array and warns
    // (-Wstringop-overflow).
    if (!FitsFrame(var)) return false;
    constexpr int length = kHeader + 1;
    uint8_t frame[length];
    PutMembers(frame + 1, var);
    PutLengthAndSum(frame, length);
    memcpy(FrameBuffer(entry.frame, length), frame, length);
    const int64_t n = var.count;
    SetEntry(entry, var, length, 4 * n + 5, 2, 4 * n);
    return true;
}

bool BuildBinaryWrite(const VarInfo& var, RequestEntry& entry) {
    const int64_t d = var.data.size();
    // A frame whose sum could not cover it, or that could not name its station, is refused
    // (see frames.h).
    if (d > kMaxBinaryWriteData) return false;
    if (!FitsFrame(var)) return false;
    const int length = int(kHeader + d + 1);
    uint8_t* frame = reinterpret_cast<uint8_t*>(FrameBuffer(entry.frame, length));
    uint8_t members[kHeader - 1]; // on the stack, as in BuildBinaryRead
    PutMembers(members, var);
    memcpy(frame + 1, members, sizeof members);
    if (d > 0) memcpy(frame + kHeader, var.data.constData(), size_t(d));
    PutLengthAndSum(frame, length);
    SetEntry(entry, var, length, 5, 0, 0);
    return true;
}
