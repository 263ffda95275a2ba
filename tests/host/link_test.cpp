// SPDX-License-Identifier: Apache-2.0
// The line when the far end stops taking bytes: over TCP the request fails
// and the port is lost, with the process still running (a SIGPIPE would
// end it before its stats and write outcomes are out); requests that time
// out while the far end takes nothing are dropped, never sent once it takes
// bytes again.
#include "host/line/link_factory.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <vector>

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
        SerialSettings s;
        s.portName = QStringLiteral("%1:127.0.0.1:%2").arg(QLatin1String(scheme)).arg(ntohs(a.sin_port));
        s.replyTimeoutMs = 100;
        const std::unique_ptr<Link> made = makeLink(s.portName);
        Link &link = *made;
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

// Reads what is there without waiting: the bytes, and the errno that
// ended the reading (EAGAIN: nothing more for now).
qint64 drain(int fd, int *endErrno) {
    char buf[4096];
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            total += n;
            continue;
        }
        *endErrno = n == 0 ? 0 : errno;
        return total;
    }
}

// A listener on 127.0.0.1 whose connections take at most a few kilobytes
// and are never read (a far end that stopped reading).
struct StalledTcpPeer {
    StalledTcpPeer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int smallest = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener, 4);
        socklen_t length = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~StalledTcpPeer() {
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    int listener = -1;
    int peer = -1;
    quint16 port = 0;
};

TEST(StalledFarEnd, RequestsThatTimedOutUnsentNeverGoOutLater) {
    // A write of 123 registers to station 1 (the values and the CRC do not
    // matter to a far end that reads nothing).
    QByteArray request(255, '\x11');
    request[0] = 0x01;
    request[1] = 0x10;
    constexpr int kRequests = 40;
    struct Row {
        const char *what;
        bool tcp;
    } rows[] = {{"pseudo-terminal", false}, {"tcp", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        StalledTcpPeer tcp;
        int master = -1, slave = -1;
        char slaveName[128] = {};
        SerialSettings s;
        s.replyTimeoutMs = 5;
        if (row.tcp) {
            s.portName = QStringLiteral("tcp:127.0.0.1:%1").arg(tcp.port);
        } else {
            ASSERT_EQ(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
            termios raw{};
            ::tcgetattr(master, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(master, TCSANOW, &raw);
            ::fcntl(master, F_SETFL, O_NONBLOCK);
            s.portName = QString::fromLocal8Bit(slaveName);
        }
        const std::unique_ptr<Link> made = makeLink(s.portName);
        Link &link = *made;
        QString error;
        ASSERT_TRUE(link.open(s, &error)) << error.toStdString();
        if (row.tcp) {
            tcp.peer = ::accept(tcp.listener, nullptr, nullptr);
            ASSERT_GE(tcp.peer, 0);
            ::fcntl(tcp.peer, F_SETFL, O_NONBLOCK);
        }
        QByteArray reply;
        qint64 written = 0;
        for (int i = 0; i < kRequests && !link.lost(); ++i) {
            ASSERT_EQ(link.exchange(request.constData(), request.size(), 8, &reply), ExchangeEnd::Done);
            EXPECT_TRUE(reply.isEmpty());
            if (!link.lost() || row.tcp) written += request.size();
        }
        // The far end reads again: what it gets is what it had taken before
        // the requests timed out, and none of what was still waiting here.
        int endErrno = 0;
        const qint64 arrived = drain(row.tcp ? tcp.peer : master, &endErrno);
        EXPECT_GT(arrived, 0);
        EXPECT_LT(arrived, written);
        if (row.tcp) {
            // The connection was dropped with what it held, to be made anew.
            EXPECT_TRUE(link.lost());
            EXPECT_TRUE(link.lostReason().contains(QStringLiteral("dropped"))) << link.lostReason().toStdString();
            EXPECT_EQ(endErrno, ECONNRESET);
        } else {
            EXPECT_FALSE(link.lost()) << link.lostReason().toStdString();
            ::close(master);
            ::close(slave);
        }
    }
}

// The link reads every reply into one buffer kept from request to request.
// Each reply has its own length (an exception reply stops the reading
// early, a time-out leaves it empty), and a reply the caller kept is its
// own: the next reply does not overwrite it.
TEST(ReplyBuffer, EachReplyHasItsLengthAndAReplyKeptStaysAsItCame) {
    // Station 1, read D0 x1 (7 reply bytes) and D0 x2 (9).
    const QByteArray readOne = QByteArray::fromHex("010300000001840A");
    const QByteArray readTwo = QByteArray::fromHex("010300000002C40B");
    struct Row {
        QByteArray request;
        int replyLength;
        QByteArray answer;  // what the far end sends
    };
    const std::vector<Row> rows = {
        {readOne, 7, QByteArray::fromHex("010302002A399B")},
        {readTwo, 9, QByteArray::fromHex("010304002A00079A39")},
        {readOne, 7, QByteArray::fromHex("0103020007F986")},
        // Exception 02: five bytes of the nine asked for.
        {readTwo, 9, QByteArray::fromHex("018302C0F1")},
        // No answer: nothing within the time-out.
        {readOne, 7, QByteArray()},
        {readTwo, 9, QByteArray::fromHex("010304FFFF00013BD7")},
    };
    int master = -1, slave = -1;
    char slaveName[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    SerialSettings s;
    s.portName = QString::fromLocal8Bit(slaveName);
    // Long enough for the far end's thread on a busy machine; the row
    // without an answer waits it out (and the quiet after it) once.
    s.replyTimeoutMs = 1000;
    const std::unique_ptr<Link> made = makeLink(s.portName);
    Link &link = *made;
    QString error;
    ASSERT_TRUE(link.open(s, &error)) << error.toStdString();

    // The far end answers each whole request with its row's answer; it
    // gives up after 10 s without one.
    std::thread farEnd([&] {
        for (const Row &row : rows) {
            QByteArray got;
            while (got.size() < row.request.size()) {
                pollfd p{master, POLLIN, 0};
                char buf[64];
                if (::poll(&p, 1, 10000) <= 0) return;
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) return;
                got.append(buf, static_cast<int>(n));
            }
            if (!row.answer.isEmpty() && ::write(master, row.answer.constData(), row.answer.size()) < 0) return;
        }
    });
    std::vector<QByteArray> kept;
    QByteArray reply;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request.toHex().toStdString() + " answered " + row.answer.toHex().toStdString());
        EXPECT_EQ(link.exchange(row.request.constData(), row.request.size(), row.replyLength, &reply),
                  ExchangeEnd::Done);
        EXPECT_EQ(reply.toHex().toStdString(), row.answer.toHex().toStdString());
        EXPECT_EQ(reply.constData()[reply.size()], '\0');
        kept.push_back(reply);
    }
    farEnd.join();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(kept[i].toHex().toStdString(), rows[i].answer.toHex().toStdString()) << "reply " << i;
    ::close(master);
    ::close(slave);
}

}  // namespace
