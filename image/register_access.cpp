// The host's two data calls: GetRegisterData copies values out of the register image or the
// station blocks, SetRegisterData queues write requests or writes into the image directly.
#include "driver/talvek_driver.h"
#include "lists/write_list_adder.h"
#include "protocol/frames.h"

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
constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

// Blocks fetched ahead of a run of words (a block is 20 bytes: three per cache line and more).
constexpr int64_t kPrefetchAhead = 48;

bool IsBitType(int regType) {
    return regType >= 0 && regType <= 7;
}

void ReadAreaBits(const RegisterImage::Area& area, int64_t p, int64_t count, uint8_t* dst) {
    // Bit B is bit B % 8 of byte B / 8 (word B / 16, low byte for bits 0..7). Bits past the end
    // of the area read as 0.
    const int64_t inArea = std::max<int64_t>(0, std::min(count, int64_t(area.size) * 8 - p));
    for (int64_t i = 0; i < inArea; ++i) {
        const int64_t bit = p + i;
        dst[i] = uint8_t((area.bytes[bit >> 3] >> (bit & 7)) & 1);
    }
    std::memset(dst + inArea, 0, std::size_t(count - inArea));
}

void ReadAreaWords(const RegisterImage::Area& area, int64_t p, int64_t count, uint8_t* dst) {
    // The area holds the words as the host wants them, low byte first: one copy of the part
    // inside the area, zeros for the words past its end.
    const int64_t inArea = std::max<int64_t>(0, std::min(count, int64_t(area.size) / 2 - p));
    if (inArea > 0) std::memcpy(dst, area.bytes + 2 * p, std::size_t(2 * inArea));
    std::memset(dst + 2 * inArea, 0, std::size_t(2 * (count - inArea)));
}

void ReadBlockBits(const RegisterImage& image, int station, int regType, int64_t p, int64_t count,
                   uint8_t* dst) {
    // One block per word of the bit range, looked up once per word. Bit B is bit B % 8 of block
    // byte (B % 16) / 8; a word without a block, or a block too short to hold that byte, reads as
    // 0. Reading creates no block: a screen may ask for any station and address, and only what
    // was decoded or written takes memory.
    int64_t word = -1;
    int blk = -1;
    int lastFound = -1;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t bit = p + i; // below 2^32, so bit / 16 fits an int
        if ((bit >> 4) != word) {
            word = bit >> 4;
            blk = image.FindBlockAfter(lastFound, station, regType, int(word));
            if (blk >= 0) lastFound = blk;
        }
        const int n = int((bit & 15) >> 3);
        if (blk < 0) {
            dst[i] = 0;
            continue;
        }
        const StationBlock& block = image.Block(blk);
        dst[i] = block.size > n ? uint8_t((block.bytes[n] >> (bit & 7)) & 1) : 0;
    }
}

void ReadBlockWords(const RegisterImage& image, int station, int regType, int64_t p, int64_t count,
                    uint8_t* dst) {
    // One block per word; a word without a block, or a block with fewer than two bytes, reads
    // as 0, 0, and reading creates no block. Word numbers past INT_MAX cannot name a block:
    // they read as 0, 0.
    const int64_t named = std::max<int64_t>(0, std::min(count, kMaxAddress - p + 1));
    int blk = -1;
    int64_t fetchedUpTo = 0; // words below this have been asked for by PrefetchWords
    for (int64_t i = 0; i < named; ++i) {
        const int previous = blk;
        const int found = image.FindBlockAfter(blk, station, regType, int(p + i));
        if (found >= 0) blk = found;
        if (i == 0 && found >= 0) {
            // The blocks of the words to come most likely follow this one: fetch the lines of
            // the first stretch at once, then keep a stretch ahead.
            for (int64_t a = 1; a < kPrefetchAhead && a < named; a += 3)
                image.PrefetchBlock(blk + a);
        } else if (found != previous + 1 && i + 1 >= fetchedUpTo) {
            // Not a run of consecutive blocks after all: fetch the blocks of the next words
            // wherever they are, 64 at a time.
            image.PrefetchWords(station, regType, p + i + 1, named - i - 1);
            fetchedUpTo = i + 1 + 64;
        } else if (i + kPrefetchAhead < named) {
            image.PrefetchBlock(blk + kPrefetchAhead);
        }
        if (found >= 0 && image.Block(found).size >= 2) {
            dst[2 * i] = image.Block(found).bytes[0];
            dst[2 * i + 1] = image.Block(found).bytes[1];
        } else {
            dst[2 * i] = 0;
            dst[2 * i + 1] = 0;
        }
    }
    std::memset(dst + 2 * named, 0, std::size_t(2 * (count - named)));
}

std::vector<int64_t> RemainingPieces(const WriteListAdder& adder, const VarInfo& record, int p,
                                     int64_t from, int64_t last, int64_t m, int64_t count) {
    // Offsets k (from `from` to below `last`, in steps of m from 0) of the pieces whose target
    // is waiting in the full list, in piece order: the only pieces that can still be queued.
    std::vector<int64_t> offsets;
    if (from >= last) return offsets;
    for (const auto& entry : adder.FirstPositions()) {
        const WriteTarget& t = entry.first;
        if (t.station != record.station || t.regType != record.regType) continue;
        const int64_t k = int64_t(t.address) - p;
        if (k < from || k >= last || k % m != 0) continue;
        if (t.count != std::min<int64_t>(m, count - k)) continue;
        offsets.push_back(k);
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

} // namespace

int Talvek_CPU::GetRegisterData(int regType, const QString* addressText, int station,
                                QByteArray* out, int count) {
    if (!comInfo) return 0;
    const int p = ConvertAddress(regType, addressText ? *addressText : QString());
    if (p < 0 || !out) return 0;
    if (regType < 0 || regType > 16 || count < 1) return 1;

    // One byte per bit, two per word; an output that no byte array can hold is refused.
    const bool bits = IsBitType(regType);
    const int64_t bytes = bits ? int64_t(count) : 2 * int64_t(count);
    if (bytes > kMaxBytes) return 0;
    try {
        // A shorter out grows to fit; a longer one keeps its length and its tail.
        if (out->size() < bytes) out->resize(int(bytes));
        uint8_t* dst = reinterpret_cast<uint8_t*>(out->data());

        QMutexLocker lock(&imageMutex);
        if (!PerVarStation()) {
            const RegisterImage::Area area = image.AreaFor(regType);
            if (bits)
                ReadAreaBits(area, p, count, dst);
            else
                ReadAreaWords(area, p, count, dst);
        } else if (bits) {
            ReadBlockBits(image, station, regType, p, count, dst);
        } else {
            ReadBlockWords(image, station, regType, p, count, dst);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the output: nothing is thrown to the host.
        return 0;
    }
    return 1;
}

int Talvek_CPU::SetRegisterData(const QString* name, int regType, const QString* addressText,
                                int station, const QByteArray* values, int count, int ownerId,
                                int itemId) {
    if (!comInfo) return 0;
    const int p = ConvertAddress(regType, addressText ? *addressText : QString());
    if (p < 0 || !values) return 0;

    // The write record, reused for every request queued below.
    VarInfo record{};
    record.ownerId = ownerId;
    record.itemId = itemId;
    record.writeFlag = 1;
    record.framing = comInfo->binaryMode;
    record.reqKind = comInfo->defaultReqKind;
    record.status = 0;
    if (name) record.name = *name;
    if (addressText) record.addressText = *addressText;
    record.regType = regType;
    record.station = PerVarStation() ? station : comInfo->defaultStation;
    record.auxA = 0;
    record.auxB = 0;

    if (comInfo->writeMode != 2) {
        // Local write: straight into the image, nothing queued.
        record.address = p;
        record.count = count;
        record.data = *values;
        WriteThrough(record);
        return 1;
    }
    if (regType < 0 || regType > 16 || count < 1) return 0;

    try {
        QMutexLocker lock(&listMutex);
        WriteListAdder adder(writeList);
        return QueueHostWrite(adder, record, p, *values, count);
    } catch (const std::bad_alloc&) {
        // Out of memory part way: what was queued stays queued; nothing is thrown to the host.
        return 0;
    }
}

int Talvek_CPU::QueueHostWrite(WriteListAdder& adder, VarInfo& record, int p,
                               const QByteArray& values, int count) {
    const char* src = values.constData();
    const int64_t have = values.size();
    // Each piece is offered to the write list in turn; a piece that is queued (appended, or
    // replacing the waiting write for its target, whose mirrors it takes over) is mirrored at
    // once while the last answer failed. A piece the full list drops is not mirrored: it will
    // never be sent. The result is the list's length after the last piece.
    const auto offer = [&](const VarInfo& piece) {
        QByteArray replaced;
        const WriteListAdder::Outcome outcome = adder.Add(piece, &replaced);
        if (outcome == WriteListAdder::Outcome::Dropped) return;
        if (outcome == WriteListAdder::Outcome::Replaced) TransferMirrors(replaced, piece.data);
        if (errorFlag) WriteThrough(piece, true);
    };
    const auto pieceData = [&](int64_t from, int64_t bytes) {
        QByteArray data(int(bytes), '\0');
        const int64_t copy = std::max<int64_t>(0, std::min(bytes, have - from));
        if (copy > 0) std::memcpy(data.data(), src + from, std::size_t(copy));
        return data;
    };

    if (IsBitType(record.regType)) {
        // One request per bit, each carrying its one data byte (0 when values has none).
        // Bit addresses past INT_MAX cannot be named in a request: the run stops there.
        record.count = 1;
        const int64_t last = std::min<int64_t>(count, kMaxAddress - p + 1);
        int64_t i = 0;
        for (; i < last && !adder.Full(); ++i) {
            record.address = int32_t(p + i);
            record.data = pieceData(i, 1);
            offer(record);
        }
        // The list is full: a later bit can only replace the write waiting for it. Those
        // writes are found from the list's side, so the cost does not grow with the count.
        for (const int64_t k : RemainingPieces(adder, record, p, i, last, 1, count)) {
            record.address = int32_t(p + k);
            record.data = pieceData(k, 1);
            offer(record);
        }
        return adder.Size();
    }

    // Word types: pieces of at most M words, two data bytes per word, zeros past the end of
    // values. A piece is never longer than one frame of the record's framing can carry, so
    // every piece goes out with a checksum the device accepts, and a piece's data is what its
    // frame sends (at most 64 KB, whatever M and the count).
    const int64_t m = std::min<int64_t>(BlockWords(), MaxWriteWords(record.framing));
    const int64_t last = std::min<int64_t>(count, kMaxAddress - p + 1);
    int64_t start = 0;
    for (; start < last && !adder.Full(); start += m) {
        const int64_t length = std::min<int64_t>(m, count - start);
        record.address = int32_t(p + start);
        record.count = int32_t(length);
        record.data = pieceData(2 * start, 2 * length);
        offer(record);
    }
    for (const int64_t k : RemainingPieces(adder, record, p, start, last, m, count)) {
        const int64_t length = std::min<int64_t>(m, count - k);
        record.address = int32_t(p + k);
        record.count = int32_t(length);
        record.data = pieceData(2 * k, 2 * length);
        offer(record);
    }
    return adder.Size();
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
