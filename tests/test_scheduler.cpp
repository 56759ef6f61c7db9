// The polling scheduler: burst order over the three lists, resends, framing per request,
// records that give no frame, and the write paths' callback and image mirror. Every request is
// built by ComCommunication and answered through DataCom with literal answer bytes, so the
// lists move on as the driver moves them.
#include "host_calls.h"
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace host_calls;

// Owner ids tell the source list of a request: writes 1000+, once-reads 2000+, read plan 3000+.
constexpr int kWrite = 1000;
constexpr int kOnce = 2000;
constexpr int kRead = 3000;

// Good answers: a write acknowledged (body "K"), a read of one word and one of ten words,
// all zeros (body "R" and four '0' a word; the checksum is the body's byte sum).
const std::string kWriteOk("\x02K4B\x03", 5);
const std::string kReadOneWord("\x02R000012\x03", 9);
const std::string kReadTenWords = "\x02R" + std::string(40, '0') + "D2\x03";
// The status of a request abandoned with nothing received, for owners outside 0..11.
constexpr int kAbandonedNothingReceived = 41;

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
        info.maxBlockWords = 64;
        d->SetComInfo(&info);
        d->RegistCallBackFuncIntf(nullptr, OnList);
    }

    void AddWrite(const VarInfo& v) { ASSERT_GT(d->AddListWriteVar(v, 1), 0); }
    void AddOnceRead(VarInfo v) { ASSERT_GT(d->AddListOnceReadVar(v, 1), 0); }
    void AddRead(const VarInfo& v) { ASSERT_GT(d->AddListReadVar(v), 0); }
    void AddWrites(int n) {
        for (int i = 0; i < n; ++i)
            AddWrite(Var(kWrite + i, 9, 10 + i, 1, QByteArray("\x01\x02", 2)));
    }
    void AddOnceReads(int n) {
        for (int i = 0; i < n; ++i) AddOnceRead(Var(kOnce + i, 8, 100 + i, 1));
    }
    void AddReads(int n) {
        for (int i = 0; i < n; ++i) AddRead(Var(kRead + i, 8, 200 + 10 * i, 1));
    }

    VarInfo* Answer(const std::string& answer) { return Deliver(*d, answer); }
    // The good answer to the request in flight.
    VarInfo* AnswerWell(const RequestEntry& e) {
        if (e.var.writeFlag == 1) return Answer(kWriteOk);
        return Answer(e.var.count == 10 ? kReadTenWords : kReadOneWord);
    }

    // One call answered well: "W", "O", "R" by the request's source, "-" for null.
    std::string Step() {
        RequestEntry* e = d->ComCommunication();
        if (!e) return "-";
        const int owner = e->var.ownerId;
        EXPECT_EQ(AnswerWell(*e)->status, kStatusGood) << owner;
        return owner >= kRead ? "R" : owner >= kOnce ? "O" : "W";
    }
    std::string Run(int calls) {
        std::string out;
        for (int i = 0; i < calls; ++i) out += Step();
        return out;
    }

    // Words of a type as GetRegisterData reads them (one station).
    QByteArray Read(int regType, const char* text, int count) {
        const QString address = QString::fromLatin1(text);
        QByteArray out;
        EXPECT_EQ(d->GetRegisterData(regType, &address, 0, &out, count), 1);
        return out;
    }

    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
};

TEST_F(Scheduler, NothingToSendBeforeSetComInfo) {
    auto fresh = std::make_unique<Talvek_CPU>();
    ASSERT_EQ(fresh->AddListReadVar(Var(kRead, 8, 0, 1)), 1);
    EXPECT_EQ(fresh->ComCommunication(), nullptr);
    EXPECT_EQ(SourceBehind(fresh->DataCom(nullptr, 0)), kFromNothingYet);
    // Nothing was queued meanwhile: the first call with settings builds the read.
    ComInfo settings{};
    settings.framesDone = 5;
    fresh->SetComInfo(&settings);
    const RequestEntry* e = fresh->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->var.ownerId, kRead);
    EXPECT_EQ(settings.framesPerRequest, 1);
    EXPECT_EQ(settings.framesDone, 0);
}

TEST_F(Scheduler, EmptyListsCompleteThePass) {
    for (int i = 0; i < 3; ++i) {
        info.cycleDone = 0;
        EXPECT_EQ(d->ComCommunication(), nullptr);
        EXPECT_EQ(info.cycleDone, 1);
    }
    EXPECT_TRUE(listCalls.empty());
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
        ASSERT_EQ(AnswerWell(*e)->status, kStatusGood);
    }
    EXPECT_EQ(order, "WWWWWOOOOOR"
                     "WWWWWOOOOOR"
                     "WWOORRRR");
    // The read plan goes round: each block moves to the end once answered.
    EXPECT_EQ(readOwners,
              (std::vector<int>{kRead, kRead + 1, kRead + 2, kRead, kRead + 1, kRead + 2}));
    // The read blocks reset both bursts: five more of each go out before the next read.
    AddWrites(6);
    AddOnceReads(6);
    EXPECT_EQ(Run(11), "WWWWWOOOOOR");
}

TEST_F(Scheduler, SevenWritesWithoutReadPlan) {
    AddWrites(7);
    EXPECT_EQ(Run(5), "WWWWW");
    // The burst is used up and nothing else waits: the pass completes and the burst restarts.
    info.cycleDone = 0;
    EXPECT_EQ(Run(1), "-");
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(Run(3), "WW-");
}

TEST_F(Scheduler, TwoWritesThenThreeOnceReadsKeepTheirBursts) {
    AddWrites(2);
    AddOnceReads(3);
    EXPECT_EQ(Run(5), "WWOOO");
    EXPECT_EQ(SourceBehind(d->DataCom(nullptr, 0)), kFromOnceReadList);
    // The bursts stand at two writes and three once-reads: three writes and two once-reads
    // more, then a read block resets both.
    AddWrites(5);
    AddOnceReads(5);
    AddReads(1);
    EXPECT_EQ(Run(12), "WWWOOR"
                       "WWOOOR");
}

TEST_F(Scheduler, WithNothingLeftTheBurstsStartAgain) {
    AddWrites(2);
    AddOnceReads(3);
    EXPECT_EQ(Run(6), "WWOOO-");
    AddWrites(6);
    AddOnceReads(6);
    EXPECT_EQ(Run(11), "WWWWWOOOOO-");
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
    AddWrite(Var(kWrite + 9, 9, 0, 1, QByteArray("\x05\x06", 2)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->ComCommunication(), first);
        EXPECT_EQ(Str(first->frame), frame);
        EXPECT_EQ(info.framesDone, 7);
        EXPECT_EQ(info.framesPerRequest, 3);
        EXPECT_EQ(info.cycleDone, 0);
        EXPECT_EQ(listCalls.size(), 1u);
    }
    // Handing it out again counted nothing against the burst, and both writes behind it wait.
    ASSERT_EQ(AnswerWell(*first)->status, kStatusGood);
    EXPECT_EQ(SourceBehind(d->CurrentRecord()), kFromWriteList);
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->var.ownerId, kWrite + 1);
    ASSERT_EQ(AnswerWell(*e)->status, kStatusGood);
    EXPECT_EQ(Run(2), "W-");
}

TEST_F(Scheduler, FramingIsChosenForEachRequestBuilt) {
    AddRead(Var(kRead, 8, 100, 10));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Str(e->frame), "\x02rhC80000147A\x03");

    info.binaryMode = 1; // the queued request keeps its framing
    EXPECT_EQ(Str(d->ComCommunication()->frame), "\x02rhC80000147A\x03");
    ASSERT_EQ(Answer(kReadTenWords)->status, kStatusGood);

    e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame.toHex(' ').toUpper(),
              QByteArray("16 B8 00 00 00 00 08 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 44"));
    EXPECT_EQ(e->expectedLength, 45);
    ASSERT_EQ(Answer(kReadTenWords)->status, kStatusGood);

    info.binaryMode = 0;
    EXPECT_EQ(Str(d->ComCommunication()->frame), "\x02rhC80000147A\x03");
}

TEST_F(Scheduler, AHeadWithoutAFrameIsDroppedAndReported) {
    // In the ASCII framing a register type outside 0..16 gives no frame. Such a head would
    // block its list for good: it is dropped, and the host hears of it through the list
    // callback (a write through the one call of every write taken up). Nothing is queued that
    // call, and the burst counter still advances.
    AddWrite(Var(kWrite, 17, 0, 1, QByteArray("\x01\x00", 2)));
    AddWrite(Var(kWrite + 1, 9, 0, 1, QByteArray("\x01\x00", 2)));
    AddOnceRead(Var(kOnce, -1, 0, 1));
    AddOnceRead(Var(kOnce + 1, 8, 0, 1));
    AddRead(Var(kRead, 17, 0, 1));
    AddRead(Var(kRead + 1, 8, 0, 1));
    struct Row {
        int source;
        int owner;
        const char* next; // the request built from the record behind it
    };
    const Row rows[] = {{kFromWriteList, kWrite, "W"},
                        {kFromOnceReadList, kOnce, "O"},
                        {kFromReadList, kRead, "R"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.source);
        listCalls.clear();
        info.framesPerRequest = 9;
        EXPECT_EQ(d->ComCommunication(), nullptr);
        EXPECT_EQ(SourceBehind(d->DataCom(nullptr, 0)), r.source);
        EXPECT_EQ(info.framesPerRequest, 9); // nothing was queued
        ASSERT_EQ(listCalls.size(), 1u);
        EXPECT_EQ(listCalls[0].ownerId, r.owner);
        EXPECT_EQ(listCalls[0].listSize, 0);
        EXPECT_EQ(Step(), r.next);
    }
    // The dropped heads are gone for good, and the read-list request reset the write burst:
    // five new writes go out before the one read block left.
    AddWrites(5);
    EXPECT_EQ(Run(7), "WWWWWRR");

    // The binary framing builds a frame for any register type.
    AddWrite(Var(kWrite, 17, 0, 1, QByteArray("\x01\x00", 2)));
    info.binaryMode = 1;
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint8_t(e->frame.at(0)), 0x18);
    EXPECT_EQ(uint8_t(e->frame.at(6)), 17);
}

// A binary read carries its count in two bytes. A count of 2^30 + 4 words would go out as 4, and
// its expected length would wrap to 21 bytes: a 4-word answer would pass as this record's. The
// head is dropped and reported like any head without a frame, and the list goes on.
TEST_F(Scheduler, BinaryReadCountBeyondTwoBytesIsDroppedAndReported) {
    info.binaryMode = 1;
    const int tooMany = (1 << 30) + 4;
    AddOnceRead(Var(kOnce, 8, 0, tooMany));
    AddRead(Var(kRead, 8, 0, tooMany));
    AddRead(Var(kRead + 1, 8, 0, 4));
    for (int owner : {kOnce, kRead}) {
        SCOPED_TRACE(owner);
        listCalls.clear();
        EXPECT_EQ(d->ComCommunication(), nullptr);
        ASSERT_EQ(listCalls.size(), 1u);
        EXPECT_EQ(listCalls[0].ownerId, owner);
    }
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->var.ownerId, kRead + 1);
    EXPECT_EQ(Answer("\x02R" + std::string(16, '0') + "52\x03")->status, kStatusGood);
}

TEST_F(Scheduler, AsciiWriteCallsTheListCallbackAndMirrorsOnlyAfterAGoodAnswer) {
    const QByteArray values("\x34\x12\x78\x56", 4);
    AddWrite(Var(kWrite, 9, 10, 2, values));
    AddWrite(Var(kWrite + 1, 9, 20, 2, values));

    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Str(e->frame), "\x02wi14000004341278560D\x03");
    EXPECT_EQ(Read(9, "10", 2), values); // shown while on its way
    ASSERT_EQ(Answer(kWriteOk)->status, kStatusGood);
    EXPECT_EQ(Read(9, "10", 2), values);

    // The second write is abandoned at its first failure: the answer failed, so the image
    // waits for the device when the next write is built.
    ASSERT_NE(d->ComCommunication(), nullptr);
    ASSERT_EQ(d->DataCom(nullptr, 0)->status, kAbandonedNothingReceived);
    AddWrite(Var(kWrite + 2, 9, 30, 2, values));
    ASSERT_NE(d->ComCommunication(), nullptr);
    EXPECT_EQ(Read(9, "30", 2), QByteArray(4, '\0'));
    ASSERT_EQ(Answer(kWriteOk)->status, kStatusGood);

    AddWrite(Var(kWrite + 3, 17, 40, 2, values));
    EXPECT_EQ(d->ComCommunication(), nullptr); // type 17: no frame, callback all the same

    // Every write taken up, and the abandoned one once more.
    const std::vector<int> owners = {kWrite, kWrite + 1, kWrite + 1, kWrite + 2, kWrite + 3};
    ASSERT_EQ(listCalls.size(), owners.size());
    for (std::size_t i = 0; i < owners.size(); ++i) {
        EXPECT_EQ(listCalls[i].listSize, 0);
        EXPECT_EQ(listCalls[i].ownerId, owners[i]);
        EXPECT_EQ(listCalls[i].one, 1);
    }
}

TEST_F(Scheduler, BinaryWriteAlwaysMirrorsAndMakesNoListCallback) {
    info.binaryMode = 1;
    // A first write fails for good, so the last answer failed when the next is built.
    AddWrite(Var(kWrite, 9, 0, 1, QByteArray("\x01\x00", 2)));
    ASSERT_NE(d->ComCommunication(), nullptr);
    ASSERT_EQ(d->DataCom(nullptr, 0)->status, kAbandonedNothingReceived);
    listCalls.clear(); // the abandoned write was reported

    const QByteArray values("\x34\x12\x78\x56", 4);
    AddWrite(Var(kWrite, 9, 10, 2, values));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frameLength, 26);
    EXPECT_EQ(e->expectedLength, 5);
    EXPECT_EQ(Read(9, "10", 2), values);
    EXPECT_TRUE(listCalls.empty());
}

TEST_F(Scheduler, NoListCallbackRegistered) {
    d->RegistCallBackFuncIntf(nullptr, nullptr);
    AddWrite(Var(kWrite, 1, 35, 1, QByteArray("\x01", 1)));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Str(e->frame), "\x02oi0400000800C4\x03");
    EXPECT_EQ(Read(9, "2", 1), QByteArray("\x08\x00", 2)); // bit 3 of word 2
}

TEST_F(Scheduler, FinishedNodesAreReused) {
    AddReads(2);
    RequestEntry* first = d->ComCommunication();
    ASSERT_NE(first, nullptr);
    const char* buffer = first->frame.constData();
    ASSERT_EQ(Answer(kReadOneWord)->status, kStatusGood);
    RequestEntry* second = d->ComCommunication();
    EXPECT_EQ(second, first);                     // the same node
    EXPECT_EQ(second->frame.constData(), buffer); // and the same frame buffer
    EXPECT_EQ(second->var.ownerId, kRead + 1);

    // An abandoned request's node is kept too; its record is let go, its buffer kept.
    ASSERT_EQ(d->DataCom(nullptr, 0)->status, kAbandonedNothingReceived);
    ASSERT_EQ(Probe(d).spareEntries.size(), 1u);
    EXPECT_EQ(Probe(d).spareEntries.front().var.ownerId, 0);
    EXPECT_EQ(Probe(d).spareEntries.front().frame.constData(), buffer);
    EXPECT_EQ(d->ComCommunication(), first);

    // The buffer of an unusually long frame is not kept.
    ASSERT_EQ(Answer(kReadOneWord)->status, kStatusGood);
    AddWrite(Var(kWrite, 9, 0, 16381, QByteArray(32762, '\x11')));
    RequestEntry* e = d->ComCommunication();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->frameLength, 65538);
    ASSERT_EQ(Answer(kWriteOk)->status, kStatusGood);
    ASSERT_EQ(Probe(d).spareEntries.size(), 1u);
    EXPECT_EQ(Probe(d).spareEntries.front().frame.capacity(), 0);
}

} // namespace
