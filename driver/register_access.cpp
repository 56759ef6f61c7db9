// The host's two data calls: GetRegisterData copies values out of the register image or the
// station blocks (image/image_read.cpp), SetRegisterData queues write requests or writes into
// the image directly.
#include "driver/talvek_driver.h"
#include "protocol/frames.h"
#include "protocol/register_types.h"
#include "protocol/spans.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

// The largest byte array handled for the host: what fits an int, less room for the array's
// header and terminating zero (a Qt 5 QByteArray holds a little under INT_MAX bytes).
constexpr int64_t kMaxBytes = int64_t(std::numeric_limits<int>::max()) - 64;

std::vector<int64_t> RemainingPieces(const WriteList& list, const VarInfo& record, int p,
                                     int64_t from, int64_t last, int64_t m, int64_t count) {
    // Offsets k (from `from` to below `last`, in steps of m from 0) of the pieces whose target
    // is waiting in the full list (from position 1 on), in piece order: the only pieces that
    // can still be queued.
    std::vector<int64_t> offsets;
    if (from >= last) return offsets;
    for (int i = 1; i < list.size(); ++i) {
        const WriteTarget t = WriteTarget::Of(list.at(i));
        if (t.station != record.station || t.regType != record.regType) continue;
        const int64_t k = int64_t(t.address) - p;
        if (k < from || k >= last || k % m != 0) continue;
        if (t.count != std::min<int64_t>(m, count - k)) continue;
        offsets.push_back(k);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return offsets;
}

} // namespace

int Talvek_CPU::GetRegisterData(int regType, const QString* addressText, int station,
                                QByteArray* out, int count) {
    const ComInfo* const info = Settings();
    if (!info) return 0;
    const int p = ConvertHostAddress(regType, addressText ? *addressText : QString());
    if (p < 0 || !out) return 0;
    if (!IsRegisterType(regType) || count < 1) return 1;

    // One byte per bit, two per word; an output that no byte array can hold is refused.
    const bool bits = IsBitType(regType);
    const int64_t bytes = bits ? int64_t(count) : 2 * int64_t(count);
    if (bytes > kMaxBytes) return 0;
    try {
        // A shorter out grows to fit; a longer one keeps its length and its tail.
        if (out->size() < bytes) out->resize(int(bytes));
        uint8_t* dst = reinterpret_cast<uint8_t*>(out->data());

        QMutexLocker lock(&imageMutex);
        ReadImage(image, PerVarStation(*info), station, regType, p, count, dst);
    } catch (const std::bad_alloc&) {
        // No memory for the output: nothing is thrown to the host.
        return 0;
    }
    return 1;
}

int Talvek_CPU::SetRegisterData(const QString* name, int regType, const QString* addressText,
                                int station, const QByteArray* values, int count, int ownerId,
                                int itemId) {
    const ComInfo* const info = Settings();
    if (!info) return 0;
    const int p = ConvertHostAddress(regType, addressText ? *addressText : QString());
    if (p < 0 || !values) return 0;

    // The write record, reused for every request queued below.
    VarInfo record{};
    record.ownerId = ownerId;
    record.itemId = itemId;
    record.writeFlag = 1;
    record.framing = info->binaryMode;
    record.reqKind = info->defaultReqKind;
    record.status = 0;
    if (name) record.name = *name;
    if (addressText) record.addressText = *addressText;
    record.regType = regType;
    record.station = PerVarStation(*info) ? station : info->defaultStation;
    record.auxA = 0;
    record.auxB = 0;

    if (info->writeMode != 2) {
        // Local write: straight into the image, nothing queued.
        record.address = p;
        record.count = count;
        record.data = *values;
        WriteThrough(record);
        return 1;
    }
    if (!IsRegisterType(regType) || count < 1) return 0;

    // The most bits or words of one piece (see QueueHostWrite).
    const int64_t m = IsBitType(regType)
                          ? 1
                          : std::min<int64_t>(BlockWords(*info), MaxWriteWords(record.framing));
    try {
        QMutexLocker lock(&listMutex);
        return QueueHostWrite(record, p, *values, count, m);
    } catch (const std::bad_alloc&) {
        // Out of memory part way: what was queued stays queued; nothing is thrown to the host.
        return 0;
    }
}

int Talvek_CPU::QueueHostWrite(VarInfo& record, int p, const QByteArray& values, int count,
                               int64_t m) {
    const char* src = values.constData();
    const int64_t have = values.size();
    // Each piece is offered to the write list in turn; a piece that is queued (appended, or
    // replacing the waiting write for its target, whose mirrors it takes over) is mirrored at
    // once while the last answer failed. A piece the full list drops is not mirrored: it will
    // never be sent. The result is the list's length after the last piece.
    const auto offer = [&](const VarInfo& piece) {
        QByteArray replaced;
        const WriteAdd outcome = AddFilteredWrite(writeList, piece, &replaced);
        if (outcome == WriteAdd::Dropped) return;
        if (outcome == WriteAdd::Replaced) TransferMirrors(replaced, piece.data);
        if (errorFlag) WriteThrough(piece, true);
    };
    const auto pieceData = [&](int64_t from, int64_t bytes) {
        QByteArray data(int(bytes), '\0');
        const int64_t copy = std::max<int64_t>(0, std::min(bytes, have - from));
        if (copy > 0) std::memcpy(data.data(), src + from, std::size_t(copy));
        return data;
    };

    // Bit types: one request per bit, each carrying its one data byte (0 when values has none).
    // Word types: pieces of at most M words, two data bytes per word, zeros past the end of
    // values. A piece is never longer than one frame of the record's framing can carry, so
    // every piece goes out with a checksum the device accepts, and a piece's data is what its
    // frame sends (at most 64 KB, whatever M and the count). Addresses past the largest a
    // request can name end the run (PieceRange).
    const int64_t bytesPerUnit = IsBitType(record.regType) ? 1 : 2;
    const PieceRange range(p, count, m);
    const auto offerPiece = [&](int64_t offset, int64_t length) {
        record.address = int32_t(p + offset);
        record.count = int32_t(length);
        record.data = pieceData(bytesPerUnit * offset, bytesPerUnit * length);
        offer(record);
    };
    int64_t k = 0;
    for (; k < range.Count() && writeList.size() < kListLimit; ++k) {
        const PieceRange::Piece piece = range.At(k);
        offerPiece(piece.offset, piece.length);
    }
    // The list is full: a later piece can only replace the write waiting for it. Those writes
    // are found from the list's side, so the cost does not grow with the count.
    const int64_t next = k * m;
    for (const int64_t offset :
         RemainingPieces(writeList, record, p, next, range.EndOffset(), m, count))
        offerPiece(offset, std::min<int64_t>(m, count - offset));
    return writeList.size();
}

extern "C" {

TALVEK_CPU_API int GetRegisterData(const QString* /*name*/, int regType, const QString* addressText,
                                   int station, QByteArray* out, int count) {
    return NoThrow(0, [&] {
        return TheDriver().GetRegisterData(regType, addressText, station, out, count);
    });
}

TALVEK_CPU_API int SetRegisterData(const QString* name, int regType, const QString* addressText,
                                   int station, const QByteArray* values, int count, int ownerId,
                                   int itemId) {
    return NoThrow(0, [&] {
        return TheDriver().SetRegisterData(name, regType, addressText, station, values, count,
                                           ownerId, itemId);
    });
}
}
