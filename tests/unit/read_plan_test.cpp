// SPDX-License-Identifier: Apache-2.0
// Read planning: the host's variables become merged, request-sized read
// blocks, checked as the pure plan and through a driver instance.
#include "driver_fixture.h"
#include "lists/read_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace brannoc;
using testing_support::readList;
using testing_support::goodReplyStreak;

namespace {

struct Var {
    const char *family;
    int address;
    int count;
    const char *label = "";
};

struct Block {
    std::string family;
    int address;
    int count;
    bool operator==(const Block &o) const {
        return family == o.family && address == o.address && count == o.count;
    }
};

std::ostream &operator<<(std::ostream &os, const Block &b) {
    return os << b.family << b.address << "/" << b.count;
}

QList<ReadVarInfo> hostList(const std::vector<Var> &vars) {
    QList<ReadVarInfo> list;
    for (const Var &v : vars) {
        ReadVarInfo r;
        r.familyName = QString::fromLatin1(v.family);
        r.address = v.address;
        r.count = v.count;
        r.label = QString::fromLatin1(v.label);
        list.append(r);
    }
    return list;
}

std::vector<Block> blocks(const QList<VarItem> &plan) {
    std::vector<Block> out;
    for (const VarItem &b : plan) out.push_back({b.familyName.toStdString(), b.address, b.count});
    return out;
}

ComInfo settingsWithBlockSize(int k) {
    ComInfo info;
    info.blockSize = k;
    return info;
}

struct PlanRow {
    const char *name;
    int blockSize;
    std::vector<Var> vars;
    std::vector<Block> expected;
};

// Block size 32: requests of 256 bits or 32 words.
const PlanRow kPlanRows[] = {
    {"WordsMergeAcrossGap", 32, {{"D", 0, 1}, {"D", 5, 2}, {"D", 40, 1}}, {{"D", 0, 7}, {"D", 40, 1}}},
    {"LongWordVariableCut", 32, {{"D", 100, 70}}, {{"D", 100, 32}, {"D", 132, 32}, {"D", 164, 6}}},
    {"SameVariableTwice", 32, {{"D", 10, 4}, {"D", 10, 4}}, {{"D", 10, 4}}},
    {"WordInsideBlock", 32, {{"D", 0, 10}, {"D", 2, 3}}, {{"D", 0, 10}}},
    {"WordSpanExactlyK", 32, {{"D", 0, 1}, {"D", 31, 1}}, {{"D", 0, 32}}},
    {"WordSpanOverK", 32, {{"D", 0, 1}, {"D", 32, 1}}, {{"D", 0, 1}, {"D", 32, 1}}},
    {"BitInsideBlock", 32, {{"M", 0, 16}, {"M", 3, 1}}, {{"M", 0, 2}}},
    {"BitAlignedDown", 32, {{"M", 6, 4}}, {{"M", 0, 2}}},
    {"EightSingleBits", 32,
     {{"M", 0, 1}, {"M", 1, 1}, {"M", 2, 1}, {"M", 3, 1}, {"M", 4, 1}, {"M", 5, 1}, {"M", 6, 1}, {"M", 7, 1}},
     {{"M", 0, 1}}},
    {"BitsTooFarApart", 32, {{"M", 0, 1}, {"M", 300, 1}}, {{"M", 0, 1}, {"M", 296, 1}}},
    {"BitsMergeAcrossGap", 32, {{"M", 0, 1}, {"M", 200, 1}}, {{"M", 0, 26}}},
    // Not cut (256 is not more than L); not on a multiple of 8: K + 1 groups.
    {"FullChunkOffEightGivesKPlusOneGroups", 32, {{"M", 5, 256}}, {{"M", 0, 33}}},
    {"LongBitVariableCut", 32, {{"X", 0, 600}}, {{"X", 0, 32}, {"X", 256, 32}, {"X", 512, 11}}},
    {"FamilyOrderNotHostOrder", 32, {{"D", 10, 1}, {"X", 0, 1}, {"M", 8, 1}}, {{"X", 0, 1}, {"M", 8, 1}, {"D", 10, 1}}},
    {"AllElevenFamilies", 32,
     {{"FD", 1, 1}, {"ED", 1, 1}, {"CD", 1, 1}, {"TD", 1, 1}, {"D", 1, 1}, {"C", 1, 1}, {"T", 1, 1}, {"S", 1, 1},
      {"M", 1, 1}, {"Y", 1, 1}, {"X", 1, 1}},
     {{"X", 0, 1}, {"Y", 0, 1}, {"M", 0, 1}, {"S", 0, 1}, {"T", 0, 1}, {"C", 0, 1}, {"D", 1, 1}, {"TD", 1, 1},
      {"CD", 1, 1}, {"ED", 1, 1}, {"FD", 1, 1}}},
    {"UnknownFamilyLeftOut", 32, {{"Q", 0, 1}, {"d", 3, 1}, {"D ", 4, 1}, {"D", 5, 1}}, {{"D", 5, 1}}},
    {"OnlyUnknownFamily", 32, {{"Q", 0, 1}}, {}},
    {"NegativeAddressLeftOut", 32, {{"D", -5, 10}, {"M", -1, 4}, {"D", 10, 1}}, {{"D", 10, 1}}},
    {"CountBelowOneLeftOut", 32, {{"D", 0, 0}, {"D", 5, 2}, {"M", 20, -4}, {"M", 16, 8}}, {{"M", 16, 1}, {"D", 5, 2}}},
    {"BlockSizeZeroCountsAsOne", 0, {{"D", 0, 3}, {"M", 0, 10}}, {{"M", 0, 1}, {"M", 8, 1}, {"D", 0, 1}, {"D", 1, 1}, {"D", 2, 1}}},
    {"BlockSizeNegativeCountsAsOne", -4, {{"D", 7, 2}}, {{"D", 7, 1}, {"D", 8, 1}}},
    // M, D and FD change wire window at 8000: no block reaches across it.
    {"BitsNotMergedAcrossWindowSplit", 32, {{"M", 7999, 1}, {"M", 8001, 1}}, {{"M", 7992, 1}, {"M", 8000, 1}}},
    {"BitVariableCutAtWindowSplit", 32, {{"M", 7995, 10}}, {{"M", 7992, 1}, {"M", 8000, 1}}},
    {"WordVariableCutAtWindowSplit", 32, {{"D", 7990, 20}}, {{"D", 7990, 10}, {"D", 8000, 10}}},
    {"LongWordVariableCutAtSplitThenChunked", 32, {{"FD", 7980, 60}},
     {{"FD", 7980, 20}, {"FD", 8000, 32}, {"FD", 8032, 8}}},
    {"WordsNotMergedAcrossWindowSplit", 32, {{"FD", 7999, 1}, {"FD", 8000, 1}}, {{"FD", 7999, 1}, {"FD", 8000, 1}}},
    {"NoSplitForOtherFamilies", 32, {{"C", 7999, 1}, {"C", 8001, 1}, {"FD", 8100, 1}, {"FD", 8101, 1}},
     {{"C", 7992, 2}, {"FD", 8100, 2}}},
    // A block size above what one read request carries: 125 registers, and bit
    // blocks of at most 250 groups (2,000 coils), aligned or not.
    {"WordBlocksCappedAt125", 200, {{"ED", 0, 300}}, {{"ED", 0, 125}, {"ED", 125, 125}, {"ED", 250, 50}}},
    {"BitBlocksCappedAt250Groups", 300, {{"M", 3, 1992}}, {{"M", 0, 250}}},
    {"AlignedBitsOf250GroupsInOneBlock", 300, {{"M", 0, 1993}}, {{"M", 0, 250}}},
    {"AlignedBitsCutAt2000", 300, {{"M", 0, 2001}}, {{"M", 0, 250}, {"M", 2000, 1}}},
    {"AlignedBitsCutAt2000BlockSize250", 250, {{"M", 0, 4000}}, {{"M", 0, 250}, {"M", 2000, 250}}},
    {"BitsMergedUpTo2000", 300, {{"M", 0, 1}, {"M", 1992, 8}}, {{"M", 0, 250}}},
    {"BitsNotMergedPast2000", 300, {{"M", 0, 1}, {"M", 1993, 8}}, {{"M", 0, 1}, {"M", 1992, 2}}},
    // Unaligned, a chunk holds one group more than its bits fill: 1,992 bits
    // from M3 fill 250 groups, and the rest starts a block of its own.
    {"UnalignedBitsCutAt1992", 300, {{"M", 3, 2000}}, {{"M", 0, 250}, {"M", 1992, 2}}},
    {"UnalignedBitsCutAt1992BlockSize250", 250, {{"M", 5, 1992}}, {{"M", 0, 250}}},
    // Below 250 the block size rules: K + 1 groups from an unaligned start.
    {"BlockSize249UnalignedGivesKPlusOne", 249, {{"M", 5, 1992}}, {{"M", 0, 250}}},
    // Chunks past the largest int32 address are not made.
    // Nothing reaches past a family's wire window (D 0..9023, ED 0..1023,
    // M 0..9023, TD 0..2047); what lies outside is left out.
    {"WindowEndsCutAndOutsideLeftOut", 32,
     {{"D", 9000, 100}, {"ED", 1020, 10}, {"ED", 1024, 1}, {"M", 9016, 20}, {"TD", 2040, 40},
      {"D", 2147483600, 100}, {"FD", -1, 2}},
     {{"M", 9016, 1}, {"D", 9000, 24}, {"TD", 2040, 8}, {"ED", 1020, 4}}},
};

class PlanExamples : public ::testing::TestWithParam<PlanRow> {};

TEST_P(PlanExamples, PureAndThroughDriverAgree) {
    const PlanRow &row = GetParam();
    const QList<ReadVarInfo> vars = hostList(row.vars);
    EXPECT_EQ(blocks(planReadBlocks(vars, settingsWithBlockSize(row.blockSize))), row.expected);

    ComInfo info = settingsWithBlockSize(row.blockSize);
    Brannoc_WQ_Series driver;
    driver.setComInfo(&info);
    EXPECT_EQ(driver.reCreatReadVarList(vars), static_cast<int32_t>(row.expected.size()));
    EXPECT_EQ(blocks(readList(driver)), row.expected);
}

INSTANTIATE_TEST_SUITE_P(ReadPlan, PlanExamples, ::testing::ValuesIn(kPlanRows),
                         [](const ::testing::TestParamInfo<PlanRow> &i) { return std::string(i.param.name); });

TEST(ReadPlan, BlockFieldsComeFromSettingsAndOpeningVariable) {
    ComInfo info = settingsWithBlockSize(32);
    info.defaultStation = 7;
    info.perItemStation = 1;  // read blocks take the default station regardless
    info.hostValueA = 111;
    info.hostValueB = 222;
    // The block's label is that of its lowest address; among equal addresses
    // the first in host order.
    const QList<ReadVarInfo> vars =
        hostList({{"D", 20, 1, "late"}, {"D", 5, 1, "first5"}, {"D", 5, 3, "second5"}, {"M", 9, 1, "bit"}});
    const QList<VarItem> plan = planReadBlocks(vars, info);
    ASSERT_EQ(blocks(plan), (std::vector<Block>{{"M", 8, 1}, {"D", 5, 16}}));
    const char *labels[] = {"bit", "first5"};
    for (int i = 0; i < plan.size(); ++i) {
        const VarItem &b = plan[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(b.hostKey, 0);
        EXPECT_EQ(b.hostRef, -1);
        EXPECT_EQ(b.operation, 0);
        EXPECT_EQ(b.hostValueA, 111);
        EXPECT_EQ(b.hostValueB, 222);
        EXPECT_EQ(b.reserved20, 0);
        EXPECT_EQ(b.reserved32, 0);
        EXPECT_EQ(b.station, 7);
        EXPECT_EQ(b.reserved48, 0);
        EXPECT_EQ(b.reserved52, 0);
        EXPECT_TRUE(b.value.isEmpty());
        EXPECT_EQ(b.label, QString::fromLatin1(labels[i]));
    }
}

// The family addresses of each family's wire windows: each window runs from
// the family's base to the next family's base in the same Modbus space (M, D
// and FD have a second window from 8000).
const std::map<std::string, std::vector<std::pair<long long, long long>>> kWindows = {
    {"X", {{0, 2048}}},  {"Y", {{0, 2048}}},  {"M", {{0, 8000}, {8000, 9024}}}, {"S", {{0, 4096}}},
    {"T", {{0, 2048}}},  {"C", {{0, 37888}}}, {"D", {{0, 8000}, {8000, 9024}}}, {"TD", {{0, 2048}}},
    {"CD", {{0, 2048}}}, {"ED", {{0, 1024}}}, {"FD", {{0, 8000}, {8000, 46912}}},
};

// Scattered variables: every bit or word of every planned variable lies in a
// block of its family, blocks stay within one request and one wire window,
// and the list runs family by family with rising addresses.
TEST(ReadPlan, ScatteredVariablesAreCoveredWithinRequestLimits) {
    const char *families[] = {"X", "Y", "M", "S", "T", "C", "D", "TD", "CD", "ED", "FD"};
    const int k = 16;
    std::mt19937 rng(20240611);
    std::vector<Var> vars;
    for (int i = 0; i < 5000; ++i)
        vars.push_back({families[rng() % 11], static_cast<int>(rng() % 9000), static_cast<int>(1 + rng() % 300)});
    const QList<VarItem> plan = planReadBlocks(hostList(vars), settingsWithBlockSize(k));

    std::map<std::string, int> rank;
    for (int i = 0; i < 11; ++i) rank[families[i]] = i;
    std::map<std::string, std::vector<std::pair<long long, long long>>> covered;  // [start, end) in bits or words
    for (int i = 0; i < plan.size(); ++i) {
        const VarItem &b = plan[i];
        const std::string f = b.familyName.toStdString();
        const bool bits = rank.at(f) < 6;
        if (i > 0) {
            const VarItem &p = plan[i - 1];
            const std::string pf = p.familyName.toStdString();
            ASSERT_TRUE(rank.at(pf) < rank.at(f) || (pf == f && p.address <= b.address)) << i;
        }
        ASSERT_GE(b.count, 1);
        if (bits) {
            ASSERT_EQ(b.address % 8, 0);
            ASSERT_LE(b.count, k + 1);
        } else {
            ASSERT_LE(b.count, k);
        }
        const long long blockEnd = b.address + static_cast<long long>(b.count) * (bits ? 8 : 1);
        const auto &windows = kWindows.at(f);
        ASSERT_TRUE(std::any_of(windows.begin(), windows.end(),
                                [&](const auto &w) { return b.address >= w.first && blockEnd <= w.second; }))
            << f << b.address << "/" << b.count;
        covered[f].push_back({b.address, blockEnd});
    }
    for (auto &entry : covered) {  // union of the intervals, touching ones joined
        auto &iv = entry.second;
        std::sort(iv.begin(), iv.end());
        std::vector<std::pair<long long, long long>> merged;
        for (const auto &r : iv) {
            if (!merged.empty() && r.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        iv = merged;
    }
    // Every part of a variable inside one of its family's windows is covered.
    for (const Var &v : vars) {
        const auto &iv = covered[v.family];
        for (const auto &w : kWindows.at(v.family)) {
            const long long from = std::max<long long>(v.address, w.first);
            const long long to = std::min<long long>(static_cast<long long>(v.address) + v.count, w.second);
            if (from >= to) continue;
            auto it = std::upper_bound(iv.begin(), iv.end(), std::make_pair(from, 1LL << 40));
            ASSERT_TRUE(it != iv.begin()) << v.family << v.address;
            --it;
            ASSERT_LE(it->first, from);
            ASSERT_GE(it->second, to) << v.family << v.address << "/" << v.count;
        }
    }
}

class ReadListRebuild : public testing_support::DriverFixture {};

TEST_F(ReadListRebuild, ReplacesListAndStartsNewCycle) {
    VarItem old = testing_support::makeVar("D", 500, 1);
    driver.addListReadVar(old);
    info.cycleComplete = 1;
    EXPECT_EQ(driver.reCreatReadVarList(hostList({{"D", 0, 1}, {"D", 100, 1}})), 2);
    EXPECT_EQ(blocks(readList(driver)), (std::vector<Block>{{"D", 0, 1}, {"D", 100, 1}}));
    EXPECT_EQ(info.cycleComplete, 0);
    EXPECT_EQ(goodReplyStreak(driver), 0);
}

TEST_F(ReadListRebuild, EmptyHostListKeepsFlagAndStreakUnknownOnlyResetsThem) {
    ASSERT_EQ(driver.reCreatReadVarList(hostList({{"D", 0, 1}, {"D", 100, 1}})), 2);
    ASSERT_EQ(answerGood(), 1);  // one finished block counts towards the cycle
    ASSERT_EQ(goodReplyStreak(driver), 1);
    info.cycleComplete = 1;

    EXPECT_EQ(driver.reCreatReadVarList({}), 0);
    EXPECT_TRUE(readList(driver).isEmpty());
    EXPECT_EQ(info.cycleComplete, 1);
    EXPECT_EQ(goodReplyStreak(driver), 1);

    EXPECT_EQ(driver.reCreatReadVarList(hostList({{"Q", 0, 1}})), 0);
    EXPECT_TRUE(readList(driver).isEmpty());
    EXPECT_EQ(info.cycleComplete, 0);
    EXPECT_EQ(goodReplyStreak(driver), 0);
}

TEST(ReadListRebuildWithoutSettings, ChangesNothing) {
    Brannoc_WQ_Series driver;
    VarItem old = testing_support::makeVar("D", 500, 1);
    driver.addListReadVar(old);
    EXPECT_EQ(driver.reCreatReadVarList(hostList({{"D", 0, 1}})), 0);
    EXPECT_EQ(blocks(readList(driver)), (std::vector<Block>{{"D", 500, 1}}));
}

}  // namespace

// Records at the same address keep the host's order (the block is labelled
// by the first of them), also where a sort of more than a few keys would
// reorder equal ones.
TEST(ReadPlan, HostOrderKeptAmongRecordsAtOneAddress) {
    QList<ReadVarInfo> vars;
    for (int i = 0; i < 60; ++i) {
        ReadVarInfo r;
        r.familyName = QStringLiteral("D");
        r.address = i % 2 == 0 ? 200 : 100;
        r.count = 1 + i % 5;
        r.label = QStringLiteral("L%1").arg(i);
        vars.append(r);
    }
    const QList<VarItem> plan = planReadBlocks(vars, settingsWithBlockSize(32));
    ASSERT_EQ(plan.size(), 2);
    EXPECT_EQ(plan[0].address, 100);
    EXPECT_EQ(plan[0].label, QStringLiteral("L1"));
    EXPECT_EQ(plan[1].address, 200);
    EXPECT_EQ(plan[1].label, QStringLiteral("L0"));
}
