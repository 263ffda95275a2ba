// SPDX-License-Identifier: Apache-2.0
// Modbus RTU facts the host needs on its side of the line.
#ifndef BRANNOC_HOST_LINE_MODBUS_RTU_H
#define BRANNOC_HOST_LINE_MODBUS_RTU_H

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
// "illegal data address (02)": the name and the code, as the host's
// messages give a controller's refusal.
QString exceptionText(int code);
// The exception code (1..255) when reply is a well-formed exception reply
// to request: 5 bytes, the request's station, the request's function with
// 0x80 set, the CRC holding; else 0.
int exceptionCode(const char *request, int requestLength, const QByteArray &reply);
// exceptionCode for every reply: only one of an exception's length is looked at.
inline int exceptionCodeOf(const char *request, int requestLength, const QByteArray &reply) {
    return reply.size() == kExceptionReplyLength ? exceptionCode(request, requestLength, reply) : 0;
}
// Exceptions 01, 02 and 03 say the controller checked the request and did
// not carry it out; after any other (04 device failure, 06 busy, ...) it may
// have acted on it.
inline bool exceptionRefuses(int code) { return code >= 0x01 && code <= 0x03; }
// Exceptions 0A (path unavailable) and 0B (target device failed to respond)
// come from a gateway in front of the line, in place of the station's
// reply: the station itself said nothing.
inline bool exceptionFromGateway(int code) { return code == 0x0A || code == 0x0B; }

// What is wrong with a reply to a request of this station and function, as
// a master finds it out: the first fault found names it. None: it answers
// the request as far as its station, function and CRC tell (the driver
// checks the rest). function -1: the request's function is not known; a
// reply with the exception flag in its function is then taken for an
// exception reply, and Exception means only its shape (exceptionCode says
// whether it is well formed).
enum class ReplyFault {
    None,
    NoReply,        // no byte came
    Short,          // fewer bytes than the answer has, and not an exception reply
    Crc,            // its CRC does not hold
    WrongStation,   // another station's address
    Exception,      // an exception reply (function | 0x80)
    WrongFunction,  // another function
};
ReplyFault replyFault(int station, int function, const QByteArray &reply, int expectedLength);

// What a reply says about itself against the request it answers, for the
// trace: "ok", "CRC error", "wrong station 2", "exception 0x06 (server
// device busy)", "short: 3 of 7 bytes", "no reply", ...
QString describeReply(const QByteArray &request, const QByteArray &reply, int expectedLength);

}  // namespace host::rtu

#endif  // BRANNOC_HOST_LINE_MODBUS_RTU_H
