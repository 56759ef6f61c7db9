// Readers on host threads against a writer: every GetRegisterData call sees one whole write,
// never a torn word or a half-written run. Short and bounded; meant to be run under
// ThreadSanitizer as well.
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kWords = 64;
constexpr int kWrites = 4000;
constexpr int kReaders = 3;

// The writer writes all kWords words to the value v, v (both bytes equal, v counting up), by
// turns through SetRegisterData and through WriteThrough. Each write is one locked step, so a
// reader must see every word of a run with the same value.
void RunReadersAgainstOneWriter(int perVarStation) {
    auto d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
    info.maxBlockWords = 64;
    info.perVarStation = perVarStation;
    info.writeMode = 0;
    d->SetComInfo(&info);

    const QString address = QStringLiteral("200");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> mixed{0};
    std::atomic<long> reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            QByteArray out;
            // Word reads of the run, and by turns the bits of its first word: with one station
            // they share the area, and both bytes equal means bits 0..7 equal bits 8..15.
            const QString bits = QStringLiteral("2000"); // word 200, bit 0
            for (int n = 0; !done.load() || n < 10; ++n) {
                if ((n + r) % 4 == 3) {
                    if (d->GetRegisterData(0, &bits, 1, &out, 16) != 1) torn.fetch_add(1);
                    for (int b = 0; b < 8; ++b)
                        if (out.at(b) != out.at(b + 8)) torn.fetch_add(1);
                    continue;
                }
                if (d->GetRegisterData(8, &address, 1, &out, kWords) != 1) {
                    torn.fetch_add(1);
                    continue;
                }
                const char first = out.at(0);
                for (int w = 0; w < kWords; ++w) {
                    if (out.at(2 * w) != out.at(2 * w + 1)) torn.fetch_add(1);
                    if (out.at(2 * w) != first) mixed.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
    }

    const QString name = QStringLiteral("w");
    for (int v = 1; v <= kWrites; ++v) {
        const QByteArray values(2 * kWords, char(v));
        if (v % 2) {
            ASSERT_EQ(d->SetRegisterData(&name, 8, &address, 1, &values, kWords, 0, 0), 1);
        } else {
            VarInfo var{};
            var.regType = 8;
            var.address = 200;
            var.station = 1;
            var.count = kWords;
            var.data = values;
            DriverProbe::WriteThrough(*d, var);
        }
    }
    done.store(true);
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(reads.load(), 0);
    QByteArray out;
    ASSERT_EQ(d->GetRegisterData(8, &address, 1, &out, kWords), 1);
    EXPECT_EQ(out, QByteArray(2 * kWords, char(kWrites)));
}

TEST(ImageConcurrency, ReadersSeeWholeWritesWithOneStation) {
    RunReadersAgainstOneWriter(0);
}

TEST(ImageConcurrency, ReadersSeeWholeWritesInStationMode) {
    RunReadersAgainstOneWriter(1);
}

// Queued writes on a host thread while the link thread flips errorFlag and takes requests off
// the write list: the flag is read from the host thread, the list only under its lock.
TEST(ImageConcurrency, QueuedWritesWhileTheLinkThreadWorks) {
    auto d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
    info.maxBlockWords = 8;
    info.writeMode = 2;
    d->SetComInfo(&info);

    std::atomic<bool> done{false};
    std::thread link([&] {
        for (int n = 0; !done.load(); ++n) {
            Probe(d).errorFlag = uint8_t(n & 1);
            QMutexLocker lock(&Probe(d).listMutex);
            if (!Probe(d).writeList.isEmpty()) Probe(d).writeList.removeFirst();
        }
    });
    const QString address = QStringLiteral("10");
    const QByteArray values(32, char(0x11));
    for (int n = 0; n < 2000; ++n) {
        const int r = d->SetRegisterData(nullptr, 9, &address, 0, &values, 16, 0, 0);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 1024);
    }
    done.store(true);
    link.join();
    // Every mirrored write carried the same words.
    QByteArray out;
    ASSERT_EQ(d->GetRegisterData(9, &address, 0, &out, 16), 1);
    for (char byte : out) EXPECT_TRUE(byte == 0 || byte == 0x11);
}

} // namespace
