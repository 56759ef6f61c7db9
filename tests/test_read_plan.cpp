// The read-plan builder: word ranges, splitting, grouping, sorting and merging into block reads.
#include "tests/driver_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define PLAN_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAN_TEST_UNDER_TSAN 1
#endif
#endif

namespace {

// A host variable as a test writes it.
struct Var {
    int regType;
    const char* addressText;
    int count;
    int station = 1;
    const char* name = "";
};

// A plan entry as a test expects it.
struct Entry {
    int address;
    int count;
    int regType;
    const char* name;
    int station;
};

bool operator==(const Entry& a, const Entry& b) {
    return a.address == b.address && a.count == b.count && a.regType == b.regType &&
           std::string(a.name) == b.name && a.station == b.station;
}

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{" << e.address << ", " << e.count << ", type " << e.regType << ", \"" << e.name
        << "\", station " << e.station << "}";
}

// The host owns its records; the list holds pointers to them.
class HostList {
public:
    explicit HostList(const std::vector<Var>& vars) {
        records.reserve(vars.size());
        for (const Var& v : vars) {
            ReadVarItem r{};
            r.regType = uint8_t(v.regType);
            r.station = uint8_t(v.station);
            r.addressText = QString::fromLatin1(v.addressText);
            r.name = QString::fromLatin1(v.name);
            r.count = v.count;
            records.push_back(r);
        }
        for (ReadVarItem& r : records) list.append(&r);
    }
    std::vector<ReadVarItem> records;
    QList<ReadVarItem*> list;
};

std::vector<Entry> Plan(const ReadPlanList& readList, std::vector<std::string>& names) {
    names.clear();
    for (const VarInfo& v : readList) names.push_back(v.name.toStdString());
    std::vector<Entry> out;
    for (int i = 0; i < int(readList.size()); ++i) {
        const VarInfo& v = readList.at(i);
        out.push_back({v.address, v.count, v.regType, names[std::size_t(i)].c_str(), v.station});
    }
    return out;
}

class ReadPlan : public ::testing::Test {
protected:
    void SetUp() override {
        info.maxBlockWords = 64;
        info.defaultStation = 7;
        d->SetComInfo(&info);
    }
    int Build(const std::vector<Var>& vars) {
        HostList host(vars);
        return d->ReCreatReadVarList(&host.list);
    }
    std::vector<Entry> Entries() { return Plan(Probe(d).readList, names); }

    std::unique_ptr<Talvek_CPU> d = std::make_unique<Talvek_CPU>();
    ComInfo info{};
    std::vector<std::string> names;
};

struct PlanCase {
    const char* what;
    int perVarStation;
    int maxBlockWords;
    std::vector<Var> vars;
    std::vector<Entry> entries;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.what;
}

class ReadPlanCases : public ReadPlan, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(ReadPlanCases, BuildsTheExpectedEntries) {
    const PlanCase& c = GetParam();
    info.perVarStation = c.perVarStation;
    info.maxBlockWords = c.maxBlockWords;
    const int result = Build(c.vars);
    EXPECT_EQ(result, c.perVarStation ? int(c.entries.size()) : 0);
    EXPECT_EQ(Entries(), c.entries);
}

// Single-station entries go to station 7 (defaultStation) whatever the variable's station.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPlanCases,
    ::testing::Values(
        // 100/2, 90/4, 150/4: one entry at 90 for 150 + 4 - 90 = 64 words, named after the
        // variable at 90 that opens it; 160/1 would make the span 71 > 64: a new entry.
        PlanCase{"MergesWithinBlockSize",
                 0,
                 64,
                 {{8, "100", 2, 1, "v100"},
                  {8, "90", 4, 1, "v90"},
                  {8, "150", 4, 1, "v150"},
                  {8, "160", 1, 1, "v160"}},
                 {{90, 64, 8, "v90", 7}, {160, 1, 8, "v160", 7}}},
        PlanCase{"PieceInsideTheRunIsSkipped",
                 0,
                 64,
                 {{8, "10", 4, 1, "a"}, {8, "12", 2, 1, "b"}},
                 {{10, 4, 8, "a", 7}}},
        PlanCase{"OverlappingPieceWidensTheRun",
                 0,
                 64,
                 {{8, "12", 5, 1, "b"}, {8, "10", 4, 1, "a"}},
                 {{10, 7, 8, "a", 7}}},
        // Pieces that merely touch are not merged when their span would exceed the block size.
        PlanCase{"LongVariableIsSplit",
                 0,
                 64,
                 {{9, "1000", 150, 1, "long"}},
                 {{1000, 64, 9, "long", 7}, {1064, 64, 9, "long", 7}, {1128, 22, 9, "long", 7}}},
        PlanCase{"LongVariableIsSplitPerStation",
                 1,
                 64,
                 {{9, "1000", 128, 4, "long"}},
                 {{1000, 64, 9, "long", 4}, {1064, 64, 9, "long", 4}}},
        // Type 0 bits 0..15 of word 0 take 1 word in the single-station plan; type 8 word 1
        // shares area "h": one entry of 2 words carrying the opening type 0.
        PlanCase{"BitAndWordOfOneAreaShareAnEntry",
                 0,
                 64,
                 {{0, "0", 16, 1, "bits"}, {8, "1", 1, 1, "word"}},
                 {{0, 2, 0, "bits", 7}}},
        // Per station the types stay apart, and the bits take one word more: 2 words.
        PlanCase{"BitAndWordStayApartPerStation",
                 1,
                 64,
                 {{0, "0", 16, 1, "bits"}, {8, "1", 1, 1, "word"}},
                 {{0, 2, 0, "bits", 1}, {1, 1, 8, "word", 1}}},
        // Equal addresses: host order in the single-station plan, reverse host order per
        // station, so the entry is named after the first or the last of them.
        PlanCase{"EqualAddressesKeepHostOrder",
                 0,
                 64,
                 {{8, "5", 1, 1, "a"}, {8, "5", 3, 1, "b"}, {8, "5", 2, 1, "c"}},
                 {{5, 3, 8, "a", 7}}},
        PlanCase{"EqualAddressesNewestFirstPerStation",
                 1,
                 64,
                 {{8, "5", 1, 1, "a"}, {8, "5", 3, 1, "b"}, {8, "5", 2, 1, "c"}},
                 {{5, 3, 8, "c", 1}}},
        PlanCase{"ZeroCountGivesAZeroWordEntry", 0, 64, {{8, "7", 0, 1, "z"}}, {{7, 0, 8, "z", 7}}},
        PlanCase{"ZeroCountGivesNothingPerStation", 1, 64, {{8, "7", 0, 1, "z"}}, {}},
        // Bit type: offset 3 + 13 bits = 16 ends on a word boundary: 1 word, 2 per station.
        PlanCase{
            "BitsEndingOnAWordBoundary", 0, 64, {{1, "103", 13, 1, "b"}}, {{10, 1, 1, "b", 7}}},
        PlanCase{"BitsEndingOnAWordBoundaryPerStation",
                 1,
                 64,
                 {{1, "103", 13, 1, "b"}},
                 {{10, 2, 1, "b", 1}}},
        // Type 6 bits are decimal bit numbers: 35 is bit 3 of word 2; 3 + 20 bits -> 2 words.
        PlanCase{"DecimalBitNumbers", 0, 64, {{6, "35", 20, 1, "l"}}, {{2, 2, 6, "l", 7}}},
        // A run never continues into the next group, even at the next word.
        PlanCase{"RunsDoNotCrossGroups",
                 0,
                 64,
                 {{8, "0", 1, 1, "h"}, {9, "1", 1, 1, "i"}},
                 {{0, 1, 8, "h", 7}, {1, 1, 9, "i", 7}}},
        // Stations and register types form groups in the order of first occurrence; each
        // group is merged on its own.
        PlanCase{
            "StationGroupsInOrderOfFirstOccurrence",
            1,
            64,
            {{8, "20", 1, 3, "s3a"},
             {8, "20", 1, 1, "s1"},
             {9, "0", 1, 3, "t9"},
             {8, "10", 2, 3, "s3b"},
             {8, "0", 1, 2, "s2"}},
            {{10, 11, 8, "s3b", 3}, {20, 1, 8, "s1", 1}, {0, 1, 9, "t9", 3}, {0, 1, 8, "s2", 2}}},
        // Variables that are left out: an address that does not convert, a text longer than
        // any address, a register type above 16 and (single-station) a negative length, which
        // no answer could satisfy.
        PlanCase{"BadVariablesAreLeftOut",
                 0,
                 64,
                 {{0, "", 1, 1, "empty"},
                  {8, "-5", 1, 1, "negative"},
                  {8, "0000000000050", 1, 1, "too-long"},
                  {17, "3", 1, 1, "type17"},
                  {8, "30", -2, 1, "count-2"},
                  {0, "0", -40, 1, "bits-40"},
                  {8, "40", 1, 1, "good"}},
                 {{40, 1, 8, "good", 7}}},
        PlanCase{"BadVariablesAreLeftOutPerStation",
                 1,
                 64,
                 {{0, "", 1, 1, "empty"},
                  {9, "0000000000050", 1, 1, "too-long"},
                  {17, "3", 1, 1, "type17"},
                  {8, "30", -2, 1, "count-2"},
                  {8, "40", 1, 1, "good"}},
                 {{40, 1, 8, "good", 1}}},
        // A block size below 1 counts as 1: nothing merges, every word is its own entry.
        PlanCase{"BlockSizeBelowOneCountsAsOne",
                 0,
                 0,
                 {{8, "0", 3, 1, "w"}, {8, "1", 1, 1, "x"}},
                 {{0, 1, 8, "w", 7}, {1, 1, 8, "w", 7}, {2, 1, 8, "w", 7}}},
        // A range ends with its device area, and one that starts past it cannot be read at
        // all: it is left out, and the rest of the plan stands.
        PlanCase{"RangesEndWithTheirArea",
                 0,
                 64,
                 {{8, "2040", 150, 1, "h"},
                  {8, "2147483647", 2147483647, 1, "max"},
                  {16, "100", 64, 1, "o"},
                  {13, "32700", 200, 1, "a"},
                  {14, "2048", 1, 1, "pastB"}},
                 {{32700, 64, 13, "a", 7}, {32764, 4, 13, "a", 7}, {2040, 8, 8, "h", 7},
                  {100, 28, 16, "o", 7}}},
        // Counts and addresses at the ends of the int range, with blocks as large as an int:
        // widths, ends and spans are computed without overflow.
        PlanCase{"HugeCountsAndAddresses",
                 0,
                 2147483647,
                 {{0, "0", 2147483647, 1, "bits"},
                  {8, "5", 10, 1, "inside"},
                  {9, "2147483647", 2147483647, 1, "far"},
                  {13, "0", 2147483647, 1, "a"}},
                 {{0, 32768, 13, "a", 7}, {0, 2048, 0, "bits", 7}}},
        PlanCase{"HugeCountsAndAddressesPerStation",
                 1,
                 2147483647,
                 {{0, "F", 2147483647, 1, "bits"}, {6, "2147483647", 2147483647, 1, "l"}},
                 {{0, 2048, 0, "bits", 1}}},
        PlanCase{"RangesEndWithTheirAreaPerStation",
                 1,
                 64,
                 {{8, "2000", 150, 1, "h"}, {8, "2147483583", 150, 1, "far"}},
                 {{2000, 48, 8, "h", 1}}}),
    [](const ::testing::TestParamInfo<PlanCase>& i) { return std::string(i.param.what); });

TEST_F(ReadPlan, AreaGroupsEnterTheReadListInTheirFixedOrder) {
    // One variable per register type, in type order; each at its own address so none merge.
    std::vector<Var> vars;
    std::vector<std::string> texts;
    for (int type = 0; type <= 16; ++type) texts.push_back(std::to_string(type <= 7 ? 0 : 100));
    for (int type = 0; type <= 16; ++type)
        vars.push_back({type, texts[std::size_t(type)].c_str(), 1});
    EXPECT_EQ(Build(vars), 0);
    std::vector<int> types;
    for (const VarInfo& v : std::as_const(Probe(d).readList)) types.push_back(v.regType);
    // "a" (5, 13), "h" (0, 8), "i" (1, 9), "j" (2, 10), "k" (3, 11), "n" (4, 12), "b" (14),
    // "c" (15), "l" (6), "m" (7), "o" (16).
    const std::vector<int> expected = {5, 13, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 14, 15, 6, 7, 16};
    EXPECT_EQ(types, expected);
}

TEST_F(ReadPlan, EntriesCarryTheTemplateValues) {
    info.binaryMode = 1;
    info.defaultReqKind = 6;
    for (int perStation : {0, 1}) {
        info.perVarStation = perStation;
        Build({{8, "100", 2, 4, "speed"}});
        ASSERT_EQ(Probe(d).readList.size(), 1);
        const VarInfo& e = Probe(d).readList.at(0);
        EXPECT_EQ(e.ownerId, 0);
        EXPECT_EQ(e.itemId, -1);
        EXPECT_EQ(e.writeFlag, 0);
        EXPECT_EQ(e.framing, 1);
        EXPECT_EQ(e.reqKind, 6);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.name, QStringLiteral("speed"));
        EXPECT_EQ(e.addressText, QStringLiteral("100"));
        EXPECT_EQ(e.regType, 8);
        EXPECT_EQ(e.address, 100);
        EXPECT_EQ(e.count, 2);
        EXPECT_EQ(e.station, perStation ? 4 : 7);
        EXPECT_EQ(e.auxA, 0);
        EXPECT_EQ(e.auxB, 0);
        EXPECT_TRUE(e.data.isEmpty());
    }
}

TEST_F(ReadPlan, ANewPlanReplacesTheReadListAndRestartsThePass) {
    VarInfo old{};
    old.address = 999;
    d->AddListReadVar(old);
    Probe(d).readCursor = 5;
    info.cycleDone = 1;
    info.perVarStation = 1;
    EXPECT_EQ(Build({{8, "1", 1}, {8, "100", 1}}), 2);
    EXPECT_EQ(Probe(d).readList.size(), 2);
    EXPECT_EQ(Probe(d).readList.at(0).address, 1);
    EXPECT_EQ(Probe(d).readCursor, 0);
    EXPECT_EQ(info.cycleDone, 0);

    // A list whose variables are all left out still restarts the pass, with an empty plan.
    Probe(d).readCursor = 5;
    info.cycleDone = 1;
    EXPECT_EQ(Build({{8, "-1", 1}}), 0);
    EXPECT_TRUE(Probe(d).readList.isEmpty());
    EXPECT_EQ(Probe(d).readCursor, 0);
    EXPECT_EQ(info.cycleDone, 0);
}

TEST_F(ReadPlan, AnEmptyOrMissingListEmptiesThePlanAndKeepsThePass) {
    for (bool missing : {false, true}) {
        d->AddListReadVar(VarInfo{});
        Probe(d).readCursor = 5;
        info.cycleDone = 1;
        QList<ReadVarItem*> empty;
        EXPECT_EQ(d->ReCreatReadVarList(missing ? nullptr : &empty), 0);
        EXPECT_TRUE(Probe(d).readList.isEmpty());
        EXPECT_EQ(Probe(d).readCursor, 5);
        EXPECT_EQ(info.cycleDone, 1);
    }
}

TEST_F(ReadPlan, TheHostListIsNotChangedAndNullRecordsAreSkipped) {
    HostList host({{8, "10", 2, 1, "a"}, {0, "5F", 40, 1, "b"}});
    host.list.insert(1, nullptr);
    EXPECT_EQ(d->ReCreatReadVarList(&host.list), 0);
    EXPECT_EQ(host.list.size(), 3);
    EXPECT_EQ(host.records[0].count, 2);
    EXPECT_EQ(host.records[1].addressText, QStringLiteral("5F"));
    EXPECT_EQ(host.records[1].count, 40);
    // Bits 95..134 are words 5..8 and merge with words 10..11: one entry at 5 for 7 words.
    EXPECT_EQ(Entries(), (std::vector<Entry>{{5, 7, 0, "b", 7}}));
}

TEST_F(ReadPlan, ManyVariablesMergeLikeAFewInAnyHostOrder) {
    // 3000 one-word variables on every third word of "j" and of station 2: runs of 64 words
    // (22 variables from 3 * 0 to 3 * 21 + 1), the last run of 8 variables 22 words.
    for (int perStation : {0, 1}) {
        info.perVarStation = perStation;
        std::vector<std::string> texts;
        for (int i = 2999; i >= 0; --i) texts.push_back(std::to_string(3 * i));
        std::vector<Var> vars;
        for (const std::string& t : texts) vars.push_back({10, t.c_str(), 1, 2, "v"});
        Build(vars);
        ASSERT_EQ(Probe(d).readList.size(), (3000 + 21) / 22);
        for (int k = 0; k < int(Probe(d).readList.size()); ++k) {
            EXPECT_EQ(Probe(d).readList.at(k).address, 66 * k);
            EXPECT_EQ(Probe(d).readList.at(k).count, k == int(Probe(d).readList.size()) - 1 ? 3 * 7 + 1 : 64);
        }
    }
}

TEST_F(ReadPlan, OneHugeVariableLeavesTheOthersInThePlan) {
    // A variable of INT_MAX words among 1000 others costs its area's 512 blocks of 64, not
    // INT_MAX / 64 entries, and the others are planned as without it: 1000 one-word variables
    // on the even words of "b" merge into 32 runs of 32 variables (the last of 8).
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) texts.push_back(std::to_string(2 * i));
    for (int perStation : {0, 1}) {
        info.perVarStation = perStation;
        std::vector<Var> vars{{13, "0", 2147483647, 1, "huge"}};
        for (const std::string& t : texts) vars.push_back({14, t.c_str(), 1, 1, "b"});
        Build(vars);
        ASSERT_EQ(Probe(d).readList.size(), 512 + 32);
        for (int k = 0; k < 512; ++k) ASSERT_EQ(Probe(d).readList.at(k).address, 64 * k);
        EXPECT_EQ(Probe(d).readList.at(512).regType, 14);
        EXPECT_EQ(Probe(d).readList.at(543).address, 1984);
        EXPECT_EQ(Probe(d).readList.at(543).count, 15);
    }
}

// A literal model of the plan: groups as lists (per station a new piece goes in front), a bubble
// sort that swaps neighbours only when the later address is strictly smaller, then the merge.
struct ModelPiece {
    int64_t address;
    int64_t words;
    const ReadVarItem* item;
};

std::vector<VarInfo> ModelPlan(const std::vector<ReadVarItem>& vars, bool perStation, int64_t m) {
    static const int kGroup[17] = {1, 2, 3, 4, 5, 0, 8, 9, 1, 2, 3, 4, 5, 0, 6, 7, 10};
    std::vector<std::vector<ModelPiece>> groups(perStation ? 0 : 11);
    std::vector<std::pair<int, int>> pairs;
    for (const ReadVarItem& r : vars) {
        const int p = ConvertAddress(r.regType, r.addressText);
        if (p < 0 || r.regType > 16) continue;
        int64_t s = p, n = r.count;
        if (r.regType <= 7) {
            s = p / 16;
            const int64_t x = p % 16 + int64_t(r.count);
            n = perStation ? x / 16 + 1 : (x % 16 == 0 ? x / 16 : x / 16 + 1);
        }
        // Ranges end with their device area; one that starts past it is left out.
        if (n > 0) {
            const int64_t area = AreaWordsOf(r.regType);
            if (s >= area) continue;
            n = std::min(n, area - s);
        }
        std::vector<ModelPiece> cut;
        if (!perStation && n <= m) {
            if (n >= 0) cut.push_back({s, n, &r});
        } else {
            for (int64_t k = 0; k * m < n; ++k)
                cut.push_back({s + k * m, std::min(m, n - k * m), &r});
        }
        for (const ModelPiece& piece : cut) {
            if (!perStation) {
                groups[std::size_t(kGroup[r.regType])].push_back(piece);
                continue;
            }
            const std::pair<int, int> key(r.regType, r.station);
            std::size_t g = 0;
            while (g < pairs.size() && pairs[g] != key) ++g;
            if (g == pairs.size()) {
                pairs.push_back(key);
                groups.emplace_back();
            }
            groups[g].insert(groups[g].begin(), piece);
        }
    }
    std::vector<VarInfo> plan;
    for (std::vector<ModelPiece>& g : groups) {
        for (std::size_t pass = 0; pass < g.size(); ++pass)
            for (std::size_t i = 0; i + 1 < g.size(); ++i)
                if (g[i + 1].address < g[i].address) std::swap(g[i], g[i + 1]);
        int64_t r = 0, l = 0;
        for (std::size_t i = 0; i < g.size(); ++i) {
            const ModelPiece& piece = g[i];
            const int64_t e = piece.address + piece.words;
            if (i > 0 && piece.address < r + l && e <= r + l) continue;
            if (i > 0 && e - r <= m) {
                l = e - r;
                plan.back().count = int32_t(l);
                continue;
            }
            VarInfo v{};
            v.name = piece.item->name;
            v.regType = piece.item->regType;
            v.station = perStation ? piece.item->station : 7;
            v.address = int32_t(piece.address);
            v.count = int32_t(piece.words);
            plan.push_back(v);
            r = piece.address;
            l = piece.words;
        }
    }
    return plan;
}

TEST_F(ReadPlan, MatchesTheLiteralModelOnRandomVariables) {
    // Small address ranges give many equal addresses and overlaps; over 4096 pieces take the
    // radix sort, fewer the comparison sort. Names are unique, so the opening variable of every
    // entry is checked too.
    std::mt19937 rng(7);
    // (variables, block size): 300 variables with blocks of 64 or 7 make a few hundred pieces,
    // with blocks of 1 several thousand, as do 6000 variables with blocks of 64.
    const std::pair<int, int> cases[] = {{300, 64}, {300, 7}, {300, 1}, {6000, 64}};
    for (const auto& [n, m] : cases) {
        for (int perStation : {0, 1}) {
            std::vector<ReadVarItem> vars(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                ReadVarItem& r = vars[std::size_t(i)];
                r.regType = uint8_t(rng() % 18); // 17: left out
                r.station = uint8_t(rng() % 3);
                const int word = int(rng() % 400);
                r.addressText = r.regType <= 5
                                    ? QString::number(word) + QString::number(rng() % 16, 16)
                                    : QString::number(r.regType <= 7 ? word * 16 : word);
                r.count = int32_t(rng() % 40) - 2; // some zero and negative counts
                if (rng() % 50 == 0) r.count = 300;
                r.name = QString::number(i);
            }
            QList<ReadVarItem*> list;
            for (ReadVarItem& r : vars) list.append(&r);
            info.perVarStation = perStation;
            info.maxBlockWords = m;
            d->ReCreatReadVarList(&list);
            const std::vector<VarInfo> model = ModelPlan(vars, perStation != 0, m);
            ASSERT_EQ(int(Probe(d).readList.size()), int(model.size()))
                << n << " " << m << " " << perStation;
            for (int k = 0; k < int(model.size()); ++k) {
                const VarInfo& got = Probe(d).readList.at(k);
                const VarInfo& want = model[std::size_t(k)];
                ASSERT_TRUE(got.address == want.address && got.count == want.count &&
                            got.regType == want.regType && got.station == want.station &&
                            got.name == want.name)
                    << n << " " << m << " " << perStation << " entry " << k << ": got "
                    << got.address << "/" << got.count << " " << got.name.toStdString() << ", want "
                    << want.address << "/" << want.count << " " << want.name.toStdString();
            }
        }
    }
}

TEST_F(ReadPlan, OtherThreadsSeeEitherTheOldOrTheNewPlan) {
#if defined(PLAN_TEST_UNDER_TSAN)
    // A contended QMutex waits inside the (uninstrumented) Qt library, where ThreadSanitizer
    // cannot see the ordering it gives, and would report the guarded accesses as races.
    GTEST_SKIP() << "QMutex is opaque to ThreadSanitizer";
#endif
    // Two plans of 50 and 120 entries (one-word variables 90 words apart), rebuilt in turn
    // while another thread looks at the read list under the list mutex.
    info.perVarStation = 1;
    std::vector<std::string> texts;
    for (int i = 0; i < 120; ++i) texts.push_back(std::to_string(90 * i));
    std::vector<Var> small, large;
    for (int i = 0; i < 120; ++i)
        (i < 50 ? small : large).push_back({10, texts[std::size_t(i)].c_str(), 1});
    for (int i = 0; i < 50; ++i) large.push_back({10, texts[std::size_t(i)].c_str(), 1});
    HostList a(small), b(large);
    ASSERT_EQ(d->ReCreatReadVarList(&a.list), 50);
    ASSERT_EQ(d->ReCreatReadVarList(&b.list), 120);

    std::atomic<bool> done{false};
    std::vector<int> seen;
    std::thread reader([&] {
        while (!done.load()) {
            QMutexLocker lock(&Probe(d).listMutex);
            seen.push_back(int(Probe(d).readList.size()));
        }
    });
    for (int k = 0; k < 300; ++k) d->ReCreatReadVarList(k % 2 ? &b.list : &a.list);
    done = true;
    reader.join();
    for (int size : seen) ASSERT_TRUE(size == 50 || size == 120) << size;
}

TEST(ReadPlanList, RotatesAndAppendsInPlanOrder) {
    // Rotations move the head to the end; an entry added after them goes to the end of the
    // plan as it stands, and removals keep the order of the rest.
    ReadPlanList plan;
    const auto add = [&plan](int address) {
        VarInfo v{};
        v.address = address;
        plan.append(v);
    };
    const auto order = [&plan] {
        std::vector<int> out;
        for (const VarInfo& v : plan) out.push_back(v.address);
        return out;
    };
    for (int a : {1, 2, 3}) add(a);
    plan.RotateHeadToEnd();
    EXPECT_EQ(order(), (std::vector<int>{2, 3, 1}));
    add(4);
    EXPECT_EQ(order(), (std::vector<int>{2, 3, 1, 4}));
    plan.RotateHeadToEnd();
    plan.RotateHeadToEnd();
    EXPECT_EQ(order(), (std::vector<int>{1, 4, 2, 3}));
    EXPECT_EQ(plan.takeFirst().address, 1);
    plan.removeAt(2);
    EXPECT_EQ(order(), (std::vector<int>{4, 2}));
    EXPECT_EQ(plan.at(1).address, 2);
    for (int i = 0; i < 5; ++i) plan.RotateHeadToEnd();
    EXPECT_EQ(order(), (std::vector<int>{2, 4}));
    plan.clear();
    EXPECT_TRUE(plan.isEmpty());
    add(9);
    plan.RotateHeadToEnd(); // a single entry stays the head
    EXPECT_EQ(plan.first().address, 9);
}

TEST(ReadPlanExport, BuildsOnTheLibrarysDriverOnceSettingsAreRegistered) {
    Talvek_CPU& driver = TheDriver();
    ComInfo* const before = Probe(driver).comInfo;
    SetComInfo(nullptr);
    Probe(driver).readList.clear();
    HostList host({{8, "100", 2, 4, "a"}, {8, "300", 2, 4, "b"}});
    // Without settings there is nothing to build with: nothing changes.
    EXPECT_EQ(ReCreatReadVarList(&host.list), 0);
    EXPECT_TRUE(Probe(driver).readList.isEmpty());

    ComInfo info{};
    info.maxBlockWords = 64;
    info.perVarStation = 1;
    SetComInfo(&info);
    EXPECT_EQ(ReCreatReadVarList(&host.list), 2);
    EXPECT_EQ(Probe(driver).readList.size(), 2);
    EXPECT_EQ(ReCreatReadVarList(nullptr), 0);
    EXPECT_TRUE(Probe(driver).readList.isEmpty());
    SetComInfo(before);
}

} // namespace
