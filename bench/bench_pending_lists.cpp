// The filtered adds against lists that already hold waiting entries: the cost of one call with
// 2 to 1,023 entries waiting, which should not grow with that number.
//   - SetRegisterDataReplacing: writeMode 2, one word written to a variable whose write is
//     waiting, so it replaces that write in place and the list keeps its length.
//   - OnceReadAlreadyWaiting: a once-read of 16 pieces of 64 words, every piece waiting at the
//     end of the list already, so nothing is added and the list keeps its length.
//   - LongAddressText: GetRegisterData and AddListOnceReadVar with an address text of 10 million
//     characters, which no address can be.
#include "tests/driver_probe.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kPieces = 16;

struct Driver {
    explicit Driver(int writeMode) {
        info.maxBlockWords = 64;
        info.defaultStation = 1;
        info.writeMode = writeMode;
        driver->SetComInfo(&info);
    }
    ComInfo info{};
    std::unique_ptr<Talvek_CPU> driver = std::make_unique<Talvek_CPU>();
};

void BM_SetRegisterDataReplacing(benchmark::State& state) {
    const int waiting = int(state.range(0));
    Driver d(2);
    const QString name = QStringLiteral("w");
    const QByteArray value("\x01\x02", 2);
    std::vector<QString> texts;
    for (int i = 0; i < waiting; ++i) {
        texts.push_back(QString::number(10 * i));
        d.driver->SetRegisterData(&name, 8, &texts.back(), 0, &value, 1, 0, i);
    }
    if (Probe(d.driver).writeList.size() != waiting) state.SkipWithError("list not filled");
    // Writes for the variables from position 1 on (the head is being sent, so a write for it
    // would queue behind it): each replaces its waiting write.
    int i = 1;
    for (auto _ : state) {
        const int r =
            d.driver->SetRegisterData(&name, 8, &texts[std::size_t(i)], 0, &value, 1, 0, i);
        benchmark::DoNotOptimize(r);
        if (++i == waiting) i = 1;
    }
    if (Probe(d.driver).writeList.size() != waiting) state.SkipWithError("list length changed");
}
BENCHMARK(BM_SetRegisterDataReplacing)->Arg(2)->Arg(16)->Arg(128)->Arg(1023);

VarInfo OnceRead(int itemId, int address, int words) {
    VarInfo v{};
    v.ownerId = 1;
    v.itemId = itemId;
    v.regType = 8;
    v.addressText = QString::number(address);
    v.count = words;
    return v;
}

void BM_OnceReadAlreadyWaiting(benchmark::State& state) {
    const int others = int(state.range(0));
    Driver d(0);
    for (int i = 0; i < others; ++i) {
        VarInfo v = OnceRead(i, 0, 1);
        d.driver->AddListOnceReadVar(v, 0);
    }
    const VarInfo asked = OnceRead(-1, 1000, kPieces * 64);
    VarInfo v = asked;
    d.driver->AddListOnceReadVar(v, 0);
    const int length = others + kPieces;
    if (Probe(d.driver).onceReadList.size() != length) state.SkipWithError("list not filled");
    for (auto _ : state) {
        v = asked;
        const int r = d.driver->AddListOnceReadVar(v, 0);
        benchmark::DoNotOptimize(r);
    }
    if (Probe(d.driver).onceReadList.size() != length) state.SkipWithError("list length changed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPieces);
}
BENCHMARK(BM_OnceReadAlreadyWaiting)->Arg(0)->Arg(112)->Arg(1007);

void BM_LongAddressText(benchmark::State& state) {
    Driver d(0);
    const QString text(10000000, QLatin1Char('0'));
    QByteArray out;
    VarInfo v = OnceRead(0, 0, 1);
    for (auto _ : state) {
        int r = 0;
        if (state.range(0) == 0) {
            r = d.driver->GetRegisterData(8, &text, 0, &out, 1);
        } else {
            v.addressText = text;
            r = d.driver->AddListOnceReadVar(v, 0);
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LongAddressText)->ArgName("onceRead")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
