// SPDX-License-Identifier: Apache-2.0
#include "host/line/modbus_rtu.h"

#include "protocol/crc16.h"

namespace host::rtu {

namespace {

QString exceptionName(int code) { return QString::fromLatin1(modbus::exceptionName(code)); }

bool crcHolds(const QByteArray &frame) {
    if (frame.size() < modbus::kCrcLength + 1) return false;
    const int n = frame.size() - modbus::kCrcLength;
    const uint16_t crc = brannoc::protocol::crc16(frame.constData(), static_cast<size_t>(n));
    return static_cast<uint8_t>(frame[n]) == (crc & 0xFF) && static_cast<uint8_t>(frame[n + 1]) == (crc >> 8);
}

}  // namespace

QString exceptionText(int code) {
    return QStringLiteral("%1 (%2)").arg(exceptionName(code), QString::number(code, 16).rightJustified(2, QLatin1Char('0')).toUpper());
}

int exceptionCode(const char *request, int requestLength, const QByteArray &reply) {
    if (reply.size() != modbus::kExceptionReplyLength || requestLength < 2) return 0;
    if (reply[0] != request[0] ||
        static_cast<uint8_t>(reply[1]) != (static_cast<uint8_t>(request[1]) | modbus::kExceptionFlag))
        return 0;
    if (!crcHolds(reply)) return 0;
    return static_cast<uint8_t>(reply[2]);
}

QString describeReply(const QByteArray &request, const QByteArray &reply, int expectedLength) {
    if (reply.isEmpty()) return QStringLiteral("no reply");
    const bool exceptionShape = reply.size() == modbus::kExceptionReplyLength && request.size() >= 2 &&
                                static_cast<uint8_t>(reply[1]) == (static_cast<uint8_t>(request[1]) | modbus::kExceptionFlag);
    if (reply.size() < expectedLength && !exceptionShape)
        return QStringLiteral("short: %1 of %2 bytes").arg(reply.size()).arg(expectedLength);
    if (!crcHolds(reply)) return QStringLiteral("CRC error");
    if (request.size() >= 2 && reply[0] != request[0])
        return QStringLiteral("wrong station %1").arg(static_cast<uint8_t>(reply[0]));
    if (exceptionShape) {
        const int code = static_cast<uint8_t>(reply[2]);
        return QStringLiteral("exception 0x%1 (%2)").arg(code, 2, 16, QLatin1Char('0')).arg(exceptionName(code));
    }
    if (request.size() >= 2 && reply[1] != request[1])
        return QStringLiteral("wrong function 0x%1").arg(static_cast<uint8_t>(reply[1]), 2, 16, QLatin1Char('0'));
    return QStringLiteral("ok");
}

}  // namespace host::rtu
