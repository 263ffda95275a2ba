// SPDX-License-Identifier: Apache-2.0
// The TCP lines when the connection can no longer carry a request: the
// request fails and the port is lost, with the process still running (a
// SIGPIPE would end it before its stats and write outcomes are out).
#include "host/serial_link.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace {

using namespace host;

std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        fds.insert(name.toInt());
    return fds;
}

TEST(TcpLine, ARequestOnAConnectionThatCannotSendLosesThePortWithoutASignal) {
    for (const char *scheme : {"tcp", "modbus-tcp"}) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);

        const std::set<int> before = openDescriptors();
        SerialLink link;
        SerialSettings s;
        s.portName = QStringLiteral("%1:127.0.0.1:%2").arg(QLatin1String(scheme)).arg(ntohs(a.sin_port));
        s.replyTimeoutMs = 100;
        QString error;
        ASSERT_TRUE(link.open(s, &error)) << error.toStdString();
        const int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // The link's own socket, shut for sending: the next write meets
        // EPIPE at once, while the line stays quiet for the wait before it.
        int linkFd = -1;
        for (int fd : openDescriptors())
            if (!before.count(fd) && fd != peer) linkFd = fd;
        ASSERT_GE(linkFd, 0) << scheme;
        ASSERT_EQ(::shutdown(linkFd, SHUT_WR), 0);

        // Station 1, read D0 x1.
        const char request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, char(0x84), 0x0A};
        QByteArray reply;
        EXPECT_EQ(link.exchange(request, sizeof request, 7, &reply), ExchangeEnd::Done) << scheme;
        EXPECT_TRUE(reply.isEmpty()) << scheme;
        EXPECT_TRUE(link.lost()) << scheme;
        EXPECT_TRUE(link.lostReason().startsWith(QStringLiteral("write"))) << link.lostReason().toStdString();
        ::close(peer);
        ::close(listener);
    }
}

}  // namespace
