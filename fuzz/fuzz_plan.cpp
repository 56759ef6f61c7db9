// Random variable sets through the read-plan builder, random once-reads and writes, and the
// scheduler run for a while with good and bad answers. Checks the plan's invariants: no request
// larger than the block size, every plan block inside the span of what was asked for in its
// group, lists never above their limits.
#include "tests/driver_probe.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace {

FUZZ_HARNESS QString RandomText(FuzzInput& in) {
    static const char alphabet[] = "0123456789ABCDEFG-x ";
    const int n = in.Byte() % 7;
    QString t;
    for (int i = 0; i < n; ++i) t += QLatin1Char(alphabet[in.Byte() % (sizeof alphabet - 1)]);
    return t;
}

// Area group of a register type in the single-station plan: the bit and word type of one device
// code share a group.
FUZZ_HARNESS int AreaGroup(int regType) {
    return regType <= 5 ? regType : (regType >= 8 && regType <= 13 ? regType - 8 : regType);
}

FUZZ_HARNESS QByteArray GoodAnswer(const RequestEntry& e) {
    const int n = std::max(5, std::min(e.expectedLength, 4 * 300 + 5));
    QByteArray answer(n, '1');
    char* a = answer.data();
    a[0] = 0x02;
    const unsigned sum = unsigned(n - 4) * uint8_t('1');
    a[n - 3] = "0123456789ABCDEF"[(sum >> 4) & 15];
    a[n - 2] = "0123456789ABCDEF"[sum & 15];
    a[n - 1] = 0x03;
    return answer;
}

// Blocks one input may ask for in all, in the plan and in each screen call.
constexpr int64_t kPlanPieces = 128;
constexpr int64_t kCallPieces = 8;
constexpr int64_t kCallWords = 128;
constexpr int64_t kOncePieces = 16;

// A count cut to what is left of a budget of pieces of m words; the sign is kept.
FUZZ_HARNESS int32_t Bounded(int32_t count, int64_t m, int64_t& piecesLeft) {
    const int64_t pieces = (std::abs(int64_t(count)) + m - 1) / m;
    if (pieces > piecesLeft) count = int32_t((count < 0 ? -1 : 1) * piecesLeft * m);
    piecesLeft -= std::min(pieces, piecesLeft);
    return count;
}

} // namespace

int FuzzPlan(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    FreshDriver d;
    ComInfo info{};
    const uint8_t mode = in.Byte();
    info.maxBlockWords = (mode & 0x40) ? int32_t(int8_t(in.Byte())) : 1 + in.Byte() % 64;
    info.perVarStation = mode & 1;
    info.binaryMode = (mode >> 1) & 1;
    info.defaultStation = 1;
    info.retryLimit = in.Byte() % 3;
    info.defaultReqKind = 3;
    info.writeMode = 2;
    d->SetComInfo(&info);
    const int64_t m = DriverProbe::BlockWords(*d);

    // The host's variables, and per group the span of the words they ask for.
    std::vector<ReadVarItem> items(in.Byte() % 16);
    QList<ReadVarItem*> list;
    std::map<std::pair<int, int>, std::pair<int64_t, int64_t>> span; // group -> [first, end)
    // The plan's work grows with the words asked for, as it must (one entry per block): the
    // counts of one input share a budget of kPlanPieces blocks, so each input stays quick.
    int64_t piecesLeft = kPlanPieces;
    for (ReadVarItem& item : items) {
        item.regType = uint8_t(in.Byte() % 19);
        item.station = uint8_t(in.Byte() % 3);
        item.addressText = RandomText(in);
        item.count = Bounded(in.SmallOrAny(300) % 3000, m, piecesLeft);
        list.append(&item);
        const int p = ConvertAddress(item.regType, item.addressText);
        if (p < 0 || item.regType > 16) continue;
        int64_t first = p, words = item.count;
        if (item.regType <= 7) {
            first = p >> 4;
            words =
                ((int64_t(p) & 15) + item.count + 15) / 16 + 1; // generous: both plans' rounding
        }
        if (words < 0) words = 0;
        const std::pair<int, int> key = info.perVarStation
                                            ? std::make_pair(int(item.regType), int(item.station))
                                            : std::make_pair(AreaGroup(item.regType), 0);
        auto it = span.find(key);
        if (it == span.end())
            span[key] = {first, first + words};
        else
            it->second = {std::min(it->second.first, first),
                          std::max(it->second.second, first + words)};
    }
    d->ReCreatReadVarList(&list);
    for (const VarInfo& e : std::as_const(Probe(d).readList)) {
        FUZZ_CHECK(e.count >= 0 && e.count <= m);
        FUZZ_CHECK(e.writeFlag == 0 && e.itemId == -1 && e.ownerId == 0);
        const std::pair<int, int> key = info.perVarStation
                                            ? std::make_pair(e.regType, e.station)
                                            : std::make_pair(AreaGroup(e.regType), 0);
        auto it = span.find(key);
        FUZZ_CHECK(it != span.end());
        FUZZ_CHECK(e.address >= it->second.first);
        FUZZ_CHECK(int64_t(e.address) + e.count <= std::max(it->second.second, int64_t(e.address)));
    }

    // Once-reads and writes from screens, and the cycle.
    for (int step = 0; step < 32 && in.Remaining() > 0; ++step) {
        // Mostly polling: screen calls cost the most per call (a write indexes the waiting writes).
        const uint8_t op = in.Byte() % 12;
        if (op == 0) {
            VarInfo v{};
            v.regType = int(in.Byte() % 20) - 1;
            v.addressText = RandomText(in);
            // Each piece of a once-read is compared with every waiting one.
            int64_t budget = kOncePieces;
            v.count = Bounded(in.SmallOrAny(400) % 5000, m, budget);
            v.ownerId = in.Byte() % 4;
            v.itemId = in.Byte() % 4;
            v.reqKind = (in.Byte() & 1) ? 3 : 5;
            d->AddListOnceReadVar(v, 0);
        } else if (op == 1) {
            const QString text = RandomText(in);
            QByteArray values(in.Byte() % 40, char(1));
            const int regType = int(in.Byte() % 19) - 1;
            const int station = in.Byte() % 3;
            // Bit writes are one request per bit; word writes are also mirrored word by word.
            int64_t budget = regType <= 7 ? kCallPieces : std::min(kCallPieces, kCallWords / m + 1);
            const int32_t count = Bounded(in.SmallOrAny(300) % 3000, regType <= 7 ? 1 : m, budget);
            const int owner = in.Byte() % 4;
            const int item = in.Byte() % 4;
            d->SetRegisterData(&text, regType, &text, station, &values, count, owner, item);
        } else {
            RequestEntry* e = d->ComCommunication();
            if (!e) continue;
            if (e->var.writeFlag == 0 && e->var.reqKind == info.defaultReqKind)
                FUZZ_CHECK(e->var.count <= m);
            const QByteArray answer = (op & 1) ? GoodAnswer(*e) : QByteArray();
            d->DataCom(&answer, int(answer.size()));
        }
        FUZZ_CHECK(Probe(d).writeList.size() <= 1024);
        FUZZ_CHECK(Probe(d).onceReadList.size() <= 1024);
        FUZZ_CHECK(Probe(d).requestQueue.size() <= 1);
    }
    return 0;
}
