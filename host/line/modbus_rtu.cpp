// SPDX-License-Identifier: Apache-2.0
#include "host/line/modbus_rtu.h"

#include "protocol/crc16.h"

namespace host::rtu {

namespace {

// Judges a reply frame against the request it should answer and puts the verdict into words.
// replyFault() runs its checks in a fixed order and describeReply() turns the result into trace
// text, while exceptionCode() decides by itself whether a reply is a well-formed refusal. Both
// judgements rest on crcHolds(), and no state is kept between calls.
QString exceptionName(int code) { return QString::fromLatin1(modbus::exceptionName(code)); }

bool crcHolds(const QByteArray &frame) {
    // At least one byte must stand before the CRC, which also keeps both reads below inside the
    // frame.
    if (frame.size() < modbus::kCrcLength + 1) return false;
    const int n = frame.size() - modbus::kCrcLength;
    const uint16_t crc = brannoc::protocol::crc16(frame.constData(), static_cast<size_t>(n));
    // The CRC travels low byte first: 0x1234 arrives as 34 12.
    return static_cast<uint8_t>(frame[n]) == (crc & 0xFF) && static_cast<uint8_t>(frame[n + 1]) == (crc >> 8);
}

}  // namespace

QString exceptionText(int code) {
    // Code 10 becomes "a", then "0a", then "0A"; toUpper() touches the digits only, not the name.
    return QStringLiteral("%1 (%2)").arg(exceptionName(code), QString::number(code, 16).rightJustified(2, QLatin1Char('0')).toUpper());
}

int exceptionCode(const char *request, int requestLength, const QByteArray &reply) {
    if (reply.size() != modbus::kExceptionReplyLength || requestLength < 2) return 0;
    // A request with function 0x03 is refused with 0x83 from the same station.
    if (reply[0] != request[0] ||
        static_cast<uint8_t>(reply[1]) != (static_cast<uint8_t>(request[1]) | modbus::kExceptionFlag))
        return 0;
    if (!crcHolds(reply)) return 0;
    return static_cast<uint8_t>(reply[2]);
}

ReplyFault replyFault(int station, int function, const QByteArray &reply, int expectedLength) {
    if (reply.isEmpty()) return ReplyFault::NoReply;
    // The length is tested first, so reply[1] is read only where it exists.
    const bool exceptionShape =
        reply.size() == modbus::kExceptionReplyLength &&
        (function < 0 ? (static_cast<uint8_t>(reply[1]) & modbus::kExceptionFlag) != 0
                      : static_cast<uint8_t>(reply[1]) == (static_cast<uint8_t>(function) | modbus::kExceptionFlag));
    // A 5-byte exception passes here even when 7 bytes were expected.
    if (reply.size() < expectedLength && !exceptionShape) return ReplyFault::Short;
    // Checked before the station and function, since a damaged frame could name any of either.
    if (!crcHolds(reply)) return ReplyFault::Crc;
    if (station >= 0 && static_cast<uint8_t>(reply[0]) != station) return ReplyFault::WrongStation;
    // Must precede the function test, which would call the flagged function byte a wrong function.
    if (exceptionShape) return ReplyFault::Exception;
    if (function >= 0 && static_cast<uint8_t>(reply[1]) != function) return ReplyFault::WrongFunction;
    return ReplyFault::None;
}

QString describeReply(const QByteArray &request, const QByteArray &reply, int expectedLength) {
    const bool known = request.size() >= 2;
    // With fewer than two request bytes, -1 for both switches off the station and function
    // comparisons.
    switch (replyFault(known ? static_cast<uint8_t>(request[0]) : -1, known ? static_cast<uint8_t>(request[1]) : -1,
                       reply, expectedLength)) {
    case ReplyFault::NoReply: return QStringLiteral("no reply");
    case ReplyFault::Short: return QStringLiteral("short: %1 of %2 bytes").arg(reply.size()).arg(expectedLength);
    case ReplyFault::Crc: return QStringLiteral("CRC error");
    case ReplyFault::WrongStation: return QStringLiteral("wrong station %1").arg(static_cast<uint8_t>(reply[0]));
    case ReplyFault::Exception: {
        const int code = static_cast<uint8_t>(reply[2]);
        return QStringLiteral("exception 0x%1 (%2)").arg(code, 2, 16, QLatin1Char('0')).arg(exceptionName(code));
    }
    case ReplyFault::WrongFunction:
        return QStringLiteral("wrong function 0x%1").arg(static_cast<uint8_t>(reply[1]), 2, 16, QLatin1Char('0'));
    case ReplyFault::None: break;
    }
    return QStringLiteral("ok");
}

}  // namespace host::rtu
