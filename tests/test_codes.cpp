// The public table of codes (talvek_cpu_codes.h): every code the driver produces has a name and
// a text, the table tells family, owner and owner step as the driver computes them, the driver's
// abandonments carry codes whose text says why, and the host guide's table is the header's.
#include "host_calls.h"
#include "protocol/validation.h"
#include "talvek_cpu_codes.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <set>
#include <string>

namespace {

using namespace talvek::cpu;

TEST(Codes, EveryCodeTheValidationProducesHasANameATextAndItsOrigin) {
    // Every case of the validation for every owner id, also the ones outside 0..11.
    std::set<int> seen;
    for (int ownerId = -2; ownerId <= 13; ++ownerId)
        for (int c = 0; c < 2 * kHostKindCases; ++c) {
            const int code = ResultCode(c, ownerId);
            SCOPED_TRACE(testing::Message() << "case " << c << ", ownerId " << ownerId << ": " << code);
            seen.insert(code);
            ASSERT_TRUE(IsKnownCode(code));
            EXPECT_STRNE(CodeName(code), "unknown");
            EXPECT_GT(std::string(CodeText(code)).size(), 2u);
            EXPECT_GT(std::string(CodeAdvice(code)).size(), 2u);
            const bool good = c % kHostKindCases == kCaseGood;
            EXPECT_EQ(IsGood(code), good);
            EXPECT_EQ(IsAbandoned(code), !good);
            EXPECT_EQ(OutcomeOf(code), good ? Outcome::kGood : Outcome::kAbandoned);
            if (good) {
                EXPECT_EQ(FamilyOf(code), Family::kNone);
                continue;
            }
            const Family family = c % kHostKindCases == kCaseFrameFailed ? Family::kBadFrame
                                  : c % kHostKindCases == kCaseNothingReceived ? Family::kNoAnswer
                                                                               : Family::kWrongLength;
            const Owner owner = c >= kHostKindCases ? Owner::kHost : Owner::kDriver;
            EXPECT_EQ(FamilyOf(code), family);
            EXPECT_EQ(OwnerOf(code), owner);
            EXPECT_EQ(OwnerStepOf(code), OwnerStep(ownerId));
            EXPECT_EQ(FailureCode(family, owner, ownerId), code);
        }
    // 1, 100 and the six families of twelve.
    EXPECT_EQ(seen.size(), 2u + 6u * 12u);
    // The resend status is the one status DataCom makes itself.
    EXPECT_TRUE(WillBeResent(kStatusResend));
    EXPECT_STREQ(CodeText(kStatusResend), "will be sent again");
}

TEST(Codes, TheTableCoversExactlyTheCodesThatExistWithDistinctNames) {
    std::set<std::string> names;
    int known = 0;
    for (int code = -1000; code <= 1000; ++code) known += IsKnownCode(code) ? 1 : 0;
    for (const CodeInfo& c : kCodes) EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(known, 3 + 6 * 12); // 0, 1, 100 and the failures
    // What the driver never produces is still a failure, and says so.
    for (int code : {-1, 2, 10, 23, 40, 83, 99, 101, 110, 183, 1000}) {
        EXPECT_FALSE(IsKnownCode(code)) << code;
        EXPECT_TRUE(IsAbandoned(code)) << code;
        EXPECT_EQ(FamilyOf(code), Family::kNone) << code;
        EXPECT_EQ(OwnerOf(code), Owner::kNone) << code;
        EXPECT_EQ(OwnerStepOf(code), 0) << code;
        EXPECT_NE(std::string(CodeText(code)).find("failure"), std::string::npos) << code;
    }
    for (int source : {kFromReadList, kFromWriteList, kFromOnceReadList, kFromNothingYet})
        EXPECT_STRNE(ListSourceText(source), "unknown list") << source;
    EXPECT_STREQ(ListSourceText(3), "unknown list");
    EXPECT_STRNE(OnceReadOutcomeText(kOnceReadDone), OnceReadOutcomeText(kOnceReadFailed));
}

// The driver itself: a request abandoned at its first failure returns a code whose text says
// why, for a driver-kind and a host-kind request, with the owner step of its ownerId.
TEST(Codes, AbandonedRequestsCarryCodesThatSayWhy) {
    constexpr int kDriverKind = 3;
    // A one-word read answer "3412" (body "R3412" sums to 0x11C), the same with a wrong
    // checksum, and cut short.
    const std::string good("\x02R34121C\x03", 9);
    struct Row {
        int ownerId;
        int reqKind;
        std::string answer;
        const char* text;
        Family family;
        Owner owner;
        int code;
    } rows[] = {
        {0, kDriverKind, std::string(), "no answer", Family::kNoAnswer, Owner::kDriver, 41},
        {4, kDriverKind, std::string("\x02R34121D\x03", 9), "bad frame or checksum",
         Family::kBadFrame, Owner::kDriver, 15},
        {11, kDriverKind, good.substr(0, 8), "wrong answer length", Family::kWrongLength,
         Owner::kDriver, 82},
        {12, kDriverKind + 1, std::string(), "no answer", Family::kNoAnswer, Owner::kHost, 141},
        {2, kDriverKind + 1, good.substr(0, 3), "wrong answer length", Family::kWrongLength,
         Owner::kHost, 173},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "ownerId " << r.ownerId << ", code " << r.code);
        auto d = std::make_unique<Talvek_CPU>();
        ComInfo info{};
        info.retryLimit = 0;
        info.defaultReqKind = kDriverKind;
        info.maxBlockWords = 64;
        d->SetComInfo(&info);
        VarInfo v{};
        v.ownerId = r.ownerId;
        v.reqKind = r.reqKind;
        v.regType = 8;
        v.address = 10;
        v.count = 1;
        d->AddListReadVar(v);
        ASSERT_NE(d->ComCommunication(), nullptr);
        const int status = host_calls::Deliver(*d, r.answer)->status;
        EXPECT_EQ(status, r.code);
        EXPECT_TRUE(IsAbandoned(status));
        EXPECT_STREQ(CodeText(status), r.text);
        EXPECT_EQ(FamilyOf(status), r.family);
        EXPECT_EQ(OwnerOf(status), r.owner);
        // The answer that is good after all.
        ASSERT_NE(d->ComCommunication(), nullptr);
        EXPECT_STREQ(CodeText(host_calls::Deliver(*d, good)->status), "good");
    }
}

// The table of docs/integration.md under "Result codes" is the header's, row for row.
TEST(Codes, TheHostGuideShowsTheHeadersTable) {
    QFile f(QStringLiteral(TALVEK_SOURCE_DIR "/docs/integration.md"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString doc = QString::fromUtf8(f.readAll());
    const int at = int(doc.indexOf(QStringLiteral("\n### Result codes\n")));
    ASSERT_GE(at, 0) << "no section 'Result codes'";
    QStringList rows;
    bool inTable = false;
    for (const QString& line : doc.mid(at + 1).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('|'))) {
            inTable = true;
            rows << line;
        } else if (inTable) {
            break;
        }
    }
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows[0], QStringLiteral("| Code | Name | Request kind | Text | Meaning | What the host does |"));
    rows.erase(rows.begin(), rows.begin() + 2); // the head and its rule
    ASSERT_EQ(rows.size(), kCodeRows);
    for (int i = 0; i < kCodeRows; ++i) {
        const CodeInfo& c = kCodes[i];
        const QString codes = c.first == c.last ? QString::number(c.first)
                                                : QStringLiteral("%1..%2").arg(c.first).arg(c.last);
        const QString kind = c.owner == Owner::kDriver ? QStringLiteral("driver")
                             : c.owner == Owner::kHost ? QStringLiteral("host")
                                                       : QStringLiteral("any");
        const QString want = QStringLiteral("| %1 | `%2` | %3 | %4 | %5 | %6 |")
                                 .arg(codes, QLatin1String(c.name), kind, QLatin1String(c.text),
                                      QLatin1String(c.meaning), QLatin1String(c.advice));
        EXPECT_EQ(rows[i].toStdString(), want.toStdString());
    }
}

} // namespace
