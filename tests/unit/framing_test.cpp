// SPDX-License-Identifier: Apache-2.0
// Request framing against the byte vectors of the controller's documented
// examples and the standard Modbus CRC check value.
#include "driver_fixture.h"
#include "comm/result_codes.h"
#include "framing/reply_check.h"
#include "framing/request_builder.h"
#include "framing/wire_map.h"
#include "protocol/crc16.h"

#include <gtest/gtest.h>

using namespace brannoc;

namespace {

using testing_support::frameItem;

// fromHex skips characters that are not hex digits, so the rows below can space their bytes for
// reading.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

}  // namespace

TEST(Crc16, KnownAnswers) {
    // CRC-16/MODBUS check value over "123456789".
    EXPECT_EQ(protocol::crc16("123456789", 9), 0x4B37);
    // The CRC is returned as a number while Modbus sends its low byte first: the wire bytes 84 0A
    // are the value 0x0A84. The temporary array lives until the end of the full expression, so its
    // constData pointer holds for the call.
    EXPECT_EQ(protocol::crc16(hex("010300000001").constData(), 6), 0x0A84);  // 01 03 00 00 00 01 84 0A
    // With no bytes nothing is folded in, and the result is the start value 0xFFFF.
    EXPECT_EQ(protocol::crc16("", 0), 0xFFFF);
    // Every length and alignment against the bit-by-bit definition.
    auto bitwise = [](const uint8_t *p, size_t n) {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            // The CRC runs low bit first: a 1 shifted out at the right folds in 0xA001, the Modbus
            // polynomial 0x8005 with its bits reversed. The shift must follow the test of the low
            // bit, which it discards.
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
        return crc;
    };
    uint8_t data[300];
    // The (i >> 3) term shifts the pattern at every eighth byte, so a mix-up between neighbouring
    // blocks of eight shows in the result.
    for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i * 37 + (i >> 3) * 11 + 5);
    // Offsets 0 to 7 give every start position within eight bytes. The length runs from 0 to 300 -
    // offset, so the last byte taken is still inside data; at offset 7 the longest run is 293.
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n = 0; n + offset <= 300; ++n) {
            const uint16_t expected = bitwise(data + offset, n);
            ASSERT_EQ(protocol::crc16(data + offset, n), expected) << n;
            // Each way the CRC is taken: by the tables alone, as on a
            // processor without carry-less multiplication, and by folding.
            ASSERT_EQ(protocol::detail::crc16ByTables(data + offset, n), expected) << n;
#ifdef BRANNOC_CRC_FOLDING
            // The folded form is called only where the processor has the instruction and for 16
            // bytes or more; shorter lengths are checked through the two calls above.
            if (protocol::detail::kProcessorFolds && n >= 16)
                ASSERT_EQ(protocol::detail::crc16Folded(data + offset, n), expected) << n;
#endif
        }
}

// When mapped is false, unit and wire are only fillers and are not compared.
struct WireRow {
    const char *family;
    int address;
    bool mapped;
    Unit unit;
    uint16_t wire;
};

TEST(WireMap, FamilyWindows) {
    // A wire address is a window base plus an offset, and M, D and FD change base at 8000: M7999
    // is 0x1F3F, M8000 is 0x6000 and M8511 is 0x6000 + 511 = 0x61FF. TD has no such split, so
    // TD8000 is 0x3000 + 8000 = 0x4F40. X0 and D8000 share the number 0x4000, and only the unit
    // (coil or register) tells them apart. Names match exactly, so "d" and "D " are unknown. For
    // ED 0xC000, 0x4400 + 0xC000 = 0x10400 keeps its low 16 bits, 0x0400.
    const WireRow rows[] = {
        {"M", 7999, true, Unit::Bit, 0x1F3F},  {"M", 8000, true, Unit::Bit, 0x6000},
        {"M", 8511, true, Unit::Bit, 0x61FF},  {"D", 8000, true, Unit::Word, 0x4000},
        {"D", 7999, true, Unit::Word, 7999},   {"FD", 8000, true, Unit::Word, 0x6800},
        {"FD", 7999, true, Unit::Word, 0x673F}, {"TD", 8000, true, Unit::Word, 0x4F40},
        {"CD", 0, true, Unit::Word, 0x3800},   {"ED", 1, true, Unit::Word, 0x4401},
        {"X", 15, true, Unit::Bit, 0x400F},    {"Y", 0, true, Unit::Bit, 0x4800},
        {"Y", 5, true, Unit::Bit, 0x4805},     {"S", 9000, true, Unit::Bit, 0x5000 + 9000},
        {"T", 1, true, Unit::Bit, 0x6401},     {"C", 2, true, Unit::Bit, 0x6C02},
        {"d", 0, false, Unit::Word, 0},        {"D ", 0, false, Unit::Word, 0},
        {"", 0, false, Unit::Word, 0},         {"XD", 0, false, Unit::Word, 0},
        {"ED", 0xC000, true, Unit::Word, 0x0400},  // the sum wraps at 16 bits
    };
    for (const WireRow &r : rows) {
        SCOPED_TRACE(std::string(r.family) + " " + std::to_string(r.address));
        const WireAddress w = mapToWire(familyFromName(QString::fromLatin1(r.family)), r.address);
        EXPECT_EQ(w.mapped, r.mapped);
        if (!r.mapped) continue;
        EXPECT_EQ(w.unit, r.unit);
        EXPECT_EQ(w.address, r.wire);
    }
}

struct FrameRow {
    const char *name;
    VarItem item;
    bool write;
    // Hex of the whole request, or of the bytes before the CRC where only
    // those are documented; the CRC bytes are checked by the peer test.
    const char *request;
    // A read reply is three header bytes, the data and two CRC bytes: 3 + 20 + 2 = 25 for ten
    // registers. A write is acknowledged by eight bytes without data. All three are 0 for station
    // 0, the Modbus broadcast, which no station answers.
    int replyLength, replyHeaderLength, replyDataLength;
};

TEST(RequestBuilder, ReadAndWriteFrames) {
    // Bit families count in groups of eight coils, so M8000 x 2 asks for 0x10 coils. Item values
    // hold the low byte first and the wire the high byte first: 34 12 goes out as 12 34. Value
    // bytes that are lacking go out as 0, so "34" for two words becomes 00 34 00 00. Station 257
    // goes out as its low byte, 01.
    const FrameRow rows[] = {
        {"D0 x10", frameItem("D", 0, 10), false, "01 03 00 00 00 0A C5 CD", 25, 3, 20},
        {"M8000 x2 groups", frameItem("M", 8000, 2), false, "01 01 60 00 00 10 23 C6", 7, 3, 2},
        {"X8 one group", frameItem("X", 8, 1), false, "01 01 40 08 00 08", 6, 3, 1},
        {"station 257", frameItem("D", 0, 1, 257), false, "01 03 00 00 00 01", 7, 3, 2},
        {"station 0 read", frameItem("D", 0, 1, 0), false, "00 03 00 00 00 01", 0, 0, 0},
        {"Y0 on", frameItem("Y", 0, 1, 1, hex("01")), true, "01 05 48 00 FF 00 9B 9A", 8, 0, 0},
        {"Y0 value 2 is off", frameItem("Y", 0, 1, 1, hex("02")), true, "01 05 48 00 00 00", 8, 0, 0},
        {"D100 single", frameItem("D", 100, 1, 1, hex("3412")), true, "01 06 00 64 12 34 C5 62", 8, 0, 0},
        {"D8000 x2", frameItem("D", 8000, 2, 1, hex("34127856")), true, "01 10 40 00 00 02 04 12 34 56 78 B9 58", 8,
         0, 0},
        {"station 0 write", frameItem("D", 100, 1, 0, hex("3412")), true, "00 06 00 64 12 34", 0, 0, 0},
        {"short value padded", frameItem("D", 100, 2, 1, hex("34")), true, "01 10 00 64 00 02 04 00 34 00 00", 8, 0,
         0},
    };
    for (const FrameRow &r : rows) {
        SCOPED_TRACE(r.name);
        ComFrame frame;
        ASSERT_TRUE(r.write ? buildWriteRequest(r.item, frame) : buildReadRequest(r.item, frame));
        const QByteArray expected = QByteArray::fromHex(QByteArray(r.request));
        // Equal sizes mean that the row lists the CRC too. Otherwise the frame must be exactly two
        // bytes longer, and only the listed bytes are compared.
        const bool withCrc = frame.requestBytes.size() == expected.size();
        if (!withCrc) {
            EXPECT_EQ(frame.requestBytes.size(), expected.size() + 2);
        }
        EXPECT_EQ(frame.requestBytes.left(expected.size()).toHex(' '), expected.toHex(' '));
        EXPECT_EQ(frame.requestLength, frame.requestBytes.size());
        EXPECT_EQ(frame.replyLength, r.replyLength);
        EXPECT_EQ(frame.replyHeaderLength, r.replyHeaderLength);
        EXPECT_EQ(frame.replyDataLength, r.replyDataLength);
        EXPECT_EQ(frame.item.familyName, r.item.familyName);
        // The address stays as given because the bit reads here already start on a group of eight;
        // the later read test covers starts that are moved back.
        EXPECT_EQ(frame.item.address, r.item.address);
        EXPECT_EQ(frame.item.value, r.item.value);
    }
}

// The family addresses each family keeps inside its own wire window: up to
// the next family's base in the same Modbus space (coils or registers).
TEST(WireMap, EachFamilyStaysInItsOwnWindow) {
    struct Row {
        const char *family;
        int64_t address, room;
    };
    // Room counts the units from the address to the window's end, and is 0 outside it. D8000
    // starts at 0x4000 and ED at 0x4400, which leaves 0x400 = 1024, so D9023 is the last D. C
    // starts at 0x6C00 and runs to the end of the 16-bit space: 0x10000 - 0x6C00 = 37888. D7999
    // has room 1, since D8000 lies in another window.
    const Row rows[] = {
        {"X", 0, 2048},    {"X", 2047, 1},    {"X", 2048, 0},   {"Y", 2047, 1},    {"Y", 2048, 0},
        {"M", 0, 8000},    {"M", 7999, 1},    {"M", 8000, 1024}, {"M", 9023, 1},   {"M", 9024, 0},
        {"M", 9030, 0},    {"S", 4095, 1},    {"S", 4096, 0},    {"T", 2047, 1},   {"T", 2048, 0},
        {"C", 37887, 1},   {"C", 37888, 0},   {"D", 7999, 1},    {"D", 8000, 1024}, {"D", 9024, 0},
        {"D", 9500, 0},    {"TD", 2047, 1},   {"TD", 2048, 0},   {"TD", 8000, 0},  {"CD", 2048, 0},
        {"ED", 1023, 1},   {"ED", 1024, 0},   {"ED", 16383, 0},  {"FD", 7999, 1},  {"FD", 8000, 38912},
        {"FD", 46911, 1},  {"FD", 46912, 0},  {"FD", -1, 0},     {"D", -1, 0},     {"Q", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.family) + " " + std::to_string(r.address));
        EXPECT_EQ(roomInWindow(familyFromName(QString::fromLatin1(r.family)), r.address), r.room);
    }
}

// A read asks, from the item's start, for what one request carries inside the
// item's window; the frame's item says how much that was.
TEST(RequestBuilder, ReadsStopAtTheWindowEndAndTheRequestLimit) {
    struct Row {
        const char *name;
        VarItem item;
        const char *request;  // the six bytes before the CRC
        int framedCount, replyDataLength;
        int framedAddress = -1;  // -1: the item's own
    };
    // A bit read is first moved back to its group, then rounded up to whole groups, then cut.
    // M9020 starts at M9016, and only eight coils remain before M9024, so one group is left. M3 x
    // 1 needs coils 0 to 10, hence 16. Y13 x 2 needs 8 to 28, hence 24.
    const Row rows[] = {
        {"D7990 x20 stops at 8000", frameItem("D", 7990, 20), "01 03 1F 36 00 0A", 10, 20},
        {"ED1020 x10 stops at ED1023", frameItem("ED", 1020, 10), "01 03 47 FC 00 04", 4, 8},
        {"D0 x200: 125 registers", frameItem("D", 0, 200), "01 03 00 00 00 7D", 125, 250},
        {"M8000 x300 groups: the upper window", frameItem("M", 8000, 300), "01 01 60 00 04 00", 128, 128},
        {"C0 x300 groups: 2000 coils", frameItem("C", 0, 300), "01 01 6C 00 07 D0", 250, 250},
        // Bit reads start at the group of their first bit: M3 x 1 group
        // covers M3..M10, so M0..M15 is read.
        {"M3 x1 group: from M0, two groups", frameItem("M", 3, 1), "01 01 00 00 00 10", 2, 2, 0},
        {"Y13 x2 groups: from Y8, three groups", frameItem("Y", 13, 2), "01 01 48 08 00 18", 3, 3, 8},
        {"M9020 x1 group: the window ends at M9023", frameItem("M", 9020, 1), "01 01 63 F8 00 08", 1, 1, 9016},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ComFrame frame;
        ASSERT_TRUE(buildReadRequest(r.item, frame));
        EXPECT_EQ(frame.requestBytes.left(6).toHex(' '), hex(r.request).toHex(' '));
        EXPECT_EQ(frame.requestBytes.size(), 8);
        // The framed count can be smaller than the item's, when the read is cut, or larger, when a
        // bit read starts inside a group: M3 x 1 becomes 2.
        EXPECT_EQ(frame.item.count, r.framedCount);
        EXPECT_EQ(frame.item.address, r.framedAddress < 0 ? r.item.address : r.framedAddress);
        EXPECT_EQ(frame.replyDataLength, r.replyDataLength);
        // The five extra bytes are station, function, byte count and the two CRC bytes.
        EXPECT_EQ(frame.replyLength, r.replyDataLength + 5);
    }
}

TEST(RequestBuilder, RefusesWhatCannotBeFramed) {
    ComFrame frame;
    // 77 is a marker: a refused build must leave the caller's frame untouched, so it is checked
    // again after the refusals.
    frame.requestLength = 77;
    EXPECT_FALSE(buildReadRequest(frameItem("Q", 0, 1), frame));
    EXPECT_FALSE(buildReadRequest(frameItem("m", 0, 1), frame));
    // X can be read, as the frames above show, but a write to it is refused.
    EXPECT_FALSE(buildWriteRequest(frameItem("X", 0, 1, 1, hex("01")), frame));
    EXPECT_FALSE(buildWriteRequest(frameItem("", 0, 1, 1, hex("01")), frame));
    EXPECT_EQ(frame.requestLength, 77);

    // Nothing lands in another family's window, goes out as a broadcast by
    // accident, or asks for a quantity no controller accepts.
    struct Row {
        const char *name;
        VarItem item;
        bool write;
    };
    const QByteArray word(2, '\x01');
    // Stations 256, 512, 768 and -256 have a low byte of 0 and would go out as a broadcast, while
    // 257 is accepted above. Unlike a read, a write is never shortened: D9020 x 5 has room for
    // four words and is refused whole, as is D7999 x 2 across the split.
    const Row rows[] = {
        {"ED1024 read (it is FD0)", frameItem("ED", 1024, 1), false},
        {"D9024 read (it is ED0)", frameItem("D", 9024, 1), false},
        {"FD -1 read (it is ED1023)", frameItem("FD", -1, 1), false},
        {"TD8000 read", frameItem("TD", 8000, 1), false},
        {"C37888 read: past the window", frameItem("C", 37888, 1), false},
        {"read count 0", frameItem("D", 0, 0), false},
        {"read count -1", frameItem("D", 0, -1), false},
        {"read station 256", frameItem("D", 0, 1, 256), false},
        {"read station 512", frameItem("D", 0, 1, 512), false},
        {"read station -256", frameItem("D", 0, 1, -256), false},
        {"D9500 write (it is ED476)", frameItem("D", 9500, 1, 1, word), true},
        {"ED1024 write", frameItem("ED", 1024, 1, 1, word), true},
        {"M9030 write (it is T6)", frameItem("M", 9030, 1, 1, hex("01")), true},
        {"FD -1 write", frameItem("FD", -1, 1, 1, word), true},
        {"D9020 x5 write, partly outside", frameItem("D", 9020, 5, 1, QByteArray(10, '\x01')), true},
        {"D7999 x2 write across 8000", frameItem("D", 7999, 2, 1, QByteArray(4, '\x01')), true},
        {"D0 x124 write", frameItem("D", 0, 124, 1, QByteArray(248, '\x01')), true},
        {"D0 x200 write", frameItem("D", 0, 200, 1, QByteArray(400, '\x01')), true},
        {"word write count 0", frameItem("D", 0, 0, 1, hex("00")), true},
        {"word write count -1", frameItem("D", 0, -1, 1, hex("00")), true},
        {"write station 256", frameItem("D", 0, 1, 256, word), true},
        {"coil write station 768", frameItem("Y", 0, 1, 768, hex("01")), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(r.write ? buildWriteRequest(r.item, frame) : buildReadRequest(r.item, frame));
        EXPECT_EQ(frame.requestLength, 77);
    }
    // 123 words is the most one request carries.
    ASSERT_TRUE(buildWriteRequest(frameItem("D", 8901, 123, 1, QByteArray(246, '\x11')), frame));
    // D8901 is 0x4000 + 901 = 0x4385, and 8901 + 123 = 9024 ends exactly at the window's end. The
    // 246 data bytes (F6) follow seven bytes of header and precede two of CRC, 255 in all.
    EXPECT_EQ(frame.requestBytes.left(9).toHex(' '), hex("01 10 43 85 00 7B F6 11 11").toHex(' '));
    EXPECT_EQ(frame.requestLength, 255);
}

// The verdict on a reply, in the header's one vocabulary, and the DataCom
// code each verdict gives. The exception replies are the well-known frames
// of station 1 refusing with code 02 (illegal data address).
TEST(ReplyCheck, VerdictsInTheHeadersVocabulary) {
    using brannoc_wq::ResultKind;
    ComFrame read;
    ASSERT_TRUE(buildReadRequest(frameItem("D", 100, 1), read));
    ComFrame write;
    ASSERT_TRUE(buildWriteRequest(frameItem("D", 5, 1, 1, hex("3412")), write));
    // The rows hold the frame by reference, so read and write must outlive them.
    const struct {
        const char *name;
        const ComFrame &frame;
        QByteArray reply;
        ResultKind verdict;
        int32_t code;  // for key 4
    } rows[] = {
        {"read answered", read, hex("01 03 02 12 34 B5 33"), ResultKind::Good, 1},
        {"nothing came", read, QByteArray(), ResultKind::NoReply, 45},
        {"exception to the read", read, hex("01 83 02 C0 F1"), ResultKind::Exception, 75},
        {"exception to the write", write, hex("01 86 02 C3 A1"), ResultKind::Exception, 75},
        {"exception, CRC missing", read, hex("01 83 02"), ResultKind::WrongLength, 75},
        {"exception, CRC wrong", read, hex("01 83 02 C0 F0"), ResultKind::WrongLength, 75},
        {"exception from another station", read, hex("02 83 02 30 F1"), ResultKind::WrongLength, 75},
        {"exception to another function", write, hex("01 83 02 C0 F1"), ResultKind::WrongLength, 75},
        {"read answered, CRC wrong", read, hex("01 03 02 12 34 B5 34"), ResultKind::Rejected, 15},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // An exception counts only with the right station, the request's function plus 0x80 (83
        // for the read, 86 for the single write) and a good CRC. Failing that, its size is simply
        // not the expected one. The last row has the expected seven bytes, so its bad CRC gives
        // Rejected instead.
        EXPECT_EQ(checkReply(r.frame, r.reply), r.verdict);
        // Exception and WrongLength both give 75 for key 4, so the code alone could not tell them
        // apart; the verdict is compared separately.
        EXPECT_EQ(makeResultCode(4, checkReply(r.frame, r.reply)), r.code);
    }
}
