// Helpers shared by the two frame builders.
#ifndef TALVEK_FRAME_UTIL_H
#define TALVEK_FRAME_UTIL_H

#include "talvek_cpu.h"

#include <cstdint>

// A frame of `length` bytes to write into. A recycled entry's buffer is reused when nobody else
// holds it and it is big enough; the capacity is marked as kept, so a shorter frame does not give
// it back. A buffer still shared (the host kept a copy) is left to its other holder.
inline char* FrameBuffer(QByteArray& frame, int length) {
    if (!frame.isDetached() || frame.capacity() < length) frame = QByteArray();
    frame.reserve(length);
    frame.resize(length);
    return frame.data();
}

// A number computed wide, cut to the 32 bits of an entry member (two's complement).
inline int32_t Cut32(int64_t value) {
    return int32_t(uint32_t(uint64_t(value)));
}

// Fills the rest of the entry: the four numbers of the expected answer, a copy of the record
// and the reserved members.
inline void SetEntry(RequestEntry& entry, const VarInfo& var, int64_t frameLength,
                     int64_t expectedLength, int64_t dataOffset, int64_t dataLength) {
    entry.frameLength = Cut32(frameLength);
    entry.expectedLength = Cut32(expectedLength);
    entry.dataOffset = Cut32(dataOffset);
    entry.dataLength = Cut32(dataLength);
    entry.var = var;
    entry.reserved1 = 0;
    entry.reserved2 = 0;
    entry.reserved3 = 0;
}

#endif
