// SPDX-License-Identifier: Apache-2.0
// One frame of the driver on the line and its reply back to the driver: the
// exchange and the verdict on the reply that the run loop and scan share.
#ifndef BRANNOC_HOST_RUN_FRAME_EXCHANGE_H
#define BRANNOC_HOST_RUN_FRAME_EXCHANGE_H

#include "Brannoc_WQ_Series.h"
#include "host/line/link.h"
#include "host/line/modbus_rtu.h"
#include "host/project/driver_api.h"

#include <QtCore/QByteArray>

namespace host {

// What came of an exchange, as the host judges the reply before the driver
// does. It keeps the exchange's end and the reply's exception code, and
// answers each question from them: a few registers, no copy for the loop.
class ReplyVerdict {
public:
    ReplyVerdict() = default;
    // The verdict on reply, what came on the line for request, on an
    // exchange that ended as end.
    ReplyVerdict(ExchangeEnd end, const char *request, int requestLength, const QByteArray &reply)
        : end_(end), code_(rtu::exceptionCodeOf(request, requestLength, reply)), bytes_(!reply.isEmpty()) {}

    // False when the stop came before the request went out: nothing was
    // sent, so the driver hears nothing of it.
    bool sent() const { return end_ != ExchangeEnd::Stopped; }
    // The line did not stay quiet after the reply: it may be a late or
    // repeated answer to another request. It is not decoded, and the driver
    // is handed no reply for the frame, so that its retry count goes on as
    // for a lost reply and the frame is sent again, or given up, within its
    // budget.
    bool suspect() const { return end_ == ExchangeEnd::Suspect; }
    // The code of a well-formed exception reply to the request (a
    // gateway's included); 0: none, and none for a suspect reply.
    int exception() const { return suspect() ? 0 : code_; }
    // A gateway's 0A or 0B in place of the station's reply (its code; 0:
    // none): the station itself said nothing. Told by the bytes, suspect or
    // not: the gateway's word is never the station's answer.
    int gatewayException() const { return modbus::exceptionFromGateway(code_) ? code_ : 0; }
    // Bytes of the station came: a reply, not a gateway's word for its
    // silence (a suspect reply too: the line carried bytes).
    bool answered() const { return bytes_ && !modbus::exceptionFromGateway(code_); }
    // The controller's own refusal, named with the block: its exception,
    // but not a gateway's, which goes with the station's silence.
    int refusal() const { return modbus::exceptionFromGateway(code_) ? 0 : exception(); }

private:
    ExchangeEnd end_ = ExchangeEnd::Stopped;
    int code_ = 0;  // the reply's exception code as its bytes have it
    bool bytes_ = false;
};

class FrameExchange {
public:
    FrameExchange() = default;
    FrameExchange(const FrameExchange &) = delete;
    FrameExchange &operator=(const FrameExchange &) = delete;

    // Sends the request on the link, takes its reply and judges it.
    ReplyVerdict exchange(Link &link, const char *request, int requestLength, int replyLength) {
        const ExchangeEnd end = link.exchange(request, requestLength, replyLength, &reply_);
        if (end == ExchangeEnd::Stopped) return ReplyVerdict();
        return ReplyVerdict(end, request, requestLength, reply_);
    }
    // The last reply as it came (a suspect one too): for the trace, and for
    // the signs of other stations in it.
    const QByteArray &reply() const { return reply_; }

    // DataCom on the reply of verdict: the driver is handed the reply, or
    // none for a suspect one. Ends the driver's frame.
    brannoc_wq::ResultKind handOver(const DriverApi &api, const ReplyVerdict &verdict) {
        return brannoc_wq::resultMeaning(api.dataCom(verdict.suspect() ? &none_ : &reply_)).kind;
    }
    // How many bytes handOver() handed.
    int handedBytes(const ReplyVerdict &verdict) const { return verdict.suspect() ? none_.size() : reply_.size(); }
    // DataCom with no reply, for a frame that did not go on the line.
    brannoc_wq::ResultKind handOverNone(const DriverApi &api) {
        return brannoc_wq::resultMeaning(api.dataCom(&none_)).kind;
    }

private:
    QByteArray reply_;  // its buffer is reused from request to request
    QByteArray none_;
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_FRAME_EXCHANGE_H
