// The polling scheduler: burst order over the three lists, resends, framing per request,
// records that give no frame, and the write paths' callback and image mirror.
#include "driver/talvek_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Owner ids tell the source list of a request: writes 1000+, once-reads 2000+, read plan 3000+.
constexpr int kWrite = 1000;
constexpr int kOnce = 2000;
constexpr int kRead = 3000;

struct ListCall {
    int listSize;
    int ownerId;
    int one;
};
std::vector<ListCall> listCalls;

void OnList(QList<VarInfo>* list, int32_t ownerId, int32_t one) {
    listCalls.push_back({int(list->size()), ownerId, one});
    list->append(VarInfo{}); // a careless host: the driver must still hand out an empty list
}

std::string Str(const QByteArray& b) {
    return std::string(b.constData(), std::size_t(b.size()));
}

VarInfo Var(int ownerId, int regType, int address, int count,
            const QByteArray& data = QByteArray()) {
    VarInfo v{};
    v.ownerId = ownerId;
    v.writeFlag = data.isEmpty() ? 0 : 1;
    v.regType = regType;
    v.address = address;
    v.count = count;
    v.data = data;
    return v;
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        listCalls.clear();
        d->SetComInfo(&info);
        d->RegistCallBackFuncIntf(nullptr, OnList);
    }

    void AddWrites(int n) {
        for (int i = 0; i < n; ++i)
            d->writeList.append(Var(kWrite + i, 9, 10 + i, 1, QByteArray("\x01\x02", 2)));
    }
    void AddOnceReads(int n) {
        for (int i = 0; i < n; ++i) d->onceReadList.append(Var(kOnce + i, 8, 100 + i, 1));
    }
    void AddReads(int n) {
        for (int i = 0; i < n; ++i) d->readList.append(Var(kRead + i, 8, 200 + 10 * i, 4));
    }

    // What a good answer does to the queue and the lists (DataCom's part of the cycle): the
    // request leaves the queue, a write or once-read leaves its list, the read plan rotates.
    void Finish() {
        ASSERT_FALSE(d->requestQueue.empty());
        d->RecycleHeadEntry();
        if (d->currentSource == 1) d->writeList.removeFirst();
        if (d->currentSource == 2) d->onceReadList.removeFirst();
        if (d->currentSource == 0) d->readList.append(d->readList.takeFirst());
    }

    // One call answered well: "W", "O", "R" by the request's source, "-" for null.
    std::string Step() {
        RequestEntry* e = d->ComCommunication();
        if (!e) return "-";
        const int owner = e->var.ownerId;
        Finish();
        return owner >= kRead ? "R" : owner >= kOnce ? "O" : "W";
    }
    std::string Run(int calls) {
        std::string out;
        for (int i = 0; i < calls; ++i) out += Step();
        return out;
    }

    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
};

TEST_F(Scheduler, NothingToSendBeforeSetComInfo) {
    auto fresh = std::make_unique<Talvek_CPU>();
    fresh->readList.append(Var(kRead, 8, 0, 1));
    EXPECT_EQ(fresh->ComCommunication(), nullptr);
    EXPECT_EQ(fresh->currentSource, 100);
    EXPECT_TRUE(fresh->requestQueue.empty());
}

TEST_F(Scheduler, EmptyListsCompleteThePass) {
    d->writeBurst = 5;
    d->onceBurst = 3;
    for (int i = 0; i < 3; ++i) {
        info.cycleDone = 0;
        EXPECT_EQ(d->ComCommunication(), nullptr);
        EXPECT_EQ(info.cycleDone, 1);
        EXPECT_EQ(d->writeBurst, 0);
        EXPECT_EQ(d->onceBurst, 0);
        EXPECT_EQ(d->currentSource, 100);
    }
}

TEST_F(Scheduler, BurstsOfFiveWritesAndFiveOnceReadsAroundEachReadBlock) {
    AddWrites(12);
    AddOnceReads(12);
    AddReads(3);
    std::vector<int> readOwners;
    std::string order;
    for (int i = 0; i < 30; ++i) {
        RequestEntry* e = d->ComCommunication();
        ASSERT_NE(e, nullptr);
        const int owner = e->var.ownerId;
        if (owner >= kRead) readOwners.push_back(owner);
        order += owner >= kRead ? "R" : owner >= kOnce ? "O" : "W";
        Finish();
    }
    EXPECT_EQ(order, "WWWWWOOOOOR"
                     "WWWWWOOOOOR"
                     "WWOORRRR");
    // The read plan goes round: each block moves to the end once answered.
    EXPECT_EQ(readOwners,
              (std::vector<int>{kRead, kRead + 1, kRead + 2, kRead, kRead + 1, kRead + 2}));
    EXPECT_EQ(d->writeBurst, 0);
    EXPECT_EQ(d->onceBurst, 0);
}

TEST_F(Scheduler, SevenWritesWithoutReadPlan) {
    AddWrites(7);
    info.cycleDone = 0;
    EXPECT_EQ(Run(5), "WWWWW");
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Run(1), "-");
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(d->writeBurst, 0);
    EXPECT_EQ(Run(3), "WW-");
    EXPECT_TRUE(d->writeList.isEmpty());
}

TEST_F(Scheduler, TwoWritesThenThreeOnceReadsKeepTheirBursts) {
    AddWrites(2);
    AddOnceReads(3);
    EXPECT_EQ(Run(5), "WWOOO");
    EXPECT_EQ(d->writeBurst, 2);
    EXPECT_EQ(d->onceBurst, 3);
    EXPECT_EQ(d->currentSource, 2);
    EXPECT_EQ(Run(1), "-");
    EXPECT_EQ(d->writeBurst, 0);
    EXPECT_EQ(d->onceBurst, 0);
}

TEST_F(Scheduler, OutstandingRequestIsHandedOutAgainUntouched) {
    AddWrites(2);
    RequestEntry* first = d->ComCommunication();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(info.framesPerRequest, 1);
    EXPECT_EQ(info.framesDone, 0);
    EXPECT_EQ(listCalls.size(), 1u);
    const std::string frame = Str(first->frame);

    info.framesDone = 7; // as after answers counted elsewhere
    info.framesPerRequest = 3;
    info.binaryMode = 1;
    info.cycleDone = 0;
    d->writeList.append(Var(kWrite + 9, 9, 0, 1, QByteArray("\x05\x06", 2)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->ComCommunication(), first);
        EXPECT_EQ(Str(first->frame), frame);
        EXPECT_EQ(d->writeBurst, 1);
        EXPECT_EQ(d->onceBurst, 0);
        EXPECT_EQ(d->currentSource, 1);
        EXPECT_EQ(info.framesDone, 7);
        EXPECT_EQ(info.framesPerRequest, 3);
        EXPECT_EQ(info.cycleDone, 0);
        EXPECT_EQ(listCalls.size(), 1u);
        EXPECT_EQ(d->requestQueue.size(), 1u);
        EXPECT_EQ(d->writeList.size(), 3);
    }
}

TEST_F(Scheduler, FramingIsChosenForEachRequestBuilt) {
    d->readList.append(Var(kRead, 8, 100, 10));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Str(e->frame), "\x02rhC80000147A\x03");

    info.binaryMode = 1; // the queued request keeps its framing
    EXPECT_EQ(Str(d->ComCommunication()->frame), "\x02rhC80000147A\x03");
    Finish();

    e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame.toHex(' ').toUpper(),
              QByteArray("16 B8 00 00 00 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 44"));
    EXPECT_EQ(e->expectedLength, 45);
    Finish();

    info.binaryMode = 0;
    EXPECT_EQ(Str(d->ComCommunication()->frame), "\x02rhC80000147A\x03");
}

TEST_F(Scheduler, AHeadWithoutAFrameIsDroppedAndReported) {
    // In the ASCII framing a register type outside 0..16 gives no frame. Such a head would
    // block its list for good: it is dropped, and the host hears of it through the list
    // callback (a write through the one call of every write taken up). Nothing is queued that
    // call, and the burst counter still advances.
    d->writeList.append(Var(kWrite, 17, 0, 1, QByteArray("\x01\x00", 2)));
    d->writeList.append(Var(kWrite + 1, 9, 0, 1, QByteArray("\x01\x00", 2)));
    d->onceReadList.append(Var(kOnce, -1, 0, 1));
    d->onceReadList.append(Var(kOnce + 1, 8, 0, 1));
    d->readList.append(Var(kRead, 17, 0, 1));
    d->readList.append(Var(kRead + 1, 8, 0, 1));
    struct Row {
        int source;
        int owner;
        const char* next; // the request built from the record behind it
    };
    const Row rows[] = {{1, kWrite, "W"}, {2, kOnce, "O"}, {0, kRead, "R"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.source);
        listCalls.clear();
        info.framesPerRequest = 9;
        EXPECT_EQ(d->ComCommunication(), nullptr);
        EXPECT_EQ(d->currentSource, r.source);
        EXPECT_TRUE(d->requestQueue.empty());
        EXPECT_EQ(info.framesPerRequest, 9); // nothing was queued
        ASSERT_EQ(listCalls.size(), 1u);
        EXPECT_EQ(listCalls[0].ownerId, r.owner);
        EXPECT_EQ(listCalls[0].listSize, 0);
        EXPECT_EQ(Step(), r.next);
    }
    EXPECT_TRUE(d->writeList.isEmpty());
    EXPECT_TRUE(d->onceReadList.isEmpty());
    EXPECT_EQ(d->readList.size(), 1);
    EXPECT_EQ(d->writeBurst, 0); // reset by the read-list request
    EXPECT_EQ(Step(), "R");

    // The binary framing builds a frame for any register type.
    d->writeList.append(Var(kWrite, 17, 0, 1, QByteArray("\x01\x00", 2)));
    info.binaryMode = 1;
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint8_t(e->frame.at(0)), 0x18);
    EXPECT_EQ(uint8_t(e->frame.at(6)), 17);
}

TEST_F(Scheduler, AsciiWriteCallsTheListCallbackAndMirrorsOnlyAfterAGoodAnswer) {
    const QByteArray values("\x34\x12\x78\x56", 4);
    d->writeList.append(Var(kWrite, 9, 10, 2, values));
    d->writeList.append(Var(kWrite + 1, 9, 20, 2, values));
    d->writeList.append(Var(kWrite + 2, 17, 30, 2, values));
    const RegisterImage::Area area = d->image.AreaFor(9);

    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Str(e->frame), "\x02wi14000004341278560D\x03");
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(area.bytes) + 20, 4), values);
    Finish();

    d->errorFlag = 1; // the last answer failed: the image waits for the device
    ASSERT_NE(d->ComCommunication(), nullptr);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(area.bytes) + 40, 4), QByteArray(4, '\0'));
    Finish();

    d->errorFlag = 0;
    EXPECT_EQ(d->ComCommunication(), nullptr); // type 17: no frame, callback all the same

    ASSERT_EQ(listCalls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listCalls[i].listSize, 0);
        EXPECT_EQ(listCalls[i].ownerId, kWrite + i);
        EXPECT_EQ(listCalls[i].one, 1);
    }
}

TEST_F(Scheduler, BinaryWriteAlwaysMirrorsAndMakesNoListCallback) {
    info.binaryMode = 1;
    d->errorFlag = 1;
    const QByteArray values("\x34\x12\x78\x56", 4);
    d->writeList.append(Var(kWrite, 9, 10, 2, values));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frameLength, 26);
    EXPECT_EQ(e->expectedLength, 5);
    const RegisterImage::Area area = d->image.AreaFor(9);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(area.bytes) + 20, 4), values);
    EXPECT_TRUE(listCalls.empty());
}

TEST_F(Scheduler, NoListCallbackRegistered) {
    d->RegistCallBackFuncIntf(nullptr, nullptr);
    d->writeList.append(Var(kWrite, 1, 35, 1, QByteArray("\x01", 1)));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Str(e->frame), "\x02oi0400000800C4\x03");
    EXPECT_EQ(d->image.AreaFor(1).bytes[4], 0x08); // bit 3 of word 2
}

TEST_F(Scheduler, FinishedNodesAreReused) {
    AddReads(2);
    RequestEntry* first = d->ComCommunication();
    ASSERT_NE(first, nullptr);
    const char* buffer = first->frame.constData();
    Finish();
    EXPECT_TRUE(d->requestQueue.empty());
    EXPECT_EQ(d->spareEntries.size(), 1u);
    RequestEntry* second = d->ComCommunication();
    EXPECT_EQ(second, first);                     // the same node
    EXPECT_EQ(second->frame.constData(), buffer); // and the same frame buffer
    EXPECT_EQ(second->var.ownerId, kRead + 1);
    EXPECT_TRUE(d->spareEntries.empty());

    // The entry keeps the values of the moment it was built.
    d->readList[1].address = 999;
    EXPECT_EQ(second->var.address, 210);

    d->RecycleAllEntries();
    EXPECT_TRUE(d->requestQueue.empty());
    EXPECT_EQ(d->spareEntries.size(), 1u);
    EXPECT_EQ(d->spareEntries.front().var.ownerId, 0);            // the record is let go
    EXPECT_EQ(d->spareEntries.front().frame.constData(), buffer); // the buffer is kept

    // The buffer of an unusually long frame is not kept.
    d->writeList.append(Var(kWrite, 9, 0, 16381, QByteArray(32762, '\x11')));
    ASSERT_EQ(d->ComCommunication()->frameLength, 65538);
    Finish();
    EXPECT_EQ(d->spareEntries.front().frame.capacity(), 0);
    d->RecycleHeadEntry(); // nothing queued: nothing happens
    EXPECT_EQ(d->spareEntries.size(), 1u);
}

} // namespace
