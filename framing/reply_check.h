// SPDX-License-Identifier: Apache-2.0
// The check of a reply against the request it answers, beside the builders
// that decided what the reply must look like (ComFrame's reply fields).
#ifndef BRANNOC_FRAMING_REPLY_CHECK_H
#define BRANNOC_FRAMING_REPLY_CHECK_H

#include "Brannoc_WQ_Series.h"
#include "protocol/modbus.h"

namespace brannoc {

// The verdict on a reply is a brannoc_wq::ResultKind:
//   Good         an answer to this request; for a read its data may be decoded
//   Rejected     CRC failed, or the reply answers another station or request
//   NoReply      nothing came where a reply was expected
//   WrongLength  not the length the request's answer has
//   Exception    the station's exception reply to this request (station,
//                function | 0x80, exception code, good CRC)
// Pure: length, CRC, station, function code, and for a read the byte count
// the request asked for, for a write the echo of its address and value
// (0x05, 0x06) or quantity (0x10), each as the request's own function code
// says. A station-0 request expects no reply.
brannoc_wq::ResultKind checkReply(const ComFrame &frame, const QByteArray &reply);

// The frame's request reads (0x01, 0x03): an accepted reply to it carries
// data to decode.
inline bool isReadRequest(const ComFrame &frame) {
    return frame.requestBytes.size() >= 2 &&
           modbus::isReadFunction(static_cast<uint8_t>(frame.requestBytes.constData()[1]));
}

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_REPLY_CHECK_H
