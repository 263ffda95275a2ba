// SPDX-License-Identifier: Apache-2.0
#include "host/line/tcp_connection.h"

#include "host/line/monotonic_clock.h"
#include "host/line/line_settings.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

int TcpConnection::connect(const QString &portName, const std::function<bool()> &stopNow, QString *error) {
    QString host;
    quint16 port = 0;
    bool tcp = false;
    if (!parseTcpPort(portName, &host, &port, &tcp) || host.isEmpty()) {
        *error = QStringLiteral("%1 is not %2:HOST:PORT")
                     .arg(portName, portKind(portName) == PortKind::ModbusTcp ? QStringLiteral("modbus-tcp")
                                                                              : QStringLiteral("tcp"));
        return -1;
    }
    if (addresses_.empty() && !resolve(host, port, error)) return -1;
    // Non-blocking from the start: a server whose accept queue is full
    // drops the handshake and a blocking connect would wait minutes for
    // the kernel's retries. The connect gets kConnectTimeoutMs for all the
    // addresses together and ends at once on a stop.
    const qint64 deadlineNs = monotonicNs() + static_cast<qint64>(kConnectTimeoutMs) * 1000000;
    int fd = -1;
    QString why;
    for (const Address &a : addresses_) {
        fd = ::socket(a.family, a.socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
        if (fd < 0) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            continue;
        }
        if (connectSocket(fd, a, deadlineNs, stopNow, &why)) break;
        ::close(fd);
        fd = -1;
        if (stopNow() || monotonicNs() >= deadlineNs) break;
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(port).arg(why);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool TcpConnection::resolve(const QString &host, quint16 port, QString *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0) {
        *error = QStringLiteral("cannot resolve %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    for (addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address t;
        t.family = a->ai_family;
        t.socketType = a->ai_socktype;
        t.protocol = a->ai_protocol;
        std::memcpy(&t.address, a->ai_addr, a->ai_addrlen);
        t.length = a->ai_addrlen;
        addresses_.push_back(t);
    }
    freeaddrinfo(found);
    return true;
}

bool TcpConnection::connectSocket(int fd, const Address &a, qint64 deadlineNs, const std::function<bool()> &stopNow,
                                  QString *why) {
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&a.address), a.length);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        pollfd w{fd, POLLOUT, 0};
        int ready = 0;
        for (;;) {
            const qint64 leftNs = deadlineNs - monotonicNs();
            if (leftNs <= 0 || stopNow()) break;
            w.revents = 0;
            const timespec ts = sleepOf(leftNs);
            ready = ::ppoll(&w, 1, &ts, nullptr);
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        }
        if (ready < 0 && errno != EINTR) {
            rc = -1;
        } else if (ready > 0) {
            int soError = 0;
            socklen_t len = sizeof soError;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
            errno = soError;
            rc = soError == 0 ? 0 : -1;
        } else {
            errno = stopNow() ? ECANCELED : ETIMEDOUT;
            rc = -1;
        }
    }
    if (rc == 0) return true;
    *why = errno == ETIMEDOUT    ? QStringLiteral("no connection within %1 ms").arg(kConnectTimeoutMs)
           : errno == ECANCELED ? QStringLiteral("stopped while connecting")
                                : QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// A socket keeps what the far end has not acknowledged and sends it again
// once the far end is back: bytes not yet sent (its window is closed) or
// sent and resent without an answer (the network is gone).
bool TcpConnection::dropHeld(int *fd, QString *reason) {
    int notSent = 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    const bool held = (::ioctl(*fd, SIOCOUTQNSD, &notSent) == 0 && notSent > 0) ||
                      (::getsockopt(*fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0 &&
                       info.tcpi_retransmits > 0);
    if (!held) return false;
    int queued = 0;
    ::ioctl(*fd, SIOCOUTQ, &queued);
    // An abortive close (a reset) drops what the socket holds; a normal one
    // would go on sending it.
    const linger abort{1, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(*fd);
    *fd = -1;
    *reason = QStringLiteral("the far end took no request within the time-out: the connection is dropped with "
                             "the %1 bytes it still held, and made anew")
                  .arg(queued);
    return true;
}

}  // namespace host
