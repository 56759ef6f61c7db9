// Concurrency stress: one thread drives the polling cycle against the simulator core while four
// screen threads read, write and ask for one-shot reads, and another thread keeps rebuilding the
// read plan with changing variable sets and calls the other setup exports; the link thread hands
// over its settings record anew now and then. Run under ThreadSanitizer in CI. A watchdog fails
// the run if anything deadlocks; readers check that no word is ever torn, and the link checks
// that every answer is reported for the request it answered.
#include "tests/driver_probe.h"
#include "sim/sim_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fails the whole run when the stress does not finish in time: a deadlock must not hang CI.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: the stress test did not finish (deadlock?)\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Every value written has equal low and high bytes, and the device starts at zero, so a word
// whose two bytes differ mixes two states: a torn read.
// One exchange of the polling cycle against the device; false when there was nothing to send.
// `misreported` counts records DataCom returned for another request than the one answered.
bool Exchange(Talvek_CPU& driver, talvek::sim::Device& device,
              std::vector<talvek::sim::Reply>& replies, QByteArray& answer,
              long* misreported = nullptr) {
    RequestEntry* req = driver.ComCommunication();
    if (!req) return false;
    const VarInfo asked = req->var;
    size_t used = 0;
    device.Feed(reinterpret_cast<const uint8_t*>(req->frame.constData()), size_t(req->frame.size()),
                replies, used);
    answer.clear();
    for (size_t r = 0; r < used; ++r)
        answer.append(reinterpret_cast<const char*>(replies[r].bytes.data()),
                      int(replies[r].bytes.size()));
    const VarInfo* cur = driver.DataCom(&answer, int(answer.size()));
    // A request sent again after a failure is still the same request.
    if (misreported && cur->status != 0 &&
        (cur->address != asked.address || cur->count != asked.count ||
         cur->regType != asked.regType || cur->writeFlag != asked.writeFlag ||
         cur->name != asked.name))
        ++*misreported;
    return true;
}

bool Torn(const QByteArray& words) {
    for (int i = 0; i + 1 < words.size(); i += 2)
        if (words[i] != words[i + 1]) return true;
    return false;
}

TEST(Stress, PollingAndScreensConcurrently) {
    Watchdog watchdog(std::chrono::seconds(60));
    auto driver = std::make_unique<Talvek_CPU>();
    ComInfo info{};
    info.maxBlockWords = 64;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.defaultReqKind = 3;
    info.writeMode = 2;
    driver->SetComInfo(&info);

    ReadVarItem h{}, i{};
    h.regType = 8;
    h.addressText = QStringLiteral("0");
    h.count = 64;
    i.regType = 9;
    i.addressText = QStringLiteral("0");
    i.count = 32;
    QList<ReadVarItem*> items{&h, &i};
    driver->ReCreatReadVarList(&items);

    talvek::sim::Options options;
    options.defaultStation = 1;
    talvek::sim::Device device(options);

    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0}, reads{0}, torn{0}, writes{0}, onceReads{0}, rebuilds{0};
    long misreported = 0;

    std::vector<talvek::sim::Reply> replies;
    QByteArray answer;
    // The link thread also hands the driver its settings record now and then, switching between
    // two records with the same settings, while the screens and the rebuilds use them.
    ComInfo spare = info;
    std::thread link([&] {
        for (unsigned n = 0; !stop.load(); ++n) {
            if (n % 16 == 0) driver->SetComInfo(n % 32 == 0 ? &spare : &info);
            if (Exchange(*driver, device, replies, answer, &misreported))
                cycles.fetch_add(1);
            else
                std::this_thread::yield();
        }
        driver->SetComInfo(&info);
    });

    std::vector<std::thread> screens;
    for (int r = 0; r < 2; ++r) {
        screens.emplace_back([&] {
            const QString addr = QStringLiteral("0");
            QByteArray out;
            while (!stop.load()) {
                driver->GetRegisterData(8, &addr, 1, &out, 64);
                if (Torn(out)) torn.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    screens.emplace_back([&] {
        unsigned v = 1;
        const QString name = QStringLiteral("w");
        while (!stop.load()) {
            const QString addr = QString::number(v % 64);
            const char b = char(v % 200 + 1);
            const QByteArray values(8, b); // four words, each with equal bytes
            driver->SetRegisterData(&name, 8, &addr, 1, &values, 4, 1, int(v));
            writes.fetch_add(1);
            ++v;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    screens.emplace_back([&] {
        int item = 0;
        while (!stop.load()) {
            VarInfo var{};
            var.ownerId = 2;
            var.itemId = item++ % 8;
            var.regType = 9;
            var.addressText = QStringLiteral("0");
            var.count = 100; // two pieces
            var.reqKind = 3;
            driver->AddListOnceReadVar(var, 0);
            onceReads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // Rebuilds: plans of one to six blocks, each with the words 0..63 of "h" that the
    // readers check, the rest at changing places in "i", "j" and "h".
    screens.emplace_back([&] {
        std::vector<ReadVarItem> records(6);
        unsigned k = 0;
        while (!stop.load()) {
            QList<ReadVarItem*> plan{&h};
            for (unsigned n = 0; n < k % 6; ++n) {
                ReadVarItem& r = records[n];
                r.regType = uint8_t(9 + (k + n) % 2);
                r.addressText = QString::number(100 * n + k % 50);
                r.name = QStringLiteral("p") + QString::number(k) + QStringLiteral("_") +
                         QString::number(n);
                r.count = int32_t(1 + (k * 7 + n) % 64);
                plan.append(&r);
            }
            driver->ReCreatReadVarList(&plan);
            // The other setup exports, from this thread while the link polls.
            driver->FlashLocalRegister(int(k), 0, 0);
            driver->RegistCallBackFuncIntf(nullptr, nullptr);
            rebuilds.fetch_add(1);
            ++k;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // The plan the final check polls.
        driver->ReCreatReadVarList(&items);
    });

    // At least 1.5 s of stress, and on until every thread has done its part a few times: on a
    // loaded machine a thread may get little of that time.
    const auto start = Clock::now();
    auto everyoneDidSome = [&] {
        return cycles.load() > 10 && reads.load() > 10 && writes.load() > 10 &&
               onceReads.load() > 10 && rebuilds.load() > 10;
    };
    while (Clock::now() - start < std::chrono::milliseconds(1500) ||
           (!everyoneDidSome() && Clock::now() - start < std::chrono::seconds(30)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    link.join();
    for (std::thread& t : screens) t.join();

    std::printf("stress: %ld cycles, %ld reads, %ld writes, %ld once-reads, %ld rebuilds\n",
                cycles.load(), reads.load(), writes.load(), onceReads.load(), rebuilds.load());
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(misreported, 0);
    EXPECT_GT(rebuilds.load(), 10);
    EXPECT_GT(cycles.load(), 10);
    EXPECT_GT(reads.load(), 10);
    EXPECT_GT(writes.load(), 10);
    EXPECT_GT(onceReads.load(), 10);
    EXPECT_LE(Probe(driver).writeList.size(), 1024);
    EXPECT_LE(Probe(driver).onceReadList.size(), 1024);

    // The image agrees with the device once the writes are drained and a pass has run.
    for (int n = 0; n < 20000; ++n) {
        if (!Exchange(*driver, device, replies, answer) && Probe(driver).writeList.isEmpty() &&
            Probe(driver).onceReadList.isEmpty() && info.cycleDone)
            break;
    }
    // One more full pass so the plan re-reads what the last writes changed.
    info.cycleDone = 0;
    for (int n = 0; n < 100 && !info.cycleDone; ++n)
        if (!Exchange(*driver, device, replies, answer)) break;
    QByteArray out;
    const QString addr = QStringLiteral("0");
    driver->GetRegisterData(8, &addr, 1, &out, 64);
    for (int w = 0; w < 64; ++w) {
        uint16_t value = 0;
        ASSERT_TRUE(device.StationMemory(1).ReadWord(8, w, value));
        EXPECT_EQ(uint8_t(out[2 * w]), value & 0xFF) << "word " << w;
        EXPECT_EQ(uint8_t(out[2 * w + 1]), value >> 8) << "word " << w;
    }
}

} // namespace
