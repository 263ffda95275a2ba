// SPDX-License-Identifier: Apache-2.0
// The host's side of Modbus RTU: a controller's exception replies and
// what a reply says of itself, as the host's messages and trace give them.
// The facts (function codes, lengths, limits, the exception codes, their
// names and meanings) are protocol/modbus.h's, as host::modbus.
#ifndef BRANNOC_HOST_LINE_MODBUS_RTU_H
#define BRANNOC_HOST_LINE_MODBUS_RTU_H

#include "protocol/modbus.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace host {
namespace modbus = brannoc::modbus;
}  // namespace host

namespace host::rtu {

// "illegal data address (02)": the name and the code, as the host's
// messages give a controller's refusal.
QString exceptionText(int code);
// The exception code (1..255) when reply is a well-formed exception reply
// to request: 5 bytes, the request's station, the request's function with
// 0x80 set, the CRC holding; else 0.
int exceptionCode(const char *request, int requestLength, const QByteArray &reply);
// exceptionCode for every reply: only one of an exception's length is looked at.
inline int exceptionCodeOf(const char *request, int requestLength, const QByteArray &reply) {
    return reply.size() == modbus::kExceptionReplyLength ? exceptionCode(request, requestLength, reply) : 0;
}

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
