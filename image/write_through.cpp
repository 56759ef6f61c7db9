#include "driver/talvek_driver.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

constexpr int64_t kMaxWordAddress = std::numeric_limits<int32_t>::max();

void WriteAreaBits(const VarInfo& var, const uint8_t* data, int64_t dataSize,
                   const RegisterImage::Area& area, MirrorJournal& journal, MirrorJournal::Id id) {
    // Bit B of an area lives in word B / 16, byte 2 * (B / 16) + (B % 16) / 8, which is simply
    // byte B / 8, as bit B % 8 of it. Only data bytes that exist write a bit, only bits inside
    // the area are written; the range is worked out wide so that no address can overflow.
    const int64_t address = var.address;
    const int64_t areaBits = int64_t(area.size) * 8;
    const int64_t first = std::max<int64_t>(0, -address);
    const int64_t last = std::min({int64_t(var.count), dataSize, areaBits - address});
    for (int64_t i = first; i < last; ++i) {
        const int64_t bit = address + i;
        journal.Touch(id, area.bytes + 2 * (bit >> 4));
        const uint8_t mask = uint8_t(1u << (bit & 7));
        if (data[i] == 1)
            area.bytes[bit >> 3] |= mask;
        else
            area.bytes[bit >> 3] &= uint8_t(~mask);
    }
}

void WriteAreaWords(const VarInfo& var, const uint8_t* data, int64_t dataSize,
                    const RegisterImage::Area& area, MirrorJournal& journal, MirrorJournal::Id id) {
    // Word k takes data bytes 2k (low) and 2k + 1 (high); a word without both is skipped.
    const int64_t address = var.address;
    const int64_t first = std::max<int64_t>(0, -address);
    const int64_t last = std::min({int64_t(var.count), dataSize / 2, area.size / 2 - address});
    for (int64_t k = first; k < last; ++k) {
        journal.Touch(id, area.bytes + 2 * (address + k));
        area.bytes[2 * (address + k)] = data[2 * k];
        area.bytes[2 * (address + k) + 1] = data[2 * k + 1];
    }
}

void WriteBlockBits(const VarInfo& var, const uint8_t* data, int64_t dataSize,
                    RegisterImage& image, MirrorJournal::Id id) {
    // One block per 16-bit word of the bit range. Bits without a data byte are not written and
    // get no block: a huge count with a few data bytes must not fill memory with empty blocks.
    const int64_t address = var.address;
    const int64_t first = std::max<int64_t>(0, -address);
    const int64_t last = std::min<int64_t>(var.count, dataSize);
    int64_t word = -1;
    int blk = -1;
    for (int64_t i = first; i < last; ++i) {
        const int64_t bit = address + i; // below 2^32, so bit / 16 fits an int
        if ((bit >> 4) != word) {
            word = bit >> 4;
            blk = image.FindOrCreateBlockAfter(blk, var.station, var.regType, int(word));
        }
        StationBlock& block = image.Block(blk);
        if (block.size < 2) continue;
        image.journal.Touch(id, blk, block);
        // Bits 0..7 of the word are in byte 0, bits 8..15 in byte 1.
        uint8_t& byte = block.bytes[(bit & 15) >> 3];
        const uint8_t mask = uint8_t(1u << (bit & 7));
        if (data[i] == 1)
            byte |= mask;
        else if (data[i] == 0)
            byte &= uint8_t(~mask);
    }
}

void WriteBlockWords(const VarInfo& var, const uint8_t* data, int64_t dataSize,
                     RegisterImage& image, MirrorJournal::Id id) {
    // Word k replaces its block's bytes by data bytes 2k and 2k + 1. Words without both bytes,
    // and word numbers outside 0..INT_MAX, are skipped and get no block.
    const int64_t address = var.address;
    const int64_t first = std::max<int64_t>(0, -address);
    const int64_t last =
        std::min({int64_t(var.count), dataSize / 2, kMaxWordAddress - address + 1});
    int blk = -1;
    for (int64_t k = first; k < last; ++k) {
        blk = image.FindOrCreateBlockAfter(blk, var.station, var.regType, int(address + k));
        StationBlock& block = image.Block(blk);
        image.journal.Touch(id, blk, block);
        block.bytes[0] = data[2 * k];
        block.bytes[1] = data[2 * k + 1];
        block.size = 2;
    }
}

} // namespace

void WriteThroughImage(const VarInfo& var, bool perVarStation, RegisterImage& image,
                       MirrorJournal::Id journal) {
    const int64_t dataSize = var.data.size();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(var.data.constData());
    const bool bitType = var.regType >= 0 && var.regType <= 7;
    const bool wordType = var.regType >= 8 && var.regType <= 15; // type 16 is never mirrored

    if (!perVarStation) {
        const RegisterImage::Area area = image.AreaFor(var.regType);
        if (!area.bytes) return;
        if (bitType) WriteAreaBits(var, data, dataSize, area, image.journal, journal);
        if (wordType) WriteAreaWords(var, data, dataSize, area, image.journal, journal);
        return;
    }
    if (bitType) WriteBlockBits(var, data, dataSize, image, journal);
    if (wordType) WriteBlockWords(var, data, dataSize, image, journal);
}

void Talvek_CPU::WriteThrough(const VarInfo& var, bool mirror) {
    // Without settings there is no mode to write in.
    if (!comInfo) return;
    QMutexLocker lock(&imageMutex);
    try {
        // A mirror of a write not yet confirmed keeps what it changes in a journal, so that
        // the write can be taken back out of the image if it is abandoned.
        const MirrorJournal::Id journal = mirror ? image.journal.Open(var.data) : 0;
        WriteThroughImage(var, PerVarStation(), image, journal);
    } catch (const std::bad_alloc&) {
        // Out of memory for a new station block: the words written so far stay written, and the
        // block list and its index are consistent. Nothing may be thrown to the host.
    }
}

void Talvek_CPU::SettleMirrors(const QByteArray& writeData, bool confirmed) {
    if (writeData.isEmpty()) return;
    QMutexLocker lock(&imageMutex);
    image.journal.Settle(writeData, confirmed, image);
}

void Talvek_CPU::TransferMirrors(const QByteArray& from, const QByteArray& to) {
    if (from.isEmpty()) return;
    QMutexLocker lock(&imageMutex);
    image.journal.Transfer(from, to, image);
}
