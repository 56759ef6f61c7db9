// The variable lists' adds: the read plan's single entries, writes and one-shot reads.
#include "driver/talvek_driver.h"
#include "protocol/register_types.h"
#include "protocol/spans.h"

#include <cstdint>

int Talvek_CPU::AddListReadVar(const VarInfo& var) {
    QMutexLocker lock(&listMutex);
    readList.append(var);
    return int(readList.size());
}

int Talvek_CPU::AddListWriteVar(const VarInfo& var, int mode) {
    QMutexLocker lock(&listMutex);
    if (mode == 1) {
        writeList.append(var);
        return int(writeList.size());
    }
    QByteArray replaced;
    if (AddFilteredWrite(writeList, var, &replaced) == WriteAdd::Replaced)
        TransferMirrors(replaced, var.data);
    return int(writeList.size());
}

int Talvek_CPU::AddListOnceReadVar(VarInfo& var, int mode) {
    if (mode == 1) {
        QMutexLocker lock(&listMutex);
        onceReadList.append(var);
        return int(onceReadList.size());
    }
    // The filtered add reads the settings record: before SetComInfo it adds nothing.
    const ComInfo* const info = Settings();
    if (!info) return 0;

    // A register type without a device area is sent only by the binary framing, as it is: the
    // ASCII framing could never send it, so there it is refused, as SetRegisterData refuses a
    // write of one, before anything of the record changes.
    const bool areaType = IsRegisterType(var.regType);
    if (!areaType && info->binaryMode == 0) return 0;
    const int p = ConvertHostAddress(var.regType, var.addressText);
    if (p < 0) return 0;
    var.auxA = 0;
    var.auxB = 0;
    if (!PerVarStation(*info)) var.station = info->defaultStation;

    // Word range of the request: bit types turn their bit address into whole words (one word
    // more than needed when offset + count is a multiple of 16); word types start at the
    // converted address; a type without an area keeps the record's own address and count.
    int64_t start = var.address;
    int64_t words = var.count;
    if (IsBitType(var.regType)) {
        const WordSpan span = BitWordSpan(p, var.count, BitSpanEnd::PlusOneWord);
        start = span.start;
        words = span.words;
        var.address = int32_t(start);
        var.count = int32_t(words);
    } else if (areaType) {
        start = p;
        var.address = p;
    }

    // Pieces of at most m words from the start word on.
    const PieceRange range(start, words, BlockWords(*info));
    const int64_t pieces = range.Count();

    QMutexLocker lock(&listMutex);
    for (int64_t k = 0; k < pieces; ++k) {
        if (onceReadList.size() >= kListLimit) {
            // Full: no later piece can be added either. The record ends holding the last
            // piece, as if each had been tried.
            k = pieces - 1;
        }
        const PieceRange::Piece piece = range.At(k);
        var.address = int32_t(start + piece.offset);
        var.count = int32_t(piece.length);
        AddFilteredOnceRead(onceReadList, var);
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

TALVEK_CPU_API int AddListOnceReadVar(VarInfo* var, int mode) {
    return NoThrow(0, [&] { return var ? TheDriver().AddListOnceReadVar(*var, mode) : 0; });
}
}
