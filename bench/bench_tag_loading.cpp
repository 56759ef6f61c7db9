// Time to load a tag file of 1,000 up to 1,000,000 variables the way talvek-host loads it:
// read, checked line by line, names checked for duplicates. ns_per_tag is the time per
// variable; it must stay about flat as the file grows (loading is linear).
#include "tags.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_LoadTagFile(benchmark::State& state) {
    const int n = int(state.range(0));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tags.csv"));
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray text = "name,type,address,count,station\n";
        text.reserve(n * 28);
        // Word and bit variables over the whole 'h' area, the bit ones in word-plus-bit
        // notation.
        for (int i = 0; i < n; ++i) {
            text += "tag_" + QByteArray::number(i);
            if (i % 4 == 3)
                text += ",h:bit," + QByteArray::number(i % 2048) + "A,4\n";
            else
                text += ",h:word," + QByteArray::number(i % 2040) + ",8\n";
        }
        f.write(text);
    }
    talvek::runtime::TagSources sources;
    sources.files << path;
    double totalNs = 0;
    for (auto _ : state) {
        std::vector<talvek::runtime::Tag> tags;
        QString error;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = talvek::runtime::LoadTags(sources, &tags, &error);
        totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                            start)
                       .count();
        if (!ok || int(tags.size()) != n) state.SkipWithError("the tag file did not load");
        benchmark::DoNotOptimize(tags.data());
    }
    state.SetComplexityN(n);
    state.counters["ns_per_tag"] =
        benchmark::Counter(totalNs / double(n), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadTagFile)
    ->ArgName("tags")
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
