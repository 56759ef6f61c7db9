#include "driver/talvek_driver.h"
#include "lists/write_list_adder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace {

constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

bool SameOnceRead(const VarInfo& a, const VarInfo& b) {
    return a.ownerId == b.ownerId && a.itemId == b.itemId && a.station == b.station &&
           a.regType == b.regType && a.address == b.address && a.count == b.count;
}

} // namespace

void Talvek_CPU::AppendReadVarUnlocked(const VarInfo& var) {
    readList.append(var);
}

int Talvek_CPU::AddListReadVar(const VarInfo& var) {
    QMutexLocker lock(&listMutex);
    AppendReadVarUnlocked(var);
    return int(readList.size());
}

int Talvek_CPU::AddListWriteVar(const VarInfo& var, int mode) {
    QMutexLocker lock(&listMutex);
    if (mode == 1 || writeList.size() < 2) {
        writeList.append(var);
        return int(writeList.size());
    }
    // Position 0 is the write being sent (or about to be): a newer value for it queues behind.
    // A newer value for any later waiting write replaces that write in place: last write wins
    // and the order of variables does not change.
    for (int i = 1; i < int(writeList.size()); ++i) {
        if (WriteTarget::Of(writeList.at(i)) == WriteTarget::Of(var)) {
            const QByteArray replaced = writeList.at(i).data;
            writeList[i] = var;
            TransferMirrors(replaced, var.data);
            return int(writeList.size());
        }
    }
    if (writeList.size() < kListLimit) writeList.append(var);
    return int(writeList.size());
}

int Talvek_CPU::AddListOnceReadVar(VarInfo& var, int mode) {
    if (mode == 1) {
        QMutexLocker lock(&listMutex);
        onceReadList.append(var);
        return int(onceReadList.size());
    }

    // A register type without a device area can never be read: refused, as SetRegisterData
    // refuses a write of one, before anything of the record changes.
    if (unsigned(var.regType) > 16u) return 0;
    const int p = ConvertAddress(var.regType, var.addressText);
    if (p < 0) return 0;
    var.auxA = 0;
    var.auxB = 0;
    if (!PerVarStation()) var.station = comInfo->defaultStation;

    // Word range of the request: bit types turn their bit address into whole words (one word
    // more than needed when offset + count is a multiple of 16).
    int64_t start = var.address;
    int64_t words = var.count;
    if (var.regType >= 0 && var.regType <= 7) {
        start = p >> 4;
        words = ((int64_t(p) & 15) + int64_t(var.count)) / 16 + 1;
        var.address = int32_t(start);
        var.count = int32_t(words);
    } else if (var.regType >= 8 && var.regType <= 16) {
        start = p;
        var.address = p;
    }

    // Pieces of at most m words from the start word on. A piece whose start would leave the
    // 32-bit address range is not made: its address could not be carried by a record.
    const int64_t m = BlockWords();
    int64_t pieces = words > 0 ? (words + m - 1) / m : 0;
    pieces = std::min(pieces, (kMaxAddress - start) / m + 1);

    QMutexLocker lock(&listMutex);
    for (int64_t k = 0; k < pieces; ++k) {
        if (onceReadList.size() >= kListLimit) {
            // Full: no later piece can be added either. The record ends holding the last
            // piece, as if each had been tried.
            k = pieces - 1;
        }
        const int64_t offset = k * m;
        var.address = int32_t(start + offset);
        var.count = int32_t(std::min(m, words - offset));
        bool waiting = false;
        for (const VarInfo& entry : std::as_const(onceReadList)) {
            if (SameOnceRead(entry, var)) {
                waiting = true;
                break;
            }
        }
        if (!waiting && onceReadList.size() < kListLimit) onceReadList.append(var);
    }
    return int(onceReadList.size());
}

extern "C" {

// A null record adds nothing and reports 0.
TALVEK_CPU_API int AddListReadVar(const VarInfo* var) {
    return NoThrow(0, [&] { return var ? TheDriver().AddListReadVar(*var) : 0; });
}

TALVEK_CPU_API int AddListWriteVar(const VarInfo* var, int mode) {
    return NoThrow(0, [&] { return var ? TheDriver().AddListWriteVar(*var, mode) : 0; });
}

// The filtered add reads the settings record: before SetComInfo it adds nothing.
TALVEK_CPU_API int AddListOnceReadVar(VarInfo* var, int mode) {
    return NoThrow(0, [&] {
        if (!var || (mode != 1 && !TheDriver().comInfo)) return 0;
        return TheDriver().AddListOnceReadVar(*var, mode);
    });
}
}
