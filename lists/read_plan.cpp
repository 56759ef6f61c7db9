// The read-plan builder: turns the host's variable set into the read list, a short list of block
// reads. Every variable becomes a word range, long ranges are cut into request-sized pieces, the
// pieces are gathered by device area (one station) or by (register type, station), sorted by
// address and merged while the merged block stays within maxBlockWords words, so that gaps
// between neighbouring variables are read along with them.
//
// Cost: one pass over the variables, one stable sort of the pieces (O(n log n) for short plans,
// linear radix passes for long ones), one pass to merge.
#include "lists/read_plan.h"

#include "image/register_image.h"
#include "protocol/address.h"
#include "protocol/register_types.h"
#include "protocol/spans.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr int kStations = 256; // ReadVarItem::station is one byte

// Group of a register type in the single-station plan: its device area, so bit and word
// variables of one area can share a request. The groups enter the read list in DeviceArea order.
uint32_t AreaGroup(int regType) {
    return uint32_t(FactsOf(regType).area);
}

// Hint to fetch memory that the loop will read a few steps later: the host's records and strings
// lie wherever the host allocated them, and a plan of a million variables visits them all.
inline void Prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// One request-sized word range of one host variable.
struct Piece {
    uint32_t group;  // area group, or ordinal of the (register type, station) pair
    int32_t address; // start word, never negative
    int32_t words;
    int32_t item; // index of the host variable in the host's list
};

bool ByGroupThenAddress(const Piece& a, const Piece& b) {
    return a.group != b.group ? a.group < b.group : a.address < b.address;
}

// Stable sort of the pieces by group, then address. Short lists take std::stable_sort; long ones
// a least-significant-digit radix sort, which is stable too and whose cost per piece depends on
// the width of the key, not on the number of pieces. The key is the group placed right above the
// highest address bit in use, so a plan of small addresses and few groups needs only a few 8-bit
// passes (256 buckets stay in the cache).
void SortPieces(std::vector<Piece>& pieces, std::vector<Piece>& scratch) {
    const std::size_t n = pieces.size();
    if (n < 4096) {
        std::stable_sort(pieces.begin(), pieces.end(), ByGroupThenAddress);
        return;
    }
    uint32_t addressBitsInUse = 0;
    uint32_t groupBitsInUse = 0;
    for (const Piece& p : pieces) {
        addressBitsInUse |= uint32_t(p.address);
        groupBitsInUse |= p.group;
    }
    int shiftOfGroup = 0;
    while (shiftOfGroup < 32 && (addressBitsInUse >> shiftOfGroup) != 0) ++shiftOfGroup;
    const auto key = [shiftOfGroup](const Piece& p) {
        return (uint64_t(p.group) << shiftOfGroup) | uint32_t(p.address);
    };
    const uint64_t keyBitsInUse = (uint64_t(groupBitsInUse) << shiftOfGroup) | addressBitsInUse;

    constexpr int kDigitBits = 8;
    constexpr std::size_t kBuckets = std::size_t(1) << kDigitBits;
    std::vector<std::size_t> offset(kBuckets);
    scratch.resize(n);
    Piece* from = pieces.data();
    Piece* to = scratch.data();
    for (int shift = 0; shift < 64 && (keyBitsInUse >> shift) != 0; shift += kDigitBits) {
        std::fill(offset.begin(), offset.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++offset[(key(from[i]) >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (std::size_t& o : offset) {
            const std::size_t c = o;
            o = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i)
            to[offset[(key(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != pieces.data()) pieces.swap(scratch);
}

// The range (start, words) in pieces of at most m words (PieceRange).
void AddPieces(std::vector<Piece>& pieces, uint32_t group, int64_t start, int64_t words, int64_t m,
               int32_t item) {
    for (const PieceRange::Piece piece : PieceRange(start, words, m))
        pieces.push_back(Piece{group, int32_t(start + piece.offset), int32_t(piece.length), item});
}

} // namespace

std::vector<VarInfo> BuildReadPlan(const PlanSettings& settings,
                                   const QList<ReadVarItem*>& items) {
    // M bounds every merge of this build.
    const int64_t m = settings.blockWords < 1 ? 1 : settings.blockWords;
    const bool perStation = settings.perStation;

    VarInfo entry{};
    entry.ownerId = 0;
    entry.itemId = -1;
    entry.writeFlag = 0;
    entry.framing = settings.framing;
    entry.reqKind = settings.reqKind;
    entry.status = 0;
    entry.station = settings.defaultStation;
    entry.auxA = 0;
    entry.auxB = 0;

    const int n = int(items.size());
    std::vector<Piece> pieces;
    // Most variables make one piece; room for a quarter more saves regrowing a large buffer.
    pieces.reserve(std::size_t(n) + std::size_t(n) / 4);

    // Per-station plan: group ordinal of each (register type, station) pair in the order the
    // pairs first receive a piece; -1 while a pair has none. A direct table over all 17 * 256
    // possible pairs is the cheapest hash there is.
    std::vector<int32_t> pairGroup;
    uint32_t pairCount = 0;
    if (perStation) pairGroup.assign(std::size_t(kRegisterTypes * kStations), -1);

    for (int i = 0; i < n; ++i) {
        const ReadVarItem* item = items.at(i);
        if (!item) continue;
        const int type = item->regType;
        const int p = ConvertHostAddress(type, item->addressText);
        if (p < 0 || !IsRegisterType(type)) continue;

        // Word range: bit types turn their bit address (word * 16 + bit) into whole words.
        const int64_t count = item->count;
        int64_t start = p;
        int64_t words = count;
        if (IsBitType(type)) {
            // Single-station: the words the bits touch. Per-station: one word more when the
            // bits end on a word boundary.
            const WordSpan span = BitWordSpan(
                p, count, perStation ? BitSpanEnd::PlusOneWord : BitSpanEnd::Touched);
            start = span.start;
            words = span.words;
        }

        // The device answers reads inside its areas only (and every area lies well inside the
        // address fields of both framings): a range is cut at the end of its area, and a
        // range that starts past it cannot be read at all and is left out. So no variable
        // makes more pieces than its area has blocks, whatever count the host gave.
        if (words > 0) {
            const int64_t areaWords = AreaWordsOf(type);
            if (start >= areaWords) continue;
            words = std::min(words, areaWords - start);
        }

        if (!perStation) {
            // A range of no words still takes a (0-word) piece; a negative length is a host
            // fault that no answer could ever satisfy, so such a variable is left out.
            if (words < 0) continue;
            const uint32_t group = AreaGroup(type);
            if (words == 0)
                pieces.push_back(Piece{group, int32_t(start), 0, i});
            else
                AddPieces(pieces, group, start, words, m, i);
        } else {
            if (words <= 0) continue;
            int32_t& group = pairGroup[std::size_t(type * kStations + item->station)];
            if (group < 0) group = int32_t(pairCount++);
            AddPieces(pieces, uint32_t(group), start, words, m, i);
        }
    }

    // Within a group pieces of equal address keep their order of arrival in the single-station
    // plan and the reverse of it in the per-station plan (a group there lists its pieces newest
    // first). Reversing the arrival order and then sorting stably gives exactly that.
    if (perStation) std::reverse(pieces.begin(), pieces.end());
    {
        std::vector<Piece> scratch;
        SortPieces(pieces, scratch);
    }

    // Merge each group's sorted pieces into runs. A piece inside the current run is dropped; a
    // piece whose end stays within m words of the run start widens the run (reading any gap
    // along); any other piece, and the first piece of every group, opens a new run.
    struct Run {
        int32_t address;
        int32_t words;
        int32_t item;
    };
    std::vector<Run> runs;
    runs.reserve(pieces.size() / 4 + 1);
    uint32_t group = 0;
    int64_t runStart = 0;
    int64_t runLength = 0;
    for (const Piece& piece : pieces) {
        const int64_t a = piece.address;
        const int64_t e = a + piece.words;
        const int64_t runEnd = runStart + runLength;
        if (!runs.empty() && piece.group == group) {
            if (a < runEnd && e <= runEnd) continue;
            const int64_t span = e - runStart;
            if (span <= m) {
                runLength = span;
                runs.back().words = int32_t(span);
                continue;
            }
        }
        group = piece.group;
        runStart = a;
        runLength = piece.words;
        runs.push_back(Run{int32_t(a), piece.words, piece.item});
    }

    // The entry that opens a run lends its name, address text and register type (and, per
    // station, its station) to the whole run.
    std::vector<VarInfo> plan;
    plan.reserve(runs.size());
    constexpr std::size_t kAhead = 16;
    const std::size_t runCount = runs.size();
    for (std::size_t r = 0; r < runCount; ++r) {
        // The runs are in address order, the host's records in host order: fetch ahead.
        if (r + 2 * kAhead < runCount) Prefetch(items.at(runs[r + 2 * kAhead].item));
        if (r + kAhead < runCount) {
            const ReadVarItem* next = items.at(runs[r + kAhead].item);
            Prefetch(next->name.constData());
            Prefetch(next->addressText.constData());
        }
        const Run& run = runs[r];
        const ReadVarItem* item = items.at(run.item);
        entry.name = item->name;
        entry.addressText = item->addressText;
        entry.regType = item->regType;
        if (perStation) entry.station = item->station;
        entry.address = run.address;
        entry.count = run.words;
        plan.push_back(entry);
    }
    return plan;
}

