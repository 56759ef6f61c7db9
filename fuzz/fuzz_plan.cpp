// Random variable sets through the read-plan builder, random once-reads and writes, and the
// scheduler run for a while with good and bad answers. Checks the plan's invariants: no request
// larger than the block size, every plan block inside the span of what was asked for in its
// group, lists never above their limits.
#include "tests/driver_probe.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

QString RandomText(FuzzInput& in) {
    static const char alphabet[] = "0123456789ABCDEFG-x ";
    const int n = in.Byte() % 7;
    QString t;
    for (int i = 0; i < n; ++i) t += QLatin1Char(alphabet[in.Byte() % (sizeof alphabet - 1)]);
    return t;
}

// Area group of a register type in the single-station plan: the bit and word type of one device
// code share a group.
int AreaGroup(int regType) {
    return regType <= 5 ? regType : (regType >= 8 && regType <= 13 ? regType - 8 : regType);
}

QByteArray GoodAnswer(const RequestEntry& e) {
    const int n = std::max(5, std::min(e.expectedLength, 4 * 300 + 5));
    QByteArray a(n, '1');
    a[0] = 0x02;
    unsigned sum = 0;
    for (int i = 1; i < n - 3; ++i) sum += uint8_t(a[i]);
    a[n - 3] = "0123456789ABCDEF"[(sum >> 4) & 15];
    a[n - 2] = "0123456789ABCDEF"[sum & 15];
    a[n - 1] = 0x03;
    return a;
}

} // namespace

int FuzzPlan(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    auto d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
    const uint8_t mode = in.Byte();
    info.maxBlockWords = (mode & 0x40) ? int32_t(int8_t(in.Byte())) : 1 + in.Byte() % 128;
    info.perVarStation = mode & 1;
    info.binaryMode = (mode >> 1) & 1;
    info.defaultStation = 1;
    info.retryLimit = in.Byte() % 3;
    info.defaultReqKind = 3;
    info.writeMode = 2;
    d->SetComInfo(&info);
    const int64_t m = DriverProbe::BlockWords(*d);

    // The host's variables, and per group the span of the words they ask for.
    std::vector<ReadVarItem> items(in.Byte() % 48);
    QList<ReadVarItem*> list;
    std::map<std::pair<int, int>, std::pair<int64_t, int64_t>> span; // group -> [first, end)
    for (ReadVarItem& item : items) {
        item.regType = uint8_t(in.Byte() % 19);
        item.station = uint8_t(in.Byte() % 3);
        item.addressText = RandomText(in);
        // Any sign and size up to a few thousand words: the plan's work grows with the count,
        // as it must (one entry per block), so counts in the millions only cost time here.
        item.count = in.SmallOrAny(300) % 3000;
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
    for (int step = 0; step < 120 && in.Remaining() > 0; ++step) {
        const uint8_t op = in.Byte() % 8;
        if (op == 0) {
            VarInfo v{};
            v.regType = int(in.Byte() % 20) - 1;
            v.addressText = RandomText(in);
            v.count = in.SmallOrAny(400) % 5000;
            v.ownerId = in.Byte() % 4;
            v.itemId = in.Byte() % 4;
            v.reqKind = (in.Byte() & 1) ? 3 : 5;
            d->AddListOnceReadVar(v, 0);
        } else if (op == 1) {
            const QString text = RandomText(in);
            QByteArray values(in.Byte() % 40, char(1));
            d->SetRegisterData(&text, int(in.Byte() % 19) - 1, &text, in.Byte() % 3, &values,
                               in.SmallOrAny(300) % 3000, in.Byte() % 4, in.Byte() % 4);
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
