// SPDX-License-Identifier: Apache-2.0
// Modbus TCP (--modbus-tcp), as an Ethernet gateway in front of the line is:
// libmodbus listens and accepts (modbus_new_tcp, modbus_tcp_listen,
// modbus_tcp_accept) on the loopback address. Requests are taken off each
// connection by their MBAP length field (mbap_frame.h), not by
// modbus_receive(), which waits for the rest of a request however long it
// takes and so could not honour a stop; the unit id picks the station.
// Several connections are served side by side, one request at a time, in
// turn, as a gateway passes them on to its one line.
#ifndef BRANNOC_SIM_MODBUS_TCP_TRANSPORT_H
#define BRANNOC_SIM_MODBUS_TCP_TRANSPORT_H

#include "sim/ledger.h"
#include "sim/mbap_frame.h"
#include "sim/transport.h"

#include <modbus.h>

#include <array>
#include <string>
#include <vector>

namespace brannoc::sim {

// Modbus TCP connections served side by side; one more is closed at once.
constexpr int kMaxModbusConnections = 8;
// A master that takes none of its replies for this long is dropped, so that
// it cannot hold up the other connections.
constexpr int kModbusWriteStallMs = 2000;

class ModbusTcpTransport : public Transport {
public:
    ModbusTcpTransport(int port, Ledger &ledger) : listenPort_(port), ledger_(ledger) {}
    ~ModbusTcpTransport() override;

    bool open(std::string &error) override;
    std::string announcement() const override;

    std::optional<Clock::time_point> wakeAt(bool, Clock::time_point) const override { return std::nullopt; }
    // A connection whose master has finished sending, or whose bytes fill
    // its assembler, is not listened to.
    void watch(bool replyWaiting, Clock::time_point now, std::vector<pollfd> &fds) override;
    void read(const pollfd *fds, size_t count, Clock::time_point now) override;
    // One request from each connection in turn, until a reply has to wait.
    void takeRequests(Clock::time_point now, const Serve &serve) override;
    // A master that closed its side still has its whole requests served first.
    void closeFinished() override;

    ReplyWire wire() const override { return ReplyWire::Mbap; }
    Bytes rtuFrame(const Bytes &request) const override { return rtuFromMbap(request); }
    size_t rtuLength(size_t length) const override { return rtuLengthOfMbap(length); }

    int replyFd(int connection) const override;
    int writeStallMs() const override { return kModbusWriteStallMs; }
    void replyNotSent(int connection) override { closeConnection(connection, "the reply could not be sent"); }

private:
    struct Connection {
        int fd = -1;
        bool finished = false;  // the master has closed its side
        MbapAssembler in;
    };

    void accept();
    void readConnection(int index);
    void closeConnection(int index, const std::string &why);

    int listenPort_;
    Ledger &ledger_;
    modbus_t *server_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;  // the port it got
    std::array<Connection, kMaxModbusConnections> connections_;
    // What watch() asked to poll, in its order: a connection, or -1 for the listening socket.
    std::vector<int> polled_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_MODBUS_TCP_TRANSPORT_H
