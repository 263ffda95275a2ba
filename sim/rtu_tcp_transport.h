// SPDX-License-Identifier: Apache-2.0
// RTU frames over TCP (--tcp-listen), as a serial device server passes them
// on: no MBAP header, station, PDU and CRC as on the line. It listens on the
// loopback address and serves one connection at a time; the next waits in
// the queue until it closes. TCP has no line silence, so a frame ends where
// its function code says, or at the first length where its CRC is right.
#ifndef BRANNOC_SIM_RTU_TCP_TRANSPORT_H
#define BRANNOC_SIM_RTU_TCP_TRANSPORT_H

#include "sim/options.h"
#include "sim/rtu_transport.h"

#include <string>

namespace brannoc::sim {

class RtuTcpTransport : public RtuTransport {
public:
    RtuTcpTransport(const Options &options, Ledger &ledger);
    ~RtuTcpTransport() override;

    bool open(std::string &error) override;
    std::string announcement() const override;

    // A master that closed its side after its last request still gets that
    // request served and its reply sent, as far as it listens.
    void closeFinished() override;

    int replyFd(int) const override { return connection_; }

private:
    // Without a connection it waits for the next one; a master that has
    // finished sending is not listened to.
    int listeningFd(Clock::time_point now) const override;
    void readable(Clock::time_point now) override;

    void accept();
    void readConnection(Clock::time_point now);
    void closeConnection(const std::string &why);

    int listenPort_;
    int listenFd_ = -1;
    int port_ = 0;  // the port it got
    int connection_ = -1;  // the connection being served; -1 while there is none
    bool peerFinished_ = false;  // the master has closed its side of the connection
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_RTU_TCP_TRANSPORT_H
