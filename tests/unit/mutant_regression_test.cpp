// Faults planted by scripts/mutants that the other tests let pass: each test
// here shows one of them. The fault's name in scripts/mutants is given above
// each test.
#include "driver_fixture.h"
#include "fake_controller.h"

using namespace testing_support;

// once-read-merged-by-address-only: a one-shot read waiting for D100 one
// word must not swallow a later read of D100 five words by the same
// variable, or D101..D104 would be called back as read without ever being
// asked for.
TEST_F(DriverTest, OneShotReadOfAnotherLengthIsQueuedBesideTheWaitingOne) {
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

// decoder-eight-at-a-time-past-block: registers are decoded eight at a time;
// a block of 7 or 15 registers must still end where it ends. The register
// after the block keeps the value it had.
TEST_F(DriverTest, DecodedBlocksOfEveryLengthLeaveTheNextRegisterAlone) {
    for (int words : {1, 7, 8, 9, 15, 16, 17}) {
        SCOPED_TRACE(words);
        info.mode = 0;  // offline: straight into the image
        const QByteArray marks = QByteArray::fromHex("3412").repeated(words + 2);
        driver.setRegisterData(QStringLiteral("D"), 99, 1, &marks, words + 2);
        info.mode = 2;
        VarItem read = makeVar("D", 100, words, 1, words);
        driver.addListOnceReadVar(read);
        QByteArray data;
        for (int k = 0; k < words; ++k) data += QByteArray::fromHex("00") + static_cast<char>(k + 1);
        // After five one-shot frames in a row the turn passes once.
        ComFrame *frame = driver.comCommunication();
        if (!frame) frame = driver.comCommunication();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(driver.dataCom(goodReply(*frame, data)), 1);

        QByteArray values;
        driver.getRegisterData(QStringLiteral("D"), 99, 1, &values, words + 2);
        QByteArray expected = QByteArray::fromHex("3412");
        for (int k = 0; k < words; ++k) expected += static_cast<char>(k + 1) + QByteArray::fromHex("00");
        expected += QByteArray::fromHex("3412");
        EXPECT_EQ(values.toHex(), expected.toHex());
    }
}

// kept-request-ignores-station, kept-request-ignores-family,
// kept-request-ignores-count: a cyclic item changed in place (a list of the
// same length in its stead, the family text shared) and a re-plan with
// another default station get requests of their own, not the one kept for
// the item that stood there before.
TEST_F(DriverTest, KeptRequestIsBuiltAgainForAnItemChangedInPlace) {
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

// kept-request-ignores-station, kept-request-keeps-old-item: with per-item
// stations, a bit item off a group boundary is read from its group on every
// pass, each pass's values are shown at their own coils and station, and the
// item changed to another station reads that station.
TEST_F(DriverTest, PerStationUnalignedBitItemShowsEachPassOfItsStation) {
    info.perItemStation = 1;
    FakeController one(1), two(2);
    const auto pass = [&] {
        ComFrame *f = driver.comCommunication();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->requestBytes.mid(1, 5), QByteArray::fromHex("0100000010"));  // M0, two groups
        FakeController &c = f->requestBytes.at(0) == 1 ? one : two;
        EXPECT_EQ(driver.dataCom(c.answer(f->requestBytes)), 1);
    };
    const auto coils = [](std::initializer_list<int> on) {
        QByteArray out(16, '\0');
        for (int a : on) out[a] = 1;
        return out;
    };
    VarItem item = makeVar("M", 3, 1, 0, -1, 2);
    driver.addListReadVar(item);
    two.coils[3] = two.coils[10] = 1;
    pass();
    EXPECT_EQ(read("M", 0, 16, 2), coils({3, 10}));
    two.coils[3] = 0;
    two.coils[4] = 1;
    pass();
    EXPECT_EQ(read("M", 0, 16, 2), coils({4, 10}));
    EXPECT_EQ(read("M", 0, 16, 1), coils({}));

    VarItem other = item;  // the family text shared
    other.station = 1;
    driver.reCreatReadVarList({});
    driver.addListReadVar(other);
    one.coils[5] = 1;
    pass();
    EXPECT_EQ(read("M", 0, 16, 1), coils({5}));
    EXPECT_EQ(read("M", 0, 16, 2), coils({4, 10}));
}

// image-write-one-past-area, get-reads-one-past-area,
// get-words-bulk-from-area-start: the areas lie side by side, so one unit
// past an area's end is the next family's first unit. Writing or reading
// there must not touch it (it is set first, so that a zero cannot hide a
// stray access), and a read from a negative address takes nothing of the
// area before.
TEST_F(DriverTest, AreaEndsLeaveTheNextFamilyAlone) {
    info.mode = 0;
    const struct {
        const char *family;
        int units;
        const char *next;
    } rows[] = {{"X", 1040, "Y"}, {"Y", 1040, "M"}, {"M", 8768, "S"}, {"S", 1024, "T"}, {"T", 640, "C"},
                {"C", 640, ""},   {"D", 9024, "TD"}, {"TD", 640, "CD"}, {"CD", 640, "ED"}, {"ED", 16384, "FD"},
                {"FD", 9024, ""}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.family);
        const bool bits = brannoc::isBitFamily(brannoc::familyFromName(QString::fromLatin1(r.family)));
        QByteArray set = bits ? QByteArray(1, '\1') : QByteArray::fromHex("3412");
        QByteArray clear(set.size(), '\0');
        const QString family = QString::fromLatin1(r.family), next = QString::fromLatin1(r.next);
        if (!next.isEmpty()) driver.setRegisterData(next, 0, 1, &set, 1);
        driver.setRegisterData(family, r.units - 1, 1, &clear, 1);
        EXPECT_EQ(driver.setRegisterData(family, r.units, 1, &clear, 1), 1);
        EXPECT_EQ(read(r.family, r.units - 1, 2), QByteArray(2 * set.size(), '\0'));
        if (!next.isEmpty()) EXPECT_EQ(read(r.next, 0, 1), set);
    }

    QByteArray before = QByteArray::fromHex("AAAA" "BBBB" "CCCC"), words;
    for (int k = 1; k <= 7; ++k) words += static_cast<char>(k) + QByteArray(1, '\0');
    driver.setRegisterData(QStringLiteral("D"), 9021, 1, &before, 3);
    driver.setRegisterData(QStringLiteral("TD"), 0, 1, &words, 7);
    EXPECT_EQ(read("TD", -3, 10).toHex(), (QByteArray(6, '\0') + words).toHex());
    EXPECT_EQ(read("TD", -1, 2).toHex(), QByteArray::fromHex("0000" "0100").toHex());
}

// give-up-keeps-fail-count: a frame given up leaves no failures behind; the
// next frame, with no good reply in between, has its whole retry budget.
TEST_F(DriverTest, NextFrameAfterAGiveUpHasTheWholeRetryBudget) {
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
