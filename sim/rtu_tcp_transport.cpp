// SPDX-License-Identifier: Apache-2.0
#include "sim/rtu_tcp_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brannoc::sim {

// Opens nothing yet. The baud rate sets no line here: the base class only works out its silence
// time from it.
RtuTcpTransport::RtuTcpTransport(const Options &options, Ledger &ledger)
    : RtuTransport(Framing::Stream, options.baud, ledger), listenPort_(options.tcpListenPort) {}

RtuTcpTransport::~RtuTcpTransport() {
    for (int fd : {connection_, listenFd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// On failure the socket stays in listenFd_, and the destructor closes it.
bool RtuTcpTransport::open(std::string &error) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ == -1) {
        error = std::string("cannot create a TCP socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted simulator take the same port while old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Loopback only: the simulator is a test peer, never a server on the network.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listenPort_));
    socklen_t size = sizeof address;
    // getsockname() overwrites `address` with the port really bound, which matters when
    // listenPort_ is 0 and the system chose one.
    if (::bind(listenFd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1 ||
        ::listen(listenFd_, 8) == -1 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size) == -1) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(listenPort_) + ": " + std::strerror(errno);
        return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
}

std::string RtuTcpTransport::announcement() const {
    return "TCP 127.0.0.1:" + std::to_string(port_);
}

// While a connection is served the listening socket is not polled, so the next master waits in its
// queue. After end of stream the answer is -1: such a socket is always readable and would wake
// poll() again and again.
int RtuTcpTransport::listeningFd(Clock::time_point) const {
    if (peerFinished_)
        return -1;
    return connection_ >= 0 ? connection_ : listenFd_;
}

// Makes the same choice as listeningFd(), so it acts on the descriptor that was polled.
void RtuTcpTransport::readable(Clock::time_point now) {
    if (connection_ < 0)
        accept();
    else
        readConnection(now);
}

void RtuTcpTransport::accept() {
    // Linux does not hand the listening socket's flags on to the new one, so they are given again.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        if (!nobodyWaiting(errno))
            ledger_.log(std::string("accept: ") + std::strerror(errno));
        return;
    }
    sendAtOnce(fd);
    connection_ = fd;
    ledger_.log("connection from " + peerOf(fd));
}

void RtuTcpTransport::readConnection(Clock::time_point now) {
    const ReadEnd end = readInto(connection_, now);
    // End of stream: what came before it is served first. A reset leaves
    // nobody to serve.
    if (end.kind == ReadEnd::Kind::EndOfStream)
        peerFinished_ = true;
    else if (end.kind == ReadEnd::Kind::Failed)
        closeConnection(std::string("connection lost: ") + std::strerror(end.error));
}

// To be called once the requests are served: closing drops the reply descriptor and whatever the
// assembler still holds.
void RtuTcpTransport::closeFinished() {
    if (peerFinished_)
        closeConnection("connection closed");
}

void RtuTcpTransport::closeConnection(const std::string &why) {
    ledger_.log(why);
    // The start of a frame whose rest never came.
    if (assembler_.holdsPartFrame())
        ledger_.ignore("frame cut short by the end of the connection");
    ::close(connection_);
    // All three are reset together. If peerFinished_ stayed true, listeningFd() would ignore the
    // next master, and old bytes in the assembler would run into its first frame.
    connection_ = -1;
    peerFinished_ = false;
    assembler_.clear();
}

}  // namespace brannoc::sim
