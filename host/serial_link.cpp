#include "host/serial_link.h"

#include "framing/modbus_limits.h"

#include <QtCore/QDateTime>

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

bool SerialLink::open(const SerialSettings &s, QString *error) {
    settings_ = s;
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
    silenceUs_ = s.silenceUs >= 0 ? s.silenceUs : defaultSilenceUs(s.baud);
    replyTimeoutMs_ = s.replyTimeoutMs;
    lost_ = false;
    // Sleeps end within a microsecond of their deadline, not the default 50.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    markLineBusy();
    return true;
}

bool SerialLink::reopen(QString *error) {
    port_.close();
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

// A read or write that failed for another reason than "nothing now".
bool hardError(ssize_t n) { return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR; }

}  // namespace

void SerialLink::markLineBusy() { lineBusyUntilNs_ = monotonicNs(); }

void SerialLink::markLost(const char *what) {
    if (!lost_) lostReason_ = QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
    lost_ = true;
}

// The loop's I/O goes straight to the descriptor QSerialPort opened and set
// up: no event loop runs, and the port's own buffering would only add
// copies and allocations to every request.
void SerialLink::waitForSilence() {
    const timespec quietAt = toTimespec(lineBusyUntilNs_ + static_cast<qint64>(silenceUs_) * 1000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &quietAt, nullptr) == EINTR) {
    }
}

void SerialLink::dropStrayInput() {
    const int fd = port_.handle();
    char buf[256];
    QByteArray stray;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            stray.append(buf, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (hardError(n)) markLost("read");
        break;
    }
    if (stray.isEmpty()) return;
    // A late reply or noise must not be taken for the next request's reply;
    // what just arrived ends a frame on the line, so keep the silence after it.
    strayBytes_ += stray.size();
    traceFrame(trace_, "RX", stray, QStringLiteral("stray, dropped"));
    markLineBusy();
    waitForSilence();
}

// Without a port nothing answers: the request "times out" as on a dead line.
QByteArray SerialLink::lostExchange(int replyLength) {
    if (replyLength > 0) {
        const timespec wait = toTimespec(static_cast<qint64>(replyTimeoutMs_) * 1000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr) == EINTR) {
        }
    }
    return QByteArray();
}

QByteArray SerialLink::exchange(const QByteArray &request, int replyLength) {
    if (lost_) return lostExchange(replyLength);
    waitForSilence();
    dropStrayInput();
    if (lost_) return lostExchange(replyLength);
    const int fd = port_.handle();
    traceFrame(trace_, "TX", request);
    const char *p = request.constData();
    qint64 left = request.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd w{fd, POLLOUT, 0};
            if (::poll(&w, 1, replyTimeoutMs_ + 1000) <= 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                markLost("write");
                return lostExchange(replyLength);
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            markLost("write");
            return lostExchange(replyLength);
        }
    }
    // The silence and the reply time-out count from the end of the last
    // character on the wire, not from the hand-over to the driver.
    while (tcdrain(fd) != 0 && errno == EINTR) {
    }
    markLineBusy();
    if (replyLength <= 0) return QByteArray();

    const qint64 deadlineNs = monotonicNs() + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    QByteArray reply(replyLength, Qt::Uninitialized);
    int got = 0;
    for (;;) {
        // Take no more than the reply's length: whatever follows is not part
        // of this reply and is dropped before the next request.
        const ssize_t n = ::read(fd, reply.data() + got, static_cast<size_t>(replyLength - got));
        if (n > 0) got += static_cast<int>(n);
        if (hardError(n)) {
            markLost("read");
            break;
        }
        if (got >= replyLength) break;
        const bool exceptionComplete = got >= brannoc::modbus::kExceptionReplyLength && request.size() >= 2 &&
                                       static_cast<uint8_t>(reply[1]) ==
                                           (static_cast<uint8_t>(request[1]) | brannoc::modbus::kExceptionFlag);
        if (exceptionComplete) break;
        const qint64 remainingNs = deadlineNs - monotonicNs();
        if (remainingNs <= 0) break;
        if (n > 0) continue;
        pollfd r{fd, POLLIN, 0};
        const timespec ts = toTimespec(remainingNs);
        if (::ppoll(&r, 1, &ts, nullptr) > 0 && (r.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(r.revents & POLLIN)) {
            errno = EIO;
            markLost("poll");
            break;
        }
    }
    reply.truncate(got);
    if (!reply.isEmpty()) markLineBusy();
    if (reply.isEmpty())
        traceFrame(trace_, "RX", reply, QStringLiteral("no reply after %1 ms").arg(replyTimeoutMs_));
    else if (reply.size() < replyLength)
        traceFrame(trace_, "RX", reply, QStringLiteral("%1 of %2 bytes").arg(reply.size()).arg(replyLength));
    else
        traceFrame(trace_, "RX", reply);
    return reply;
}

}  // namespace host
