#include "framing/reply_check.h"

#include "framing/modbus_limits.h"
#include "protocol/crc16.h"

#include <cstring>

namespace brannoc {

ReplyVerdict checkReply(const ComFrame &frame, const QByteArray &reply) {
    const int length = reply.size();
    if (length == 0 && frame.replyLength != 0) return ReplyVerdict::NoReply;
    if (length != frame.replyLength) return ReplyVerdict::WrongLength;
    // A request to station 0 is answered by nobody.
    if (frame.item.station == 0 && length == 0) return ReplyVerdict::Accepted;
    if (length < modbus::kCrcLength) return ReplyVerdict::Rejected;

    const auto *bytes = reinterpret_cast<const uint8_t *>(reply.constData());
    const uint16_t crc = protocol::crc16(bytes, static_cast<size_t>(length - modbus::kCrcLength));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8)) return ReplyVerdict::Rejected;

    // The reply must answer the request that was sent: same station and
    // function code, for a read the byte count the request asked for, for a
    // write the echo of the request. Anything else is another station's or
    // another request's reply. The request itself says what it asked for,
    // whatever the item's operation field holds.
    const auto *request = reinterpret_cast<const uint8_t *>(frame.requestBytes.constData());
    if (length < 3 || frame.requestBytes.size() < 2 || bytes[0] != request[0] || bytes[1] != request[1])
        return ReplyVerdict::Rejected;
    if (modbus::isReadFunction(request[1]))
        return bytes[2] == frame.replyDataLength ? ReplyVerdict::Accepted : ReplyVerdict::Rejected;
    switch (request[1]) {
    case modbus::kWriteSingleCoil:
    case modbus::kWriteSingleRegister:
    case modbus::kWriteMultipleRegisters:
        // A late acknowledgement of another write does not finish this one.
        if (length < 6 || frame.requestBytes.size() < 6 || std::memcmp(bytes + 2, request + 2, 4) != 0)
            return ReplyVerdict::Rejected;
        return ReplyVerdict::Accepted;
    default:
        return ReplyVerdict::Rejected;
    }
}

}  // namespace brannoc
