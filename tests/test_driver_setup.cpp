// A new driver before and after SetComInfo, and what the setup calls change.
#include "driver/talvek_driver.h"
#include "host_calls.h"
#include "protocol/register_types.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace host_calls;

TEST(DriverObject, BeforeSetComInfoTheCallsThatNeedSettingsDoNothing) {
    auto d = std::make_unique<Talvek_CPU>();
    EXPECT_EQ(d->ComCommunication(), nullptr);
    const VarInfo* cur = d->DataCom(nullptr, 0);
    EXPECT_EQ(cur->status, kStatusGood);
    EXPECT_TRUE(cur->name.isEmpty());
    EXPECT_TRUE(cur->data.isEmpty());
    EXPECT_EQ(SourceBehind(cur), kFromNothingYet);

    const QString address = QStringLiteral("10");
    QByteArray out;
    const QByteArray values(2, '\x01');
    EXPECT_EQ(d->GetRegisterData(8, &address, 1, &out, 1), 0);
    EXPECT_EQ(d->SetRegisterData(&address, 8, &address, 1, &values, 1, 0, 0), 0);
    ReadVarItem item{};
    item.regType = 8;
    item.addressText = address;
    item.count = 1;
    QList<ReadVarItem*> items{&item};
    EXPECT_EQ(d->ReCreatReadVarList(&items), 0);
    VarInfo once{};
    once.regType = 8;
    once.addressText = address;
    once.count = 1;
    EXPECT_EQ(d->AddListOnceReadVar(once, 0), 0);
    // The unfiltered adds need no settings.
    EXPECT_EQ(d->AddListOnceReadVar(once, 1), 1);

    // Once set up, nothing was queued meanwhile but the unfiltered once-read, and every area
    // reads as zeros.
    ComInfo info{};
    info.maxBlockWords = 64;
    info.defaultReqKind = 3;
    d->SetComInfo(&info);
    for (int type = 0; type < kRegisterTypes; ++type) {
        const int count = 16;
        QByteArray read(2 * count, '\x55');
        ASSERT_EQ(d->GetRegisterData(type, &address, 1, &read, count), 1) << type;
        const int bytes = IsBitType(type) ? count : 2 * count;
        EXPECT_EQ(read.left(bytes), QByteArray(bytes, '\0')) << type;
    }
    const RequestEntry* entry = d->ComCommunication();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->var.count, 1);
    EXPECT_EQ(d->ComCommunication(), entry); // the one request out, handed out again
}

TEST(DriverSetup, SetComInfoZeroesTheSetupMembersAndTheDriverWorksOnTheLastRecord) {
    auto d = std::make_unique<Talvek_CPU>();
    ComInfo first{};
    first.setupCount = 5;
    first.setupFlag = 6;
    first.retryCount = 4;
    d->SetComInfo(&first);
    EXPECT_EQ(first.setupCount, 0);
    EXPECT_EQ(first.setupFlag, 0);
    EXPECT_EQ(first.retryCount, 4);

    ComInfo second{};
    second.retryCount = 9;
    d->SetComInfo(&second);
    // Nothing to send: the pass is complete, in the record set last.
    EXPECT_EQ(d->ComCommunication(), nullptr);
    EXPECT_EQ(second.cycleDone, 1);
    EXPECT_EQ(first.cycleDone, 0);
    EXPECT_EQ(second.retryCount, 9); // counted on from what the host left there
}

int listCallsA = 0;
int listCallsB = 0;
void listA(QList<VarInfo>*, int32_t, int32_t) {
    ++listCallsA;
}
void listB(QList<VarInfo>* list, int32_t, int32_t) {
    EXPECT_TRUE(list->isEmpty());
    ++listCallsB;
}

TEST(DriverSetup, RegisteringCallbacksReplacesTheEarlierOnes) {
    auto d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
    info.maxBlockWords = 64;
    info.writeMode = 2;
    d->SetComInfo(&info);
    listCallsA = listCallsB = 0;
    d->RegistCallBackFuncIntf(nullptr, listA);
    d->RegistCallBackFuncIntf(nullptr, listB);
    // An ASCII write taken up is reported through the list callback.
    const QString address = QStringLiteral("10");
    const QByteArray values(2, '\x01');
    ASSERT_EQ(d->SetRegisterData(&address, 8, &address, 0, &values, 1, 7, 0), 1);
    ASSERT_NE(d->ComCommunication(), nullptr);
    EXPECT_EQ(listCallsA, 0);
    EXPECT_EQ(listCallsB, 1);
}

TEST(DriverSetup, FlashValuesChangeNothingThatGoesOut) {
    // The same write, with and without flash values set before it: the same frame, the same
    // image.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        auto d = std::make_unique<Talvek_CPU>();
        ComInfo info{};
        info.maxBlockWords = 64;
        info.writeMode = 2;
        d->SetComInfo(&info);
        if (flash) d->FlashLocalRegister(1, 2, 3);
        const QString address = QStringLiteral("10");
        const QByteArray values(2, '\x01');
        ASSERT_EQ(d->SetRegisterData(&address, 8, &address, 0, &values, 1, 7, 0), 1);
        const RequestEntry* e = d->ComCommunication();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->frame, QByteArray("\x02wh14000002010128\x03"));
        QByteArray read;
        ASSERT_EQ(d->GetRegisterData(8, &address, 0, &read, 1), 1);
        EXPECT_EQ(read, values);
    }
}

} // namespace
