// SPDX-License-Identifier: Apache-2.0
#include "host/line/rtu_over_tcp_link.h"

#include "host/line/modbus_tcp_frame.h"

#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

// A peer gone makes this fail with EPIPE, not a SIGPIPE that would end the
// program without its stats.
ssize_t sendWithoutSignal(int fd, const void *bytes, size_t length) { return ::send(fd, bytes, length, MSG_NOSIGNAL); }

}  // namespace

RtuOverTcpLink::RtuOverTcpLink() : RtuLink(&sendWithoutSignal) {}

bool RtuOverTcpLink::openLink(QString *error) {
    fd_ = connection_.connect(settings_.portName, [this] { return stopNow(); }, error);
    if (fd_ < 0) return false;
    // A device server puts RTU frames on its line at --baud, a program
    // answers them at once: the replies tell which.
    startLearning(LineTiming::Unknown);
    return true;
}

void RtuOverTcpLink::closeLink() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RtuOverTcpLink::discardUnsent() {
    QString why;
    if (TcpConnection::dropHeld(&fd_, &why)) lose(why);
}

bool RtuOverTcpLink::isModbusTcpReply(const QByteArray &reply, bool suspect) const {
    return mbtcp::looksLikeMbapReply(reply.constData(), reply.size(), reply.size() + (suspect ? guardDropped_ : 0));
}

}  // namespace host
