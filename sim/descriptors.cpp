// SPDX-License-Identifier: Apache-2.0
#include "sim/descriptors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brannoc::sim {

// room() is asked again after each take(), so a receiver that fills up ends the loop as Drained
// with bytes still unread in the descriptor.
ReadEnd readAvailable(int fd, const std::function<size_t()> &room,
                      const std::function<void(const uint8_t *, size_t)> &take) {
    uint8_t buf[1024];
    bool gotBytes = false;
    while (room() > 0) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room()));
        if (n > 0) {
            take(buf, static_cast<size_t>(n));
            gotBytes = true;
            continue;
        }
        // A signal cut the read short before any byte arrived, so the same read is tried again.
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n == 0)
            return {ReadEnd::Kind::EndOfStream, gotBytes, 0};
        return {ReadEnd::Kind::Failed, gotBytes, errno};
    }
    return {ReadEnd::Kind::Drained, gotBytes, 0};
}

// ECONNABORTED means the peer gave up before accept() took its connection; the listening socket
// itself still works.
bool nobodyWaiting(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

std::string peerOf(int fd) {
    // Zeroed so that a failed getpeername() yields "?:0" rather than a stray port.
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    char address[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

void sendAtOnce(int fd) {
    // setsockopt() reads the flag through a pointer, hence a named int.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace brannoc::sim
