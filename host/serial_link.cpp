#include "host/serial_link.h"

#include "host/modbus_rtu.h"

#include <QtCore/QDateTime>

#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr int kBitsPerCharacter = 11;
constexpr qint32 kFixedSilenceAboveBaud = 19200;
constexpr int kFixedSilenceUs = 1750;

}  // namespace

int defaultSilenceUs(qint32 baud) {
    if (baud <= 0) return kFixedSilenceUs;
    if (baud > kFixedSilenceAboveBaud) return kFixedSilenceUs;
    // 3.5 characters = 7 half characters, rounded up to a whole microsecond.
    const qint64 halfCharsBits = 7LL * kBitsPerCharacter * 1000000LL;
    return static_cast<int>((halfCharsBits + 2LL * baud - 1) / (2LL * baud));
}

void traceFrame(FILE *out, const char *direction, const QByteArray &bytes, const QString &note) {
    if (!out) return;
    QByteArray line = "[" + QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1() + "] " + direction;
    if (!bytes.isEmpty()) line += ' ' + bytes.toHex(' ').toUpper();
    if (!note.isEmpty()) line += " (" + note.toUtf8() + ')';
    line += '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
    std::fflush(out);
}

bool parseTcpPort(const QString &name, QString *host, quint16 *port, bool *isTcp) {
    *isTcp = name.startsWith(QLatin1String("tcp:"));
    if (!*isTcp) return false;
    const QString rest = name.mid(4);
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    bool ok = false;
    const uint p = rest.mid(colon + 1).toUInt(&ok, 10);
    if (!ok || p < 1 || p > 65535) return false;
    *host = rest.left(colon);
    if (host->startsWith(QLatin1Char('[')) && host->endsWith(QLatin1Char(']'))) *host = host->mid(1, host->size() - 2);
    *port = static_cast<quint16>(p);
    return true;
}

// RTU over TCP, as serial device servers carry it: the same frames, CRC and
// all, on a TCP stream. The device server sends them on its line at --baud,
// so the host keeps the same silence and counts the time-out from the
// request's end on that line, as on a local port.
bool SerialLink::openTcp(const QString &host, quint16 port, QString *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0) {
        *error = QStringLiteral("cannot resolve %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    int fd = -1;
    QString why;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(port).arg(why);
        return false;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    return true;
}

// The kernel's RS-485 mode: the UART driver raises RTS while it sends, for
// the transceiver's driver enable. Ports that are not RS-485 capable (a
// pseudo-terminal, most USB adapters without it) refuse the request.
bool SerialLink::setRs485(QString *error) {
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    const int delayMs = (settings_.rtsDelayUs + 999) / 1000;
    rs.delay_rts_before_send = static_cast<__u32>(delayMs);
    rs.delay_rts_after_send = static_cast<__u32>(delayMs);
    if (ioctl(fd_, TIOCSRS485, &rs) != 0) {
        *error = QStringLiteral("the port %1 does not support the kernel's RS-485 mode (%2); use it without --rs485 "
                                "or with an adapter that switches direction itself")
                     .arg(settings_.portName, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void SerialLink::closeLink() {
    if (tcp_) {
        if (fd_ >= 0) ::close(fd_);
    } else {
        port_.close();
    }
    fd_ = -1;
}

bool SerialLink::open(const SerialSettings &s, QString *error) {
    settings_ = s;
    QString host;
    quint16 tcpPort = 0;
    if (parseTcpPort(s.portName, &host, &tcpPort, &tcp_) || tcp_) {
        if (host.isEmpty()) {
            *error = QStringLiteral("%1 is not tcp:HOST:PORT").arg(s.portName);
            return false;
        }
        if (!openTcp(host, tcpPort, error)) return false;
        startLine(s);
        return true;
    }
    port_.setPortName(s.portName);
    if (!port_.open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open the port %1: %2").arg(s.portName, port_.errorString());
        return false;
    }
    if (!port_.setBaudRate(s.baud) || !port_.setParity(s.parity) || !port_.setDataBits(s.dataBits) ||
        !port_.setStopBits(s.stopBits) || !port_.setFlowControl(QSerialPort::NoFlowControl)) {
        *error = QStringLiteral("cannot set up the port %1: %2").arg(s.portName, port_.errorString());
        port_.close();
        return false;
    }
    fd_ = port_.handle();
    if (s.rs485 && !setRs485(error)) {
        port_.close();
        fd_ = -1;
        return false;
    }
    startLine(s);
    return true;
}

// The timing of a line just opened, serial or TCP.
void SerialLink::startLine(const SerialSettings &s) {
    silenceUs_ = s.silenceUs >= 0 ? s.silenceUs : defaultSilenceUs(s.baud);
    replyTimeoutMs_ = s.replyTimeoutMs;
    lost_ = false;
    // Sleeps end within a microsecond of their deadline, not the default 50.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    setLineTiming();
    markLineBusy();
}

void SerialLink::setLineTiming() {
    int halfBits = 2 * (1 + static_cast<int>(settings_.dataBits));
    if (settings_.parity != QSerialPort::NoParity) halfBits += 2;
    halfBits += settings_.stopBits == QSerialPort::TwoStop ? 4 : settings_.stopBits == QSerialPort::OneAndHalfStop ? 3 : 2;
    halfBitsNs_ = static_cast<qint64>(halfBits) * 500000000LL;
}

bool SerialLink::reopen(QString *error) {
    closeLink();
    return open(settings_, error);
}

namespace {

qint64 monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec toTimespec(qint64 ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

qint64 SerialLink::now() { return clockNs_ = monotonicNs(); }

void SerialLink::readClock() { now(); }

void SerialLink::markLineBusy() { lineBusyUntilNs_ = now(); }

// The time bytes take on the line: a start bit, the data bits, a parity bit
// if any and the stop bits each, in half bits for 1.5 stop bits (the product
// with 0.5e9 ns is kept from the port's set-up).
qint64 SerialLink::transmitNs(int bytes) const {
    if (settings_.baud <= 0 || bytes <= 0) return 0;
    return static_cast<qint64>(bytes) * halfBitsNs_ / settings_.baud;
}

void SerialLink::markLost(const char *what) {
    if (!lost_) lostReason_ = QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
    lost_ = true;
}

// The loop's I/O goes straight to the descriptor QSerialPort opened and set
// up: no event loop runs, and the port's own buffering would only add
// copies and allocations to every request.
//
// Waits until the line has been quiet for the silence. Whatever arrives
// meanwhile (a late reply, noise) is dropped, so that it is not taken for
// the next request's reply, and starts the silence again: it ended a frame
// on the line. One ppoll both sleeps and watches the line.
void SerialLink::waitForQuietLine() {
    QByteArray stray;
    char buf[256];
    // The first wait counts from the clock's last reading (at the end of the
    // last exchange, or after the loop's work since): the little time since
    // then only lengthens the silence, never shortens it.
    qint64 knownNowNs = clockNs_;
    while (waitForInput(lineBusyUntilNs_ + static_cast<qint64>(silenceUs_) * 1000, knownNowNs)) {
        knownNowNs = -1;
        const int n = readSome(buf, sizeof buf);
        if (n == 0) break;
        stray.append(buf, n);
        markLineBusy();
    }
    if (stray.isEmpty()) return;
    strayBytes_ += stray.size();
    traceFrame(trace_, "RX", stray, QStringLiteral("%1 late or stray bytes dropped").arg(stray.size()));
}

bool SerialLink::waitForInput(qint64 untilNs, qint64 nowNs) {
    for (;;) {
        const qint64 leftNs = untilNs - (nowNs >= 0 ? nowNs : now());
        nowNs = -1;
        pollfd r{fd_, POLLIN, 0};
        const timespec ts = toTimespec(leftNs > 0 ? leftNs : 0);
        const int ready = ::ppoll(&r, 1, &ts, nullptr);
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            markLost("poll");
            return false;
        }
        if (!(r.revents & POLLIN)) {
            errno = EIO;
            markLost("poll");
            return false;
        }
        return true;
    }
}

int SerialLink::readSome(char *into, int size) {
    for (;;) {
        const ssize_t n = ::read(fd_, into, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        // Readable with nothing to read: the far end hung up.
        if (n == 0) errno = EIO;
        markLost("read");
        return 0;
    }
}

// Without a port nothing answers: the request "times out" as on a dead line.
void SerialLink::lostExchange(int replyLength, QByteArray *reply) {
    reply->clear();
    if (replyLength > 0) {
        const timespec wait = toTimespec(static_cast<qint64>(replyTimeoutMs_) * 1000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr) == EINTR) {
        }
    }
    readClock();
}

void SerialLink::exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) {
    if (lost_) return lostExchange(replyLength, reply);
    waitForQuietLine();
    if (lost_) return lostExchange(replyLength, reply);
    const int fd = fd_;
    if (trace_) traceFrame(trace_, "TX", QByteArray::fromRawData(request, requestLength));
    const qint64 sentAtNs = now();
    bool waitedToSend = false;
    const char *p = request;
    qint64 left = requestLength;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitedToSend = true;
            pollfd w{fd, POLLOUT, 0};
            if (::poll(&w, 1, replyTimeoutMs_ + 1000) <= 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                markLost("write");
                return lostExchange(replyLength, reply);
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            markLost("write");
            return lostExchange(replyLength, reply);
        }
    }
    // The silence and the reply time-out count from the end of the last
    // character on the wire. The transmitter starts on the first byte at
    // once and sends without gaps, so that end is the request's own time on
    // the line after the write; it is computed, not asked of the driver with
    // tcdrain(), which costs a system call a frame and, behind USB adapters,
    // returns when the bytes leave for the adapter, not the wire.
    lineBusyUntilNs_ = sentAtNs + transmitNs(requestLength);
    if (waitedToSend) lineBusyUntilNs_ = qMax(lineBusyUntilNs_, now());
    if (replyLength <= 0) {
        reply->clear();
        return;
    }

    const qint64 deadlineNs = lineBusyUntilNs_ + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    // The caller's buffer keeps its capacity from request to request.
    if (reply->size() != replyLength || !reply->isDetached()) reply->resize(replyLength);
    char *in = reply->data();
    int got = 0;
    // No reply can be there yet right after the request: wait first. The
    // first wait counts from the clock read at the write, microseconds ago.
    qint64 knownNowNs = clockNs_;
    while (waitForInput(deadlineNs, knownNowNs)) {
        knownNowNs = -1;
        // Take no more than the reply's length: whatever follows is not part
        // of this reply and is dropped before the next request.
        const int n = readSome(in + got, replyLength - got);
        if (n == 0) break;
        got += n;
        if (got >= replyLength) break;
        const bool exceptionComplete = got >= rtu::kExceptionReplyLength && requestLength >= 2 &&
                                       static_cast<uint8_t>(in[1]) ==
                                           (static_cast<uint8_t>(request[1]) | rtu::kExceptionFlag);
        if (exceptionComplete) break;
    }
    if (got != replyLength) reply->resize(got);
    if (got > 0)
        markLineBusy();
    else
        readClock();
}

}  // namespace host
