// SPDX-License-Identifier: Apache-2.0
// The three variable lists: limits, copies, the preparation of one-shot
// reads, and how a host write is cut into write items.
#include "driver_fixture.h"

using namespace testing_support;

namespace {
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }
}  // namespace

// The instance with its settings and callback, by behaviour.
class OneShotList : public DriverFixture {};
class WriteList : public DriverFixture {};
class CyclicListRecords : public DriverFixture {};
class WriteCutting : public DriverFixture {};

TEST_F(WriteList, WriteListHoldsAtMost1024Items) {
    VarItem w = makeWrite("D", 0, 1, QByteArray(2, '\0'));
    for (int i = 0; i < 1023; ++i) driver.addListWriteVar(w);
    EXPECT_EQ(driver.addListWriteVar(w), 1024);
    EXPECT_EQ(driver.addListWriteVar(w), 1024);
    EXPECT_EQ(writeList(driver).size(), 1024);
}

TEST_F(CyclicListRecords, CyclicListStoresRecordsUnchanged) {
    VarItem v = makeVar("M", 13, 3, 5, 6, 9);
    EXPECT_EQ(driver.addListReadVar(v), 1);
    v.address = 99;  // the caller's record may change at once
    const VarItem stored = readList(driver).first();
    EXPECT_EQ(stored.address, 13);
    EXPECT_EQ(stored.count, 3);
    EXPECT_EQ(stored.station, 9);
}

struct OnceRow {
    const char *family;
    int address, count;
    std::vector<std::pair<int, int>> blocks;  // (address, count)
};

TEST_F(OneShotList, OneShotReadsAreAlignedAndSplit) {
    const OnceRow rows[] = {
        {"M", 13, 3, {{8, 2}}},
        {"M", 16, 16, {{16, 3}}},
        {"M", 0, 8, {{0, 2}}},
        {"M", 0, 1, {{0, 1}}},
        {"M", 5, 0, {{0, 1}}},
        {"X", 0, 300, {{0, 32}, {256, 6}}},
        {"D", 100, 70, {{100, 32}, {132, 32}, {164, 6}}},
        {"D", 100, 0, {}},
        // An unknown family is cut like a word family; each block is
        // refused when framed.
        {"Q", 4, 40, {{4, 32}, {36, 8}}},
        {"Q", 4, 32, {{4, 32}}},
        {"Q", 2147483600, 100, {{2147483600, 32}, {2147483632, 16}}},  // none past the int32 end
        // Runs are cut at the 8000 split: the two sides are different wire windows.
        {"D", 7990, 20, {{7990, 10}, {8000, 10}}},
        {"M", 7992, 16, {{7992, 1}, {8000, 2}}},
        {"TD", 1990, 20, {{1990, 20}}},
        // Cut at the window's end; the part outside is one block that no
        // request is built for.
        {"ED", 1000, 70, {{1000, 24}, {1024, 46}}},
        {"D", 9000, 40, {{9000, 24}, {9024, 16}}},
        {"TD", 2040, 20, {{2040, 8}, {2048, 12}}},
        {"M", 9016, 16, {{9016, 1}, {9024, 1}}},
        // The extra group of a bit read stops at the end of the image (C0..C639).
        {"C", 632, 8, {{632, 1}}},
        {"C", 636, 4, {{632, 1}}},
        {"C", 624, 8, {{624, 2}}},
        {"C", 620, 12, {{616, 3}}},
    };
    for (const OnceRow &row : rows) {
        SCOPED_TRACE(std::string(row.family) + std::to_string(row.address));
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        VarItem v = makeVar(row.family, row.address, row.count, 1, 2, 77);
        v.reserved48 = v.reserved52 = 9;
        d.addListOnceReadVar(v);
        std::vector<std::pair<int, int>> blocks;
        for (const VarItem &i : onceReadList(d)) {
            blocks.emplace_back(i.address, i.count);
            EXPECT_EQ(i.station, 1);  // the default station
            EXPECT_EQ(i.reserved48, 0);
        }
        EXPECT_EQ(blocks, row.blocks);
        if (!row.blocks.empty()) {  // the caller's record holds the last block
            EXPECT_EQ(v.address, row.blocks.back().first);
            EXPECT_EQ(v.count, row.blocks.back().second);
        }
    }
}

TEST_F(OneShotList, OneShotBlocksFitOneReadRequest) {
    // A block size above what one request carries is cut to 125 registers
    // or 250 groups (2,000 coils).
    info.blockSize = 300;
    VarItem words = makeVar("ED", 0, 300);
    driver.addListOnceReadVar(words);
    VarItem bits = makeVar("M", 0, 2400);
    driver.addListOnceReadVar(bits);
    // A family the driver does not have is never requested: its blocks are
    // cut by the block size alone.
    VarItem unknown = makeVar("Q", 0, 700);
    driver.addListOnceReadVar(unknown);
    EXPECT_EQ(unknown.address, 600);
    EXPECT_EQ(unknown.count, 100);
    std::vector<std::pair<int, int>> blocks;
    for (const VarItem &i : onceReadList(driver)) blocks.emplace_back(i.address, i.count);
    EXPECT_EQ(blocks, (std::vector<std::pair<int, int>>{
                          {0, 125}, {125, 125}, {250, 50}, {0, 250}, {2000, 51}, {0, 300}, {300, 300}, {600, 100}}));
}

TEST_F(OneShotList, OneShotReadsWaitingAreNotQueuedTwice) {
    VarItem v = makeVar("D", 100, 70, 1, 2);
    EXPECT_EQ(driver.addListOnceReadVar(v), 3);
    VarItem again = makeVar("D", 100, 70, 1, 2);
    EXPECT_EQ(driver.addListOnceReadVar(again), 3);
    VarItem other = makeVar("D", 100, 70, 1, 3);  // same key, other reference
    EXPECT_EQ(driver.addListOnceReadVar(other), 6);
    VarItem otherKey = makeVar("D", 100, 70, 5, 2);  // same reference, other key
    EXPECT_EQ(driver.addListOnceReadVar(otherKey), 9);
    VarItem negative = makeVar("D", -1, 1, 4, 4);
    EXPECT_EQ(driver.addListOnceReadVar(negative), 0);
    EXPECT_EQ(negative.address, -1);
    EXPECT_EQ(onceReadList(driver).size(), 9);
}

TEST_F(OneShotList, OneShotStationsAndLimit) {
    info.perItemStation = 1;
    VarItem v = makeVar("D", 0, 1, 1, 1, 5);
    driver.addListOnceReadVar(v);
    EXPECT_EQ(onceReadList(driver).first().station, 5);
}

// A one-shot read goes in whole or not at all: blocks that do not all fit
// are not queued, the read is given up (status 2) and the result is 0.
TEST_F(OneShotList, OneShotReadThatDoesNotFitIsGivenUp) {
    info.blockSize = 1;
    VarItem big = makeVar("D", 0, 1025, 2, 3);
    EXPECT_EQ(driver.addListOnceReadVar(big), 0);
    EXPECT_TRUE(onceReadList(driver).isEmpty());
    EXPECT_EQ(big.address, 1024);  // the record still ends with the last block
    EXPECT_EQ(big.count, 1);
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 2, 3, 2}}));

    VarItem fits = makeVar("D", 0, 1020, 4, 4);
    EXPECT_EQ(driver.addListOnceReadVar(fits), 1020);
    VarItem five = makeVar("D", 2000, 5, 5, 5);
    EXPECT_EQ(driver.addListOnceReadVar(five), 0);  // 4 places left
    VarItem four = makeVar("D", 2000, 4, 6, 6);
    EXPECT_EQ(driver.addListOnceReadVar(four), 1024);
    ASSERT_EQ(callbacks().size(), 2u);
    EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, 5, 5, 2}));
    // Blocks already waiting need no room; the others still do.
    VarItem again = makeVar("D", 0, 1020, 4, 4);
    EXPECT_EQ(driver.addListOnceReadVar(again), 1024);
    EXPECT_EQ(callbacks().size(), 2u);
    // A part of a variable that is still waiting: its last waiting block
    // reports the variable, given up, once.
    VarItem more = makeVar("D", 0, 1021, 4, 4);
    EXPECT_EQ(driver.addListOnceReadVar(more), 0);
    EXPECT_EQ(callbacks().size(), 2u);
    answerAll(1024);
    std::vector<CallbackRecord> got = callbacks();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], (CallbackRecord{info.hostTag, 4, 4, 2}));
    EXPECT_EQ(got[3], (CallbackRecord{info.hostTag, 6, 6, 1}));
}

// SetRegisterData goes in whole or not at all: a write whose items do not
// all fit the write list (1,024) queues none, is given up (status 2) and
// returns 0, and the image does not take it.
TEST_F(WriteList, WriteThatDoesNotFitIsNotSentInPart) {
    QString m = QStringLiteral("M"), d = QStringLiteral("D");
    QByteArray coils(1025, '\1');
    EXPECT_EQ(driver.setRegisterData(m, 0, 1, &coils, 1025), 0);
    info.blockSize = 1;
    QByteArray words(2200, '\x11');
    EXPECT_EQ(driver.setRegisterData(d, 0, 1, &words, 1100), 0);
    EXPECT_TRUE(writeList(driver).isEmpty());
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 0, 0, 2}, {info.hostTag, 0, 0, 2}}));

    EXPECT_EQ(driver.setRegisterData(m, 0, 1, &coils, 1024), 1024);  // exactly fits
    QByteArray one = QByteArray::fromHex("3412");
    EXPECT_EQ(driver.setRegisterData(d, 5, 1, &one, 1), 0);
    EXPECT_EQ(writeList(driver).size(), 1024);
    EXPECT_EQ(writeList(driver).last().address, 1023);
    // Writes of SetRegisterData are one variable (key 0, reference 0): the
    // last one waiting reports them all, given up.
    EXPECT_EQ(callbacks().size(), 2u);
    answerAll(1024);
    EXPECT_EQ(callbacks().size(), 3u);
    EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, 0, 0, 2}));
    EXPECT_EQ(read("D", 5, 1), QByteArray(2, '\0'));
    EXPECT_EQ(read("M", 1023, 1), QByteArray(1, '\1'));
}

// once-read-merged-by-address-only: a one-shot read waiting for D100 one
// word must not swallow a later read of D100 five words by the same
// variable, or D101..D104 would be called back as read without ever being
// asked for.
TEST_F(OneShotList, OneShotReadOfAnotherLengthIsQueuedBesideTheWaitingOne) {
    VarItem one = makeVar("D", 100, 1, 3, 4);
    EXPECT_EQ(driver.addListOnceReadVar(one), 1);
    VarItem five = makeVar("D", 100, 5, 3, 4);
    EXPECT_EQ(driver.addListOnceReadVar(five), 2);

    ComFrame *first = driver.comCommunication();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->requestBytes.left(6), QByteArray::fromHex("010300640001"));
    EXPECT_EQ(driver.dataCom(goodReply(*first)), 1);
    ComFrame *second = driver.comCommunication();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->requestBytes.left(6), QByteArray::fromHex("010300640005"));
    EXPECT_EQ(driver.dataCom(goodReply(*second, QByteArray::fromHex("00010002000300040005"))), 1);

    QByteArray values;
    driver.getRegisterData(QStringLiteral("D"), 100, 1, &values, 5);
    EXPECT_EQ(values, QByteArray::fromHex("01000200030004000500"));
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 3, 4, 1}}));
}

TEST_F(WriteCutting, OnlineWritesAreCutIntoRequestSizedItems) {
    QByteArray words(140, '\x11');
    QString d = QStringLiteral("D");
    EXPECT_EQ(driver.setRegisterData(d, 0, 1, &words, 70), 3);
    QList<VarItem> items = writeList(driver);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].address, 0);
    EXPECT_EQ(items[0].count, 32);
    EXPECT_EQ(items[1].address, 32);
    EXPECT_EQ(items[2].address, 64);
    EXPECT_EQ(items[2].count, 6);
    EXPECT_EQ(items[2].value.size(), 12);
    EXPECT_EQ(items[0].operation, 1);
    EXPECT_EQ(items[0].station, 1);
    EXPECT_EQ(read("D", 0, 1), hex("0000"));  // the image takes the value when framed

    Brannoc_WQ_Series b;
    b.setComInfo(&info);
    QString m = QStringLiteral("M");
    QByteArray two = hex("0101");
    EXPECT_EQ(b.setRegisterData(m, 10, 1, &two, 3), 3);
    items = writeList(b);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[2].address, 12);
    EXPECT_EQ(items[2].value, hex("00"));  // past the end of the value: 0
    QString x = QStringLiteral("X"), q = QStringLiteral("Q");
    EXPECT_EQ(b.setRegisterData(x, 0, 1, &two, 1), 0);
    EXPECT_EQ(b.setRegisterData(q, 0, 1, &two, 1), 0);
    EXPECT_EQ(b.setRegisterData(m, 0, 1, &two, 0), 0);
}

TEST_F(WriteCutting, WordBlocksNeverExceedOneWriteMultipleRequest) {
    struct Row {
        int blockSize, words;
        std::vector<int> counts;
    } rows[] = {{500, 300, {123, 123, 54}}, {123, 124, {123, 1}}, {0, 3, {1, 1, 1}}, {-5, 2, {1, 1}},
                                                           {32, 40, {30, 10}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.blockSize);
        Brannoc_WQ_Series d;
        info.blockSize = row.blockSize;
        d.setComInfo(&info);
        QByteArray value(2 * row.words, '\x22');
        QString fd = QStringLiteral("FD");
        d.setRegisterData(fd, row.words == 40 ? 7970 : 10, 1, &value, row.words);
        std::vector<int> counts;
        for (const VarItem &i : writeList(d)) counts.push_back(i.count);
        EXPECT_EQ(counts, row.counts);
    }
}

TEST_F(WriteCutting, OnlineWordWritesAtNegativeAddresses) {
    // No unit at a negative address lies in a window: nothing is queued, the
    // result says so and the write is given up, also with a block size of 1.
    QString td = QStringLiteral("TD"), d = QStringLiteral("D");
    QByteArray value(6, '\x01');
    EXPECT_EQ(driver.setRegisterData(td, -5, 1, &value, 3), 0);
    info.blockSize = 1;
    EXPECT_EQ(driver.setRegisterData(d, -5, 1, &value, 3), 0);
    EXPECT_TRUE(writeList(driver).isEmpty());
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 0, 0, 2}, {info.hostTag, 0, 0, 2}}));
}
