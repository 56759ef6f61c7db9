// A new driver before and after SetComInfo, the setup calls and the address converter.
#include "driver/talvek_driver.h"
#include "protocol/register_types.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The source of the request just answered, as a host reads it: right behind the record.
int32_t SourceBehind(const VarInfo* record) {
    return *reinterpret_cast<const int32_t*>(record + 1);
}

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
    d->FlashLocalRegister(1, 2, 3);
    EXPECT_EQ(d->QueryFinishFlag(), 1);
}

struct AddressCase {
    int regType;
    const char* text;
    int expected;
};

class AddressConversion : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressConversion, Converts) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(ConvertAddress(c.regType, QString::fromLatin1(c.text)), c.expected)
        << "type " << c.regType << " text '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    RegisterTypes, AddressConversion,
    ::testing::Values(
        // word digits + hex bit digit (types 0..5)
        AddressCase{0, "0", 0}, AddressCase{0, "F", 15}, AddressCase{0, "A", 10},
        AddressCase{0, "10", 16}, AddressCase{0, "100A", 1610}, AddressCase{0, "1F", 31},
        AddressCase{1, "23", 35}, AddressCase{2, "127F", 2047}, AddressCase{4, "00", 0},
        AddressCase{0, "", -1}, AddressCase{3, "", -1}, AddressCase{5, "", -1},
        AddressCase{5, "12G", 192},   // bit digit does not convert: 0
        AddressCase{3, "X5", 5},      // word part does not convert: 0
        AddressCase{0, "-1F", -1},    // word -1, bit 15
        AddressCase{0, "-5", 5},      // word part is a lone minus sign
        AddressCase{0, "G", 0},
        AddressCase{5, "32767F", 524287}, // last bit of the largest area
        // 32-bit arithmetic: the word part times 16 wraps like the device's arithmetic
        AddressCase{0, "2147483647F", -1},
        // decimal notation (types 6..16 and every type outside 0..5)
        AddressCase{6, "35", 35}, AddressCase{6, "1F", 0}, AddressCase{7, "", 0},
        AddressCase{8, "100", 100}, AddressCase{8, "1A", 0}, AddressCase{8, "", 0},
        AddressCase{13, "-5", -5}, AddressCase{16, "127", 127}, AddressCase{17, "42", 42},
        AddressCase{-1, "42", 42}, AddressCase{-1, "F", 0}, AddressCase{12, " 7", 7},
        AddressCase{9, "99999999999", 0})); // does not fit an int: does not convert

} // namespace
