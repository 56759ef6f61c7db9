// DataCom: settling the request in flight, retries and abandonment, list advance, the two
// callbacks and the current record. The lists are filled through the adds and every request
// is built by ComCommunication (ASCII framing), so what DataCom settles is what the scheduler
// sent; the lists' advance shows in the requests that follow.
#include "callback_recorder.h"
#include "host_calls.h"
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace callback_recorder;
using namespace host_calls;

// One-word read answer "3412" (body "R3412" sums to 0x11C) and a write answer (body "K").
const std::string kRead1("\x02R34121C\x03", 9);
const std::string kWrite("\x02K4B\x03", 5);
const std::string kBadWrite("\x02K4C\x03", 5);
const std::string kNothing;

constexpr int kDriverKind = 3;

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        notes.clear();
        listCalls.clear();
        info.retryLimit = 2;
        info.defaultReqKind = kDriverKind;
        info.hostHandle = 77;
        info.maxBlockWords = 64;
        d->SetComInfo(&info);
        d->RegistCallBackFuncIntf(OnNotify, OnList);
    }

    // A one-word record of type 8; a write (writeFlag 1) carries the word 0x0101.
    static VarInfo Var(int ownerId, int itemId, int address, int station = 0, int writeFlag = 0,
                       int reqKind = kDriverKind) {
        VarInfo v{};
        v.ownerId = ownerId;
        v.itemId = itemId;
        v.writeFlag = writeFlag;
        v.reqKind = reqKind;
        v.regType = 8;
        v.address = address;
        v.station = station;
        v.count = 1;
        if (writeFlag == 1) v.data = QByteArray(2, '\x01');
        return v;
    }
    static VarInfo Write(int ownerId, int itemId, int address, int station = 0) {
        return Var(ownerId, itemId, address, station, 1);
    }
    void AddRead(const VarInfo& v) { ASSERT_GT(d->AddListReadVar(v), 0); }
    void AddWrite(const VarInfo& v) { ASSERT_GT(d->AddListWriteVar(v, 1), 0); }
    void AddOnceRead(VarInfo v) { ASSERT_GT(d->AddListOnceReadVar(v, 1), 0); }

    VarInfo* Answer(const std::string& answer) { return Deliver(*d, answer); }
    // The request the scheduler sends next (the one in flight, if any).
    const RequestEntry* Next() {
        const RequestEntry* e = d->ComCommunication();
        EXPECT_NE(e, nullptr);
        return e;
    }
    // One polling step: the request in flight, or the next one built, answered. Returns the
    // status the host sees.
    int Step(const std::string& answer) {
        if (!Next()) return -1;
        return Answer(answer)->status;
    }
    // The addresses of the next requests, each answered well.
    std::vector<int> NextAddresses(int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) {
            const RequestEntry* e = Next();
            if (!e) break;
            out.push_back(e->var.address);
            Answer(e->var.writeFlag == 1 ? kWrite : kRead1);
        }
        return out;
    }
    QByteArray Word(int address) {
        const QString text = QString::number(address);
        QByteArray out;
        EXPECT_EQ(d->GetRegisterData(8, &text, 0, &out, 1), 1);
        return out;
    }

    ComInfo info{};
    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
};

TEST_F(Dispatch, NothingInFlightChangesNothing) {
    // A read abandoned at its first failure: nothing in flight, and the last answer failed.
    info.retryLimit = 0;
    AddRead(Var(0, -1, 0));
    EXPECT_EQ(Step(kNothing), 41);
    listCalls.clear();
    info.retryCount = 1;
    const QByteArray junk("\x02xyz", 4);
    const VarInfo* cur = d->DataCom(&junk, 4);
    EXPECT_EQ(cur, d->CurrentRecord());
    EXPECT_EQ(cur->status, 1);
    EXPECT_EQ(d->DataCom(nullptr, -7)->status, 1);
    EXPECT_EQ(d->DataCom(&junk, INT_MAX)->status, 1);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_TRUE(listCalls.empty());
    // The failure still stands: a write built now waits for the device before the image shows
    // it. And the plan is as it was.
    AddWrite(Write(4, 1, 20));
    ASSERT_NE(Next(), nullptr);
    EXPECT_EQ(Word(20), QByteArray(2, '\0'));
    EXPECT_EQ(Answer(kWrite)->status, 1);
    EXPECT_EQ(NextAddresses(1), std::vector<int>{0});
    EXPECT_EQ(SourceBehind(d->CurrentRecord()), kFromReadList);
}

TEST_F(Dispatch, WithoutSettingsOnlyTheStatusIsSet) {
    AddWrite(Write(4, 1, 0));
    const RequestEntry* request = Next();
    d->SetComInfo(nullptr);
    const QByteArray bytes(kWrite.data(), 5);
    VarInfo* cur = d->DataCom(&bytes, 5);
    EXPECT_EQ(cur, d->CurrentRecord());
    EXPECT_EQ(cur->status, 1);
    EXPECT_EQ(cur->ownerId, 0); // not settled
    // With the settings back, the same request is still in flight.
    d->SetComInfo(&info);
    EXPECT_EQ(d->ComCommunication(), request);
    EXPECT_EQ(Answer(kWrite)->ownerId, 4);
}

TEST_F(Dispatch, RetriesUpToTheLimitThenAbandons) {
    AddRead(Var(0, -1, 0));
    AddRead(Var(0, -1, 10));
    const RequestEntry* request = Next();
    ASSERT_EQ(request->var.address, 0);
    // Queued while the read is in flight: flushed when it is abandoned.
    AddWrite(Write(4, 1, 0));
    AddOnceRead(Var(5, 2, 0));

    EXPECT_EQ(Answer(kNothing)->status, 0);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(d->ComCommunication(), request); // the same request is sent again
    EXPECT_EQ(Answer(kRead1.substr(0, 8))->status, 0);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_TRUE(listCalls.empty());
    EXPECT_EQ(d->ComCommunication(), request);

    // The third failure abandons it with its own code: nothing received, owner 0.
    EXPECT_EQ(Answer(kNothing)->status, 41);
    EXPECT_EQ(info.retryCount, 0);
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].size, 0);
    EXPECT_EQ(listCalls[0].ownerId, 0);
    EXPECT_EQ(listCalls[0].one, 1);
    EXPECT_EQ(info.cycleDone, 0);
    // The plan is never flushed, and the failing block moved to its end; the write and the
    // once-read are gone.
    const RequestEntry* next = Next();
    EXPECT_EQ(next->var.address, 10);
    EXPECT_EQ(SourceBehind(d->CurrentRecord()), kFromReadList);
    Answer(kRead1);
    EXPECT_EQ(NextAddresses(1), std::vector<int>{0});
    EXPECT_EQ(SourceBehind(d->CurrentRecord()), kFromReadList);
}

TEST_F(Dispatch, FailuresAddUpAcrossRequestsUntilOneIsAbandoned) {
    for (int i = 0; i < 3; ++i) AddWrite(Write(i, 0, i));
    EXPECT_EQ(Step(kBadWrite), 0);
    EXPECT_EQ(Step(kWrite), 1);
    EXPECT_EQ(info.retryCount, 1); // a good answer does not reset it
    EXPECT_EQ(Step(kBadWrite), 0);
    EXPECT_EQ(info.retryCount, 2);
    // retryCount reaches 3 at the second failure of this request: abandoned, code 10 + k for
    // owner 1.
    EXPECT_EQ(Step(kBadWrite), 12);
    EXPECT_EQ(info.retryCount, 0);
    // The failing write dropped, the rest flushed: nothing left to send.
    EXPECT_EQ(d->ComCommunication(), nullptr);
}

TEST_F(Dispatch, RetryLimitZeroAbandonsAtTheFirstFailure) {
    info.retryLimit = 0;
    AddWrite(Write(11, 0, 0));
    EXPECT_EQ(Step(kNothing), 52);
    EXPECT_EQ(d->ComCommunication(), nullptr);
}

TEST_F(Dispatch, RetryCountAtTheTopOfTheIntRangeStaysThere) {
    info.retryCount = INT_MAX;
    info.retryLimit = INT_MAX;
    AddWrite(Write(0, 0, 0));
    EXPECT_EQ(Step(kNothing), 0); // no wrap to a negative count
    EXPECT_EQ(info.retryCount, INT_MAX);
    info.retryLimit = 2;
    EXPECT_EQ(Step(kNothing), 41);
}

TEST_F(Dispatch, GoodAnswersRotateTheReadPlanAndStoreTheData) {
    AddRead(Var(0, -1, 100));
    AddRead(Var(0, -1, 200));
    AddRead(Var(0, -1, 300));
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(d->CurrentRecord()->address, 100);
    EXPECT_EQ(info.framesDone, 1);
    EXPECT_EQ(Word(100), QByteArray("\x34\x12", 2));
    EXPECT_EQ(NextAddresses(4), (std::vector<int>{200, 300, 100, 200}));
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
        EXPECT_EQ(SourceBehind(cur), kFromReadList);
        EXPECT_EQ(listCalls.size(), abandoned ? 1u : 0u);
        // the next request is the new plan's head, and its answer rotates the new plan
        RequestEntry* next = d->ComCommunication();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->var.address, 300);
        EXPECT_EQ(Answer(kRead1)->address, 300);
        EXPECT_EQ(NextAddresses(3), (std::vector<int>{400, 500, 300}));
    }
}

TEST_F(Dispatch, ARebuildOnAnotherThreadRestartsThePassOnTheLinkThread) {
    // readCursor and cycleDone belong to the link thread: a rebuild elsewhere leaves them to
    // it, and its next call starts the new pass.
    HostPlan plan({100, 200});
    AddRead(Var(0, -1, 0));
    ASSERT_NE(d->ComCommunication(), nullptr); // this thread is the link thread
    EXPECT_EQ(Answer(kRead1)->status, 1);
    info.cycleDone = 1;
    Probe(d).readCursor = 1;
    std::thread([&] { d->ReCreatReadVarList(&plan.list); }).join();
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(Probe(d).readCursor, 1);
    ASSERT_NE(d->ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Probe(d).readCursor, 0);
    EXPECT_EQ(Answer(kRead1)->status, 1);
    EXPECT_EQ(Probe(d).readCursor, 1);
    // A rebuild on the link thread itself restarts the pass at once.
    info.cycleDone = 1;
    d->ReCreatReadVarList(&plan.list);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Probe(d).readCursor, 0);
}

TEST_F(Dispatch, APassEndsOneGoodAnswerAfterTheReadListLength) {
    AddRead(Var(0, -1, 0));
    AddRead(Var(0, -1, 1));
    AddWrite(Write(0, 0, 0));
    EXPECT_EQ(Step(kWrite), 1); // every source counts
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(info.cycleDone, 1);
    // Once the pass is done nothing is counted: with cycleDone cleared by hand, a whole pass
    // of answers is needed again.
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(Step(kRead1), 1);
    info.cycleDone = 0;
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(info.cycleDone, 1);
    // A failure clears cycleDone and the count: two good answers before it do not count.
    EXPECT_EQ(Step(kRead1), 1);
    info.cycleDone = 0;
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(Step(kRead1), 1);
    info.cycleDone = 1;
    EXPECT_EQ(Step(kNothing), 0);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(info.cycleDone, 1);
}

TEST_F(Dispatch, EmptyReadListWrapsAtTheFirstGoodAnswer) {
    AddWrite(Write(0, 0, 0));
    EXPECT_EQ(Step(kWrite), 1);
    EXPECT_EQ(info.cycleDone, 1);
}

TEST_F(Dispatch, OnceReadInThreeBlocksNotifiesAfterTheLast) {
    for (int b = 0; b < 3; ++b) AddOnceRead(Var(7, 9, 10 * b));
    AddOnceRead(Var(7, 10, 500)); // another item of the same owner
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(Step(kRead1), 1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].handle, 77);
    EXPECT_EQ(notes[0].ownerId, 7);
    EXPECT_EQ(notes[0].itemId, 9);
    EXPECT_EQ(notes[0].outcome, 1);
    EXPECT_EQ(Word(20), QByteArray("\x34\x12", 2)); // block 2 at word 20
    // The other item is left, and notified on its own.
    EXPECT_EQ(NextAddresses(1), std::vector<int>{500});
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].itemId, 10);
    EXPECT_EQ(d->ComCommunication(), nullptr);
}

TEST_F(Dispatch, AbandonedOnceReadBlockFlushesWithoutNotification) {
    info.retryLimit = 0;
    for (int b = 0; b < 3; ++b) AddOnceRead(Var(7, 9, 10 * b));
    AddOnceRead(Var(8, 1, 500));
    EXPECT_EQ(Step(kRead1), 1);
    ASSERT_NE(Next(), nullptr);
    AddWrite(Write(3, 3, 0)); // waiting behind the once-read in flight
    AddRead(Var(0, -1, 0));
    EXPECT_EQ(Answer(kNothing)->status, 48); // nothing received, owner 7
    EXPECT_TRUE(notes.empty());
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].ownerId, 7);
    EXPECT_EQ(listCalls[0].size, 0);
    // The third block went with every other once-read, and the write; the plan stays.
    const RequestEntry* next = Next();
    EXPECT_EQ(next->var.address, 0);
    Answer(kRead1);
    EXPECT_EQ(SourceBehind(d->CurrentRecord()), kFromReadList);
}

TEST_F(Dispatch, LastBlockAbandonedNotifiesAFailedOnceRead) {
    info.retryLimit = 0;
    AddOnceRead(Var(7, 9, 0));
    EXPECT_EQ(Step(kNothing), 48);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].outcome, 2);
    ASSERT_EQ(listCalls.size(), 1u); // notification first, then the list callback
}

TEST_F(Dispatch, StationModeFlushesOnlyTheFailingStation) {
    info.perVarStation = 1;
    info.retryLimit = 0;
    AddWrite(Write(6, 1, 0, 3)); // the write sent first
    AddWrite(Write(6, 2, 1, 4));
    AddWrite(Write(6, 3, 2, 3));
    AddWrite(Write(6, 4, 3, 5));
    AddOnceRead(Var(1, 1, 0, 3));
    AddOnceRead(Var(1, 2, 0, 4));
    AddOnceRead(Var(1, 3, 0, 3));
    ASSERT_NE(Next(), nullptr);
    listCalls.clear(); // the write taken up
    EXPECT_EQ(Answer(kBadWrite)->status, 17);
    ASSERT_EQ(listCalls.size(), 1u);
    EXPECT_EQ(listCalls[0].size, 0);
    EXPECT_EQ(listCalls[0].ownerId, 6);
    EXPECT_EQ(listCalls[0].one, 1);
    // What is left: the writes of stations 4 and 5, the once-read of station 4.
    std::vector<int> items;
    for (const RequestEntry* e = d->ComCommunication(); e; e = d->ComCommunication()) {
        items.push_back(e->var.itemId);
        Answer(e->var.writeFlag == 1 ? kWrite : kRead1);
    }
    EXPECT_EQ(items, (std::vector<int>{2, 4, 2}));
}

TEST_F(Dispatch, HostKindOnceReadIsRemovedSilentlyAndNotCounted) {
    AddRead(Var(0, -1, 50));
    AddOnceRead(Var(7, 9, 0, 0, 0, /*reqKind*/ 5));
    EXPECT_EQ(Step(kRead1), 100); // auxA 0: not stored
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(Word(0), QByteArray(2, '\0'));
    // Not counted towards the pass: a pass of the one-block plan is two answers of its own.
    EXPECT_EQ(NextAddresses(1), std::vector<int>{50});
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(NextAddresses(1), std::vector<int>{50});
    EXPECT_EQ(info.cycleDone, 1);
    // With auxA -1 the answer is stored; framesDone is 0 while it is checked, so the code is 1.
    VarInfo v = Var(7, 9, 0, 0, 0, 5);
    v.auxA = -1;
    AddOnceRead(v);
    EXPECT_EQ(Step(kRead1), 1);
    EXPECT_EQ(Word(0), QByteArray("\x34\x12", 2));
    // Host-kind failure codes.
    info.retryLimit = 0;
    AddOnceRead(v);
    EXPECT_EQ(Step(kNothing), 148);
}

TEST_F(Dispatch, CurrentRecordTakesEverythingButTheData) {
    VarInfo w{};
    w.ownerId = 4;
    w.itemId = 5;
    w.writeFlag = 1;
    w.framing = 1;
    w.reqKind = kDriverKind;
    w.status = 33;
    w.name = QStringLiteral("speed");
    w.addressText = QStringLiteral("10");
    w.regType = 9;
    w.address = 10;
    w.station = 6;
    w.count = 2;
    w.auxA = 8;
    w.auxB = 9;
    w.data = QByteArray("\x34\x12\x78\x56", 4);
    AddWrite(w);
    EXPECT_EQ(Step(kWrite), 1);
    const VarInfo* cur = d->CurrentRecord();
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
    EXPECT_EQ(SourceBehind(cur), kFromWriteList);
    EXPECT_EQ(d->ComCommunication(), nullptr); // the write is done
}

TEST_F(Dispatch, FramesShortOfTheRequestLeaveTheListsAlone) {
    AddRead(Var(0, -1, 0));
    AddRead(Var(0, -1, 1));
    ASSERT_NE(Next(), nullptr);
    info.framesPerRequest = 2;
    EXPECT_EQ(Answer(kRead1)->status, 1);
    EXPECT_EQ(info.framesDone, 1);
    // The head stays: the next request is built from it again. Nor did the answer count
    // towards the pass, which takes three answers more.
    EXPECT_EQ(NextAddresses(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(info.cycleDone, 0);
    EXPECT_EQ(NextAddresses(1), std::vector<int>{0});
    EXPECT_EQ(info.cycleDone, 1);
}

TEST_F(Dispatch, NullAnswerAndBadLengthsFail) {
    info.retryLimit = 5;
    AddWrite(Write(0, 0, 0));
    ASSERT_NE(Next(), nullptr);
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
    AddOnceRead(Var(7, 9, 0));
    EXPECT_EQ(Step(kNothing), 48);
    AddOnceRead(Var(7, 9, 0));
    EXPECT_EQ(Step(kRead1), 1);
    AddWrite(Write(7, 9, 0));
    EXPECT_EQ(Step(kWrite), 1);
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(listCalls.empty());
}

} // namespace
