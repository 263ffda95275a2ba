// SPDX-License-Identifier: Apache-2.0
#include "host/line/modbus_tcp_frame.h"

#include "protocol/crc16.h"

#include <cstring>

namespace host::mbtcp {

namespace {

// Converts between RTU frames and Modbus TCP messages in memory. wrapRequest() checks a request's
// CRC and swaps it for a header; for the answer, readHeader() and checkHeader() tell whether it
// belongs to the request, and rebuildRtu() gives it a CRC again. looksLikeMbapReply() serves RTU
// lines instead, spotting replies framed for Modbus TCP. The caller supplies transaction ids and
// buffers, so no state is kept here.
constexpr int kCrcLength = 2;

uint16_t frameCrc(const char *bytes, int length) {
    return brannoc::protocol::crc16(reinterpret_cast<const uint8_t *>(bytes), static_cast<size_t>(length));
}

// No request: an empty *adu.
WrapResult refused(QByteArray *adu, WrapResult why) {
    adu->clear();
    return why;
}

uint16_t be16(const char *p) {
    // Through uint8_t, because a plain char may be signed and a byte from 0x80 up would spoil the
    // sum; 01 02 gives 258.
    return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}

}  // namespace

WrapResult wrapRequest(const char *rtu, int length, uint16_t transactionId, QByteArray *adu) {
    if (!rtu || length < 2 + kCrcLength) return refused(adu, WrapResult::TooShort);
    const int unitAndPdu = length - kCrcLength;
    if (unitAndPdu > kMaxLengthField) return refused(adu, WrapResult::TooLong);
    const uint16_t crc = frameCrc(rtu, unitAndPdu);
    // On the line the CRC goes low byte first.
    if (static_cast<uint8_t>(rtu[unitAndPdu]) != (crc & 0xFFu) ||
        static_cast<uint8_t>(rtu[unitAndPdu + 1]) != (crc >> 8))
        return refused(adu, WrapResult::BadCrc);
    // Written in place: the buffer of the last request is used again.
    adu->resize(kHeaderLength - 1 + unitAndPdu);
    char *out = adu->data();
    out[0] = static_cast<char>(transactionId >> 8);
    out[1] = static_cast<char>(transactionId & 0xFFu);
    out[2] = '\0';
    out[3] = '\0';
    // The length counts station and PDU: an 8-byte RTU request gives 00 06 here and 12 bytes in
    // all.
    out[4] = static_cast<char>(unitAndPdu >> 8);
    out[5] = static_cast<char>(unitAndPdu & 0xFF);
    // The station lands at offset 6, so this copy also fills in the header's unit id.
    std::memcpy(out + kHeaderLength - 1, rtu, static_cast<size_t>(unitAndPdu));
    return WrapResult::Ok;
}

Header readHeader(const char *bytes) {
    Header h;
    // Seven readable bytes are the caller's duty; nothing here checks for them.
    h.transactionId = be16(bytes);
    h.protocolId = be16(bytes + 2);
    h.length = be16(bytes + 4);
    h.unit = static_cast<uint8_t>(bytes[6]);
    return h;
}

HeaderCheck checkHeader(const Header &h, uint16_t transactionId, uint8_t unit) {
    // Comes first because a caller finds the end of the message from this length.
    if (h.protocolId != 0 || h.length < kMinLengthField || h.length > kMaxLengthField) return HeaderCheck::Broken;
    // Tested before the unit, so a late reply from another unit counts as stale, not as an answer
    // to this request.
    if (h.transactionId != transactionId) return HeaderCheck::Stale;
    if (h.unit != unit) return HeaderCheck::OtherUnit;
    return HeaderCheck::Match;
}

bool looksLikeMbapReply(const char *bytes, int length, int total) {
    if (!bytes || length < kHeaderLength) return false;
    const Header h = readHeader(bytes);
    if (h.protocolId != 0 || h.length < kMinLengthField || h.length > kMaxLengthField ||
        total != kHeaderLength - 1 + h.length)
        return false;
    // An RTU reply is taken whole by the driver; one whose CRC holds is
    // what it says, however its first bytes read.
    if (length != total || length < 2 + kCrcLength) return true;
    // Reached only with the whole reply at hand; a CRC that holds makes it an RTU frame and the
    // result false.
    const uint16_t crc = frameCrc(bytes, length - kCrcLength);
    return static_cast<uint8_t>(bytes[length - 2]) != (crc & 0xFFu) ||
           static_cast<uint8_t>(bytes[length - 1]) != (crc >> 8);
}

void rebuildRtu(const char *unitAndPdu, int length, QByteArray *rtu) {
    // The source must lie outside *rtu, whose buffer may move here. A length of 5 makes a 7-byte
    // frame.
    rtu->resize(length + kCrcLength);
    char *out = rtu->data();
    for (int i = 0; i < length; ++i) out[i] = unitAndPdu[i];
    const uint16_t crc = frameCrc(out, length);
    out[length] = static_cast<char>(crc & 0xFFu);
    out[length + 1] = static_cast<char>(crc >> 8);
}

}  // namespace host::mbtcp
