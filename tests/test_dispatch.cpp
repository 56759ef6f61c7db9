// DataCom: settling the request in flight, retries and abandonment, list advance, the two
// callbacks and the current record. Requests are queued by hand with the numbers the frame
// builders set, and the source list is set as the scheduler sets it.
#include "callback_recorder.h"
#include "driver/talvek_driver.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace callback_recorder;

// One-word read answer "3412" (body "R3412" sums to 0x11C) and a write answer (body "K").
const std::string kRead1("\x02R34121C\x03", 9);
const std::string kWrite("\x02K4B\x03", 5);
const std::string kBadWrite("\x02K4C\x03", 5);
const std::string kNothing;

constexpr int kDriverKind = 3;
enum Source { kRead = 0, kWriteList = 1, kOnce = 2 };

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        notes.clear();
        listCalls.clear();
        info.retryLimit = 2;
        info.defaultReqKind = kDriverKind;
        info.hostHandle = 77;
        d->SetComInfo(&info);
        d->RegistCallBackFuncIntf(OnNotify, OnList);
    }

    static VarInfo Var(int ownerId, int itemId, int regType, int address, int count,
                       int station = 0, int writeFlag = 0, int reqKind = kDriverKind) {
        VarInfo v{};
        v.ownerId = ownerId;
        v.itemId = itemId;
        v.writeFlag = writeFlag;
        v.reqKind = reqKind;
        v.regType = regType;
        v.address = address;
        v.station = station;
        v.count = count;
        return v;
    }

    // What a builder queues for the variable, and the source the scheduler records.
    RequestEntry& Queue(const VarInfo& v, int source) {
        RequestEntry e{};
        e.frame = QByteArray("request");
        e.frameLength = 7;
        if (v.writeFlag == 1) {
            e.expectedLength = 5;
        } else {
            e.expectedLength = 4 * v.count + 5;
            e.dataOffset = 2;
            e.dataLength = 4 * v.count;
        }
        e.var = v;
        d->requestQueue.push_back(e);
        info.framesPerRequest = 1;
        info.framesDone = 0;
        d->currentSource = source;
        return d->requestQueue.back();
    }

    VarInfo* Answer(const std::string& answer) {
        const QByteArray bytes(answer.data(), int(answer.size()));
        return d->DataCom(&bytes, int(bytes.size()));
    }

    // One polling step: queue the head of the source list unless a request is in flight, then
    // answer it. Returns the status the host sees.
    int Step(int source, const std::string& answer) {
        if (d->requestQueue.empty()) {
            Queue(source == kRead        ? d->readList.first()
                  : source == kWriteList ? d->writeList.first()
                                         : d->onceReadList.first(),
                  source);
        }
        return Answer(answer)->status;
    }

    ComInfo info{};
    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
};

TEST_F(Dispatch, NothingInFlightChangesNothing) {
    d->readList.append(Var(0, -1, 8, 0, 1));
    d->writeList.append(Var(4, 1, 8, 0, 1, 0, 1));
    info.retryCount = 1;
    d->errorFlag = 1;
    d->current.status = 55;
    const QByteArray junk("\x02xyz", 4);
    EXPECT_EQ(d->DataCom(&junk, 4), &d->current);
    EXPECT_EQ(d->current.status, 1);
    EXPECT_EQ(d->DataCom(nullptr, -7)->status, 1);
    EXPECT_EQ(d->DataCom(&junk, INT_MAX)->status, 1);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(d->errorFlag, 1);
    EXPECT_EQ(d->readList.size(), 1);
    EXPECT_EQ(d->writeList.size(), 1);
    EXPECT_TRUE(listCalls.empty());
}

TEST_F(Dispatch, BeforeSetComInfoOnlyTheStatusIsSet) {
    auto fresh = std::make_unique<Talvek_CPU>();
    RequestEntry e{};
    e.expectedLength = 5;
    fresh->requestQueue.push_back(e);
    const QByteArray bytes(kWrite.data(), 5);
    VarInfo* cur = fresh->DataCom(&bytes, 5);
    EXPECT_EQ(cur, &fresh->current);
    EXPECT_EQ(cur->status, 1);
    EXPECT_EQ(fresh->requestQueue.size(), 1u);
    EXPECT_EQ(fresh->errorFlag, 0);
}

TEST_F(Dispatch, RetriesUpToTheLimitThenAbandons) {
    d->readList.append(Var(0, -1, 8, 0, 1));
    d->readList.append(Var(0, -1, 8, 10, 1));
    d->writeList.append(Var(4, 1, 8, 0, 1, 0, 1));
    d->onceReadList.append(Var(5, 2, 8, 0, 1));
    const RequestEntry* request = &Queue(d->readList.first(), kRead);

    EXPECT_EQ(Answer(kNothing)->status, 0);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(d->errorFlag, 1);
    ASSERT_EQ(d->requestQueue.size(), 1u);
    EXPECT_EQ(&d->requestQueue.front(), request); // the same request is sent again
    EXPECT_EQ(Answer(kRead1.substr(0, 8))->status, 0);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_TRUE(listCalls.empty());
    EXPECT_EQ(d->readList.first().address, 0);

    // The third failure abandons it with its own code: nothing received, owner 0.
    EXPECT_EQ(Answer(kNothing)->status, 41);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(d->requestQueue.empty());
    EXPECT_EQ(d->readList.size(), 2);           // the plan is never flushed ...
    EXPECT_EQ(d->readList.first().address, 10); // ... and the failing block moved to its end
    EXPECT_TRUE(d->writeList.isEmpty());
    EXPECT_TRUE(d->onceReadList.isEmpty());
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].size, 0);
    EXPECT_EQ(listCalls[0].ownerId, 0);
    EXPECT_EQ(listCalls[0].one, 1);
    EXPECT_EQ(d->errorFlag, 1);
    EXPECT_EQ(info.cycleDone, 0);
}

TEST_F(Dispatch, FailuresAddUpAcrossRequestsUntilOneIsAbandoned) {
    for (int i = 0; i < 3; ++i) d->writeList.append(Var(i, 0, 8, i, 1, 0, 1));
    EXPECT_EQ(Step(kWriteList, kBadWrite), 0);
    EXPECT_EQ(Step(kWriteList, kWrite), 1);
    EXPECT_EQ(info.retryCount, 1); // a good answer does not reset it
    EXPECT_EQ(d->errorFlag, 0);
    EXPECT_EQ(d->writeList.size(), 2);
    EXPECT_EQ(Step(kWriteList, kBadWrite), 0);
    EXPECT_EQ(info.retryCount, 2);
    // retryCount reaches 3 at the second failure of this request: abandoned, code 10 + k for
    // owner 1.
    EXPECT_EQ(Step(kWriteList, kBadWrite), 12);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(d->writeList.isEmpty()); // the failing write dropped, the rest flushed
}

TEST_F(Dispatch, RetryLimitZeroAbandonsAtTheFirstFailure) {
    info.retryLimit = 0;
    d->writeList.append(Var(11, 0, 8, 0, 1, 0, 1));
    EXPECT_EQ(Step(kWriteList, kNothing), 52);
    EXPECT_TRUE(d->requestQueue.empty());
}

TEST_F(Dispatch, RetryCountAtTheTopOfTheIntRangeStaysThere) {
    info.retryCount = INT_MAX;
    info.retryLimit = INT_MAX;
    d->writeList.append(Var(0, 0, 8, 0, 1, 0, 1));
    EXPECT_EQ(Step(kWriteList, kNothing), 0); // no wrap to a negative count
    EXPECT_EQ(info.retryCount, INT_MAX);
    info.retryLimit = 2;
    EXPECT_EQ(Step(kWriteList, kNothing), 41);
}

TEST_F(Dispatch, GoodAnswersRotateTheReadPlanAndStoreTheData) {
    d->readList.append(Var(0, -1, 8, 100, 1));
    d->readList.append(Var(0, -1, 8, 200, 1));
    d->readList.append(Var(0, -1, 8, 300, 1));
    EXPECT_EQ(Step(kRead, kRead1), 1);
    ASSERT_EQ(d->readList.size(), 3);
    EXPECT_EQ(d->readList.at(0).address, 200);
    EXPECT_EQ(d->readList.at(1).address, 300);
    EXPECT_EQ(d->readList.at(2).address, 100);
    EXPECT_EQ(d->current.address, 100);
    EXPECT_EQ(d->image.h[200], 0x34);
    EXPECT_EQ(d->image.h[201], 0x12);
    EXPECT_TRUE(d->requestQueue.empty());
    EXPECT_EQ(d->spareEntries.size(), 1u); // the node is kept for the next request
    EXPECT_EQ(info.framesDone, 1);
}

// A host list of one-word variables of type 8 at the given addresses, named by address.
struct HostPlan {
    explicit HostPlan(std::initializer_list<int> addresses) {
        for (int a : addresses) {
            ReadVarItem r{};
            r.regType = 8;
            r.addressText = QString::number(a);
            r.name = QStringLiteral("v") + QString::number(a);
            r.count = 1;
            records.push_back(r);
        }
        for (ReadVarItem& r : records) list.append(&r);
    }
    std::vector<ReadVarItem> records;
    QList<ReadVarItem*> list;
};

TEST_F(Dispatch, AnAnswerToARebuiltPlansRequestIsReportedForThatRequest) {
    // The plan is rebuilt between ComCommunication and DataCom: the answer belongs to the old
    // plan's request. The current record names that request, and the new plan keeps its head.
    info.perVarStation = 1;
    info.maxBlockWords = 1;
    for (bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned);
        listCalls.clear();
        d = std::make_unique<Talvek_CPU>();
        d->SetComInfo(&info);
        d->RegistCallBackFuncIntf(OnNotify, OnList);
        info.retryLimit = 0;
        HostPlan oldPlan({100, 200}), newPlan({300, 400, 500});
        ASSERT_EQ(d->ReCreatReadVarList(&oldPlan.list), 2);
        ASSERT_EQ(d->ComCommunication()->var.address, 100);
        ASSERT_EQ(d->ReCreatReadVarList(&newPlan.list), 3);

        VarInfo* cur = Answer(abandoned ? kNothing : kRead1);
        EXPECT_EQ(cur->status, abandoned ? 41 : 1);
        EXPECT_EQ(cur->address, 100);
        EXPECT_EQ(cur->name, QStringLiteral("v100"));
        EXPECT_EQ(d->currentSource, 0);
        ASSERT_EQ(d->readList.size(), 3);
        EXPECT_EQ(d->readList.at(0).address, 300);
        EXPECT_EQ(d->readList.at(2).address, 500);
        EXPECT_EQ(listCalls.size(), abandoned ? 1u : 0u);
        // the next request is the new plan's head, and its answer rotates the new plan
        RequestEntry* next = d->ComCommunication();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->var.address, 300);
        EXPECT_EQ(Answer(kRead1)->address, 300);
        EXPECT_EQ(d->readList.at(0).address, 400);
        EXPECT_EQ(d->readList.at(2).address, 300);
    }
}

TEST_F(Dispatch, ARebuildOnAnotherThreadRestartsThePassOnTheLinkThread) {
    // readCursor and cycleDone belong to the link thread: a rebuild elsewhere leaves them to
    // it, and its next call starts the new pass.
    HostPlan plan({100, 200});
    d->readList.append(Var(0, -1, 8, 0, 1));
    ASSERT_NE(d->ComCommunication(), nullptr); // this thread is the link thread
    EXPECT_EQ(Answer(kRead1)->status, 1);
    info.cycleDone = 1;
    d->readCursor = 1;
    std::thread([&] { d->ReCreatReadVarList(&plan.list); }).join();
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(d->readCursor, 1);
    ASSERT_NE(d->ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(d->readCursor, 0);
    EXPECT_EQ(Answer(kRead1)->status, 1);
    EXPECT_EQ(d->readCursor, 1);
    // A rebuild on the link thread itself restarts the pass at once.
    info.cycleDone = 1;
    d->ReCreatReadVarList(&plan.list);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(d->readCursor, 0);
}

TEST_F(Dispatch, APassEndsOneGoodAnswerAfterTheReadListLength) {
    d->readList.append(Var(0, -1, 8, 0, 1));
    d->readList.append(Var(0, -1, 8, 1, 1));
    d->writeList.append(Var(0, 0, 8, 0, 1, 0, 1));
    Step(kRead, kRead1);
    Step(kWriteList, kWrite); // every source counts
    EXPECT_EQ(d->readCursor, 2);
    EXPECT_EQ(info.cycleDone, 0);
    Step(kRead, kRead1);
    EXPECT_EQ(d->readCursor, 0);
    EXPECT_EQ(info.cycleDone, 1);
    // Once the pass is done nothing is counted until a failure or a rebuild clears it.
    Step(kRead, kRead1);
    EXPECT_EQ(d->readCursor, 0);
    // A failure resets both.
    d->readCursor = 1;
    Step(kRead, kNothing);
    EXPECT_EQ(d->readCursor, 0);
    EXPECT_EQ(info.cycleDone, 0);
}

TEST_F(Dispatch, EmptyReadListWrapsAtTheFirstGoodAnswer) {
    d->writeList.append(Var(0, 0, 8, 0, 1, 0, 1));
    Step(kWriteList, kWrite);
    EXPECT_EQ(d->readCursor, 0);
    EXPECT_EQ(info.cycleDone, 1);
}

TEST_F(Dispatch, OnceReadInThreeBlocksNotifiesAfterTheLast) {
    for (int b = 0; b < 3; ++b) d->onceReadList.append(Var(7, 9, 8, 10 * b, 1));
    d->onceReadList.append(Var(7, 10, 8, 500, 1)); // another item of the same owner
    EXPECT_EQ(Step(kOnce, kRead1), 1);
    EXPECT_EQ(Step(kOnce, kRead1), 1);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(Step(kOnce, kRead1), 1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].handle, 77);
    EXPECT_EQ(notes[0].ownerId, 7);
    EXPECT_EQ(notes[0].itemId, 9);
    EXPECT_EQ(notes[0].outcome, 1);
    EXPECT_EQ(d->onceReadList.size(), 1);
    EXPECT_EQ(d->image.h[40], 0x34); // block 2 at word 20
}

TEST_F(Dispatch, AbandonedOnceReadBlockFlushesWithoutNotification) {
    info.retryLimit = 0;
    for (int b = 0; b < 3; ++b) d->onceReadList.append(Var(7, 9, 8, 10 * b, 1));
    d->onceReadList.append(Var(8, 1, 8, 500, 1));
    d->writeList.append(Var(3, 3, 8, 0, 1, 0, 1));
    d->readList.append(Var(0, -1, 8, 0, 1));
    EXPECT_EQ(Step(kOnce, kRead1), 1);
    EXPECT_EQ(Step(kOnce, kNothing), 48); // nothing received, owner 7
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(d->onceReadList.isEmpty()); // the third block went with every other once-read
    EXPECT_TRUE(d->writeList.isEmpty());
    EXPECT_EQ(d->readList.size(), 1);
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].ownerId, 7);
    EXPECT_EQ(listCalls[0].size, 0);
}

TEST_F(Dispatch, LastBlockAbandonedNotifiesAFailedOnceRead) {
    info.retryLimit = 0;
    d->onceReadList.append(Var(7, 9, 8, 0, 1));
    EXPECT_EQ(Step(kOnce, kNothing), 48);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].outcome, 2);
    ASSERT_EQ(listCalls.size(), 1u); // notification first, then the list callback
}

TEST_F(Dispatch, StationModeFlushesOnlyTheFailingStation) {
    info.perVarStation = 1;
    info.retryLimit = 0;
    d->writeList.append(Var(6, 1, 8, 0, 1, 3, 1)); // the write in flight
    d->writeList.append(Var(6, 2, 8, 1, 1, 4, 1));
    d->writeList.append(Var(6, 3, 8, 2, 1, 3, 1));
    d->writeList.append(Var(6, 4, 8, 3, 1, 5, 1));
    d->onceReadList.append(Var(1, 1, 8, 0, 1, 3));
    d->onceReadList.append(Var(1, 2, 8, 0, 1, 4));
    d->onceReadList.append(Var(1, 3, 8, 0, 1, 3));
    EXPECT_EQ(Step(kWriteList, kBadWrite), 17);
    ASSERT_EQ(d->writeList.size(), 2);
    EXPECT_EQ(d->writeList.at(0).itemId, 2);
    EXPECT_EQ(d->writeList.at(1).itemId, 4);
    ASSERT_EQ(d->onceReadList.size(), 1);
    EXPECT_EQ(d->onceReadList.at(0).itemId, 2);
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].size, 0);
    EXPECT_EQ(listCalls[0].ownerId, 6);
    EXPECT_EQ(listCalls[0].one, 1);
}

TEST_F(Dispatch, HostKindOnceReadIsRemovedSilentlyAndNotCounted) {
    d->readList.append(Var(0, -1, 8, 0, 1));
    d->onceReadList.append(Var(7, 9, 8, 0, 1, 0, 0, /*reqKind*/ 5));
    EXPECT_EQ(Step(kOnce, kRead1), 100); // auxA 0: not stored
    EXPECT_TRUE(d->onceReadList.isEmpty());
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(d->readCursor, 0);
    EXPECT_EQ(d->image.h[0], 0);
    // With auxA -1 the answer is stored; framesDone is 0 while it is checked, so the code is 1.
    VarInfo v = Var(7, 9, 8, 0, 1, 0, 0, 5);
    v.auxA = -1;
    d->onceReadList.append(v);
    EXPECT_EQ(Step(kOnce, kRead1), 1);
    EXPECT_EQ(d->image.h[0], 0x34);
    // Host-kind failure codes.
    info.retryLimit = 0;
    d->onceReadList.append(v);
    EXPECT_EQ(Step(kOnce, kNothing), 148);
}

TEST_F(Dispatch, CurrentRecordTakesEverythingButTheData) {
    VarInfo w = Var(4, 5, 9, 10, 2, 6, 1);
    w.framing = 1;
    w.status = 33;
    w.name = QStringLiteral("speed");
    w.addressText = QStringLiteral("10");
    w.auxA = 8;
    w.auxB = 9;
    w.data = QByteArray("\x34\x12\x78\x56", 4);
    d->writeList.append(w);
    d->current.data = QByteArray("old");
    VarInfo* cur = d->DataCom(nullptr, 0); // nothing in flight yet
    EXPECT_EQ(cur->data, QByteArray("old"));
    Queue(w, kWriteList);
    const QByteArray answer(kWrite.data(), 5);
    cur = d->DataCom(&answer, 5);
    EXPECT_EQ(cur->ownerId, 4);
    EXPECT_EQ(cur->itemId, 5);
    EXPECT_EQ(cur->writeFlag, 1);
    EXPECT_EQ(cur->framing, 1);
    EXPECT_EQ(cur->reqKind, kDriverKind);
    EXPECT_EQ(cur->status, 1); // the code, not the list record's value
    EXPECT_EQ(cur->name, QStringLiteral("speed"));
    EXPECT_EQ(cur->addressText, QStringLiteral("10"));
    EXPECT_EQ(cur->regType, 9);
    EXPECT_EQ(cur->address, 10);
    EXPECT_EQ(cur->station, 6);
    EXPECT_EQ(cur->count, 2);
    EXPECT_EQ(cur->auxA, 8);
    EXPECT_EQ(cur->auxB, 9);
    EXPECT_TRUE(cur->data.isEmpty());
    EXPECT_TRUE(d->writeList.isEmpty());
    // The source sits right behind the record.
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(cur + 1), kWriteList);
}

TEST_F(Dispatch, FramesShortOfTheRequestLeaveTheListsAlone) {
    d->readList.append(Var(0, -1, 8, 0, 1));
    d->readList.append(Var(0, -1, 8, 1, 1));
    Queue(d->readList.first(), kRead);
    info.framesPerRequest = 2;
    EXPECT_EQ(Answer(kRead1)->status, 1);
    EXPECT_EQ(info.framesDone, 1);
    EXPECT_TRUE(d->requestQueue.empty());
    EXPECT_EQ(d->readList.first().address, 0);
    EXPECT_EQ(d->readCursor, 0);
}

TEST_F(Dispatch, NullAnswerAndBadLengthsFail) {
    info.retryLimit = 5;
    d->writeList.append(Var(0, 0, 8, 0, 1, 0, 1));
    Queue(d->writeList.first(), kWriteList);
    EXPECT_EQ(d->DataCom(nullptr, 0)->status, 0);
    EXPECT_EQ(d->DataCom(nullptr, 5)->status, 0); // five bytes said, none there
    const QByteArray shortAnswer("\x02K4", 3);
    EXPECT_EQ(d->DataCom(&shortAnswer, 5)->status, 0);
    EXPECT_EQ(d->DataCom(&shortAnswer, -1)->status, 0);
    EXPECT_EQ(info.retryCount, 4);
    info.retryLimit = 0;
    EXPECT_EQ(d->DataCom(nullptr, 5)->status, 71);
}

TEST_F(Dispatch, WithoutCallbacksNothingIsCalled) {
    d->RegistCallBackFuncIntf(nullptr, nullptr);
    info.retryLimit = 0;
    d->onceReadList.append(Var(7, 9, 8, 0, 1));
    EXPECT_EQ(Step(kOnce, kNothing), 48);
    d->onceReadList.append(Var(7, 9, 8, 0, 1));
    EXPECT_EQ(Step(kOnce, kRead1), 1);
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(listCalls.empty());
}

TEST_F(Dispatch, NoSourceYetOnlyReportsTheCode) {
    d->readList.append(Var(0, -1, 8, 0, 1));
    Queue(d->readList.first(), 100);
    EXPECT_EQ(Answer(kRead1)->status, 1);
    EXPECT_EQ(d->readList.size(), 1);
    EXPECT_EQ(d->current.regType, 0); // not updated
}

} // namespace
