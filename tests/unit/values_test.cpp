// SPDX-License-Identifier: Apache-2.0
// Register image, reply decoding, the station value list and the host's
// value access, online and offline.
#include "driver_fixture.h"
#include "fake_controller.h"
#include "image/value_store.h"

using namespace testing_support;

// The instance with its settings and callback, by behaviour.
class ValuesThroughTheDriver : public DriverFixture {};
class PerStationValues : public DriverFixture {};
class HostWrites : public DriverFixture {};
class HostReads : public DriverFixture {};
using brannoc::Family;

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

ComFrame readFrame(const char *family, int address, int dataLength, int station = 1) {
    ComFrame f;
    f.item = makeVar(family, address, 0, 0, -1, station);
    f.replyHeaderLength = 3;
    f.replyDataLength = dataLength;
    f.replyLength = dataLength + 5;
    return f;
}

QByteArray reply(const char *dataHex) {
    const QByteArray data = hex(dataHex);
    return withCrc(QByteArray("\x01\x03", 2) + QByteArray(1, static_cast<char>(data.size())) + data);
}

QByteArray bits(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(ValueStore, StartsZeroAndHoldsEachAreaToItsEnd) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    QByteArray out;
    for (int f = 0; f < brannoc::kFamilyCount; ++f) {
        const Family family = static_cast<Family>(f);
        const int last = brannoc::familyInfo(family).imageUnits - 1;
        ASSERT_TRUE(readValues(store->image, family, last - 3, &out, 4));
        EXPECT_EQ(out, QByteArray(brannoc::isBitFamily(family) ? 4 : 8, '\0'));
        VarItem w = makeWrite(brannoc::kFamilies[f].name, last, 1, brannoc::isBitFamily(family) ? hex("01") : hex("3412"));
        applyWriteToImage(store->image, w);
        out.clear();
        readValues(store->image, family, last, &out, 1);
        EXPECT_EQ(out, brannoc::isBitFamily(family) ? hex("01") : hex("3412")) << brannoc::kFamilies[f].name;
    }
    // X17 (octal) is address 15: bit 7 of byte 1 of the X area.
    EXPECT_EQ(store->image.bitByte(Family::X, 1), 0);
    store->image.setBit(Family::X, 15, true);
    EXPECT_EQ(store->image.bitByte(Family::X, 1), 0x80);
}

TEST(ValueStore, AccessOutsideAnAreaIsSkippedAndReadsZero) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    const int dUnits = brannoc::familyInfo(Family::D).imageUnits;
    applyWriteToImage(store->image, makeWrite("D", dUnits - 1, 3, hex("010002000300")));
    applyWriteToImage(store->image, makeWrite("D", -2, 3, hex("0A000B000C00")));
    applyWriteToImage(store->image, makeWrite("M", -1, 2, hex("0101")));
    applyWriteToImage(store->image, makeWrite("D", 10, -5, hex("0100")));
    QByteArray out;
    readValues(store->image, Family::D, dUnits - 1, &out, 3);
    EXPECT_EQ(out, hex("010000000000"));
    out.clear();
    readValues(store->image, Family::D, -2, &out, 3);
    EXPECT_EQ(out, hex("00000000" "0C00"));
    out.clear();
    readValues(store->image, Family::M, -1, &out, 2);
    EXPECT_EQ(out, hex("0001"));
    // Decoding past the end of the ED area stores only what fits.
    ComFrame f = readFrame("ED", 16382, 6);
    decodeReply(store->image, f, reply("000100020003"));
    out.clear();
    readValues(store->image, Family::ED, 16382, &out, 3);
    EXPECT_EQ(out, hex("010002000000"));
    // Negative and absurd counts are defined: nothing.
    out = "keep";
    EXPECT_TRUE(readValues(store->image, Family::D, 0, &out, -4));
    EXPECT_TRUE(out.isEmpty());
    out = "keep";
    EXPECT_FALSE(readValues(store->image, Family::D, 0, &out, INT32_MAX));
    EXPECT_TRUE(out.isEmpty());
}

TEST(ReplyDecoding, WordsBitsAndShortReplies) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    QByteArray out;
    decodeReply(store->image, readFrame("D", 100, 6), reply("00011234FFFF"));
    readValues(store->image, Family::D, 100, &out, 3);
    EXPECT_EQ(out, hex("01003412FFFF"));

    store->image.setBit(Family::M, 17, true);
    decodeReply(store->image, readFrame("M", 16, 2), reply("0580"));
    out.clear();
    readValues(store->image, Family::M, 16, &out, 16);
    EXPECT_EQ(out, bits({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // A reply shorter than its frame says stores only the bytes it holds.
    QByteArray shortReply = reply("AAAA").left(5);  // header + both bytes of the first word
    decodeReply(store->image, readFrame("D", 100, 6), shortReply);
    out.clear();
    readValues(store->image, Family::D, 100, &out, 3);
    EXPECT_EQ(out, hex("AAAA3412FFFF"));

    decodeReply(store->image, readFrame("Q", 100, 2), reply("1234"));
    decodeReply(store->image, readFrame("d", 100, 2), reply("1234"));
    out.clear();
    readValues(store->image, Family::D, 100, &out, 1);
    EXPECT_EQ(out, hex("AAAA"));
}

TEST(ReplyDecoding, PerStationStoreLeavesTheAreasAlone) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    decodeReply(store->stations, readFrame("D", 7, 2, 2), reply("1234"));
    const brannoc::StationRecord *r = store->stations.find(2, Family::D, 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->length, 2);
    EXPECT_EQ(r->bytes[0], 0x34);
    EXPECT_EQ(r->bytes[1], 0x12);
    QByteArray out;
    out.clear();
    readValues(store->image, Family::D, 7, &out, 1);
    EXPECT_EQ(out, hex("0000"));
    readValues(store->stations, Family::D, 7, 2, &out, 1);
    EXPECT_EQ(out, hex("3412"));
    readValues(store->stations, Family::D, 7, 3, &out, 1);  // another station
    EXPECT_EQ(out, hex("0000"));

    decodeReply(store->stations, readFrame("Y", 8, 2, 2), reply("0581"));
    readValues(store->stations, Family::Y, 8, 2, &out, 10);
    EXPECT_EQ(out, bits({1, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
    // A write changes one bit of its group and keeps the others.
    applyWriteToImage(store->stations, [] {
        VarItem w = makeWrite("Y", 9, 1, hex("01"));
        w.station = 2;
        return w;
    }());
    readValues(store->stations, Family::Y, 8, 2, &out, 3);
    EXPECT_EQ(out, bits({1, 1, 1}));
}

TEST(StationStore, FindOrCreateKeepsOrderAndIsBounded) {
    brannoc::StationStore store;
    // Reading a unit never received creates its record with four zero bytes.
    brannoc::StationRecord *r = store.findOrCreate(3, Family::D, 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->length, 4);
    EXPECT_EQ(store.size(), 1);
    store.findOrCreate(3, Family::TD, 5);
    store.findOrCreate(4, Family::D, 5);
    EXPECT_EQ(store.findOrCreate(3, Family::D, 5), &store.at(0));
    EXPECT_EQ(store.findOrCreate(3, Family::TD, 5), &store.at(1));
    EXPECT_EQ(store.findOrCreate(4, Family::D, 5), &store.at(2));
    EXPECT_EQ(store.size(), 3);
    for (int i = 0; store.size() < brannoc::StationStore::kMaxRecords; ++i) store.findOrCreate(9, Family::ED, i);
    EXPECT_EQ(store.findOrCreate(10, Family::ED, 0), nullptr);
    EXPECT_NE(store.findOrCreate(3, Family::D, 5), nullptr);  // existing keys stay reachable
    EXPECT_EQ(store.at(0).station, 3);
    EXPECT_EQ(store.at(store.size() - 1).address, brannoc::StationStore::kMaxRecords - 4);
}

// ---- host access through the instance ----

TEST_F(HostWrites, OfflineWritesGoToTheImageOnly) {
    info.mode = 0;
    QString d = QStringLiteral("D"), x = QStringLiteral("X");
    QByteArray v = hex("3412");
    EXPECT_EQ(driver.setRegisterData(d, 5, 1, &v, 1), 1);
    EXPECT_EQ(read("D", 5, 1), hex("3412"));
    QByteArray on = hex("01");
    EXPECT_EQ(driver.setRegisterData(x, 3, 1, &on, 1), 1);
    EXPECT_EQ(read("X", 3, 1), hex("01"));
    EXPECT_TRUE(writeList(driver).isEmpty());
}

TEST_F(HostWrites, WritesDuringAFaultReachTheImageAtOnce) {
    info.retryLimit = 0;
    VarItem v = makeVar("D", 0, 1, 0, -1);
    driver.addListReadVar(v);
    ASSERT_NE(driver.comCommunication(), nullptr);
    driver.dataCom(QByteArray());
    ASSERT_TRUE(commFault(driver));
    QString d = QStringLiteral("D");
    QByteArray val = hex("7856");
    driver.setRegisterData(d, 20, 1, &val, 1);
    EXPECT_EQ(read("D", 20, 1), hex("7856"));
}

TEST_F(HostReads, GetRegisterDataFormats) {
    info.mode = 0;
    QString y = QStringLiteral("Y");
    QByteArray on = hex("01"), two = hex("02");
    driver.setRegisterData(y, 8, 1, &on, 1);
    driver.setRegisterData(y, 10, 1, &on, 1);
    driver.setRegisterData(y, 11, 1, &on, 1);
    driver.setRegisterData(y, 11, 1, &two, 1);  // 2 clears
    EXPECT_EQ(read("Y", 8, 4), bits({1, 0, 1, 0}));
}

TEST_F(PerStationValues, PerStationReadCreatesItsRecord) {
    info.perItemStation = 1;
    EXPECT_EQ(read("D", 5, 1, 3), hex("0000"));
    const auto [records, r] = driver.inspectValues([](const brannoc::ValueStore &v) {
        return std::make_pair(v.stationRecordCount(), v.stationRecord(0));
    });
    ASSERT_EQ(records, 1);
    EXPECT_EQ(r.station, 3);
    EXPECT_EQ(r.family, Family::D);
    EXPECT_EQ(r.address, 5);
    EXPECT_EQ(r.length, 4);
    // Online writes name their own station.
    QString d = QStringLiteral("D");
    QByteArray v = hex("3412");
    driver.setRegisterData(d, 6, 4, &v, 1);
    EXPECT_EQ(writeList(driver).first().station, 4);
}

// The controller's memory, family by family (X Y M S T C D TD CD ED FD).
TEST(RegisterImage, AreasHoldTheControllerMemory) {
    const int units[] = {1040, 1040, 8768, 1024, 640, 640, 9024, 640, 640, 16384, 9024};
    for (int f = 0; f < brannoc::kFamilyCount; ++f)
        EXPECT_EQ(brannoc::RegisterImage::units(static_cast<Family>(f)), units[f]) << brannoc::kFamilies[f].name;
    EXPECT_EQ(brannoc::RegisterImage::kBitBytes, 130 + 130 + 1096 + 128 + 80 + 80);
    EXPECT_EQ(brannoc::RegisterImage::kWords, 9024 + 640 + 640 + 16384 + 9024);
}

// A reply changes its block and nothing beside it: not the units just
// before and after, and at an area's end not the next area's first unit.
TEST(ReplyDecoding, NothingOutsideTheBlockChanges) {
    struct Row {
        const char *family;
        int address, dataLength;
        const char *neighbour;  // family of the units checked around the block
        std::vector<int> around;
    };
    const Row rows[] = {
        {"D", 100, 6, "D", {99, 103}},
        {"M", 16, 2, "M", {15, 32}},
        // The frame says more data than the area has room for.
        {"D", 9023, 4, "TD", {0}},
        {"TD", 639, 4, "CD", {0}},
        {"ED", 16383, 4, "FD", {0}},
        {"M", 8760, 2, "S", {0, 7}},
        {"T", 632, 2, "C", {0, 7}},
        {"Y", 1032, 2, "M", {0, 7}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.family) + std::to_string(r.address));
        auto store = std::make_unique<brannoc::ValueAreas>();
        const Family neighbour = brannoc::familyFromName(QString::fromLatin1(r.neighbour));
        const bool bits = brannoc::isBitFamily(neighbour);
        for (int a : r.around)
            applyWriteToImage(store->image, makeWrite(r.neighbour, a, 1, bits ? hex("01") : hex("3412")));
        decodeReply(store->image, readFrame(r.family, r.address, r.dataLength),
                    reply(QByteArray(r.dataLength, '\0').toHex().constData()));
        for (int a : r.around) {
            QByteArray out;
            readValues(store->image, neighbour, a, &out, 1);
            EXPECT_EQ(out, bits ? hex("01") : hex("3412")) << r.neighbour << a;
        }
    }
}

// Per-station mode: a bit written before any reply filled its group.
TEST_F(PerStationValues, PerStationBitWriteIntoAnUnreadGroup) {
    info.perItemStation = 1;
    info.mode = 0;
    QString m = QStringLiteral("M");
    const QByteArray on(1, '\1');
    EXPECT_EQ(driver.setRegisterData(m, 13, 4, &on, 1), 1);
    EXPECT_EQ(read("M", 8, 8, 4), bits({0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(read("M", 8, 8, 5), QByteArray(8, '\0'));  // another station
}

// Whatever the call, *out holds what its result says: 1, exactly the units
// asked for (zero outside the family's area); 0, nothing of the image:
// zeros for an unknown family, nothing for a count too large to give.
TEST_F(HostReads, GetRegisterDataOutputIsExactlyWhatWasAsked) {
    struct Row {
        const char *family;
        int address, count;
        int result, bytes;
        const char *head;  // the first bytes expected
    } rows[] = {
        {"D", 9022, 1, 1, 2, "3412"},
        {"D", 9022, 3, 1, 6, "34127856" "0000"},  // past the area's end: 0
        {"D", -2, 3, 1, 6, "0000" "0000" "BBAA"},
        {"D", 9022, 70000, 1, 140000, "34127856" "0000"},
        {"M", 0, 65537, 1, 65537, "01"},
        {"M", 0, 16777216, 1, 16777216, "01"},
        {"D", 0, 0, 1, 0, ""},
        {"D", 0, -5, 1, 0, ""},
        {"Z", 0, 3, 0, 6, "000000000000"},  // an unknown family counts in words
        {"Z", 0, 0, 0, 0, ""},
        {"M", 0, 16777217, 0, 0, ""},
        {"D", 0, INT32_MAX, 0, 0, ""},
    };
    for (int perStation : {0, 1}) {
        info.perItemStation = perStation;
        info.mode = 0;
        QString d = QStringLiteral("D"), m = QStringLiteral("M");
        QByteArray words = hex("BBAA" "0000" "3412" "7856"), on = hex("01");
        driver.setRegisterData(d, 0, 1, &words, 1);
        QByteArray end = words.mid(4);
        driver.setRegisterData(d, 9022, 1, &end, 2);
        driver.setRegisterData(m, 0, 1, &on, 1);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.family) + " " + std::to_string(r.address) + " x " + std::to_string(r.count) +
                         (perStation ? " per station" : ""));
            QByteArray out("stale bytes, longer than some outputs");
            EXPECT_EQ(driver.getRegisterData(QString::fromLatin1(r.family), r.address, 1, &out, r.count), r.result);
            ASSERT_EQ(out.size(), r.bytes);
            const QByteArray head = hex(r.head);
            EXPECT_EQ(out.left(head.size()), head);
            // The rest: zero, beyond every value the image holds.
            EXPECT_EQ(out.mid(std::max(head.size(), 8)).count('\0'), std::max(0, r.bytes - std::max(head.size(), 8)));
        }
    }
}

// decoder-eight-at-a-time-past-block: registers are decoded eight at a time;
// a block of 7 or 15 registers must still end where it ends. The register
// after the block keeps the value it had.
TEST_F(ValuesThroughTheDriver, DecodedBlocksOfEveryLengthLeaveTheNextRegisterAlone) {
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

// kept-request-ignores-station, kept-request-keeps-old-item: with per-item
// stations, a bit item off a group boundary is read from its group on every
// pass, each pass's values are shown at their own coils and station, and the
// item changed to another station reads that station.
TEST_F(PerStationValues, PerStationUnalignedBitItemShowsEachPassOfItsStation) {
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
TEST_F(ValuesThroughTheDriver, AreaEndsLeaveTheNextFamilyAlone) {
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
        if (!next.isEmpty()) {
            EXPECT_EQ(read(r.next, 0, 1), set);
        }
    }

    QByteArray before = QByteArray::fromHex("AAAA" "BBBB" "CCCC"), words;
    for (int k = 1; k <= 7; ++k) words += static_cast<char>(k) + QByteArray(1, '\0');
    driver.setRegisterData(QStringLiteral("D"), 9021, 1, &before, 3);
    driver.setRegisterData(QStringLiteral("TD"), 0, 1, &words, 7);
    EXPECT_EQ(read("TD", -3, 10).toHex(), (QByteArray(6, '\0') + words).toHex());
    EXPECT_EQ(read("TD", -1, 2).toHex(), QByteArray::fromHex("0000" "0100").toHex());
}

// A write that the controller acknowledged is in the image, whatever the
// fault flag did between its queueing and its framing: the flag rises when
// the frame in flight is given up (no reply) and falls at a good reply. That
// frame is a read of D16..D23, answered with the controller's old D20
// (0x1111) when it is good; the write sets D20 to 0x5678.
TEST_F(HostWrites, AcknowledgedWriteIsInTheImageWhateverTheFaultFlagDid) {
    struct Row {
        bool throughSetRegisterData;
        bool faultAtQueueing, faultAtFraming;
    };
    const Row rows[] = {
        {true, false, false}, {true, false, true}, {true, true, false}, {true, true, true},
        {false, false, false}, {false, false, true}, {false, true, false}, {false, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.throughSetRegisterData ? "SetRegisterData" : "AddListWriteVar") +
                     (r.faultAtQueueing ? ", flag set" : ", flag clear") + " when queued" +
                     (r.faultAtFraming ? ", set" : ", clear") + " when framed");
        ComInfo settings = info;
        settings.retryLimit = 0;
        Brannoc_WQ_Series d;
        d.setComInfo(&settings);
        FakeController plc;
        plc.registers[20] = 0x1111;
        VarItem block = makeVar("D", 16, 8, 0, -1);
        d.addListReadVar(block);
        if (r.faultAtQueueing) {
            ASSERT_NE(d.comCommunication(), nullptr);
            d.dataCom(QByteArray());
        }
        ComFrame *read = d.comCommunication();  // in flight while the write is queued
        ASSERT_NE(read, nullptr);
        const QByteArray readRequest = read->requestBytes;
        ASSERT_EQ(commFault(d), r.faultAtQueueing);

        const QByteArray value = hex("7856");
        if (r.throughSetRegisterData) {
            QString family = QStringLiteral("D");
            EXPECT_EQ(d.setRegisterData(family, 20, 1, &value, 1), 1);
        } else {
            EXPECT_EQ(d.addListWriteVar(makeWrite("D", 20, 1, value, 3, 30)), 1);
        }
        d.dataCom(r.faultAtFraming ? QByteArray() : plc.answer(readRequest));
        ASSERT_EQ(commFault(d), r.faultAtFraming);

        ComFrame *write = d.comCommunication();
        ASSERT_NE(write, nullptr);
        ASSERT_EQ(write->requestBytes.left(6), hex("010600145678"));
        EXPECT_EQ(d.dataCom(plc.answer(write->requestBytes)), 1);
        EXPECT_EQ(plc.registers[20], 0x5678);
        QByteArray shown;
        d.getRegisterData(QStringLiteral("D"), 20, 1, &shown, 1);
        EXPECT_EQ(shown, hex("7856"));
    }
}

// A write to a family the driver does not have stores nothing: offline as
// online, the result says so.
TEST_F(HostWrites, OfflineWriteOfAnUnknownFamilyIsRefused) {
    info.mode = 0;
    const QByteArray value = hex("3412");
    for (const char *name : {"Z", "d", "", "D "}) {
        SCOPED_TRACE(name);
        QString family = QString::fromLatin1(name);
        EXPECT_EQ(driver.setRegisterData(family, 5, 1, &value, 1), 0);
    }
    QString d = QStringLiteral("D");
    EXPECT_EQ(driver.setRegisterData(d, 5, 1, &value, 1), 1);  // a known family still is
}
