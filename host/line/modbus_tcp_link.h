// SPDX-License-Identifier: Apache-2.0
// Modbus TCP (modbus-tcp:HOST:PORT), as Ethernet gateways to an RTU line
// speak it: the request goes out under an MBAP header with the station as
// its unit id and without its CRC; the reply's header must carry the
// request's transaction id, protocol id 0, the unit id and a length a
// reply can have, and the reply is handed to the driver as the RTU frame
// it stands for (unit id, PDU and its CRC), so the driver checks it as any
// other reply.
//
// The transaction id tells a late reply apart: a reply to an earlier
// request is dropped and counted, and the wait goes on within the
// time-out. So no quiet wait comes before a request and no guard after its
// reply (no exchange ends Suspect); what follows a reply in the stream is
// the start of the next one and stays read for it. A header no reply has
// leaves the stream out of step: the connection counts as lost and is made
// again.
#ifndef BRANNOC_HOST_LINE_MODBUS_TCP_LINK_H
#define BRANNOC_HOST_LINE_MODBUS_TCP_LINK_H

#include "host/line/link.h"
#include "host/line/modbus_tcp_frame.h"
#include "host/line/tcp_connection.h"

namespace host {

class ModbusTcpLink final : public Link {
public:
    ModbusTcpLink() = default;
    ~ModbusTcpLink() override { closeLink(); }
    ExchangeEnd exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) override;

private:
    bool openLink(QString *error) override;
    void closeLink() override;

    // The steps of exchange(). The request under its MBAP header in adu_;
    // false when it is not sent (its CRC is not right, or no Modbus TCP
    // request has its length), which the trace says.
    bool wrap(const char *request, int requestLength, quint16 transactionId);
    // Writes all of bytes before deadlineNs; false when the port failed
    // (lost() then says so) or the stop came.
    bool sendAll(const char *bytes, int length, qint64 deadlineNs);
    // Reads until the reply to the transaction comes, within the time-out.
    void awaitReply(quint16 transactionId, quint8 unit, QByteArray *reply);
    enum class Taken { Reply, OutOfStep, NeedMore };
    // The reply to the transaction from what has been read, stale replies
    // before it dropped.
    Taken takeBuffered(quint16 transactionId, quint8 unit, QByteArray *reply);
    void dropStale(const mbtcp::Header &h, int whole, quint16 transactionId);

    TcpConnection connection_;
    // The last request's transaction id, the request as sent, and what has
    // been read of the replies (at most one whole reply and the start of
    // the next: the rest stays in the socket).
    quint16 transactionId_ = 0;
    QByteArray adu_;
    char rx_[mbtcp::kMaxAduLength] = {};
    int rxHave_ = 0;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_MODBUS_TCP_LINK_H
