// SPDX-License-Identifier: Apache-2.0
// The plan walk with the built driver: the host learns the blocks without a
// reply of its own making, so the image (and in per-station mode every
// station's values) holds afterwards what it held before, no callback is
// made, the settings record is as it was and the plan waits from its head.
// The variables with every= are planned into slow blocks of their own, and
// their schedule hands them to the driver between two cycles.
#include "host/project/driver_api.h"
#include "host/project/project_file.h"
#include "host/project/plan_book.h"
#include "host/project/read_plan.h"
#include "host/run/slow_reads.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <algorithm>
#include <cstring>

namespace {

using namespace host;

int g_callbacks = 0;
void countCallback(int32_t, int32_t, int32_t, int32_t) { ++g_callbacks; }

class PlanWalk : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(library.load(QStringLiteral(BRANNOC_LIBRARY_FILE), &error)) << error.toStdString();
        api = &library.api();
        g_callbacks = 0;
    }

    // Values put into the image offline (mode 0: SetRegisterData writes the
    // image only), as a controller's earlier replies would have left them.
    void seed(const char *family, int address, int station, const QByteArray &value, int count) {
        info.mode = 0;
        api->setComInfo(&info);
        QString f = QLatin1String(family);
        QByteArray v = value;
        api->setRegisterData(&f, address, station, &v, count);
        info.mode = 2;
    }
    QByteArray image(const char *family, int address, int station, int count) {
        QString f = QLatin1String(family);
        QByteArray out;
        api->getRegisterData(&f, address, station, &out, count);
        return out;
    }
    QVector<ProjectVar> project(const char *text, bool perStation) {
        ProjectOptions o;
        o.perStation = perStation;
        QVector<ProjectVar> vars;
        QString error;
        EXPECT_TRUE(parseProject(QLatin1String(text), QStringLiteral("p"), *api, o, &vars, &error))
            << error.toStdString();
        return vars;
    }

    DriverLibrary library;
    const DriverApi *api = nullptr;
    ComInfo info;
};

const QByteArray kWords("\x11\x01\x22\x02\x33\x03\x44\x04\x55\x05\x66\x06\x77\x07\x88\x08\x99\x09\xAA\x0A", 20);
const QByteArray kBits("\x01\x00\x01\x01\x00\x00\x01\x00\x01\x01\x01\x00\x00\x01\x00\x01", 16);

TEST_F(PlanWalk, LeavesTheImageAsItWas) {
    info.retryLimit = 3;
    api->setComInfo(&info);
    api->registCallBackFuncIntf(&countCallback, 0);
    seed("D", 100, 1, kWords, 10);
    seed("M", 0, 1, kBits, 16);
    ASSERT_EQ(image("D", 100, 1, 10), kWords);

    const QVector<PlannedBlock> blocks = planReads(*api, &info, project("D 100 10\nM 0 16\n", false), false);
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0].item.familyName, QStringLiteral("M"));
    EXPECT_EQ(blocks[0].item.address, 0);
    EXPECT_EQ(blocks[0].item.count, 2);
    EXPECT_EQ(blocks[0].request.left(2), QByteArray("\x01\x01", 2));
    EXPECT_EQ(blocks[0].replyLength, 7);
    EXPECT_EQ(blocks[1].item.familyName, QStringLiteral("D"));
    EXPECT_EQ(blocks[1].item.address, 100);
    EXPECT_EQ(blocks[1].item.count, 10);
    EXPECT_EQ(blocks[1].request.left(2), QByteArray("\x01\x03", 2));
    EXPECT_EQ(blocks[1].replyLength, 25);

    EXPECT_EQ(image("D", 100, 1, 10), kWords);
    EXPECT_EQ(image("M", 0, 1, 16), kBits);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(info.retryLimit, 3);
    EXPECT_EQ(info.failCount, 0);
    EXPECT_EQ(info.defaultStation, 1);
    // The plan waits from its first block, with the whole retry budget: a
    // dead line gives it up after four sends, not one.
    for (int send = 0; send < 4; ++send) {
        const ComFrame *frame = api->comCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->item.familyName, QStringLiteral("M"));
        QByteArray none;
        EXPECT_EQ(api->dataCom(&none), send < 3 ? 0 : 41) << send;
    }
    EXPECT_EQ(image("M", 0, 1, 16), kBits);
}

TEST_F(PlanWalk, LeavesEveryStationsValuesAsTheyWere) {
    info.perItemStation = 1;
    info.defaultStation = 7;
    api->setComInfo(&info);
    api->registCallBackFuncIntf(&countCallback, 0);
    seed("D", 100, 2, kWords, 10);
    seed("D", 100, 5, kWords.mid(4, 8), 4);
    seed("M", 8, 5, kBits.left(8), 8);

    const QVector<PlannedBlock> blocks =
        planReads(*api, &info, project("@2 D 100 10\n@5 D 100 4\n@5 M 8 8\n", true), true);
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0].item.station, 2);
    EXPECT_EQ(blocks[1].item.station, 5);
    EXPECT_EQ(blocks[2].item.station, 5);
    EXPECT_EQ(blocks[1].request.left(2), QByteArray("\x05\x01", 2));

    EXPECT_EQ(image("D", 100, 2, 10), kWords);
    EXPECT_EQ(image("D", 100, 5, 4), kWords.mid(4, 8));
    EXPECT_EQ(image("M", 8, 5, 8), kBits.left(8));
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(info.defaultStation, 7);
}

}  // namespace

// A controller whose 32-bit values all count up by one after every reply,
// read through the plan: each value's two words must come from one reply
// (a value read low word from one reply and high word from the next shows
// one the controller never held: from 0xFFFF, 0x1FFFF or 0). The image
// gets each block's words as its reply would bring them.
class TornValues : public PlanWalk {
protected:
    struct Result {
        QVector<PlannedBlock> blocks;
        QVector<ShownValue> shown;
        QVector<QVector<quint32>> held;  // per variable, per value: every value it held at a reply
        QVector<ValueFormat> formats;
    };
    // The two words a shown 32-bit value stands for, high word first.
    static quint32 wordsOf(ValueFormat format, const QString &text) {
        if (format == ValueFormat::U32) return text.toUInt();
        if (format == ValueFormat::S32) return static_cast<quint32>(text.toInt());
        const float f = text.toFloat();
        quint32 raw;
        std::memcpy(&raw, &f, sizeof raw);
        return raw;
    }
    Result readOnce(const char *text, int blockSize, bool perStation = false) {
        info.mode = 0;  // SetRegisterData fills the image only: the replies below
        info.blockSize = blockSize;
        info.perItemStation = perStation ? 1 : 0;
        api->setComInfo(&info);
        Result r;
        const QVector<ProjectVar> vars = project(text, perStation);
        r.blocks = planReads(*api, &info, vars, perStation);
        PlanBook book;
        book.setPlan(r.blocks, vars);
        // The controller: per station, word address to value; every 32-bit
        // value starts at 0xFFFF.
        QMap<int, QMap<int, quint32>> counters;  // station, first word: value
        for (const ProjectVar &v : vars)
            if (unitsPerValue(v.format) == 2)
                for (int j = 0; j < v.valueCount; ++j) counters[v.station][v.address + 2 * j] = 0xFFFF;
        r.held.resize(vars.size());
        for (const ProjectVar &v : vars) r.formats << v.format;
        auto word = [&](int station, int address) -> quint16 {
            const QMap<int, quint32> &c = counters[station];
            if (c.contains(address)) return static_cast<quint16>(c[address] & 0xFFFF);
            if (c.contains(address - 1)) return static_cast<quint16>(c[address - 1] >> 16);
            return 0;
        };
        for (int b = 0; b < r.blocks.size(); ++b) {
            const VarItem &item = r.blocks[b].item;
            QByteArray reply;
            for (int a = item.address; a < item.address + item.count; ++a) {
                const quint16 w = word(item.station, a);
                reply.append(static_cast<char>(w & 0xFF));
                reply.append(static_cast<char>(w >> 8));
            }
            seed(item.familyName.toLatin1().constData(), item.address, item.station, reply, item.count);
            info.mode = 0;
            book.replied(b, true, false, *api);
            for (int i = 0; i < vars.size(); ++i)
                for (int j = 0; j < vars[i].valueCount && unitsPerValue(vars[i].format) == 2; ++j)
                    r.held[i] << counters[vars[i].station][vars[i].address + 2 * j];
            for (QMap<int, quint32> &c : counters)
                for (quint32 &value : c) ++value;
        }
        for (int i = 0; i < vars.size(); ++i) r.shown << book.show(i);
        return r;
    }
};

TEST_F(TornValues, EachValueOfTwoWordsComesFromOneReply) {
    const struct {
        const char *project;
        int blockSize;
        bool perStation;
    } rows[] = {
        // Cut in chunks of 3 words: the second value's words fall in two.
        {"D 100 3 arr u32\n", 3, false},
        {"D 100 5 arr s32\n", 7, false},
        // The value lies whole in the second block, its first word in the
        // first block as well.
        {"D 100 5\nD 102 1 b u32\n", 3, false},
        {"D 100 3 arr u32\n", 32, false},
        {"@2 D 100 3 arr u32\n@5 D 0 3 b f32\n", 3, true},
    };
    for (const auto &row : rows) {
        const Result r = readOnce(row.project, row.blockSize, row.perStation);
        for (int i = 0; i < r.shown.size(); ++i) {
            const ShownValue &s = r.shown[i];
            ASSERT_TRUE(s.known) << row.project;
            for (int j = 0; j < s.values.size(); ++j) {
                if (r.held[i].isEmpty()) continue;
                const quint32 shown = wordsOf(r.formats[i], s.values[j]);
                EXPECT_TRUE(r.held[i].contains(shown))
                    << row.project << " block size " << row.blockSize << ": value " << j << " shows "
                    << s.values[j].toStdString() << ", which the controller never held";
            }
        }
    }
}

// Where no request can read a value whole (one word a request; or its words
// on both sides of D8000) its words come from two replies: it is split, and
// valuesReadApart, which check, plan and the run's start tell from, names
// the same values. The host reads of an odd block size stand in the plan
// the driver is left with, after their station's blocks.
TEST_F(TornValues, ValuesNoRequestReadsWholeAreSplit) {
    const struct {
        const char *project;
        int blockSize;
        bool perStation;
        QVector<bool> split;        // per variable
        QVector<int> hostReads;     // the first words of the host's reads, in plan order
    } rows[] = {
        {"D 100 1 c u32\nD 200 1 plain\n", 1, false, {true, false}, {}},
        {"D 100 2 f f32\nM 0 8\n", 1, false, {true, false}, {}},
        {"D 7998 2 x u32\n", 32, false, {false}, {}},
        {"D 7999 1 x u32\n", 32, false, {true}, {}},
        {"D 100 3 arr u32\n", 3, false, {false}, {102}},
        {"D 100 3 arr u32\nD 100 3 same s32\n", 3, false, {false, false}, {102}},
        {"D 100 9 arr u32\n", 5, false, {false}, {104, 114}},
        {"@2 D 100 3 arr u32\n@5 D 0 3 b f32\n@5 D 50 1\n", 3, true, {false, false, false}, {102, 2}},
        {"D 100 3 arr u32\n", 2, false, {false}, {}},
    };
    for (const auto &row : rows) {
        const Result r = readOnce(row.project, row.blockSize, row.perStation);
        const QVector<ProjectVar> vars = project(row.project, row.perStation);
        const QVector<SplitValue> apart = valuesReadApart(vars, row.blockSize);
        ASSERT_EQ(r.shown.size(), row.split.size()) << row.project;
        for (int i = 0; i < r.shown.size(); ++i) {
            EXPECT_EQ(r.shown[i].split, row.split[i]) << row.project << " block size " << row.blockSize << " var " << i;
            const bool named = std::any_of(apart.cbegin(), apart.cend(), [i](const SplitValue &s) { return s.var == i; });
            EXPECT_EQ(named, row.split[i]) << row.project << " var " << i;
        }
        QVector<int> hostReads;
        for (const PlannedBlock &b : r.blocks) {
            if (!b.hostRead) continue;
            hostReads << b.item.address;
            EXPECT_EQ(b.item.count, 2);
            EXPECT_EQ(b.replyLength, 9) << "two words";
        }
        EXPECT_EQ(hostReads, row.hostReads) << row.project << " block size " << row.blockSize;
    }
}

TEST_F(TornValues, TheHostsReadsStayInTheCyclicList) {
    info.perItemStation = 1;
    info.blockSize = 3;
    api->setComInfo(&info);
    const QVector<PlannedBlock> blocks =
        planReads(*api, &info, project("@2 D 100 3 arr u32\n@5 D 0 3 b f32\n", true), true);
    ASSERT_EQ(blocks.size(), 6);
    for (int turn = 0; turn < 2 * blocks.size(); ++turn) {
        const ComFrame *frame = api->comCommunication();
        ASSERT_NE(frame, nullptr);
        const PlannedBlock &b = blocks[turn % blocks.size()];
        EXPECT_EQ(frame->requestBytes.left(frame->requestLength), b.request) << turn;
        QByteArray none;
        info.failCount = 0;
        info.retryLimit = 0;
        api->dataCom(&none);
    }
}

// Variables read at a rate of their own (every=): planned apart into slow
// blocks by the driver's own planner and one-shot list, handed over when
// due, and shown as their own reads left them. Expected requests are worked
// out by hand (CRC-16/MODBUS computed apart from the driver); times are the
// test's own.
class ReadRates : public PlanWalk {
protected:
    void SetUp() override {
        PlanWalk::SetUp();
        // The driver instance is the process's: one-shot reads another test
        // left are given up, unsent, so that every test starts idle.
        info.retryLimit = 0;
        api->setComInfo(&info);
        QList<ReadVarInfo> none;
        api->reCreatReadVarList(&none);
        QByteArray noReply;
        for (int turn = 0, idle = 0; idle < 2 && turn < 4096; ++turn) {
            if (!api->comCommunication()) {
                ++idle;
                continue;
            }
            idle = 0;
            info.failCount = 0;
            api->dataCom(&noReply);
        }
        info = ComInfo();
        g_callbacks = 0;
    }
    QVector<ProjectVar> project(const char *text, bool perStation = false) {
        return PlanWalk::project(text, perStation);
    }
    QVector<PlannedBlock> plan(const QVector<ProjectVar> &vars, int blockSize = 32, bool perStation = false) {
        info.blockSize = blockSize;
        info.perItemStation = perStation ? 1 : 0;
        api->setComInfo(&info);
        return planReads(*api, &info, vars, perStation);
    }
};

// The slow variables are planned apart, by rate, with the cutting and
// merging rules of every block: a slow neighbour does not lengthen a block
// read every cycle, and variables of one rate merge across a gap as any.
TEST_F(ReadRates, SlowVariablesArePlannedIntoBlocksOfTheirOwn) {
    struct Block {
        const char *request;
        qint64 everyMs;
        bool hostRead;
    };
    const struct {
        const char *project;
        int blockSize;
        bool perStation;
        std::vector<Block> blocks;
    } rows[] = {
        // D1 next to D0: one block if both were read every cycle.
        {"D 0 fast\nD 1 slow every=5s\n", 32, false,
         {{"010300000001840A", 0, false}, {"010300010001D5CA", 5000, false}}},
        // D0 and D2 merge across D1, which is read at another rate.
        {"D 0 a every=1s\nD 1 b every=5s\nD 2 c every=1s\n", 32, false,
         {{"01030000000305CB", 1000, false}, {"010300010001D5CA", 5000, false}}},
        // A full chunk from bit 5 is one block of 33 groups, which the
        // one-shot list reads in two requests of one read: 32 groups from
        // M0, one from M256.
        {"M 5 256 bits every=2s\n", 32, false,
         {{"0101000001003D9A", 2000, false}, {"0101010000083C30", 2000, false}}},
        // At block size 3 the second u32 has a word in each chunk: the
        // host's read of both words is slow as well.
        {"D 100 3 arr u32 every=1s\n", 3, false,
         {{"010300640003" "4414", 1000, false}, {"010300670003B414", 1000, false}, {"0103006600022414", 1000, true}}},
        {"@2 D 0 a every=1s\n@3 D 0 b every=1s\n", 32, true,
         {{"0203000000018439", 1000, false}, {"03030000000185E8", 1000, false}}},
    };
    for (const auto &row : rows) {
        const QVector<PlannedBlock> blocks = plan(project(row.project, row.perStation), row.blockSize, row.perStation);
        ASSERT_EQ(blocks.size(), static_cast<int>(row.blocks.size())) << row.project;
        for (int i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].request.toHex().toUpper(), QByteArray(row.blocks[i].request)) << row.project << " " << i;
            EXPECT_EQ(blocks[i].everyMs, row.blocks[i].everyMs) << row.project << " " << i;
            EXPECT_EQ(blocks[i].hostRead, row.blocks[i].hostRead) << row.project << " " << i;
        }
    }
    // The two requests of the 33 groups are one read.
    const QVector<PlannedBlock> bits = plan(project("M 5 256 bits every=2s\n"));
    ASSERT_EQ(bits.size(), 2);
    EXPECT_EQ(bits[0].onceRead.hostRef, bits[1].onceRead.hostRef);
    EXPECT_EQ(bits[0].item.hostKey, kSlowReadKey);
}

// After the plan the driver's lists hold the blocks read every cycle and
// nothing else: no slow block is in the cyclic list, none waits as a
// one-shot read; and the driver counts one-shot frames from 0 again, so
// five slow frames handed over go out before the next cyclic one.
TEST_F(ReadRates, ThePlanLeavesTheCyclicListToTheFastBlocks) {
    const QVector<PlannedBlock> blocks = plan(project("D 0 fast\nD 100 slow every=1s\nD 200 fast2\n"));
    ASSERT_EQ(cycleBlockCount(blocks), 2);
    QByteArray none;
    info.retryLimit = 0;
    for (int turn = 0; turn < 6; ++turn) {
        const ComFrame *frame = api->comCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->requestBytes.left(frame->requestLength), blocks[turn % 2].request) << turn;
        info.failCount = 0;
        api->dataCom(&none);
    }
    // Six slow reads handed over: five of them, then a cyclic frame.
    QVector<PlannedBlock> many = plan(project("D 0 fast\nD 100 a every=1s\nD 200 b every=1s\nD 300 c every=1s\n"
                                              "D 400 d every=1s\nD 500 e every=1s\nD 600 f every=1s\n"));
    ASSERT_EQ(cycleBlockCount(many), 1);
    for (int b = 1; b < many.size(); ++b) {
        VarItem r = many[b].onceRead;
        api->addListOnceReadVar(&r);
    }
    for (int turn = 0; turn < 7; ++turn) {
        const ComFrame *frame = api->comCommunication();
        ASSERT_NE(frame, nullptr);
        const bool cyclic = frame->item.hostKey == 0;
        EXPECT_EQ(cyclic, turn == 5) << turn;
        info.failCount = 0;
        api->dataCom(&none);
    }
}

// The schedule: every read due at the start, at most five slow frames with
// the driver at once, each read due again its every= after it was handed
// over, and its variables named when the driver calls it back.
TEST_F(ReadRates, SlowReadsAreHandedOverWhenDueFiveFramesAtATime) {
    const QVector<ProjectVar> vars = project(
        "D 0 fast\nD 100 a every=1s\nD 200 b every=1s\nD 300 c every=1s\nD 400 d every=5s\nD 500 e every=5s\n"
        "M 5 256 bits every=2s\n");
    const QVector<PlannedBlock> blocks = plan(vars);
    // Blocks: D0; D100, D200, D300 (1 s); M0 and M256 (2 s, one read);
    // D400, D500 (5 s).
    ASSERT_EQ(blocks.size(), 8);
    PlanBook book;
    book.setPlan(blocks, vars);
    SlowReads slow;
    slow.setPlan(blocks, book.varsByBlock());
    api->registCallBackFuncIntf(&countCallback, 0);
    g_callbacks = 0;
    constexpr qint64 kS = 1000000000;
    QVector<int> refused;
    // Three 1 s reads and the 2 s read of two frames: five frames.
    EXPECT_EQ(slow.handOver(*api, 0, &refused), 4);
    EXPECT_EQ(slow.handOver(*api, 0, &refused), 0);
    EXPECT_FALSE(slow.idle());
    EXPECT_TRUE(refused.isEmpty());
    // The frames, as the driver hands them out: the reads' blocks.
    QByteArray none;
    info.retryLimit = 0;
    QVector<int> order;
    for (int turn = 0; turn < 5; ++turn) {
        const ComFrame *frame = api->comCommunication();
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->item.hostKey, kSlowReadKey);
        order << slow.blockOf(frame->item);
        info.failCount = 0;
        api->dataCom(&none);
    }
    EXPECT_EQ(order, QVector<int>({1, 2, 3, 4, 5}));
    EXPECT_EQ(g_callbacks, 4);  // once a read, the 33 groups' read once
    // The callbacks, by read: D100's names variable 1, the bits' variable 6.
    for (int ref = 0; ref < 4; ++ref) {
        const QVector<int> *named = slow.done(ref);
        ASSERT_NE(named, nullptr) << ref;
        EXPECT_EQ(*named, QVector<int>({ref < 3 ? ref + 1 : 6})) << ref;
    }
    EXPECT_EQ(slow.done(0), nullptr);  // not with the driver any more
    EXPECT_TRUE(slow.idle());
    EXPECT_FALSE(slow.eachDoneOnce());
    // The 5 s reads, due from the start, go next; nothing else is due yet.
    EXPECT_EQ(slow.handOver(*api, kS / 2, &refused), 2);
    for (int ref : {4, 5}) ASSERT_NE(slow.done(ref), nullptr);
    EXPECT_TRUE(slow.eachDoneOnce());
    EXPECT_EQ(slow.handOver(*api, kS - 1, &refused), 0);
    // A second after they were handed over, the 1 s reads; the 2 s read a
    // second later.
    EXPECT_EQ(slow.handOver(*api, kS, &refused), 3);
    for (int ref : {0, 1, 2}) ASSERT_NE(slow.done(ref), nullptr);
    EXPECT_EQ(slow.handOver(*api, 2 * kS - 1, &refused), 0);
    EXPECT_EQ(slow.handOver(*api, 2 * kS, &refused), 4);
}

// What the book shows of a slow variable is its own block's: unknown until
// its block answered (not stale, and whatever a block read every cycle
// reaches), then its values; stale once its block is given up; and a cycle
// ends with the blocks read every cycle, the slow ones no part of it.
TEST_F(ReadRates, ASlowVariableShowsWhatItsOwnBlockRead) {
    // D1 lies inside the fast block D0-D2 as well.
    const QVector<ProjectVar> vars = project("D 0 a\nD 2 c\nD 1 slow every=5s\n");
    const QVector<PlannedBlock> blocks = plan(vars);
    ASSERT_EQ(blocks.size(), 2);
    ASSERT_EQ(blocks[0].item.count, 3);
    PlanBook book;
    book.setPlan(blocks, vars);
    EXPECT_EQ(book.cycleBlockCount(), 1);
    info.mode = 0;  // SetRegisterData fills the image only: the replies below
    api->setComInfo(&info);
    QString d = QStringLiteral("D");
    QByteArray words("\x0B\x00\x16\x00\x21\x00", 6);  // 11, 22, 33
    api->setRegisterData(&d, 0, 1, &words, 3);
    book.replied(0, true, false, *api);
    EXPECT_TRUE(book.cycleVisited());
    const ShownValue before = book.show(2);
    EXPECT_FALSE(before.someKnown);
    EXPECT_FALSE(before.stale);
    EXPECT_EQ(book.show(0).values, QStringList({QStringLiteral("11")}));
    book.startCycle();
    book.replied(1, true, false, *api);
    EXPECT_FALSE(book.cycleVisited());
    EXPECT_EQ(book.show(2).values, QStringList({QStringLiteral("22")}));
    // The fast block reads D1 again; the slow one shows its own read.
    QByteArray later("\x0C\x00\x17\x00\x22\x00", 6);
    api->setRegisterData(&d, 0, 1, &later, 3);
    book.replied(0, true, false, *api);
    EXPECT_EQ(book.show(2).values, QStringList({QStringLiteral("22")}));
    book.replied(1, false, true, *api);
    const ShownValue stale = book.show(2);
    EXPECT_TRUE(stale.stale);
    EXPECT_EQ(stale.values, QStringList({QStringLiteral("22")}));
    EXPECT_FALSE(book.show(0).stale);
    EXPECT_EQ(book.varsByBlock(), QVector<QVector<int>>({{0, 1}, {2}}));
}
