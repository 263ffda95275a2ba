// SPDX-License-Identifier: Apache-2.0
#include "sim/modbus_tcp_transport.h"

#include "sim/descriptors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brannoc::sim {

namespace {

// Why the assembler gave bytes up, as the log says it.
std::string whyIgnored(MbapPiece::Kind kind) {
    switch (kind) {
    case MbapPiece::Kind::NotModbus: return "protocol id is not 0 (Modbus): ";
    case MbapPiece::Kind::LengthMismatch: return "the length field disagrees with the function code: ";
    case MbapPiece::Kind::Unframeable: return "no request has that length field: ";
    case MbapPiece::Kind::Request: break;
    }
    return "";
}

}  // namespace

ModbusTcpTransport::~ModbusTcpTransport() {
    // modbus_free() closes nothing: the listening socket is closed below.
    if (server_)
        modbus_free(server_);
    for (const Connection &c : connections_) {
        if (c.fd >= 0)
            ::close(c.fd);
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

bool ModbusTcpTransport::open(std::string &error) {
    // Loopback only: the simulator is a test peer, never a server on the network.
    server_ = modbus_new_tcp("127.0.0.1", listenPort_);
    if (!server_) {
        error = std::string("cannot set up Modbus TCP: ") + modbus_strerror(errno);
        return false;
    }
    const std::string where = "127.0.0.1:" + std::to_string(listenPort_);
    listenFd_ = modbus_tcp_listen(server_, kMaxModbusConnections);
    if (listenFd_ == -1) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK) == -1 ||
        ::fcntl(listenFd_, F_SETFD, FD_CLOEXEC) == -1 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &size) == -1) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    port_ = ntohs(address.sin_port);
    return true;
}

std::string ModbusTcpTransport::announcement() const {
    return "MODBUS-TCP 127.0.0.1:" + std::to_string(port_);
}

void ModbusTcpTransport::watch(bool replyWaiting, Clock::time_point, std::vector<pollfd> &fds) {
    polled_.clear();
    if (replyWaiting)
        return;
    fds.push_back({listenFd_, POLLIN, 0});
    polled_.push_back(-1);
    for (int i = 0; i < kMaxModbusConnections; ++i) {
        const Connection &c = connections_[i];
        if (c.fd >= 0 && !c.finished && c.in.room() > 0) {
            fds.push_back({c.fd, POLLIN, 0});
            polled_.push_back(i);
        }
    }
}

void ModbusTcpTransport::read(const pollfd *fds, size_t count, Clock::time_point) {
    for (size_t k = 0; k < count && k < polled_.size(); ++k) {
        if (fds[k].revents == 0)
            continue;
        if (polled_[k] < 0)
            accept();
        else if (connections_[polled_[k]].fd == fds[k].fd)
            readConnection(polled_[k]);
    }
}

void ModbusTcpTransport::accept() {
    int listening = listenFd_;  // libmodbus takes it by pointer
    const int fd = modbus_tcp_accept(server_, &listening);
    modbus_set_socket(server_, -1);  // the connection is the simulator's, not the context's
    if (fd == -1) {
        if (!nobodyWaiting(errno))
            ledger_.log(std::string("accept: ") + std::strerror(errno));
        return;
    }
    const std::string who = peerOf(fd);
    Connection *slot = nullptr;
    for (Connection &c : connections_) {
        if (c.fd < 0) {
            slot = &c;
            break;
        }
    }
    if (!slot) {
        ::close(fd);
        ledger_.log("refused " + who + ": " + std::to_string(kMaxModbusConnections) +
                    " connections are served already");
        return;
    }
    sendAtOnce(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    slot->fd = fd;
    slot->finished = false;
    slot->in.clear();
    ledger_.log("Modbus TCP connection " + std::to_string(slot - connections_.data()) + " from " + who);
}

void ModbusTcpTransport::readConnection(int index) {
    Connection &c = connections_[index];
    const ReadEnd end = readAvailable(
        c.fd, [&c] { return c.in.room(); }, [&c](const uint8_t *bytes, size_t length) { c.in.add(bytes, length); });
    // What came before the end is served first.
    if (end.kind == ReadEnd::Kind::EndOfStream)
        c.finished = true;
    else if (end.kind == ReadEnd::Kind::Failed)
        closeConnection(index, std::string("connection lost: ") + std::strerror(end.error));
}

void ModbusTcpTransport::takeRequests(Clock::time_point now, const Serve &serve) {
    bool more = true;
    bool took = true;
    while (took && more) {
        took = false;
        for (int i = 0; i < kMaxModbusConnections && more; ++i) {
            if (connections_[i].fd < 0)
                continue;
            std::optional<MbapPiece> piece = connections_[i].in.take();
            if (!piece)
                continue;
            took = true;
            if (piece->kind == MbapPiece::Kind::Request) {
                more = serve(Request{piece->bytes, i, now});
                continue;
            }
            ledger_.ignore(whyIgnored(piece->kind) + hex(piece->bytes));
            if (piece->kind == MbapPiece::Kind::Unframeable)
                closeConnection(i, "the stream cannot be followed");
        }
    }
}

void ModbusTcpTransport::closeFinished() {
    for (int i = 0; i < kMaxModbusConnections; ++i) {
        if (connections_[i].fd >= 0 && connections_[i].finished)
            closeConnection(i, "connection closed");
    }
}

int ModbusTcpTransport::replyFd(int connection) const {
    return connection >= 0 && connection < kMaxModbusConnections ? connections_[connection].fd : -1;
}

void ModbusTcpTransport::closeConnection(int index, const std::string &why) {
    Connection &c = connections_[index];
    if (c.fd < 0)
        return;
    ledger_.log("Modbus TCP connection " + std::to_string(index) + ": " + why);
    if (c.in.holdsPartFrame())
        ledger_.ignore("request cut short by the end of the connection");
    ::close(c.fd);
    c.fd = -1;
    c.finished = false;
    c.in.clear();
}

}  // namespace brannoc::sim
