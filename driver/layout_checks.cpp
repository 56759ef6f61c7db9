// Compile-time checks of the host records' layout. The host reads and writes these members at
// fixed positions, so any change of order, width or padding must fail the build.
#include "talvek_cpu.h"

#include <cstddef>

namespace {

constexpr std::size_t P = sizeof(void*);       // 4 on 32-bit hosts, 8 on 64-bit ones
constexpr std::size_t S = sizeof(QString);     // one pointer (Qt 5) or three (Qt 6)
constexpr std::size_t B = sizeof(QByteArray);  // same as QString

static_assert(P == 4 || P == 8, "32-bit or 64-bit pointers");
static_assert(S == P || S == 3 * P, "QString is one or three pointers wide");
static_assert(B == S, "QByteArray and QString have the same size");

// ComInfo: nineteen 32-bit members, nothing in between.
static_assert(offsetof(ComInfo, reserved1) == 0, "");
static_assert(offsetof(ComInfo, maxBlockWords) == 16, "");
static_assert(offsetof(ComInfo, defaultStation) == 24, "");
static_assert(offsetof(ComInfo, retryLimit) == 28, "");
static_assert(offsetof(ComInfo, retryCount) == 32, "");
static_assert(offsetof(ComInfo, perVarStation) == 36, "");
static_assert(offsetof(ComInfo, setupCount) == 40, "");
static_assert(offsetof(ComInfo, framesPerRequest) == 44, "");
static_assert(offsetof(ComInfo, framesDone) == 48, "");
static_assert(offsetof(ComInfo, setupFlag) == 52, "");
static_assert(offsetof(ComInfo, binaryMode) == 56, "");
static_assert(offsetof(ComInfo, defaultReqKind) == 60, "");
static_assert(offsetof(ComInfo, writeMode) == 64, "");
static_assert(offsetof(ComInfo, cycleDone) == 68, "");
static_assert(offsetof(ComInfo, hostHandle) == 72, "");
static_assert(sizeof(ComInfo) == 76, "");

// VarInfo: six integers, two texts, six integers, the data bytes.
static_assert(offsetof(VarInfo, ownerId) == 0, "");
static_assert(offsetof(VarInfo, itemId) == 4, "");
static_assert(offsetof(VarInfo, writeFlag) == 8, "");
static_assert(offsetof(VarInfo, framing) == 12, "");
static_assert(offsetof(VarInfo, reqKind) == 16, "");
static_assert(offsetof(VarInfo, status) == 20, "");
static_assert(offsetof(VarInfo, name) == 24, "");
static_assert(offsetof(VarInfo, addressText) == 24 + S, "");
static_assert(offsetof(VarInfo, regType) == 24 + 2 * S, "");
static_assert(offsetof(VarInfo, address) == 28 + 2 * S, "");
static_assert(offsetof(VarInfo, station) == 32 + 2 * S, "");
static_assert(offsetof(VarInfo, count) == 36 + 2 * S, "");
static_assert(offsetof(VarInfo, auxA) == 40 + 2 * S, "");
static_assert(offsetof(VarInfo, auxB) == 44 + 2 * S, "");
static_assert(offsetof(VarInfo, data) == 48 + 2 * S, "");
static_assert(sizeof(VarInfo) == 48 + 2 * S + B, "");
// The figures for the two builds hosts use most: Qt 5 with 32-bit and with 64-bit pointers.
static_assert(S != P || sizeof(VarInfo) == (P == 4 ? 60u : 72u), "");

// ReadVarItem: eight bytes of small members, two texts, the count.
static_assert(offsetof(ReadVarItem, regType) == 1, "");
static_assert(offsetof(ReadVarItem, station) == 2, "");
static_assert(offsetof(ReadVarItem, reserved1) == 3, "");
static_assert(offsetof(ReadVarItem, addressText) == 8, "");
static_assert(offsetof(ReadVarItem, name) == 8 + S, "");
static_assert(offsetof(ReadVarItem, count) == 8 + 2 * S, "");

// RequestEntry: the frame, four integers, the variable, three reserved integers.
static_assert(offsetof(RequestEntry, frame) == 0, "");
static_assert(offsetof(RequestEntry, frameLength) == B, "");
static_assert(offsetof(RequestEntry, expectedLength) == B + 4, "");
static_assert(offsetof(RequestEntry, dataOffset) == B + 8, "");
static_assert(offsetof(RequestEntry, dataLength) == B + 12, "");
static_assert(offsetof(RequestEntry, var) == B + 16, "");
static_assert(offsetof(RequestEntry, reserved1) == B + 16 + sizeof(VarInfo), "");
static_assert(offsetof(RequestEntry, reserved2) == B + 20 + sizeof(VarInfo), "");
static_assert(offsetof(RequestEntry, reserved3) == B + 24 + sizeof(VarInfo), "");

} // namespace
