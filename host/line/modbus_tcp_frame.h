// SPDX-License-Identifier: Apache-2.0
// Modbus TCP framing: the driver's RTU frames wrapped in an MBAP header
// (transaction id, protocol id 0, length, unit id) with the CRC left off,
// as Ethernet gateways to an RTU line take them, and their replies turned
// back into RTU frames for the driver.
#ifndef BRANNOC_HOST_LINE_MODBUS_TCP_FRAME_H
#define BRANNOC_HOST_LINE_MODBUS_TCP_FRAME_H

#include <QtCore/QByteArray>

#include <cstdint>

namespace host::mbtcp {

constexpr int kHeaderLength = 7;  // transaction id, protocol id, length (2 bytes each), unit id
// The length field counts the unit id and the PDU: at least a function
// code, at most a 253-byte PDU.
constexpr int kMinLengthField = 2;
constexpr int kMaxLengthField = 254;
constexpr int kMaxAduLength = kHeaderLength - 1 + kMaxLengthField;

enum class WrapResult {
    Ok,
    TooShort,  // less than station, function code and CRC
    TooLong,   // a PDU longer than 253 bytes
    BadCrc,    // the frame's CRC is not its bytes' CRC: nothing is sent
};

// The RTU request (station, PDU, CRC) as a Modbus TCP request under the
// transaction id: the station becomes the unit id, the CRC is checked and
// left off. *adu is emptied unless the result is Ok.
WrapResult wrapRequest(const char *rtu, int length, uint16_t transactionId, QByteArray *adu);

struct Header {
    uint16_t transactionId = 0;
    uint16_t protocolId = 0;
    uint16_t length = 0;
    uint8_t unit = 0;
};

// The first kHeaderLength bytes of a reply.
Header readHeader(const char *bytes);

enum class HeaderCheck {
    Match,      // the reply to the request, from its unit
    OtherUnit,  // the request's transaction id from another unit id
    Stale,      // another transaction id: a late reply to an earlier request
    Broken,     // protocol id not 0, or a length no reply has: the stream is out of step
};

HeaderCheck checkHeader(const Header &h, uint16_t transactionId, uint8_t unit);

// Whether bytes heard on an RTU over TCP line (the first length of the
// total received) are a Modbus TCP reply: an MBAP header with protocol id 0
// and a length field that counts the rest, and not an RTU frame whose CRC
// holds. A line that hears one is talking to a Modbus TCP server.
bool looksLikeMbapReply(const char *bytes, int length, int total);

// The unit id and PDU (the reply after its first six bytes, length-field
// bytes long) as an RTU frame: the same bytes with their CRC after them.
void rebuildRtu(const char *unitAndPdu, int length, QByteArray *rtu);

}  // namespace host::mbtcp

#endif  // BRANNOC_HOST_LINE_MODBUS_TCP_FRAME_H
