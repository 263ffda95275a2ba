// SPDX-License-Identifier: Apache-2.0
// RTU over TCP (tcp:HOST:PORT), as serial device servers carry it: the same
// frames, CRC and all, on a TCP stream. The device server sends them on its
// line at --baud, so the host keeps the same silence and counts the
// time-out from the request's end on that line, as on a local port.
#ifndef BRANNOC_HOST_LINE_RTU_OVER_TCP_LINK_H
#define BRANNOC_HOST_LINE_RTU_OVER_TCP_LINK_H

#include "host/line/rtu_link.h"
#include "host/line/tcp_connection.h"

namespace host {

class RtuOverTcpLink final : public RtuLink {
public:
    RtuOverTcpLink();
    ~RtuOverTcpLink() override { closeLink(); }
    bool isModbusTcpReply(const QByteArray &reply, bool suspect) const override;

private:
    bool openLink(QString *error) override;
    void closeLink() override;
    void discardUnsent() override;

    TcpConnection connection_;
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_RTU_OVER_TCP_LINK_H
