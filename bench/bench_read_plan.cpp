// Time to build a read plan from 1,000 up to 1,000,000 host variables, single-station and
// per-station. The variables spread over several areas, register types and stations; their
// addresses are random within a range that grows with the count, so the share of variables that
// overlap or merge stays about the same at every size. ns_per_var is the time per variable.
#include "protocol/register_types.h"
#include "tests/driver_probe.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

struct HostVariables {
    std::vector<ReadVarItem> records;
    QList<ReadVarItem*> list;
};

uint64_t Next(uint64_t& state) {
    // splitmix64: a fixed seed gives the same variables in every run.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

const HostVariables& Variables(int n) {
    static std::map<int, std::unique_ptr<HostVariables>> cache;
    std::unique_ptr<HostVariables>& slot = cache[n];
    if (slot) return *slot;
    slot = std::make_unique<HostVariables>();
    HostVariables& h = *slot;
    // Bit types with hex bit digits (0, 5), decimal bit numbers (6) and word types of shared and
    // own areas (8, 9, 13, 14, 16).
    static const int kTypes[] = {0, 5, 6, 8, 8, 9, 13, 14, 16, 8};
    constexpr int kStations = 8;
    // About one variable per 6 words of each (type, station) pair: neighbours merge, some
    // overlap, and gaps wider than a block open new entries.
    const uint64_t range = uint64_t(n) * 6 / (10 * kStations) + 64;
    uint64_t seed = 12345;
    h.records.resize(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        ReadVarItem& r = h.records[std::size_t(i)];
        const uint64_t x = Next(seed);
        r.regType = uint8_t(kTypes[x % 10]);
        r.station = uint8_t(1 + (x >> 8) % kStations);
        const uint64_t word = (x >> 16) % range;
        const bool longOne = (x >> 56) % 100 == 0; // 1 in 100 spans several blocks
        const RegisterType& facts = FactsOf(r.regType);
        if (facts.bit && facts.bitDigit) {
            r.addressText = QString::number(word) + QString::number((x >> 48) % 16, 16);
            r.count = longOne ? 3000 : int32_t(1 + (x >> 40) % 32);
        } else if (facts.bit) {
            r.addressText = QString::number(word * 16 + (x >> 48) % 16);
            r.count = longOne ? 3000 : int32_t(1 + (x >> 40) % 32);
        } else {
            r.addressText = QString::number(word);
            r.count = longOne ? 200 : int32_t(1 + (x >> 40) % 8);
        }
        r.name = QStringLiteral("var") + QString::number(i);
    }
    for (ReadVarItem& r : h.records) h.list.append(&r);
    return h;
}

// On a shared machine the fastest of several repetitions is the steadiest figure.
double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void BM_ReadPlan(benchmark::State& state) {
    const int n = int(state.range(0));
    const HostVariables& host = Variables(n);
    ComInfo info{};
    info.maxBlockWords = 64;
    info.defaultStation = 1;
    info.perVarStation = int32_t(state.range(1));
    auto driver = std::make_unique<Talvek_CPU>();
    driver->SetComInfo(&info);
    // Each build is timed on its own as well, so that the time per variable can be shown as a
    // plain number of nanoseconds.
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        driver->ReCreatReadVarList(&host.list);
        benchmark::DoNotOptimize(Probe(driver).readList.size());
        totalNs +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.counters["ns_per_var"] =
        benchmark::Counter(totalNs / double(n), benchmark::Counter::kAvgIterations);
    state.counters["entries"] = double(Probe(driver).readList.size());
}

// The address conversion alone over the same variables: the part of the plan's time per variable
// that the builder takes from the converter.
void BM_AddressConversion(benchmark::State& state) {
    const int n = int(state.range(0));
    const HostVariables& host = Variables(n);
    double totalNs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        int64_t sum = 0;
        for (const ReadVarItem* r : host.list) sum += ConvertAddress(r->regType, r->addressText);
        benchmark::DoNotOptimize(sum);
        totalNs +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
    }
    state.counters["ns_per_var"] =
        benchmark::Counter(totalNs / double(n), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AddressConversion)->Arg(10000)->Arg(1000000)->ComputeStatistics("min", Min);

BENCHMARK(BM_ReadPlan)
    ->ArgNames({"vars", "perStation"})
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Min);

} // namespace

BENCHMARK_MAIN();
