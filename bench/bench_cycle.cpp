// One whole polling cycle (ComCommunication + DataCom with a correct answer) against the CPU
// floor of handling that answer: a plain loop that byte-sums it and hex-decodes its words.
//
//   bench_cycle --benchmark_counters_tabular=true
//
// Counters: floor_ns (the plain loop on the same answer, measured in the same process) and
// ratio (cycle time / floor_ns). The 64-word cycle may cost at most three times its floor.
//
// BM_CyclePlanSize runs the same one-word cycle over read plans of 10 to 1,000,000 entries
// (each entry its own block with its own name, as the plan builder makes them): the cost of a
// request must not grow with the plan, at 1,000,000 entries at most 1.5 times that at 1,000.
#include "driver/talvek_driver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The device's answer to a read of `words` words: first byte, body, checksum over the body,
// last byte. Word w holds 0x1000 + w, sent low byte first.
QByteArray ReadAnswer(int words) {
    const char* hex = "0123456789ABCDEF";
    std::string body = "A";
    for (int w = 0; w < words; ++w) {
        const unsigned v = 0x1000u + unsigned(w) * 7u;
        const unsigned bytes[2] = {v & 0xFFu, (v >> 8) & 0xFFu};
        for (unsigned b : bytes) {
            body += hex[b >> 4];
            body += hex[b & 15];
        }
    }
    unsigned sum = 0;
    for (char c : body) sum += uint8_t(c);
    std::string out = "\x02" + body;
    out += hex[(sum >> 4) & 15];
    out += hex[sum & 15];
    out += '\x03';
    return QByteArray(out.data(), int(out.size()));
}

constexpr std::array<uint8_t, 256> MakeDigits() {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[std::size_t(c)] = uint8_t(c - 'A' + 10);
    return t;
}
constexpr std::array<uint8_t, 256> kDigits = MakeDigits();

// The floor: checksum check and table decode of the answer into words, nothing else.
bool Floor(const uint8_t* a, int length, uint16_t* words) {
    unsigned sum = 0;
    for (int i = 1; i <= length - 4; ++i) sum += a[i];
    const char* hex = "0123456789ABCDEF";
    if (a[length - 3] != uint8_t(hex[(sum >> 4) & 15]) || a[length - 2] != uint8_t(hex[sum & 15]))
        return false;
    const int n = (length - 5) / 4;
    for (int w = 0; w < n; ++w) {
        const uint8_t* p = a + 2 + 4 * w;
        const unsigned lo = unsigned(kDigits[p[0]] << 4 | kDigits[p[1]]);
        const unsigned hi = unsigned(kDigits[p[2]] << 4 | kDigits[p[3]]);
        words[w] = uint16_t(hi << 8 | lo);
    }
    return true;
}

// Nanoseconds per floor run on this answer: best of several timed batches.
double FloorNs(const QByteArray& answer) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(answer.constData());
    const int length = int(answer.size());
    uint16_t words[256];
    double best = 1e300;
    for (int batch = 0; batch < 7; ++batch) {
        constexpr int kRuns = 20000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; ++i) {
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(Floor(a, length, words));
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / kRuns);
    }
    return best;
}

void BM_Floor(benchmark::State& state) {
    const QByteArray answer = ReadAnswer(int(state.range(0)));
    const uint8_t* a = reinterpret_cast<const uint8_t*>(answer.constData());
    uint16_t words[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(Floor(a, int(answer.size()), words));
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(answer.size()) + " answer bytes");
}

// A driver with a read plan of one block of `words` words of register type 8.
struct Rig {
    ComInfo info{};
    std::unique_ptr<Talvek_CPU> driver = std::make_unique<Talvek_CPU>();
    explicit Rig(int words, bool binary) {
        info.maxBlockWords = 64;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.defaultReqKind = 3;
        info.writeMode = 2;
        info.binaryMode = binary ? 1 : 0;
        driver->SetComInfo(&info);
        VarInfo v{};
        v.itemId = -1;
        v.framing = info.binaryMode;
        v.reqKind = 3;
        v.name = QStringLiteral("block");
        v.addressText = QStringLiteral("100");
        v.regType = 8;
        v.address = 100;
        v.station = 1;
        v.count = words;
        driver->AddListReadVar(v);
    }
};

void BM_Cycle(benchmark::State& state) {
    const int words = int(state.range(0));
    const bool binary = state.range(1) != 0;
    Rig rig(words, binary);
    Talvek_CPU& d = *rig.driver;
    const QByteArray answer = ReadAnswer(words);
    const int length = int(answer.size());

    // One cycle outside the timing: the answer must be accepted.
    RequestEntry* request = d.ComCommunication();
    if (!request || request->expectedLength != length || d.DataCom(&answer, length)->status != 1) {
        state.SkipWithError("the answer is not accepted");
        return;
    }

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        request = d.ComCommunication();
        benchmark::DoNotOptimize(request);
        VarInfo* current = d.DataCom(&answer, length);
        benchmark::DoNotOptimize(current->status);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (d.current.status != 1) state.SkipWithError("a cycle failed");

    const double floorNs = FloorNs(answer);
    state.counters["floor_ns"] = floorNs;
    state.counters["ratio"] = took.count() / double(state.iterations()) / floorNs;
    state.SetLabel(std::string(binary ? "binary" : "ascii") + ", " + std::to_string(length) +
                   " answer bytes");
}

// A driver whose read plan holds `entries` one-word blocks of register type 8, each named on
// its own, built once per size and kept across runs.
Talvek_CPU& PlanOfSize(int entries) {
    struct Plan {
        ComInfo info{};
        std::unique_ptr<Talvek_CPU> driver = std::make_unique<Talvek_CPU>();
    };
    static std::map<int, std::unique_ptr<Plan>> cache;
    std::unique_ptr<Plan>& slot = cache[entries];
    if (slot) return *slot->driver;
    slot = std::make_unique<Plan>();
    Plan& p = *slot;
    p.info.maxBlockWords = 64;
    p.info.defaultStation = 1;
    p.info.retryLimit = 2;
    p.info.defaultReqKind = 3;
    p.driver->SetComInfo(&p.info);
    VarInfo v{};
    v.itemId = -1;
    v.reqKind = 3;
    v.regType = 8;
    v.station = 1;
    v.count = 1;
    for (int i = 0; i < entries; ++i) {
        v.address = i % 2048;
        v.name = QStringLiteral("var") + QString::number(i);
        v.addressText = QString::number(v.address);
        p.driver->AddListReadVar(v);
    }
    return *p.driver;
}

void BM_CyclePlanSize(benchmark::State& state) {
    Talvek_CPU& d = PlanOfSize(int(state.range(0)));
    const QByteArray answer = ReadAnswer(1);
    const int length = int(answer.size());
    for (auto _ : state) {
        RequestEntry* request = d.ComCommunication();
        benchmark::DoNotOptimize(request);
        VarInfo* current = d.DataCom(&answer, length);
        benchmark::DoNotOptimize(current->status);
    }
    if (d.current.status != 1) state.SkipWithError("a cycle failed");
    state.SetLabel(std::to_string(d.readList.size()) + " plan entries");
}

BENCHMARK(BM_Floor)->Arg(1)->Arg(10)->Arg(64);
BENCHMARK(BM_Cycle)
    ->ArgNames({"words", "binary"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({1, 0})
    ->Args({1, 1});
BENCHMARK(BM_CyclePlanSize)
    ->ArgNames({"entries"})
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000);

} // namespace

BENCHMARK_MAIN();
