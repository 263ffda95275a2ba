// SPDX-License-Identifier: Apache-2.0
// Replies of the shapes that have broken real Modbus stacks: byte counts
// that disagree with the request or with the frame, exception replies,
// frames shifted by a stray byte, and a late reply to the previous request
// arriving while the next one is waiting. Each must be refused with its
// result code and must leave the register image as it was. (Plain CRC,
// length, station and function faults are rows of communication_test.cpp.)
#include "driver_fixture.h"

using namespace testing_support;

namespace {

constexpr int kKey = 3;  // carried into every give-up code: brannoc_wq::ResultRejectedBase + 3, brannoc_wq::ResultNoReplyBase + 3, brannoc_wq::ResultWrongLengthBase + 3

// A window of the image around an item, filled with a pattern before the
// reply so that any stray store shows.
struct Window {
    const char *family;
    int address;
    int units;
};

bool isBit(const char *family) { return brannoc::isBitFamily(brannoc::familyFromName(QString::fromLatin1(family))); }

QByteArray pattern(const Window &w) {
    QByteArray p;
    for (int i = 0; i < w.units; ++i) {
        if (isBit(w.family)) {
            p.append(static_cast<char>(i % 3 != 1));
        } else {
            p.append(static_cast<char>(0x5A + i));
            p.append(static_cast<char>(0xA5 - i));
        }
    }
    return p;
}

class MalformedReply : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        info.retryLimit = 0;  // the first bad reply gives the item up and returns its code
    }

    // Fills the windows of every station (offline, so nothing is queued).
    void prefill(Brannoc_WQ_Series &d, const std::vector<Window> &windows) {
        info.mode = 0;
        for (const Window &w : windows)
            for (int station : kStations) {
                QByteArray p = pattern(w);
                d.setRegisterData(QString::fromLatin1(w.family), w.address, station, &p, w.units);
            }
        info.mode = 2;
    }
    std::vector<QByteArray> readAll(Brannoc_WQ_Series &d, const std::vector<Window> &windows) {
        std::vector<QByteArray> out;
        for (const Window &w : windows)
            for (int station : kStations) {
                QByteArray v;
                d.getRegisterData(QString::fromLatin1(w.family), w.address, station, &v, w.units);
                out.push_back(v);
            }
        return out;
    }

    // Puts the item on the list its operation belongs to and frames it.
    static ComFrame queueAndFrame(Brannoc_WQ_Series &d, VarItem item) {
        if (item.operation == 1)
            d.addListWriteVar(item);
        else
            d.addListOnceReadVar(item);
        ComFrame *f = d.comCommunication();
        EXPECT_NE(f, nullptr);
        return f ? *f : ComFrame();
    }

    static constexpr int kStations[] = {1, 2, 3};
};

// Data bytes that differ from every prefill pattern.
QByteArray foreignData(int n) { return QByteArray(n, '\xC3'); }

QByteArray readReply(const ComFrame &f, uint8_t byteCount, const QByteArray &data) {
    QByteArray r = f.requestBytes.left(2);
    r.append(static_cast<char>(byteCount));
    return withCrc(r + data);
}

struct MalformedRow {
    const char *name;
    VarItem item;
    QByteArray (*reply)(const ComFrame &);
    int code;
};

const std::vector<MalformedRow> &malformedRows() {
    static const std::vector<MalformedRow> rows = {
        // D100..D102 asked for (6 bytes); the reply says 8 and brings them.
        {"byte count larger than requested, frame sized by it", makeVar("D", 100, 3, kKey, 1),
         [](const ComFrame &f) { return readReply(f, 8, foreignData(8)); }, brannoc_wq::ResultWrongLengthBase + kKey},
        {"byte count 255 with 255 data bytes", makeVar("D", 100, 3, kKey, 1),
         [](const ComFrame &f) { return readReply(f, 255, foreignData(255)); }, brannoc_wq::ResultWrongLengthBase + kKey},
        {"byte count smaller, frame sized by it", makeVar("ED", 50, 4, kKey, 1),
         [](const ComFrame &f) { return readReply(f, 2, foreignData(2)); }, brannoc_wq::ResultWrongLengthBase + kKey},
        // Register data always comes in whole words.
        {"odd register byte count, frame sized by it", makeVar("D", 100, 2, kKey, 1),
         [](const ComFrame &f) { return readReply(f, 3, foreignData(3)); }, brannoc_wq::ResultWrongLengthBase + kKey},
        {"odd register byte count in a frame of the expected length", makeVar("D", 100, 3, kKey, 1),
         [](const ComFrame &f) { return readReply(f, 5, foreignData(6)); }, brannoc_wq::ResultRejectedBase + kKey},
        // Exception replies: station 1, function | 0x80, code 02 (illegal data
        // address), the well-known frames 01 83 02 C0 F1, 01 81 02 C1 91 and
        // 01 86 02 C3 A1.
        {"exception to a register read, CRC missing", makeVar("D", 100, 1, kKey, 1),
         [](const ComFrame &) { return QByteArray::fromHex("018302"); }, brannoc_wq::ResultWrongLengthBase + kKey},
        {"exception to a register read", makeVar("D", 100, 1, kKey, 1),
         [](const ComFrame &) { return QByteArray::fromHex("018302c0f1"); }, brannoc_wq::ResultWrongLengthBase + kKey},
        {"exception to a coil read", makeVar("M", 0, 9, kKey, 1),
         [](const ComFrame &) { return QByteArray::fromHex("018102c191"); }, brannoc_wq::ResultWrongLengthBase + kKey},
        {"exception to a write", makeWrite("D", 5, 1, QByteArray::fromHex("3412"), kKey, 1),
         [](const ComFrame &) { return QByteArray::fromHex("018602c3a1"); }, brannoc_wq::ResultWrongLengthBase + kKey},
        // One bit wrong in either byte of the CRC.
        {"CRC wrong in its high byte only", makeVar("D", 100, 3, kKey, 1),
         [](const ComFrame &f) {
             QByteArray r = goodReply(f, foreignData(6));
             r[r.size() - 1] = static_cast<char>(r[r.size() - 1] ^ 0x01);
             return r;
         },
         brannoc_wq::ResultRejectedBase + kKey},
        {"CRC wrong in its low byte only", makeVar("M", 0, 9, kKey, 1),
         [](const ComFrame &f) {
             QByteArray r = goodReply(f, foreignData(2));
             r[r.size() - 2] = static_cast<char>(r[r.size() - 2] ^ 0x80);
             return r;
         },
         brannoc_wq::ResultRejectedBase + kKey},
        // A line glitch before the frame, and the host stops at the expected length.
        {"stray byte first, cut to the expected length", makeVar("TD", 7, 2, kKey, 1),
         [](const ComFrame &f) { return (QByteArray(1, '\0') + goodReply(f, foreignData(4))).left(f.replyLength); },
         brannoc_wq::ResultRejectedBase + kKey},
    };
    return rows;
}

}  // namespace

TEST_F(MalformedReply, IsRefusedAndLeavesTheImageAlone) {
    const std::vector<Window> windows = {{"M", 0, 64}, {"D", 0, 200}, {"ED", 40, 20}, {"TD", 0, 16}};
    for (const MalformedRow &row : malformedRows()) {
        SCOPED_TRACE(row.name);
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        prefill(d, windows);
        const ComFrame frame = queueAndFrame(d, row.item);
        const std::vector<QByteArray> before = readAll(d, windows);  // a write is in the image once framed
        const QByteArray reply = row.reply(frame);
        EXPECT_EQ(d.dataCom(reply), row.code) << reply.toHex().toStdString();
        EXPECT_EQ(readAll(d, windows), before);
        EXPECT_EQ(framesInFlight(d), 0);
    }
}

// The host gave frame A up (no reply in time), the driver moved on to frame
// B, and A's reply arrives now: handed to DataCom for B it must be refused,
// not stored at B's addresses.
namespace {

struct LateRow {
    const char *name;
    VarItem first;  // A, timed out
    VarItem next;   // B, waiting when A's reply comes
    int code;
};

VarItem atStation(VarItem v, int station) {
    v.station = station;
    return v;
}

const std::vector<LateRow> &lateRows() {
    static const std::vector<LateRow> rows = {
        // Both replies are 7 bytes long: two coil groups, one register.
        {"coil reply for a register read", makeVar("M", 0, 9, 1, 1), makeVar("D", 20, 1, kKey, 2), brannoc_wq::ResultRejectedBase + kKey},
        // Both 8 bytes long: three coil groups, a write acknowledgement.
        {"coil reply for a write", makeVar("M", 0, 17, 1, 1), makeWrite("D", 30, 1, QByteArray::fromHex("3412"), kKey, 2),
         brannoc_wq::ResultRejectedBase + kKey},
        {"longer register reply", makeVar("D", 10, 2, 1, 1), makeVar("D", 20, 1, kKey, 2), brannoc_wq::ResultWrongLengthBase + kKey},
        {"shorter register reply", makeVar("D", 10, 1, 1, 1), makeVar("D", 20, 3, kKey, 2), brannoc_wq::ResultWrongLengthBase + kKey},
        {"write acknowledgement for a read", makeWrite("D", 10, 1, QByteArray::fromHex("0100"), 1, 1),
         makeVar("D", 20, 3, kKey, 2), brannoc_wq::ResultWrongLengthBase + kKey},
        // Per-item stations: the same request to the next controller.
        {"same request, other station", atStation(makeVar("D", 10, 1, 1, 1), 2),
         atStation(makeVar("D", 10, 1, kKey, 2), 3), brannoc_wq::ResultRejectedBase + kKey},
    };
    return rows;
}

}  // namespace

TEST_F(MalformedReply, LateReplyToThePreviousRequestIsRefused) {
    const std::vector<Window> windows = {{"M", 0, 64}, {"D", 0, 64}};
    for (const LateRow &row : lateRows()) {
        SCOPED_TRACE(row.name);
        info.perItemStation = row.first.station != 1 ? 1 : 0;
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        prefill(d, windows);
        const ComFrame a = queueAndFrame(d, row.first);
        EXPECT_EQ(d.dataCom(QByteArray()), brannoc_wq::ResultNoReplyBase + 1);  // A timed out and was given up
        const ComFrame b = queueAndFrame(d, row.next);
        ASSERT_NE(b.requestBytes, a.requestBytes);
        const std::vector<QByteArray> before = readAll(d, windows);

        EXPECT_EQ(d.dataCom(goodReply(a, foreignData(a.replyDataLength))), row.code);
        EXPECT_EQ(readAll(d, windows), before);
    }
}

// A write acknowledgement echoes the address and the value (0x05, 0x06) or
// the quantity (0x10) it answers, so a late acknowledgement of write A can be
// told from one of write B.
TEST_F(MalformedReply, LateWriteAcknowledgementForAnotherWriteIsRefused) {
    struct Row {
        const char *name;
        VarItem first, next;
    } rows[] = {
        {"single register, other address", makeWrite("D", 5, 1, QByteArray::fromHex("3412"), 1, 1),
         makeWrite("D", 6, 1, QByteArray::fromHex("3412"), kKey, 2)},
        {"single register, other value", makeWrite("D", 5, 1, QByteArray::fromHex("3412"), 1, 1),
         makeWrite("D", 5, 1, QByteArray::fromHex("7856"), kKey, 2)},
        {"coil, other state", makeWrite("M", 3, 1, QByteArray(1, '\1'), 1, 1),
         makeWrite("M", 3, 1, QByteArray(1, '\0'), kKey, 2)},
        {"multiple registers, other quantity", makeWrite("D", 10, 2, QByteArray(4, '\1'), 1, 1),
         makeWrite("D", 10, 3, QByteArray(6, '\1'), kKey, 2)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Brannoc_WQ_Series d;
        d.setComInfo(&info);
        d.registCallBack(&recordCallback, 0);
        const ComFrame a = queueAndFrame(d, row.first);
        EXPECT_EQ(d.dataCom(QByteArray()), brannoc_wq::ResultNoReplyBase + 1);
        queueAndFrame(d, row.next);
        EXPECT_EQ(d.dataCom(goodReply(a)), brannoc_wq::ResultRejectedBase + kKey);
        EXPECT_EQ(callbacks().back(), (CallbackRecord{info.hostTag, kKey, 2, 2}));
    }
}
