// SPDX-License-Identifier: Apache-2.0
// The TCP connection of the two transports over TCP (RTU over TCP to a
// device server, Modbus TCP to a gateway): the server the port name names,
// resolved once and connected within a time-out that a stop cuts short,
// and a connection dropped with what it still holds of a request.
#ifndef BRANNOC_HOST_LINE_TCP_CONNECTION_H
#define BRANNOC_HOST_LINE_TCP_CONNECTION_H

#include <QtCore/QString>

#include <sys/socket.h>

#include <functional>
#include <vector>

namespace host {

// How long a TCP connection may take to come up.
constexpr int kConnectTimeoutMs = 3000;

class TcpConnection {
public:
    // Connects to the server of tcp:HOST:PORT or modbus-tcp:HOST:PORT,
    // asking stopNow at every wake-up of the wait; the connected descriptor
    // (non-blocking, without Nagle's delay), or -1 with *error. The name is resolved at the first call only: a
    // reconnect mid-run uses the same addresses, so that no resolver's wait
    // (which no stop could cut short) comes between the host and its stop.
    int connect(const QString &portName, const std::function<bool()> &stopNow, QString *error);

    // After a request timed out: whether the socket still holds bytes of
    // it, which it would send once the far end takes bytes again. Then the
    // connection is reset (*fd -1) and *reason says so.
    static bool dropHeld(int *fd, QString *reason);

private:
    struct Address {
        int family = 0;
        int socketType = 0;
        int protocol = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    bool resolve(const QString &host, quint16 port, QString *error);
    // Connects the socket fd to one address within the connect's time;
    // false with *why.
    static bool connectSocket(int fd, const Address &a, qint64 deadlineNs, const std::function<bool()> &stopNow,
                              QString *why);

    std::vector<Address> addresses_;  // as resolved at the first connect
};

}  // namespace host

#endif  // BRANNOC_HOST_LINE_TCP_CONNECTION_H
