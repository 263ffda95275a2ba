// Register image, reply decoding, the station value list and the host's
// value access, online and offline.
#include "driver_fixture.h"
#include "image/value_store.h"

using namespace testing_support;
using brannoc::Family;

namespace {

// Host-side word values are written low byte first, so "3412" is the word 0x1234, while reply data
// given to reply() is high byte first, so the same word is "1234" there.
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// Describes the read request a reply answers: 3 header bytes (station, function, byte count), then
// the data, then 2 CRC bytes, hence dataLength + 5. The item's count stays 0, so the extent that
// gets decoded has to come from replyDataLength.
ComFrame readFrame(const char *family, int address, int dataLength, int station = 1) {
    ComFrame f;
    f.item = makeVar(family, address, 0, 0, -1, station);
    f.replyHeaderLength = 3;
    f.replyDataLength = dataLength;
    f.replyLength = dataLength + 5;
    return f;
}

// Builds 01 03, the byte count, the data and the CRC. Station 1 and function 3 are fixed even for
// bit families and other stations, because the tests take family, address and station from the
// frame instead. The byte count is one byte, so the data must stay below 256 bytes.
QByteArray reply(const char *dataHex) {
    const QByteArray data = hex(dataHex);
    return withCrc(QByteArray("\x01\x03", 2) + QByteArray(1, static_cast<char>(data.size())) + data);
}

// One byte per bit, the form in which readValues returns bit families. Replies pack eight bits
// into a byte instead.
QByteArray bits(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

}  // namespace

// All families share one store, so the zero check of a later family would also show a stray write
// made by an earlier round near that family's end.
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
    // The loop set only X 1039, in byte 129, so byte 1 was still 0 before this call.
    store->image.setBit(Family::X, 15, true);
    EXPECT_EQ(store->image.bitByte(Family::X, 1), 0x80);
}

TEST(ValueStore, AccessOutsideAnAreaIsSkippedAndReadsZero) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    const int dUnits = brannoc::familyInfo(Family::D).imageUnits;
    // Only the first word fits, at D 9023; the words 2 and 3 would lie past the end and are
    // dropped.
    applyWriteToImage(store->image, makeWrite("D", dUnits - 1, 3, hex("010002000300")));
    // Skipped units still use up their part of the value: D -2 and D -1 take 0x000A and 0x000B
    // with them, and D 0 gets the third word, 0x000C.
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
    // ED ends at 16383, so the words 1 and 2 are stored and the third is dropped.
    decodeReply(store->image, f, reply("000100020003"));
    out.clear();
    readValues(store->image, Family::ED, 16382, &out, 3);
    EXPECT_EQ(out, hex("010002000000"));
    // Negative and absurd counts are defined: nothing.
    out = "keep";
    // A negative count succeeds with an empty result, while a count too large to give fails. Both
    // must clear the output, which is why it is filled with "keep" first.
    EXPECT_TRUE(readValues(store->image, Family::D, 0, &out, -4));
    EXPECT_TRUE(out.isEmpty());
    out = "keep";
    EXPECT_FALSE(readValues(store->image, Family::D, 0, &out, INT32_MAX));
    EXPECT_TRUE(out.isEmpty());
}

TEST(ReplyDecoding, WordsBitsAndShortReplies) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    QByteArray out;
    // Decoding swaps each word from high byte first to low byte first: 12 34 in the reply is read
    // back as 34 12.
    decodeReply(store->image, readFrame("D", 100, 6), reply("00011234FFFF"));
    readValues(store->image, Family::D, 100, &out, 3);
    EXPECT_EQ(out, hex("01003412FFFF"));

    // M17 is set beforehand to show that a reply clears bits as well as setting them. The byte 05
    // covers M16 to M23 and turns on M16 and M18 only; the byte 80 covers M24 to M31 and turns on
    // M31.
    store->image.setBit(Family::M, 17, true);
    decodeReply(store->image, readFrame("M", 16, 2), reply("0580"));
    out.clear();
    readValues(store->image, Family::M, 16, &out, 16);
    EXPECT_EQ(out, bits({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // A reply shorter than its frame says stores only the bytes it holds.
    QByteArray shortReply = reply("AAAA").left(5);  // header + both bytes of the first word
    // The cut removes the CRC too, and the first word is still stored, so decoding does not depend
    // on it. D 101 and D 102 keep the values of the first reply.
    decodeReply(store->image, readFrame("D", 100, 6), shortReply);
    out.clear();
    readValues(store->image, Family::D, 100, &out, 3);
    EXPECT_EQ(out, hex("AAAA3412FFFF"));

    // Family names must match exactly, including case: neither "Q" nor "d" may touch D 100.
    decodeReply(store->image, readFrame("Q", 100, 2), reply("1234"));
    decodeReply(store->image, readFrame("d", 100, 2), reply("1234"));
    out.clear();
    readValues(store->image, Family::D, 100, &out, 1);
    EXPECT_EQ(out, hex("AAAA"));
}

TEST(ReplyDecoding, PerStationStoreLeavesTheAreasAlone) {
    auto store = std::make_unique<brannoc::ValueAreas>();
    // The reply itself says station 1, but the record is filed under station 2, taken from the
    // frame's item.
    decodeReply(store->stations, readFrame("D", 7, 2, 2), reply("1234"));
    const brannoc::StationRecord *r = store->stations.find(2, Family::D, 7);
    ASSERT_NE(r, nullptr);
    // A record filled by a reply has the length of its data, here one word. One created by a read
    // is 4 bytes long, as StationStore's test shows.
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

    // Bits are kept in groups of eight: 05 gives Y8 and Y10, 81 gives Y16 and Y23. The ten units
    // read run from Y8 to Y17, so they span two records.
    decodeReply(store->stations, readFrame("Y", 8, 2, 2), reply("0581"));
    readValues(store->stations, Family::Y, 8, 2, &out, 10);
    EXPECT_EQ(out, bits({1, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
    // A write changes one bit of its group and keeps the others.
    applyWriteToImage(store->stations, [] {
        // Y9 is bit 1 of the group at Y8, which goes from 05 to 07. The write has to carry station
        // 2, the key the reply was stored under.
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
    // Station, family and address together form the key: changing just one of them makes a new
    // record. Records stay in the order of their creation, which the at() checks rely on.
    store.findOrCreate(3, Family::TD, 5);
    store.findOrCreate(4, Family::D, 5);
    EXPECT_EQ(store.findOrCreate(3, Family::D, 5), &store.at(0));
    EXPECT_EQ(store.findOrCreate(3, Family::TD, 5), &store.at(1));
    EXPECT_EQ(store.findOrCreate(4, Family::D, 5), &store.at(2));
    EXPECT_EQ(store.size(), 3);
    // Each pass adds a new key, so the loop ends when the store is full. Three records exist
    // already, so the last address added is kMaxRecords - 1 - 3, the kMaxRecords - 4 checked at
    // the end.
    for (int i = 0; store.size() < brannoc::StationStore::kMaxRecords; ++i) store.findOrCreate(9, Family::ED, i);
    // A full store refuses a new key with a null pointer, so callers have to check the result.
    EXPECT_EQ(store.findOrCreate(10, Family::ED, 0), nullptr);
    EXPECT_NE(store.findOrCreate(3, Family::D, 5), nullptr);  // existing keys stay reachable
    EXPECT_EQ(store.at(0).station, 3);
    EXPECT_EQ(store.at(store.size() - 1).address, brannoc::StationStore::kMaxRecords - 4);
}

// ---- host access through the instance ----

TEST_F(DriverTest, OfflineWritesGoToTheImageOnly) {
    // Mode 0 is offline: setRegisterData changes the image directly and queues nothing. X can be
    // written here, although an online write to it is refused.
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

TEST_F(DriverTest, OnlineWritesAreCutIntoRequestSizedItems) {
    QByteArray words(140, '\x11');
    QString d = QStringLiteral("D");
    // 70 words are cut into 32 + 32 + 6, the last item carrying 6 * 2 = 12 bytes.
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

    // A second driver starts with an empty write list, so the result and the item indexes below
    // are not shifted by the three word items queued above.
    Brannoc_WQ_Series b;
    b.setComInfo(&info);
    QString m = QStringLiteral("M");
    QByteArray two = hex("0101");
    // Bits are not grouped: M10, M11 and M12 each become an item of their own. The value holds
    // only two bytes, so the third bit has none.
    EXPECT_EQ(b.setRegisterData(m, 10, 1, &two, 3), 3);
    items = writeList(b);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[2].address, 12);
    EXPECT_EQ(items[2].value, hex("00"));  // past the end of the value: 0
    QString x = QStringLiteral("X"), q = QStringLiteral("Q");
    // Online writes to X, to an unknown family or with a count of 0 return 0, even though this
    // driver already has three items queued.
    EXPECT_EQ(b.setRegisterData(x, 0, 1, &two, 1), 0);
    EXPECT_EQ(b.setRegisterData(q, 0, 1, &two, 1), 0);
    EXPECT_EQ(b.setRegisterData(m, 0, 1, &two, 0), 0);
}

TEST_F(DriverTest, WordBlocksNeverExceedOneWriteMultipleRequest) {
    // An item holds at most 123 words whatever the block size, so 300 words become 123 + 123 + 54.
    // Block sizes below 1 count as 1. The last row starts at FD 7970 and is cut at 8000, giving 30
    // + 10 where block size alone would give 32 + 8.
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
        // Address 10 keeps the other rows clear of the cut at 8000: the longest ends at FD 309.
        d.setRegisterData(fd, row.words == 40 ? 7970 : 10, 1, &value, row.words);
        std::vector<int> counts;
        for (const VarItem &i : writeList(d)) counts.push_back(i.count);
        EXPECT_EQ(counts, row.counts);
    }
}

TEST_F(DriverTest, OnlineWordWritesAtNegativeAddresses) {
    // Queued as given (the controller refuses them); no block arithmetic overflows.
    QString td = QStringLiteral("TD"), d = QStringLiteral("D");
    QByteArray value(6, '\x01');
    EXPECT_EQ(driver.setRegisterData(td, -5, 1, &value, 3), 1);
    // The result is the length of the write list after the call, not the number of items added:
    // this call adds one item to the TD item already waiting and returns 2.
    EXPECT_EQ(driver.setRegisterData(d, -5, 1, &value, 3), 2);
    const QList<VarItem> items = writeList(driver);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].address, -5);
    EXPECT_EQ(items[0].count, 3);
    EXPECT_EQ(items[1].count, 3);
}

TEST_F(DriverTest, WritesDuringAFaultReachTheImageAtOnce) {
    // With no retries allowed, the first missing reply raises the fault.
    info.retryLimit = 0;
    VarItem v = makeVar("D", 0, 1, 0, -1);
    driver.addListReadVar(v);
    ASSERT_NE(driver.comCommunication(), nullptr);
    // An empty reply stands for no answer. A request must be outstanding, which is why
    // comCommunication is called first.
    driver.dataCom(QByteArray());
    ASSERT_TRUE(commFault(driver));
    QString d = QStringLiteral("D");
    QByteArray val = hex("7856");
    // Without the fault this online write would only be queued, and the image would keep its old
    // value until the request is framed.
    driver.setRegisterData(d, 20, 1, &val, 1);
    EXPECT_EQ(read("D", 20, 1), hex("7856"));
}

TEST_F(DriverTest, GetRegisterDataFormats) {
    info.mode = 0;
    QString y = QStringLiteral("Y");
    QByteArray on = hex("01"), two = hex("02");
    driver.setRegisterData(y, 8, 1, &on, 1);
    driver.setRegisterData(y, 10, 1, &on, 1);
    driver.setRegisterData(y, 11, 1, &on, 1);
    // For bits, 1 sets and 2 clears. Y11 was set just before, so the 0 read back comes from this
    // call; Y9 is 0 because nothing wrote it.
    driver.setRegisterData(y, 11, 1, &two, 1);  // 2 clears
    EXPECT_EQ(read("Y", 8, 4), bits({1, 0, 1, 0}));
}

TEST_F(DriverTest, PerStationReadCreatesItsRecord) {
    info.perItemStation = 1;
    // In per-station mode even a read adds a record, for station 3 here, with 4 zero bytes
    // although one word was asked for.
    EXPECT_EQ(read("D", 5, 1, 3), hex("0000"));
    ASSERT_EQ(driver.valueStore().stationRecordCount(), 1);
    const brannoc::StationRecord r = driver.valueStore().stationRecord(0);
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
    // In the order of the Family values, since the loop uses the index as the family. Bit families
    // count bits, eight to a byte: 8768 bits of M are the 1096 bytes summed below.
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
    // In the rows at an area's end the first unit or byte still fits and the rest would fall on
    // the next family: D 9023 with 4 bytes would reach TD 0, and M 8760 with 2 bytes would reach S
    // 0 to S 7. Checking bits 0 and 7 covers both ends of that byte.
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
        // The neighbours are set to nonzero values and the reply is all zeros, so a stray store
        // would show as a cleared unit.
        for (int a : r.around)
            applyWriteToImage(store->image, makeWrite(r.neighbour, a, 1, bits ? hex("01") : hex("3412")));
        // The pointer from toHex() stays valid because the temporary lives until the whole
        // decodeReply call has finished.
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
TEST_F(DriverTest, PerStationBitWriteIntoAnUnreadGroup) {
    info.perItemStation = 1;
    info.mode = 0;
    QString m = QStringLiteral("M");
    const QByteArray on(1, '\1');
    // M13 is bit 5 of the group starting at M8. The write has to create the group for station 4
    // with its other seven bits at 0.
    EXPECT_EQ(driver.setRegisterData(m, 13, 4, &on, 1), 1);
    EXPECT_EQ(read("M", 8, 8, 4), bits({0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(read("M", 8, 8, 5), QByteArray(8, '\0'));  // another station
}

// Whatever the call, *out holds what its result says: 1, exactly the units
// asked for (zero outside the family's area); 0, nothing of the image:
// zeros for an unknown family, nothing for a count too large to give.
TEST_F(DriverTest, GetRegisterDataOutputIsExactlyWhatWasAsked) {
    // Words take two bytes each and bits one, so 70000 words of D give 140000 bytes. The two M
    // rows at 16777216 and 16777217 mark the largest count accepted and the first one refused.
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
    // Both storage modes must give the same output. Writes and reads all use station 1, so
    // per-station mode finds the records it wrote.
    for (int perStation : {0, 1}) {
        info.perItemStation = perStation;
        info.mode = 0;
        QString d = QStringLiteral("D"), m = QStringLiteral("M");
        QByteArray words = hex("BBAA" "0000" "3412" "7856"), on = hex("01");
        driver.setRegisterData(d, 0, 1, &words, 1);
        // Skips BBAA and 0000, leaving 3412 and 7856 for D 9022 and D 9023, the last two words of
        // the area. D 0 took just BBAA from the same buffer.
        QByteArray end = words.mid(4);
        driver.setRegisterData(d, 9022, 1, &end, 2);
        driver.setRegisterData(m, 0, 1, &on, 1);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.family) + " " + std::to_string(r.address) + " x " + std::to_string(r.count) +
                         (perStation ? " per station" : ""));
            // Old content, so bytes left over from before the call would show up in the size or
            // the contents.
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
