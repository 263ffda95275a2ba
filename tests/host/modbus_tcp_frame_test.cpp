// SPDX-License-Identifier: Apache-2.0
// The MBAP wrap and unwrap of modbus-tcp: ports. Every RTU frame and its
// Modbus TCP twin below is literal, as pymodbus's RTU and socket framers
// build the same message (ModbusRtuFramer / ModbusSocketFramer
// .buildPacket); none is made by the code under test.
#include "host/line/modbus_tcp_frame.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

namespace {

using namespace host::mbtcp;

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

struct FramePair {
    const char *what;
    const char *rtu;
    const char *tcp;
    uint16_t transactionId;
};

const FramePair kPairs[] = {
    {"read holding registers", "01030000000ac5cd", "000100000006" "01030000000a", 0x0001},
    {"write multiple registers", "11100007000204004dffff772e", "12340000000b" "11100007000204004dffff", 0x1234},
    {"read coils, station 247, the last transaction id", "f701001300251882", "ffff00000006" "f70100130025",
     0xFFFF},
    {"broadcast write single register", "00060001000399da", "000500000006" "000600010003", 0x0005},
};

// Replies: pymodbus's ReadHoldingRegistersResponse and ExceptionResponse.
const FramePair kReplies[] = {
    {"two registers from station 2", "0203041111222204b3", "000900000007" "02030411112222", 0x0009},
    {"exception 02 to a read", "018302c0f1", "010200000003" "018302", 0x0102},
};

TEST(ModbusTcpFrame, RequestsAreWrappedAsPymodbusFramesThem) {
    for (const FramePair &p : kPairs) {
        const QByteArray rtu = hex(p.rtu);
        QByteArray adu = "left over";
        EXPECT_EQ(wrapRequest(rtu.constData(), rtu.size(), p.transactionId, &adu), WrapResult::Ok) << p.what;
        EXPECT_EQ(adu.toHex(), hex(p.tcp).toHex()) << p.what;
    }
}

TEST(ModbusTcpFrame, RequestsThatCannotGoOutAreNotWrapped) {
    // The driver's CRC must be right: one bit off in either CRC byte or in
    // the frame, and nothing is sent.
    const struct {
        const char *what;
        QByteArray rtu;
        WrapResult result;
    } rows[] = {
        {"CRC low byte", hex("01030000000ac4cd"), WrapResult::BadCrc},
        {"CRC high byte", hex("01030000000ac5cc"), WrapResult::BadCrc},
        {"a frame byte", hex("01030000000bc5cd"), WrapResult::BadCrc},
        {"CRC bytes swapped", hex("01030000000acdc5"), WrapResult::BadCrc},
        {"station and CRC only", hex("01ffff"), WrapResult::TooShort},
        {"nothing", QByteArray(), WrapResult::TooShort},
        // 255 bytes of unit id and PDU: one more than the length field holds
        // (the length is checked before the CRC).
        {"a PDU of 254 bytes", QByteArray(257, '\x01'), WrapResult::TooLong},
    };
    for (const auto &r : rows) {
        QByteArray adu = "left over";
        EXPECT_EQ(wrapRequest(r.rtu.constData(), r.rtu.size(), 7, &adu), r.result) << r.what;
        EXPECT_TRUE(adu.isEmpty()) << r.what;
    }
}

TEST(ModbusTcpFrame, RepliesBecomeTheRtuFramesTheDriverChecks) {
    for (const FramePair &p : kReplies) {
        const QByteArray adu = hex(p.tcp);
        ASSERT_GE(adu.size(), kHeaderLength) << p.what;
        const Header h = readHeader(adu.constData());
        EXPECT_EQ(h.transactionId, p.transactionId) << p.what;
        EXPECT_EQ(h.length, adu.size() - 6) << p.what;
        EXPECT_EQ(checkHeader(h, p.transactionId, static_cast<uint8_t>(adu[6])), HeaderCheck::Match) << p.what;
        QByteArray rtu = "left over, longer than any of the replies";
        rebuildRtu(adu.constData() + 6, h.length, &rtu);
        EXPECT_EQ(rtu.toHex(), hex(p.rtu).toHex()) << p.what;
    }
}

TEST(ModbusTcpFrame, HeadersAreCheckedAgainstTheRequest) {
    const struct {
        const char *what;
        const char *header;
        uint16_t transactionId;
        uint8_t unit;
        HeaderCheck check;
    } rows[] = {
        {"the request's", "12340000000611", 0x1234, 0x11, HeaderCheck::Match},
        {"an earlier transaction", "12330000000611", 0x1234, 0x11, HeaderCheck::Stale},
        {"transaction id bytes swapped", "34120000000611", 0x1234, 0x11, HeaderCheck::Stale},
        {"another unit", "12340000000612", 0x1234, 0x11, HeaderCheck::OtherUnit},
        {"protocol id 1", "12340001000611", 0x1234, 0x11, HeaderCheck::Broken},
        {"protocol id in the high byte", "12340100000611", 0x1234, 0x11, HeaderCheck::Broken},
        {"length 1: a unit id and no function", "12340000000111", 0x1234, 0x11, HeaderCheck::Broken},
        {"length 0", "12340000000011", 0x1234, 0x11, HeaderCheck::Broken},
        {"length 2: the shortest", "12340000000211", 0x1234, 0x11, HeaderCheck::Match},
        {"length 254: the longest", "1234000000fe11", 0x1234, 0x11, HeaderCheck::Match},
        {"length 255", "1234000000ff11", 0x1234, 0x11, HeaderCheck::Broken},
        {"length 0x0106", "12340000010611", 0x1234, 0x11, HeaderCheck::Broken},
        // A broken header is broken whatever its transaction id: the stream
        // cannot be followed past it.
        {"stale and broken", "00010000ffff11", 0x1234, 0x11, HeaderCheck::Broken},
    };
    for (const auto &r : rows) {
        const QByteArray h = hex(r.header);
        ASSERT_EQ(h.size(), kHeaderLength) << r.what;
        EXPECT_EQ(checkHeader(readHeader(h.constData()), r.transactionId, r.unit), r.check) << r.what;
    }
}

// What a tcp: (RTU over TCP) line hears from a Modbus TCP server: its
// replies are MBAP frames, which the driver sees as RTU replies whose CRC
// fails. The server takes the request's station and function code for its
// transaction id and echoes them.
TEST(ModbusTcpFrame, AModbusTcpReplyIsToldFromAnRtuReply) {
    const struct {
        const char *what;
        QByteArray bytes;
        int total;  // bytes received in all (the rest came after the reply's length)
        bool mbap;
    } rows[] = {
        {"exception 0B to an RTU read taken for a header", hex("0103000000" "03c48b0b"), 9, true},
        {"the same, 7 bytes of it read and 2 after", hex("0103000000" "03c48b"), 9, true},
        {"pymodbus's exception 02", hex("010200000003" "018302"), 9, true},
        {"pymodbus's two registers", hex("000900000007" "02030411112222"), 13, true},
        {"length field 3, 10 bytes came", hex("0103000000" "03c48b0b00"), 10, false},
        {"protocol id 1", hex("0103000100" "03c48b0b"), 9, false},
        {"length field 1", hex("01030000000" "1c4"), 7, false},
        {"shorter than a header", hex("010300000003"), 6, false},
        // RTU replies (pymodbus's RtuFramer): their CRC holds, whatever their
        // bytes look like.
        {"RTU echo of a write of 2 to register 0", hex("010600000002080b"), 8, false},
        {"RTU reply of one register", hex("01030200057847"), 7, false},
        {"RTU exception 02", hex("018302c0f1"), 5, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(looksLikeMbapReply(r.bytes.constData(), r.bytes.size(), r.total), r.mbap) << r.what;
}

}  // namespace
