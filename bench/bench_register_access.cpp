// GetRegisterData for screens: 64-word reads in station mode with 1,000 to 1,000,000 station
// blocks already present, and 64-word reads of the single-station image.
//
// Station blocks are made the way decoding makes them: station by station, 1,000 consecutive
// words of register type 8 each, in word order. The reads take pseudo-random (station, start
// word) pairs spread over all stations, one after another:
//   - Screens: a set of 512 such windows (32,768 distinct words) read over and over, as a host
//     refreshes its screens; the working set is a small part of the blocks.
//   - AllBlocks: 65,536 windows over the whole population, so nearly every read meets cold
//     memory (the worst case: about 36 MB of blocks and index at 1,000,000 blocks).
//   - AllBlocksScattered: the same, with the blocks created in a shuffled order, so that no run
//     of words lies together in the block list and every word needs its own hash probe.
#include "tests/driver_probe.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr int kWordsPerStation = 1000;
constexpr int kReadWords = 64;
constexpr int kPairs = 65536;

struct Setup {
    ComInfo info{};
    std::unique_ptr<Talvek_CPU> driver = std::make_unique<Talvek_CPU>();
    // Read i starts at word starts[i] of station stations[i]. The texts of the possible start
    // words are made once, so that the loop measures the read and not the benchmark's own
    // memory traffic.
    std::vector<QString> texts;
    std::vector<int> starts;
    std::vector<int> stations;
};

// One driver per (block count, order), built once and reused across benchmark runs.
Setup& SetupFor(int blocks, bool scattered) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Setup>> cache;
    std::unique_ptr<Setup>& slot = cache[{blocks, scattered}];
    if (slot) return *slot;
    slot = std::make_unique<Setup>();
    Setup& s = *slot;
    s.info.maxBlockWords = 64;
    s.info.perVarStation = 1;
    s.driver->SetComInfo(&s.info);

    const int stations = blocks / kWordsPerStation;
    std::vector<std::pair<int, int>> keys;
    keys.reserve(std::size_t(blocks));
    for (int st = 0; st < stations; ++st)
        for (int w = 0; w < kWordsPerStation; ++w) keys.emplace_back(st, w);
    std::mt19937 rng(12345);
    if (scattered) std::shuffle(keys.begin(), keys.end(), rng);
    // Each word written on its own (local writes), in the order of the keys: the blocks are
    // made in that order.
    const QString name = QStringLiteral("w");
    for (const auto& k : keys) {
        const QString text = QString::number(k.second);
        const char bytes[2] = {char(uint8_t(k.second)), char(uint8_t(k.first))};
        const QByteArray value(bytes, 2);
        s.driver->SetRegisterData(&name, 8, &text, k.first, &value, 1, 0, 0);
    }

    std::uniform_int_distribution<int> station(0, stations - 1);
    std::uniform_int_distribution<int> start(0, kWordsPerStation - kReadWords);
    for (int w = 0; w <= kWordsPerStation - kReadWords; ++w) s.texts.push_back(QString::number(w));
    for (int i = 0; i < kPairs; ++i) {
        s.stations.push_back(station(rng));
        s.starts.push_back(start(rng));
    }
    return s;
}

void StationRead(benchmark::State& state, bool scattered, std::size_t windows) {
    const int blocks = int(state.range(0));
    Setup& s = SetupFor(blocks, scattered);
    QByteArray out(2 * kReadWords, '\0');
    std::size_t i = 0;
    for (auto _ : state) {
        const int r = s.driver->GetRegisterData(8, &s.texts[std::size_t(s.starts[i])],
                                                s.stations[i], &out, kReadWords);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.constData());
        i = (i + 1) & (windows - 1);
    }
    if (DriverProbe::StationBlocks(*s.driver) != blocks)
        state.SkipWithError("a read created blocks");
    state.SetItemsProcessed(int64_t(state.iterations()) * kReadWords);
}

void BM_StationRead64Screens(benchmark::State& state) {
    StationRead(state, false, 512);
}
void BM_StationRead64AllBlocks(benchmark::State& state) {
    StationRead(state, false, kPairs);
}
void BM_StationRead64AllBlocksScattered(benchmark::State& state) {
    StationRead(state, true, kPairs);
}
BENCHMARK(BM_StationRead64Screens)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_StationRead64AllBlocks)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_StationRead64AllBlocksScattered)->Arg(1000)->Arg(100000)->Arg(1000000);

// Single-station: 64 words of the "a" area (32,768 words) from a start that moves each call.
void BM_SingleStationRead64(benchmark::State& state) {
    ComInfo info{};
    info.maxBlockWords = 64;
    auto driver = std::make_unique<Talvek_CPU>();
    driver->SetComInfo(&info);
    std::vector<QString> addresses;
    std::mt19937 rng(54321);
    std::uniform_int_distribution<int> start(0, 32768 - kReadWords);
    for (int i = 0; i < 4096; ++i) addresses.push_back(QString::number(start(rng)));
    QByteArray out(2 * kReadWords, '\0');
    std::size_t i = 0;
    for (auto _ : state) {
        const int r = driver->GetRegisterData(13, &addresses[i], 0, &out, kReadWords);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.constData());
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kReadWords);
}
BENCHMARK(BM_SingleStationRead64);

} // namespace

BENCHMARK_MAIN();
