// SPDX-License-Identifier: Apache-2.0
// The communication cycle on a fresh instance: which frame goes out next,
// how replies are checked, retries, give-ups, callbacks and the cycle flag.
#include "driver_fixture.h"

#include "comm/result_codes.h"

#include <climits>
#include <map>

using namespace testing_support;

// The instance with its settings and callback, by behaviour.
class CallingOrder : public DriverFixture {};
class Retries : public DriverFixture {};
class ReplyMatching : public DriverFixture {};
class Callbacks : public DriverFixture {};
class CyclicCycle : public DriverFixture {};

namespace {

// Sends frames until nothing is returned or `limit` frames went out; each
// frame is answered well. Returns the source list of each frame: W, O or R.
std::string drain(Brannoc_WQ_Series &d, int limit) {
    std::string order;
    for (int i = 0; i < limit; ++i) {
        ComFrame *f = d.comCommunication();
        if (!f) {
            order += '-';
            continue;
        }
        order += f->item.operation == 1 ? 'W' : (f->item.hostRef == -1 ? 'R' : 'O');
        d.dataCom(goodReply(*f));
    }
    return order;
}

class Scheduler : public DriverFixture {
protected:
    void addWrites(int n) {
        for (int i = 0; i < n; ++i) driver.addListWriteVar(makeWrite("D", i, 1, QByteArray(2, '\1'), i, 10 + i));
    }
    void addOnce(int n) {
        for (int i = 0; i < n; ++i) {
            VarItem v = makeVar("D", 100 + 2 * i, 1, i, 20 + i);
            driver.addListOnceReadVar(v);
        }
    }
    void addCyclic() {
        VarItem v = makeVar("D", 500, 4, 0, -1);
        driver.addListReadVar(v);
    }
};

}  // namespace

TEST_F(Scheduler, NothingToSendRaisesCycleComplete) {
    info.cycleComplete = 0;
    EXPECT_EQ(driver.comCommunication(), nullptr);
    EXPECT_EQ(info.cycleComplete, 1);
    EXPECT_EQ(writeRun(driver), 0);
    EXPECT_EQ(onceReadRun(driver), 0);
    EXPECT_EQ(currentSource(driver), brannoc::Scheduler::Source::None);
}

TEST_F(Scheduler, RunsOfFiveThenTheCyclicList) {
    addWrites(7);
    addCyclic();
    EXPECT_EQ(drain(driver, 9), "WWWWWRWWR");
}

TEST_F(Scheduler, WritesAndOneShotsWithoutCyclicListPauseOnce) {
    addWrites(12);
    addOnce(7);
    EXPECT_EQ(drain(driver, 16), "WWWWWOOOOO-WWWWW");
}

TEST_F(Scheduler, OnlyWritesPauseAfterFive) {
    addWrites(11);
    EXPECT_EQ(drain(driver, 12), "WWWWW-WWWWW-");
}

TEST_F(Scheduler, PendingFrameIsReturnedAgainUnchanged) {
    addWrites(1);
    ComFrame *first = driver.comCommunication();
    ASSERT_NE(first, nullptr);
    const QByteArray bytes = first->requestBytes;
    EXPECT_EQ(driver.dataCom(QByteArray()), 0);  // no reply, retry allowed
    ComFrame *again = driver.comCommunication();
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->requestBytes, bytes);
    EXPECT_EQ(writeRun(driver), 1);
}

TEST_F(Scheduler, FramingSetsTheFrameCounters) {
    addCyclic();
    info.framesAnswered = 5;
    info.framesExpected = 7;
    ASSERT_NE(driver.comCommunication(), nullptr);
    EXPECT_EQ(info.framesAnswered, 0);
    EXPECT_EQ(info.framesExpected, 1);
}

// An item no builder can frame neither sends anything nor blocks its list.
TEST_F(Scheduler, UnframeableItemsDoNotStallTheirList) {
    driver.addListWriteVar(makeWrite("X", 3, 1, QByteArray(1, '\1'), 4, 44));
    driver.addListWriteVar(makeWrite("D", 1, 1, QByteArray(2, '\0'), 5, 55));
    EXPECT_EQ(driver.comCommunication(), nullptr);
    EXPECT_EQ(writeList(driver).size(), 1);
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 4, 44, 2}}));
    // Nothing of the read-only "X" write reaches the image: it was not sent.
    EXPECT_EQ(read("X", 3, 1), QByteArray(1, '\0'));
    EXPECT_EQ(answerGood(), 1);

    // An unknown family's one-shot read is cut like a word family's, and
    // every block is given up unsent: the variable is called back once.
    VarItem bad = makeVar("Q", 4, 40, 6, 66);
    EXPECT_EQ(driver.addListOnceReadVar(bad), 2);
    EXPECT_EQ(bad.address, 36);
    EXPECT_EQ(bad.count, 8);
    EXPECT_EQ(driver.comCommunication(), nullptr);
    EXPECT_EQ(driver.comCommunication(), nullptr);
    EXPECT_TRUE(onceReadList(driver).isEmpty());
    EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, 6, 66, 2}));
    EXPECT_EQ(callbacks().size(), 3u);

    VarItem q = makeVar("q", 0, 1, 0, -1), d = makeVar("D", 0, 1, 0, -1);
    driver.addListReadVar(q);
    driver.addListReadVar(d);
    EXPECT_EQ(driver.comCommunication(), nullptr);
    ComFrame *f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->item.familyName, QStringLiteral("D"));
}

TEST_F(CallingOrder, CallsOutsideTheCallingOrderAreHarmless) {
    Brannoc_WQ_Series fresh;
    EXPECT_EQ(fresh.dataCom(QByteArray("x")), 0);  // no settings, no frame
    VarItem v = makeVar("D", 0, 1);
    fresh.addListReadVar(v);
    EXPECT_EQ(fresh.comCommunication(), nullptr);  // no settings record yet
    EXPECT_EQ(fresh.addListOnceReadVar(v), 0);
    QByteArray out("keep");
    EXPECT_EQ(fresh.getRegisterData(QStringLiteral("D"), 0, 1, &out, 1), 0);
    EXPECT_EQ(out, QByteArray(2, '\0'));  // one word, nothing known of it
    EXPECT_EQ(fresh.setRegisterData(QStringLiteral("D"), 0, 1, &out, 1), 0);
    EXPECT_TRUE(writeList(fresh).isEmpty());

    fresh.setComInfo(&info);
    EXPECT_EQ(fresh.dataCom(QByteArray("x")), 0);  // no frame queued
    EXPECT_EQ(readList(fresh).size(), 1);
    // No callback registered: a finished write just leaves the list.
    fresh.addListWriteVar(makeWrite("D", 0, 1, QByteArray(2, '\0'), 1, 1));
    ComFrame *f = fresh.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fresh.dataCom(goodReply(*f)), 1);
    EXPECT_TRUE(writeList(fresh).isEmpty());
}

// ---- reply handling ----

namespace {

struct BadReply {
    const char *name;
    int kind;  // 1 CRC/mismatch, 2 none, 3 length
    QByteArray (*make)(const ComFrame &);
};

const BadReply kBadReplies[] = {
    {"empty", 2, [](const ComFrame &) { return QByteArray(); }},
    {"too short", 3, [](const ComFrame &f) { return goodReply(f).left(f.replyLength - 1); }},
    {"trailing byte", 3, [](const ComFrame &f) { return goodReply(f) + QByteArray(1, '\0'); }},
    {"stray byte first", 3, [](const ComFrame &f) { return QByteArray(1, '\xFF') + goodReply(f); }},
    {"crc swapped", 1,
     [](const ComFrame &f) {
         QByteArray r = goodReply(f);
         const char low = r.at(r.size() - 2);
         r[r.size() - 2] = r.at(r.size() - 1);
         r[r.size() - 1] = low;
         return r;
     }},
    {"crc corrupt", 1,
     [](const ComFrame &f) {
         QByteArray r = goodReply(f);
         r[3] = static_cast<char>(r[3] ^ 0x40);
         return r;
     }},
    {"other station", 1,
     [](const ComFrame &f) {
         QByteArray r = goodReply(f).left(f.replyLength - 2);
         r[0] = static_cast<char>(r[0] + 1);
         return withCrc(r);
     }},
    {"other function", 1,
     [](const ComFrame &f) {
         QByteArray r = goodReply(f).left(f.replyLength - 2);
         r[1] = 0x04;
         return withCrc(r);
     }},
    {"byte count differs", 1,
     [](const ComFrame &f) {
         QByteArray r = goodReply(f).left(f.replyLength - 2);
         r[2] = static_cast<char>(r[2] + 2);
         return withCrc(r);
     }},
};

}  // namespace

TEST_F(Retries, BadRepliesRetryThenGiveUpWithTheirKind) {
    const int bases[] = {0, 11, 41, 71};
    for (const BadReply &bad : kBadReplies) {
        SCOPED_TRACE(bad.name);
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        info.retryLimit = 2;
        info.failCount = 0;
        VarItem v = makeVar("D", 100, 3, 0, -1);
        d.addListReadVar(v);
        VarItem w = makeVar("D", 200, 1, 0, -1);
        d.addListReadVar(w);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ComFrame *f = d.comCommunication();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->item.address, 100);
            const int32_t r = d.dataCom(bad.make(*f));
            EXPECT_EQ(r, attempt < 2 ? 0 : bases[bad.kind]);
        }
        EXPECT_EQ(framesInFlight(d), 0);
        EXPECT_TRUE(commFault(d));
        EXPECT_EQ(readList(d).last().address, 100);  // rotated to the end
        EXPECT_EQ(info.cycleComplete, 0);
        // Nothing of a rejected reply reached the image.
        QByteArray out;
        d.getRegisterData(QStringLiteral("D"), 100, 1, &out, 3);
        EXPECT_EQ(out, QByteArray(6, '\0'));
    }
}

TEST_F(Retries, ResultCodesCarryKeysZeroToEleven) {
    struct Row {
        int key, kind, code;
    } rows[] = {{0, 1, 11}, {11, 1, 22}, {12, 1, 11}, {-1, 1, 11}, {5, 2, 46}, {11, 2, 52},
                {12, 2, 41}, {3, 3, 74}, {-7, 3, 71}, {11, 3, 82}};
    info.retryLimit = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        d.addListWriteVar(makeWrite("D", 1, 1, QByteArray(2, '\0'), row.key, 1));
        ComFrame *f = d.comCommunication();
        ASSERT_NE(f, nullptr);
        QByteArray reply = row.kind == 2 ? QByteArray() : row.kind == 3 ? QByteArray(3, '\0') : QByteArray(8, '\0');
        EXPECT_EQ(d.dataCom(reply), row.code);
    }
}

TEST_F(Retries, GiveUpCarriesTheKindOfTheLastFailure) {
    info.retryLimit = 2;
    VarItem v = makeVar("D", 0, 1, 0, -1);
    driver.addListReadVar(v);
    ComFrame *f = driver.comCommunication();
    EXPECT_EQ(driver.dataCom(QByteArray()), 0);
    EXPECT_EQ(driver.dataCom(QByteArray(2, '\0')), 0);
    EXPECT_EQ(driver.dataCom(QByteArray(f->replyLength, '\0')), 11);
}

TEST_F(Retries, EveryFrameGetsTheWholeRetryBudget) {
    info.retryLimit = 1;
    VarItem v = makeVar("D", 0, 1, 0, -1);
    driver.addListReadVar(v);
    for (int i = 0; i < 5; ++i) {
        ComFrame *f = driver.comCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(driver.dataCom(QByteArray()), 0);  // one failure
        EXPECT_EQ(info.failCount, 1);
        EXPECT_EQ(driver.dataCom(goodReply(*f)), 1);  // then good
        EXPECT_EQ(info.failCount, 0);
    }
    EXPECT_FALSE(commFault(driver));
}

TEST_F(ReplyMatching, StationZeroExpectsNoReply) {
    Brannoc_WQ_Series d;
    d.setComInfo(&info);
    VarItem w = makeWrite("D", 7, 1, QByteArray::fromHex("3412"), 2, 3);
    w.station = 0;
    d.addListWriteVar(w);
    ComFrame *f = d.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->replyLength, 0);
    EXPECT_EQ(d.dataCom(QByteArray()), 1);
    d.addListWriteVar(w);
    f = d.comCommunication();
    ASSERT_NE(f, nullptr);
    info.retryLimit = 0;
    EXPECT_EQ(d.dataCom(QByteArray(1, '\0')), brannoc_wq::ResultWrongLengthBase + 2);
}

TEST_F(ReplyMatching, WriteAcknowledgementIsNotDecoded) {
    driver.addListWriteVar(makeWrite("D", 5, 1, QByteArray::fromHex("3412"), 1, 1));
    ComFrame *f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read("D", 5, 1), QByteArray::fromHex("3412"));  // applied when framed
    EXPECT_EQ(driver.dataCom(withCrc(QByteArray::fromHex("010600051234"))), 1);
    EXPECT_EQ(read("D", 5, 1), QByteArray::fromHex("3412"));
}

// A reply answers the request that was sent: the request's function code
// says whether it is a read's data or a write's echo, whatever the item's
// operation field holds.
TEST_F(ReplyMatching, ReplyIsMatchedToTheRequestNotToTheOperationField) {
    VarItem read = makeVar("D", 5, 1, 3, 33);
    read.operation = 1;
    driver.addListOnceReadVar(read);
    ComFrame *f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->requestBytes, withCrc(QByteArray::fromHex("010300050001")));
    EXPECT_EQ(driver.dataCom(withCrc(QByteArray::fromHex("0103021234"))), 1);
    EXPECT_EQ(this->read("D", 5, 1), QByteArray::fromHex("3412"));

    VarItem write = makeWrite("D", 6, 1, QByteArray::fromHex("7856"), 4, 44);
    write.operation = 0;
    driver.addListWriteVar(write);
    f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(driver.dataCom(withCrc(QByteArray::fromHex("010600065678"))), 1);
    EXPECT_EQ(this->read("D", 6, 1), QByteArray::fromHex("7856"));

    VarItem cyclic = makeVar("D", 6, 1, 0, -1);
    cyclic.operation = 7;
    driver.addListReadVar(cyclic);
    f = driver.comCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(driver.dataCom(withCrc(QByteArray::fromHex("0103020000"))), 1);  // still a read
    EXPECT_EQ(this->read("D", 6, 1), QByteArray(2, '\0'));
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 3, 33, 1}, {info.hostTag, 4, 44, 1}}));
}

TEST_F(Callbacks, CallbacksOncePerVariableWithStatus) {
    info.retryLimit = 0;
    driver.addListWriteVar(makeWrite("D", 1, 1, QByteArray(2, '\0'), 7, 70));
    driver.addListWriteVar(makeWrite("D", 2, 1, QByteArray(2, '\0'), 8, 80));
    driver.addListWriteVar(makeWrite("D", 3, 1, QByteArray(2, '\0'), 7, 70));  // same variable again
    EXPECT_EQ(answerGood(), 1);  // first 7/70: a later item will call back
    ASSERT_NE(driver.comCommunication(), nullptr);
    EXPECT_EQ(driver.dataCom(QByteArray()), brannoc_wq::ResultNoReplyBase + 8);  // 8/80 given up
    EXPECT_EQ(answerGood(), 1);  // good reply clears the fault: status 1
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{{info.hostTag, 8, 80, 2}, {info.hostTag, 7, 70, 1}}));
    EXPECT_FALSE(commFault(driver));

    VarItem once = makeVar("D", 9, 1, 3, 33);
    driver.addListOnceReadVar(once);
    EXPECT_EQ(answerGood(QByteArray::fromHex("BEEF")), 1);
    EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, 3, 33, 1}));
    EXPECT_EQ(read("D", 9, 1), QByteArray::fromHex("EFBE"));
}

TEST_F(CyclicCycle, CycleCompleteAfterAFullRoundOfGoodReplies) {
    for (int a : {0, 100, 200}) {
        VarItem v = makeVar("D", a, 1, 0, -1);
        driver.addListReadVar(v);
    }
    info.cycleComplete = 0;
    // n items need n + 1 good replies in a row.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answerGood(), 1);
        EXPECT_EQ(info.cycleComplete, 0) << i;
    }
    EXPECT_EQ(answerGood(), 1);
    EXPECT_EQ(info.cycleComplete, 1);
    EXPECT_EQ(goodReplyStreak(driver), 0);
    // A bad reply starts the count again.
    ASSERT_NE(driver.comCommunication(), nullptr);
    EXPECT_EQ(driver.dataCom(QByteArray()), 0);
    EXPECT_EQ(info.cycleComplete, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answerGood(), 1);
    EXPECT_EQ(info.cycleComplete, 1);
}

TEST_F(CyclicCycle, CyclicListRotatesAfterEachFinishedBlock) {
    for (int a : {0, 100, 200}) {
        VarItem v = makeVar("D", a, 1, 0, -1);
        driver.addListReadVar(v);
    }
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        ComFrame *f = driver.comCommunication();
        order.push_back(f->item.address);
        driver.dataCom(goodReply(*f));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 100, 200, 0, 100}));
}

// A block added during a pass goes out after every block already there; a
// rebuild while a cyclic frame is in flight sends its reply's turn to the
// new list's head, which goes to the end.
TEST_F(CyclicCycle, CyclicOrderWithAddsDuringAPassAndARebuild) {
    auto add = [&](int a) {
        VarItem v = makeVar("D", a, 1, 0, -1);
        driver.addListReadVar(v);
    };
    std::vector<int> order;
    auto serve = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ComFrame *f = driver.comCommunication();
            ASSERT_NE(f, nullptr);
            order.push_back(f->item.address);
            driver.dataCom(goodReply(*f));
        }
    };
    add(0);
    add(100);
    add(200);
    serve(2);
    add(300);
    add(400);
    serve(6);
    EXPECT_EQ(order, (std::vector<int>{0, 100, 200, 0, 100, 300, 400, 200}));
    EXPECT_EQ(readList(driver).first().address, 0);

    ComFrame *f = driver.comCommunication();  // D0 in flight
    ASSERT_NE(f, nullptr);
    ReadVarInfo a, b, c;
    a.familyName = b.familyName = c.familyName = QStringLiteral("D");
    a.address = 1000;
    b.address = 2000;
    c.address = 3000;
    a.count = b.count = c.count = 1;
    ASSERT_EQ(driver.reCreatReadVarList({a, b, c}), 3);
    driver.dataCom(goodReply(*f));
    order.clear();
    serve(4);
    EXPECT_EQ(order, (std::vector<int>{2000, 3000, 1000, 2000}));
}

// Every pass sends each cyclic block's own request and a copy of the block
// as it is in the list now: after the host wrote into a frame's bytes, after
// adds that move the blocks, and after a rebuild with other blocks and texts.
TEST_F(CyclicCycle, CyclicFramesStayTheBlocksOwn) {
    struct Block {
        const char *family;
        int address, count;
        const char *request;  // without the CRC
    };
    const Block d0{"D", 0, 10, "01 03 00 00 00 0A"}, m8000{"M", 8000, 2, "01 01 60 00 00 10"},
        d100{"D", 100, 1, "01 03 00 64 00 01"}, d101{"D", 101, 2, "01 03 00 65 00 02"},
        d200{"D", 200, 2, "01 03 00 C8 00 02"};
    std::map<int, Block> byAddress;
    auto add = [&](const Block &b, const char *label) {
        VarItem v = makeVar(b.family, b.address, b.count, 0, -1);
        v.label = QString::fromLatin1(label);
        driver.addListReadVar(v);
        byAddress[b.address] = b;
    };
    // Serves n frames, checking each against its block; the host scribbles
    // over the bytes of the frames it is told to.
    auto serve = [&](int n, bool scribble, const QString &labelPrefix) {
        for (int i = 0; i < n; ++i) {
            ComFrame *f = driver.comCommunication();
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(byAddress.count(f->item.address), 1u) << f->item.address;
            const Block &b = byAddress[f->item.address];
            SCOPED_TRACE(std::string(b.family) + std::to_string(b.address));
            EXPECT_EQ(f->requestBytes.toHex(' '), withCrc(QByteArray::fromHex(b.request)).toHex(' '));
            EXPECT_EQ(f->requestLength, 8);
            EXPECT_EQ(f->item.familyName, QString::fromLatin1(b.family));
            EXPECT_EQ(f->item.count, b.count);
            EXPECT_TRUE(f->item.label.startsWith(labelPrefix)) << f->item.label.toStdString();
            const QByteArray reply = goodReply(*f);
            if (scribble) f->requestBytes.data()[3] = '\x7F';
            driver.dataCom(reply);
        }
    };
    add(d0, "old d0");
    add(m8000, "old m");
    add(d100, "old d100");
    serve(3, true, "old");
    serve(4, false, "old");
    add(d200, "old d200");  // before the head: every later block moves
    serve(8, false, "old");

    // Rebuilds whose blocks share one family text: the second one differs
    // from the first only in the address of its second block.
    const QString family = QStringLiteral("D");
    auto rebuild = [&](std::vector<Block> blocks, const char *label) {
        QList<ReadVarInfo> infos;
        byAddress.clear();
        for (const Block &b : blocks) {
            ReadVarInfo v;
            v.familyName = family;
            v.label = QString::fromLatin1(label);
            v.address = b.address;
            v.count = b.count;
            infos.append(v);
            byAddress[b.address] = b;
        }
        ASSERT_EQ(driver.reCreatReadVarList(infos), static_cast<int>(blocks.size()));
    };
    rebuild({d0, d200}, "new");
    serve(4, false, "new");
    rebuild({d0, d101}, "newer");
    serve(4, false, "newer");
}

// A variable sent in parts calls back once, with its last part; when any
// part was given up, that callback says so.
TEST_F(Callbacks, AVariableWithALostPartIsReportedGivenUp) {
    struct Row {
        const char *name;
        bool write;
        std::vector<bool> answered;  // per part, in order
        int status;
    };
    const Row rows[] = {
        {"write, first part lost", true, {false, true}, 2},
        {"write, last part lost", true, {true, false}, 2},
        {"write, middle part lost", true, {true, false, true}, 2},
        {"write, all parts through", true, {true, true, true}, 1},
        {"one-shot read, first part lost", false, {false, true}, 2},
        {"one-shot read, all parts through", false, {true, true}, 1},
    };
    info.retryLimit = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        d.registCallBack(&recordCallback, 0);
        const size_t before = callbacks().size();
        const int parts = static_cast<int>(r.answered.size());
        int key = 0, ref = 0;
        if (r.write) {
            QString family = QStringLiteral("D");
            const QByteArray value(2 * 32 * parts, '\x05');
            d.setRegisterData(family, 0, 1, &value, 32 * parts);
        } else {
            key = 6;
            ref = 60;
            VarItem v = makeVar("D", 0, 32 * parts, key, ref);
            d.addListOnceReadVar(v);
        }
        for (bool good : r.answered) {
            ComFrame *f = d.comCommunication();
            ASSERT_NE(f, nullptr);
            d.dataCom(good ? goodReply(*f) : QByteArray());
        }
        EXPECT_EQ(d.comCommunication(), nullptr);
        const std::vector<CallbackRecord> all = callbacks();
        const std::vector<CallbackRecord> heard(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(heard, (std::vector<CallbackRecord>{{info.hostTag, key, ref, r.status}}));
    }
}

// Only items with both the same key and the same reference are one variable.
TEST_F(Callbacks, CallbacksAreMergedOnlyForTheSameKeyAndReference) {
    info.retryLimit = 0;
    driver.addListWriteVar(makeWrite("D", 1, 1, QByteArray(2, '\0'), 7, 70));
    driver.addListWriteVar(makeWrite("D", 2, 1, QByteArray(2, '\0'), 7, 71));  // same key, other reference
    driver.addListWriteVar(makeWrite("D", 3, 1, QByteArray(2, '\0'), 8, 70));  // same reference, other key
    ASSERT_NE(driver.comCommunication(), nullptr);
    EXPECT_EQ(driver.dataCom(QByteArray()), brannoc_wq::ResultNoReplyBase + 7);  // 7/70 given up
    EXPECT_EQ(answerGood(), 1);
    EXPECT_EQ(answerGood(), 1);
    EXPECT_EQ(callbacks(), (std::vector<CallbackRecord>{
                               {info.hostTag, 7, 70, 2}, {info.hostTag, 7, 71, 1}, {info.hostTag, 8, 70, 1}}));
}

// All three lists busy at once: five writes, five one-shot reads, one cyclic
// block, and again.
TEST_F(Scheduler, AllThreeListsBusyTakeTurns) {
    addWrites(10);
    addOnce(10);
    addCyclic();
    EXPECT_EQ(drain(driver, 22), "WWWWWOOOOORWWWWWOOOOOR");
}

// The public header's reading of a result code, against the documented codes.
TEST(ResultMeaning, KindAndKeyOfEveryCode) {
    using brannoc_wq::ResultKind;
    struct Row {
        int32_t code;
        ResultKind kind;
        int32_t key;
    };
    const Row rows[] = {
        {0, ResultKind::Retry, 0},         {1, ResultKind::Good, 0},         {2, ResultKind::Unknown, 0},
        {10, ResultKind::Unknown, 0},      {11, ResultKind::Rejected, 0},    {22, ResultKind::Rejected, 11},
        {23, ResultKind::Unknown, 0},      {41, ResultKind::NoReply, 0},     {46, ResultKind::NoReply, 5},
        {52, ResultKind::NoReply, 11},     {53, ResultKind::Unknown, 0},     {71, ResultKind::WrongLength, 0},
        {82, ResultKind::WrongLength, 11}, {83, ResultKind::Unknown, 0},     {-1, ResultKind::Unknown, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        const brannoc_wq::ResultMeaning m = brannoc_wq::resultMeaning(r.code);
        EXPECT_EQ(static_cast<int>(m.kind), static_cast<int>(r.kind));
        EXPECT_EQ(m.key, r.key);
    }
}

// The one mapping both ways: the code each verdict is given (with keys in
// and outside 0..11), and the kind and key the public header reads back
// from it. An exception reply is given up with the wrong-length code: no
// code says Exception. Every code the header knows is made again from what
// it reads.
TEST(ResultMeaning, MakeResultCodeAndResultMeaningAgree) {
    using brannoc_wq::ResultKind;
    struct Row {
        ResultKind verdict;
        int32_t key;
        int32_t code;
        ResultKind readAs;
        int32_t keyRead;
    };
    const Row rows[] = {
        {ResultKind::Good, 4, 1, ResultKind::Good, 0},
        {ResultKind::Retry, 4, 0, ResultKind::Retry, 0},
        {ResultKind::Rejected, 0, 11, ResultKind::Rejected, 0},
        {ResultKind::Rejected, 11, 22, ResultKind::Rejected, 11},
        {ResultKind::Rejected, 12, 11, ResultKind::Rejected, 0},
        {ResultKind::NoReply, 4, 45, ResultKind::NoReply, 4},
        {ResultKind::NoReply, -1, 41, ResultKind::NoReply, 0},
        {ResultKind::WrongLength, 11, 82, ResultKind::WrongLength, 11},
        {ResultKind::Exception, 4, 75, ResultKind::WrongLength, 4},
        {ResultKind::Exception, 12, 71, ResultKind::WrongLength, 0},
        // No verdict of the check: given up as a reply of the wrong length,
        // never reported good.
        {ResultKind::Unknown, 4, 75, ResultKind::WrongLength, 4},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.verdict));
        SCOPED_TRACE(r.key);
        const int32_t code = brannoc::makeResultCode(r.key, r.verdict);
        EXPECT_EQ(code, r.code);
        const brannoc_wq::ResultMeaning m = brannoc_wq::resultMeaning(code);
        EXPECT_EQ(static_cast<int>(m.kind), static_cast<int>(r.readAs));
        EXPECT_EQ(m.key, r.keyRead);
    }
    for (const int32_t code : {INT_MIN, -1, 0, 1, 2, 10, 11, 16, 22, 23, 40, 41, 52, 53, 70, 71, 82, 83, INT_MAX}) {
        SCOPED_TRACE(code);
        const brannoc_wq::ResultMeaning m = brannoc_wq::resultMeaning(code);
        if (m.kind != ResultKind::Unknown) {
            EXPECT_EQ(brannoc::makeResultCode(m.key, m.kind), code);
        }
    }
}

// kept-request-ignores-station, kept-request-ignores-family,
// kept-request-ignores-count: a cyclic item changed in place (a list of the
// same length in its stead, the family text shared) and a re-plan with
// another default station get requests of their own, not the one kept for
// the item that stood there before.
TEST_F(CyclicCycle, KeptRequestIsBuiltAgainForAnItemChangedInPlace) {
    const auto sendsThenAnswer = [&](const char *request) {
        ComFrame *f = driver.comCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->requestBytes.toHex(' '), withCrc(QByteArray::fromHex(request)).toHex(' '));
        EXPECT_EQ(driver.dataCom(goodReply(*f)), 1);
    };
    const auto replaceWith = [&](const VarItem &item) {
        driver.reCreatReadVarList({});
        driver.addListReadVar(item);
    };
    VarItem base = makeVar("M", 16, 2, 0, -1);
    driver.addListReadVar(base);
    sendsThenAnswer("01 01 0010 0010");
    sendsThenAnswer("01 01 0010 0010");  // the kept request
    VarItem station = base;
    station.station = 2;
    replaceWith(station);
    sendsThenAnswer("02 01 0010 0010");
    VarItem count = station;
    count.count = 3;
    replaceWith(count);
    sendsThenAnswer("02 01 0010 0018");
    VarItem family = count;
    family.familyName = QStringLiteral("Y");
    replaceWith(family);
    sendsThenAnswer("02 01 4810 0018");

    ReadVarInfo v;
    v.familyName = QStringLiteral("D");
    v.address = 100;
    v.count = 1;
    const QList<ReadVarInfo> plan{v};
    driver.reCreatReadVarList(plan);
    sendsThenAnswer("01 03 0064 0001");
    info.defaultStation = 7;
    driver.reCreatReadVarList(plan);
    sendsThenAnswer("07 03 0064 0001");
}

// An item replaced by one that asks for the same registers is framed from
// the kept request, in the frame kept with it: that frame carries the new
// item's fields, not those of the item it was last sent for.
TEST_F(CyclicCycle, KeptFrameCarriesTheItemNowInTheList) {
    struct Change {
        const char *what;
        int key, ref;
        const char *label;
    };
    const Change changes[] = {
        {"first", 3, 30, "first"},
        {"label", 3, 30, "second"},
        {"key", 4, 30, "second"},
        {"reference", 4, 41, "second"},
        {"all three", 5, 52, "third"},
    };
    // One family text for all: the kept request fits every item.
    const QString family = QStringLiteral("D");
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        VarItem item = makeVar("D", 100, 2, c.key, c.ref);
        item.familyName = family;
        item.label = QString::fromLatin1(c.label);
        driver.reCreatReadVarList({});
        driver.addListReadVar(item);
        for (int pass = 0; pass < 2; ++pass) {
            ComFrame *f = driver.comCommunication();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->requestBytes.toHex(' '), withCrc(QByteArray::fromHex("01 03 0064 0002")).toHex(' '));
            EXPECT_EQ(f->item.hostKey, c.key);
            EXPECT_EQ(f->item.hostRef, c.ref);
            EXPECT_EQ(f->item.label, QString::fromLatin1(c.label));
            EXPECT_EQ(driver.dataCom(goodReply(*f)), 1);
        }
    }
}

// give-up-keeps-fail-count: a frame given up leaves no failures behind; the
// next frame, with no good reply in between, has its whole retry budget.
TEST_F(Retries, NextFrameAfterAGiveUpHasTheWholeRetryBudget) {
    info.retryLimit = 2;
    VarItem a = makeVar("D", 0, 1, 0, -1), b = makeVar("D", 10, 1, 0, -1);
    driver.addListReadVar(a);
    driver.addListReadVar(b);
    for (const int address : {0, 10, 0}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ComFrame *f = driver.comCommunication();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->item.address, address);
            EXPECT_EQ(driver.dataCom(QByteArray()), attempt < 2 ? 0 : brannoc_wq::ResultNoReplyBase);
        }
        EXPECT_EQ(info.failCount, 0);
    }
}
