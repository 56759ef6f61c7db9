// Memory running out inside the exports: every allocation the driver makes through operator
// new is made to fail in turn, and no export may let the failure unwind into the host. This
// binary replaces the global operator new so that a test can make its n-th allocation throw.
#include "driver/talvek_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

// Allocations counted while armed; the one numbered failAt throws.
thread_local long failAt = -1;
thread_local long counted = 0;

void* Allocate(std::size_t n) {
    if (failAt >= 0 && counted++ == failAt) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The library's driver with fresh lists and settings for each attempt.
class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        before = TheDriver().comInfo;
        info.maxBlockWords = 4;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.defaultReqKind = 3;
        info.writeMode = 2;
        info.perVarStation = 1;
        info.binaryMode = 1;
    }
    void TearDown() override {
        Reset();
        SetComInfo(before);
    }
    void Reset() {
        Talvek_CPU& d = TheDriver();
        d.requestQueue.clear();
        d.spareEntries.clear();
        d.readList.clear();
        d.writeList.clear();
        d.onceReadList.clear();
        d.errorFlag = 0;
        SetComInfo(&info);
    }
    // Runs `call` with its k-th allocation failing, for k = 0, 1, ... until a run needs no more
    // allocations than that; `prepare` sets the driver up (unarmed) before each run. Returns the
    // number of runs in which an allocation failed.
    int EveryAllocationFails(const std::function<void()>& prepare,
                             const std::function<void()>& call) {
        for (long k = 0;; ++k) {
            Reset();
            prepare();
            counted = 0;
            failAt = k;
            bool threw = false;
            try {
                call();
            } catch (...) {
                threw = true;
            }
            failAt = -1;
            EXPECT_FALSE(threw) << "allocation " << k;
            if (counted <= k) return int(k);
        }
    }

    ComInfo info{};
    ComInfo* before = nullptr;
};

ReadVarItem Item(int regType, const char* address, int count) {
    ReadVarItem r{};
    r.regType = uint8_t(regType);
    r.station = 1;
    r.addressText = QString::fromLatin1(address);
    r.name = QStringLiteral("v");
    r.count = count;
    return r;
}

TEST_F(OutOfMemory, NoExportThrows) {
    ReadVarItem a = Item(8, "0", 40), b = Item(13, "100", 9), c = Item(0, "5", 30);
    QList<ReadVarItem*> items{&a, &b, &c};
    const QString name = QStringLiteral("w"), address = QStringLiteral("10");
    const QByteArray values(40, '\x11');
    VarInfo var{};
    var.regType = 8;
    var.count = 12;
    var.addressText = address;
    var.reqKind = 3;
    // The answer to the plan's first request, 4 words (body sum 0x369).
    const QByteArray answer("\x02"
                            "A1111222233334444"
                            "69\x03",
                            21);
    const auto plan = [&] { ReCreatReadVarList(&items); };
    const auto write = [&] { SetRegisterData(&name, 9, &address, 1, &values, 20, 1, 2); };
    const auto nothing = [] {};

    struct Scenario {
        const char* what;
        std::function<void()> prepare, call;
    };
    const Scenario scenarios[] = {
        {"ReCreatReadVarList", nothing, plan},
        {"AddListReadVar", nothing, [&] { AddListReadVar(&var); }},
        {"AddListWriteVar", nothing, [&] { AddListWriteVar(&var, 0); }},
        {"AddListOnceReadVar", nothing, [&] { AddListOnceReadVar(&var, 0); }},
        {"SetRegisterData", nothing, write},
        {"ComCommunication read", plan, [] { ComCommunication(); }},
        {"ComCommunication write", write, [] { ComCommunication(); }},
        {"DataCom", [&] { plan(); ComCommunication(); },
         [&] { EXPECT_EQ(DataCom(&answer, int(answer.size()))->status, 1); }},
        {"GetRegisterData", write, [&] {
             QByteArray out;
             GetRegisterData(&name, 9, &address, 1, &out, 400);
         }},
        {"PLCAddressChangeIntef", nothing, [&] { PLCAddressChangeIntef(0, &address); }},
    };
    int failures = 0;
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        failures += EveryAllocationFails(s.prepare, s.call);
    }
    EXPECT_GT(failures, 0); // the injection reached the driver at all

    // After all that the driver still works.
    Reset();
    plan();
    RequestEntry* request = ComCommunication();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->var.count, 4);
}

} // namespace
