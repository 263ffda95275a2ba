// Modbus RTU facts the host needs on its side of the line.
#ifndef BRANNOC_HOST_MODBUS_RTU_H
#define BRANNOC_HOST_MODBUS_RTU_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace host::rtu {

constexpr int kCrcLength = 2;
constexpr unsigned kExceptionFlag = 0x80;
constexpr int kExceptionReplyLength = 5;  // station, function|0x80, code, CRC
// Write Multiple Registers carries at most 123 words in one request.
constexpr int kMaxWriteRegisters = 123;

// The exception code's name as the Modbus application protocol gives it,
// e.g. "server device busy" for 0x06.
QString exceptionName(int code);

// What a reply says about itself against the request it answers, for the
// trace: "ok", "CRC error", "wrong station 2", "exception 0x06 (server
// device busy)", "short: 3 of 7 bytes", "no reply", ...
QString describeReply(const QByteArray &request, const QByteArray &reply, int expectedLength);

}  // namespace host::rtu

#endif  // BRANNOC_HOST_MODBUS_RTU_H
