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

// What a reply says about itself against the request it answers, for the
// trace: "ok", "CRC error", "wrong station 2", "exception 0x06 (server
// device busy)", "short: 3 of 7 bytes", "no reply", ...
QString describeReply(const QByteArray &request, const QByteArray &reply, int expectedLength);

}  // namespace host::rtu

#endif  // BRANNOC_HOST_LINE_MODBUS_RTU_H
