// SPDX-License-Identifier: Apache-2.0
#include "framing/reply_check.h"

#include "protocol/crc16.h"
#include "protocol/modbus.h"

#include <cstring>

namespace brannoc {
namespace {

using brannoc_wq::ResultKind;

bool crcHolds(const uint8_t *bytes, int length) {
    const uint16_t crc = protocol::crc16(bytes, static_cast<size_t>(length - modbus::kCrcLength));
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

// The station's exception reply to this request: its station, the request's
// function code with the exception flag, a code, a good CRC.
bool isExceptionTo(const QByteArray &request, const uint8_t *bytes, int length) {
    return length == modbus::kExceptionReplyLength && request.size() >= 2 &&
           bytes[0] == static_cast<uint8_t>(request.constData()[0]) &&
           bytes[1] == (static_cast<uint8_t>(request.constData()[1]) | modbus::kExceptionFlag) &&
           crcHolds(bytes, length);
}

}  // namespace

ResultKind checkReply(const ComFrame &frame, const QByteArray &reply) {
    const int length = reply.size();
    if (length == 0 && frame.replyLength != 0) return ResultKind::NoReply;
    const auto *bytes = reinterpret_cast<const uint8_t *>(reply.constData());
    if (length != frame.replyLength)
        return isExceptionTo(frame.requestBytes, bytes, length) ? ResultKind::Exception : ResultKind::WrongLength;
    // A request to station 0 is answered by nobody.
    if (frame.item.station == 0 && length == 0) return ResultKind::Good;
    if (length < modbus::kCrcLength || !crcHolds(bytes, length)) return ResultKind::Rejected;

    // The reply must answer the request that was sent: same station and
    // function code, for a read the byte count the request asked for, for a
    // write the echo of the request. Anything else is another station's or
    // another request's reply. The request itself says what it asked for,
    // whatever the item's operation field holds.
    const auto *request = reinterpret_cast<const uint8_t *>(frame.requestBytes.constData());
    if (length < modbus::kReadReplyHeaderLength || frame.requestBytes.size() < 2) return ResultKind::Rejected;
    if (bytes[0] != request[0] || bytes[1] != request[1]) return ResultKind::Rejected;
    if (modbus::isReadFunction(request[1]))
        return bytes[2] == frame.replyDataLength ? ResultKind::Good : ResultKind::Rejected;
    switch (request[1]) {
    case modbus::kWriteSingleCoil:
    case modbus::kWriteSingleRegister:
    case modbus::kWriteMultipleRegisters: {
        // A late acknowledgement of another write does not finish this one.
        constexpr int echoEnd = modbus::kWriteEchoOffset + modbus::kWriteEchoLength;
        if (length < echoEnd || frame.requestBytes.size() < echoEnd ||
            std::memcmp(bytes + modbus::kWriteEchoOffset, request + modbus::kWriteEchoOffset,
                        modbus::kWriteEchoLength) != 0)
            return ResultKind::Rejected;
        return ResultKind::Good;
    }
    default:
        return ResultKind::Rejected;
    }
}

}  // namespace brannoc
