// SPDX-License-Identifier: Apache-2.0
#include "host/line/serial_link.h"

#include "host/line/modbus_rtu.h"
#include "host/line/port_hold.h"

#include <QtCore/QDateTime>

#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace host {

namespace {

constexpr int kBitsPerCharacter = 11;
constexpr qint32 kFixedSilenceAboveBaud = 19200;
constexpr int kFixedSilenceUs = 1750;
// Waits sleep at most this long at a time, then look at the stop check.
constexpr qint64 kStopPollNs = 100LL * 1000000;
// After stray bytes, a duplicated or a late reply, the line counts as
// troubled this long: replies then need the guard option's quiet time.
constexpr qint64 kTroubleMemoryNs = 30LL * 1000000000;
// A line that does not fall quiet within this many of the quiet times it
// needs (and at least a second) is taken for a line fault: input without
// end, a peer that floods the connection.
constexpr int kNoiseLimitQuiets = 5;
constexpr qint64 kNoiseLimitMinNs = 1000000000;
// A request goes out this soon after the quiet wait; later (the trace was
// printed meanwhile) the line is looked at once more first.
constexpr qint64 kRecheckAfterNs = 100000;
// Where the far end's timing is learnt, a reply that came while the host
// waited for it, this much later than the earliest answer, shows a line at
// work (the margin covers a program's answer slowed by a busy machine, and
// the host's own lateness in waking up); kKeptReplies such replies in a row
// make the rule hold. A reply that was there sooner than the earliest
// answer shows a program that answers at once. Anything else tells nothing
// (a reply there at the first look of a host that was itself late), and a
// far end that has not shown a line's timing within kLearningReplies
// replies is taken for one without.
constexpr qint64 kKeptTimingMarginNs = 5000000;
constexpr int kKeptReplies = 2;
constexpr int kLearningReplies = 8;
// Device numbers of pseudo-terminal slaves: Unix 98 (/dev/pts/N) and BSD.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

}  // namespace

namespace {

qint64 monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A pseudo-terminal carries no line: what its other end is (a simulator, a
// bridge to a line elsewhere) only its replies tell.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast) || m == kBsdPtySlaveMajor;
}

timespec toTimespec(qint64 ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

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

PortKind portKind(const QString &name) {
    if (name.startsWith(QLatin1String("tcp:"))) return PortKind::RtuOverTcp;
    if (name.startsWith(QLatin1String("modbus-tcp:"))) return PortKind::ModbusTcp;
    return PortKind::Serial;
}

bool parseTcpPort(const QString &name, QString *host, quint16 *port, bool *isTcp) {
    *isTcp = portKind(name) != PortKind::Serial;
    if (!*isTcp) return false;
    const QString rest = name.mid(name.indexOf(QLatin1Char(':')) + 1);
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
//
// The name is resolved once, at the first open: a reconnect mid-run uses the
// same addresses, so that no resolver's wait (which no stop could cut short)
// comes between the host and its stop.
bool SerialLink::openTcp(const QString &host, quint16 port, QString *error) {
    if (tcpAddresses_.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int rc =
            getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found);
        if (rc != 0) {
            *error = QStringLiteral("cannot resolve %1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc)));
            return false;
        }
        for (addrinfo *a = found; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            TcpAddress t;
            t.family = a->ai_family;
            t.socketType = a->ai_socktype;
            t.protocol = a->ai_protocol;
            std::memcpy(&t.address, a->ai_addr, a->ai_addrlen);
            t.length = a->ai_addrlen;
            tcpAddresses_.push_back(t);
        }
        freeaddrinfo(found);
    }
    // Non-blocking from the start: a server whose accept queue is full
    // drops the handshake and a blocking connect would wait minutes for
    // the kernel's retries. The connect gets kConnectTimeoutMs for all the
    // addresses together and ends at once on a stop.
    const qint64 deadlineNs = now() + static_cast<qint64>(kConnectTimeoutMs) * 1000000;
    int fd = -1;
    QString why;
    for (const TcpAddress &a : tcpAddresses_) {
        fd = ::socket(a.family, a.socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
        if (fd < 0) {
            why = QString::fromLocal8Bit(std::strerror(errno));
            continue;
        }
        int rc2 = ::connect(fd, reinterpret_cast<const sockaddr *>(&a.address), a.length);
        if (rc2 != 0 && (errno == EINPROGRESS || errno == EINTR)) {
            pollfd w{fd, POLLOUT, 0};
            int ready = 0;
            for (;;) {
                const qint64 leftNs = deadlineNs - now();
                if (leftNs <= 0 || stopNow()) break;
                w.revents = 0;
                const timespec ts = toTimespec(qMin(leftNs, kStopPollNs));
                ready = ::ppoll(&w, 1, &ts, nullptr);
                if (ready > 0 || (ready < 0 && errno != EINTR)) break;
            }
            if (ready < 0 && errno != EINTR) {
                rc2 = -1;
            } else if (ready > 0) {
                int soError = 0;
                socklen_t len = sizeof soError;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
                errno = soError;
                rc2 = soError == 0 ? 0 : -1;
            } else {
                errno = stopNow() ? ECANCELED : ETIMEDOUT;
                rc2 = -1;
            }
        }
        if (rc2 != 0) {
            why = errno == ETIMEDOUT ? QStringLiteral("no connection within %1 ms").arg(kConnectTimeoutMs)
                  : errno == ECANCELED ? QStringLiteral("stopped while connecting")
                                       : QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            fd = -1;
            if (stopNow() || now() >= deadlineNs) break;
            continue;
        }
        break;
    }
    if (fd < 0) {
        *error = QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(port).arg(why);
        return false;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
    releaseHold();
}

void SerialLink::releaseHold() {
    if (holdFd_ >= 0) ::close(holdFd_);
    holdFd_ = -1;
}

bool SerialLink::open(const SerialSettings &s, QString *error) {
    settings_ = s;
    QString host;
    quint16 tcpPort = 0;
    modbusTcp_ = portKind(s.portName) == PortKind::ModbusTcp;
    if (parseTcpPort(s.portName, &host, &tcpPort, &tcp_) || tcp_) {
        if (host.isEmpty()) {
            *error = QStringLiteral("%1 is not %2:HOST:PORT")
                         .arg(s.portName, modbusTcp_ ? QStringLiteral("modbus-tcp") : QStringLiteral("tcp"));
            return false;
        }
        if (!openTcp(host, tcpPort, error)) return false;
        // A new connection carries nothing of the last one's replies.
        rxHave_ = 0;
        startLine(s);
        // Modbus TCP tells replies apart by their transaction id. A device
        // server puts RTU frames on its line at --baud, a program answers
        // them at once: the replies tell which.
        startLearning(modbusTcp_ ? LineTiming::None : LineTiming::Unknown);
        return true;
    }
    holdFd_ = holdPort(s.portName, error);
    if (holdFd_ < 0) return false;
    port_.setPortName(s.portName);
    if (!port_.open(QIODevice::ReadWrite)) {
        // The device opened for the hold: a refusal of permission here is
        // QSerialPort's lock file, which another program holds.
        *error = port_.error() == QSerialPort::PermissionError
                     ? inUseMessage(s.portName)
                     : QStringLiteral("cannot open the port %1: %2").arg(s.portName, port_.errorString());
        releaseHold();
        return false;
    }
    // QSerialPort puts the port in the kernel's exclusive mode; the hold
    // keeps other programs of ours out instead, and dies with the process.
    leaveExclusiveMode(port_.handle());
    // Each setting apart, so that a refusal names the one the port or its
    // driver does not take (a pseudo-terminal takes no parity, for one).
    const char *parity = s.parity == QSerialPort::EvenParity  ? "even"
                         : s.parity == QSerialPort::OddParity ? "odd"
                                                              : "none";
    const struct {
        std::function<bool()> set;
        QString setting;
    } steps[] = {
        {[&] { return port_.setBaudRate(s.baud); }, QStringLiteral("--baud %1").arg(s.baud)},
        {[&] { return port_.setParity(s.parity); }, QStringLiteral("--parity %1").arg(QLatin1String(parity))},
        {[&] { return port_.setDataBits(s.dataBits); },
         QStringLiteral("--data-bits %1").arg(static_cast<int>(s.dataBits))},
        {[&] { return port_.setStopBits(s.stopBits); },
         QStringLiteral("--stop-bits %1").arg(s.stopBits == QSerialPort::TwoStop ? 2 : 1)},
        {[&] { return port_.setFlowControl(QSerialPort::NoFlowControl); }, QStringLiteral("no flow control")},
    };
    for (const auto &step : steps) {
        if (step.set()) continue;
        *error = QStringLiteral("cannot set up the port %1: it does not take %2 (%3)")
                     .arg(s.portName, step.setting, port_.errorString());
        closeLink();
        return false;
    }
    fd_ = port_.handle();
    if (s.rs485 && !setRs485(error)) {
        closeLink();
        return false;
    }
    startLine(s);
    startLearning(isPseudoTerminal(fd_) ? LineTiming::Unknown : LineTiming::Kept);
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

int characterHalfBits(const SerialSettings &s) {
    int halfBits = 2 * (1 + static_cast<int>(s.dataBits));
    if (s.parity != QSerialPort::NoParity) halfBits += 2;
    return halfBits + (s.stopBits == QSerialPort::TwoStop ? 4 : s.stopBits == QSerialPort::OneAndHalfStop ? 3 : 2);
}

qint64 lineTimeNs(const SerialSettings &s, qint64 bytes) {
    if (s.baud <= 0 || bytes <= 0) return 0;
    // In floating point: a long run's bytes times the half bits would
    // overflow 64 bits.
    return static_cast<qint64>(static_cast<double>(bytes) * characterHalfBits(s) * 5e8 / s.baud);
}

void SerialLink::setLineTiming() {
    halfBitsNs_ = static_cast<qint64>(characterHalfBits(settings_)) * 500000000LL;
    // 3.5 characters: 7 half characters. Not the silence the host keeps
    // (at least 1750 us above 19200 baud, or --silence-us): that is the
    // host's own margin, a controller may answer sooner.
    answerGapNs_ = settings_.baud > 0 ? 7 * halfBitsNs_ / (2LL * settings_.baud) : 0;
}

void SerialLink::startLearning(LineTiming timing) {
    timing_ = timing;
    timingLearnt_ = timing == LineTiming::Unknown;
    keptReplies_ = 0;
    learningReplies_ = 0;
}

bool SerialLink::reopen(QString *error) {
    closeLink();
    return open(settings_, error);
}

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
// RTU replies carry no request number: a late reply to one request looks
// like a good reply to the next one of the same shape. So whatever arrives
// while the line should be quiet (a late reply, a duplicate, noise) is
// dropped and starts the wait again, and after a time-out or stray bytes
// the line must stay quiet for a whole reply time-out, long enough for a
// reply that is late by less than that to show itself and be dropped. One
// ppoll both sleeps and watches the line.
bool SerialLink::waitForQuietLine() {
    const qint64 longQuietNs = qMax(static_cast<qint64>(replyTimeoutMs_) * 1000000,
                                    static_cast<qint64>(silenceUs_) * 1000);
    qint64 quietNs = longQuiet_ ? longQuietNs : static_cast<qint64>(silenceUs_) * 1000;
    // A reply's guard that ended moments ago has kept the silence and
    // watched the line: the request may go at once.
    if (!longQuiet_ && guardEndNs_ > 0) {
        const bool fresh = now() - guardEndNs_ < kRecheckAfterNs;
        guardEndNs_ = 0;
        if (fresh) {
            quietAtNs_ = clockNs_;
            quietClockFresh_ = true;
            return true;
        }
    }
    guardEndNs_ = 0;
    quietClockFresh_ = false;
    // The first wait counts from the clock's last reading (at the end of the
    // last exchange, or after the loop's work since): the little time since
    // then only lengthens the silence, never shortens it.
    qint64 knownNowNs = clockNs_;
    const qint64 startNs = clockNs_;
    const qint64 noiseLimitNs = qMax(kNoiseLimitMinNs, kNoiseLimitQuiets * longQuietNs);
    QByteArray kept;
    qint64 dropped = 0;
    int head = -1;
    bool quiet = false;
    for (;;) {
        const Wait w = waitForInput(lineBusyUntilNs_ + quietNs, knownNowNs);
        knownNowNs = -1;
        if (w == Wait::TimedOut) {
            quiet = true;
            break;
        }
        if (w != Wait::Input) break;
        const int n = dropInput(&counters_.strayIdle, &kept, dropped == 0 ? &head : nullptr);
        if (n == 0) break;
        dropped += n;
        markLineBusy();
        // Whatever came may be the head of more: a whole time-out of quiet.
        quietNs = longQuietNs;
        // A flood keeps the line readable: the stop is looked at here too.
        if (stopNow()) break;
        if (clockNs_ - startNs >= noiseLimitNs) {
            ++counters_.noiseFaults;
            if (!lost_)
                lostReason_ = QStringLiteral("input without end: the line was not quiet for %1 ms within %2 ms")
                                  .arg(longQuietNs / 1000000)
                                  .arg(noiseLimitNs / 1000000);
            lost_ = true;
            break;
        }
    }
    if (dropped > 0) {
        ++strayRuns_;
        strayHead_ = head;
        markTroubled();
        QString note = QStringLiteral("%1 late or stray bytes dropped").arg(dropped);
        if (dropped > kept.size()) note += QStringLiteral("; the first %1 shown").arg(kept.size());
        traceFrame(trace_, "RX", kept, note);
    }
    if (!quiet) return false;
    longQuiet_ = false;
    // The last ppoll slept until the wait's end; the clock was read before it.
    quietAtNs_ = qMax(clockNs_, lineBusyUntilNs_ + quietNs);
    return true;
}

int SerialLink::dropInput(qint64 *counter, QByteArray *kept, int *head) {
    char buf[4096];
    const int n = readSome(buf, sizeof buf);
    *counter += n;
    if (head && n > 0) *head = static_cast<uint8_t>(buf[0]);
    if (trace_ && kept->size() < kTracedStrayBytes) kept->append(buf, qMin(n, kTracedStrayBytes - kept->size()));
    return n;
}

void SerialLink::markTroubled() {
    troubledUntilNs_ = clockNs_ + kTroubleMemoryNs;
    longQuiet_ = true;
}

qint64 SerialLink::guardNs() const {
    const qint64 silenceNs = static_cast<qint64>(silenceUs_) * 1000;
    if (clockNs_ >= troubledUntilNs_) return silenceNs;
    return qMax(silenceNs, static_cast<qint64>(settings_.guardMs) * 1000000);
}

SerialLink::Wait SerialLink::waitForInput(qint64 untilNs, qint64 nowNs, bool stoppable) {
    for (;;) {
        const qint64 leftNs = untilNs - (nowNs >= 0 ? nowNs : now());
        nowNs = -1;
        pollfd r{fd_, POLLIN, 0};
        const timespec ts = toTimespec(leftNs > 0 ? qMin(leftNs, kStopPollNs) : 0);
        const int ready = ::ppoll(&r, 1, &ts, nullptr);
        if (ready == 0) {
            if (leftNs <= kStopPollNs) return Wait::TimedOut;
            if (stoppable && stopNow()) return Wait::Stopped;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                if (stoppable && stopNow()) return Wait::Stopped;
                continue;
            }
            markLost("poll");
            return Wait::Failed;
        }
        if (!(r.revents & POLLIN)) {
            errno = EIO;
            markLost("poll");
            return Wait::Failed;
        }
        return Wait::Input;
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
ExchangeEnd SerialLink::lostExchange(int replyLength, QByteArray *reply) {
    reply->clear();
    if (replyLength > 0) {
        const qint64 untilNs = now() + static_cast<qint64>(replyTimeoutMs_) * 1000000;
        qint64 leftNs = untilNs - clockNs_;
        for (; leftNs > 0 && !stopNow(); leftNs = untilNs - now()) {
            const timespec wait = toTimespec(qMin(leftNs, kStopPollNs));
            clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
        }
        replyWaitStopped_ = leftNs > 0;
    }
    readClock();
    return ExchangeEnd::Done;
}

ExchangeEnd SerialLink::exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) {
    replyWaitStopped_ = false;
    if (lost_) return lostExchange(replyLength, reply);
    if (modbusTcp_) return exchangeModbusTcp(request, requestLength, replyLength, reply);
    // Bytes found right before the request goes out are stray too: drop
    // them and wait for quiet again (a few times; the quiet wait itself
    // ends a line that never falls quiet).
    for (int attempt = 0;; ++attempt) {
        if (!waitForQuietLine()) {
            if (lost_) return lostExchange(replyLength, reply);
            reply->clear();
            return ExchangeEnd::Stopped;
        }
        if (attempt == 0 && trace_) traceFrame(trace_, "TX", QByteArray::fromRawData(request, requestLength));
        // The clock read for a guard just ended is the time of sending, but
        // for the trace's time.
        if (quietClockFresh_ && !trace_) break;
        if (now() - quietAtNs_ < kRecheckAfterNs) break;
        pollfd r{fd_, POLLIN, 0};
        if (::poll(&r, 1, 0) <= 0 || !(r.revents & POLLIN)) break;
        QByteArray kept;
        const int n = dropInput(&counters_.straySending, &kept);
        if (n == 0) return lostExchange(replyLength, reply);
        markLineBusy();
        markTroubled();
        traceFrame(trace_, "RX", kept, QStringLiteral("%1 stray bytes dropped before the request").arg(n));
        if (attempt >= kNoiseLimitQuiets) {
            ++counters_.noiseFaults;
            lostReason_ = QStringLiteral("input without end: stray bytes before every request");
            lost_ = true;
            return lostExchange(replyLength, reply);
        }
    }
    const int fd = fd_;
    const qint64 sentAtNs = clockNs_;
    bool waitedToSend = false;
    // Bytes that arrive between the parts of a request cannot be its reply:
    // the controller answers only a whole request.
    bool strayWhileSending = false;
    // A port that takes no bytes for a whole time-out and a second (a peer
    // that stopped reading) has failed.
    const qint64 sendDeadlineNs = sentAtNs + (static_cast<qint64>(replyTimeoutMs_) + 1000) * 1000000;
    const char *p = request;
    qint64 left = requestLength;
    while (left > 0) {
        // On a TCP line a peer gone makes this fail with EPIPE, not a
        // SIGPIPE that would end the program without its stats.
        const ssize_t n = tcp_ ? ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL)
                               : ::write(fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitedToSend = true;
            const qint64 leftNs = sendDeadlineNs - now();
            if (leftNs <= 0 || stopNow()) {
                errno = leftNs <= 0 ? ETIMEDOUT : ECANCELED;
                markLost("write");
                return lostExchange(replyLength, reply);
            }
            pollfd w{fd, POLLOUT | POLLIN, 0};
            const timespec ts = toTimespec(qMin(leftNs, kStopPollNs));
            const int ready = ::ppoll(&w, 1, &ts, nullptr);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready > 0 && (w.revents & POLLIN)) {
                QByteArray kept;
                const int got = dropInput(&counters_.straySending, &kept);
                if (got == 0) return lostExchange(replyLength, reply);
                strayWhileSending = true;
                traceFrame(trace_, "RX", kept, QStringLiteral("%1 stray bytes dropped while sending").arg(got));
                continue;
            }
            if (ready < 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL))) {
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
    if (strayWhileSending) markTroubled();
    counters_.wireBytes += requestLength;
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
        return ExchangeEnd::Done;
    }

    const qint64 deadlineNs = lineBusyUntilNs_ + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    // The caller's buffer keeps its capacity from request to request.
    if (reply->size() != replyLength || !reply->isDetached()) reply->resize(replyLength);
    bool complete = false;
    const int got = timing_ == LineTiming::None
                        ? collectReply<false>(request, requestLength, replyLength, deadlineNs, reply->data(), &complete)
                        : collectReply<true>(request, requestLength, replyLength, deadlineNs, reply->data(), &complete);
    if (got != replyLength) reply->resize(got);
    counters_.wireBytes += got;
    if (got > 0)
        markLineBusy();
    else
        readClock();
    if (!complete) {
        // A time-out (or a reply cut short): its reply, or the rest of it,
        // may still come; the next request waits for a whole time-out of
        // quiet, counted from now.
        if (!lost_) {
            longQuiet_ = true;
            markLineBusy();
            if (got > 0) markTroubled();
            discardUnsent();
        }
        // Where the timing was learnt: bytes dropped for coming too soon and
        // no reply after them were the far end's answer, faster than a line.
        if (timing_ == LineTiming::Kept && timingLearnt_ && earlyDropped_) {
            timing_ = LineTiming::None;
            traceFrame(trace_, "--", QByteArray(),
                       QStringLiteral("the far end answers sooner than a line at %1 baud lets it: replies are no "
                                      "longer told apart by their time")
                           .arg(settings_.baud));
        }
        return ExchangeEnd::Done;
    }
    // The guard: the reply is trusted only once the line stays quiet after
    // it. On a clean line that is the silence the next request keeps
    // anyway (the quiet wait then finds it already kept). The guard is
    // short and kept whole also when a stop comes meanwhile.
    const qint64 guard = guardNs();
    guardUsedNs_ = guard;
    // The clock was read at the reply's last byte, just now.
    const Wait w = waitForInput(lineBusyUntilNs_ + guard, clockNs_, false);
    if (w == Wait::TimedOut && !strayWhileSending) {
        guardEndNs_ = lineBusyUntilNs_ + guard;
        return ExchangeEnd::Done;
    }
    guardBytes_.clear();
    guardDropped_ = 0;
    if (w == Wait::Input) {
        guardDropped_ = dropInput(&counters_.strayAfterReply, &guardBytes_);
        markLineBusy();
    }
    // A port failed within the guard confirms nothing either.
    ++counters_.suspectReplies;
    markTroubled();
    return ExchangeEnd::Suspect;
}

// Modbus TCP, as Ethernet gateways to an RTU line speak it: the request
// goes out under an MBAP header with the station as its unit id and
// without its CRC; the reply's header must carry the request's transaction
// id, protocol id 0, the unit id and a length a reply can have, and the
// reply is handed to the driver as the RTU frame it stands for (unit id,
// PDU and its CRC), so the driver checks it as any other reply.
//
// The transaction id tells a late reply apart: a reply to an earlier
// request is dropped and counted, and the wait goes on within the
// time-out. So no quiet wait comes before a request and no guard after its
// reply; what follows a reply in the stream is the start of the next one
// and stays read for it. A header no reply has leaves the stream out of
// step: the connection counts as lost and is made again.
ExchangeEnd SerialLink::exchangeModbusTcp(const char *request, int requestLength, int replyLength,
                                          QByteArray *reply) {
    reply->clear();
    if (stopNow()) return ExchangeEnd::Stopped;
    const quint16 transactionId = ++transactionId_;
    const mbtcp::WrapResult wrapped = mbtcp::wrapRequest(request, requestLength, transactionId, &adu_);
    if (wrapped != mbtcp::WrapResult::Ok) {
        // The frame is not what the driver means to send: nothing goes out,
        // and the driver hears no reply to it.
        ++counters_.requestsNotSent;
        traceFrame(trace_, "TX", QByteArray::fromRawData(request, qMax(0, requestLength)),
                   wrapped == mbtcp::WrapResult::BadCrc ? QStringLiteral("not sent: its CRC is not right")
                                                        : QStringLiteral("not sent: no Modbus TCP request has this length"));
        readClock();
        return ExchangeEnd::Done;
    }
    const auto unit = static_cast<quint8>(request[0]);
    traceFrame(trace_, "TX", QByteArray::fromRawData(request, requestLength),
               QStringLiteral("Modbus TCP transaction %1, unit %2").arg(transactionId).arg(unit));
    const qint64 sentAtNs = now();
    const qint64 sendDeadlineNs = sentAtNs + (static_cast<qint64>(replyTimeoutMs_) + 1000) * 1000000;
    if (!sendAll(adu_.constData(), adu_.size(), sendDeadlineNs)) {
        if (lost_) return lostExchange(replyLength, reply);
        return ExchangeEnd::Stopped;
    }
    // The gateway puts the request on its line at --baud: the time-out
    // counts from its end there, as over tcp:.
    lineBusyUntilNs_ = qMax(sentAtNs + transmitNs(requestLength), clockNs_);
    // A broadcast gets no reply; should a gateway answer it after all, the
    // reply is stale for the next request and dropped then.
    if (replyLength <= 0) return ExchangeEnd::Done;
    const qint64 deadlineNs = lineBusyUntilNs_ + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    for (;;) {
        while (rxHave_ >= mbtcp::kHeaderLength) {
            const mbtcp::Header h = mbtcp::readHeader(rx_);
            const mbtcp::HeaderCheck check = mbtcp::checkHeader(h, transactionId, unit);
            if (check == mbtcp::HeaderCheck::Broken) {
                traceFrame(trace_, "RX", QByteArray(rx_, rxHave_),
                           QStringLiteral("not a Modbus TCP reply: protocol id %1, length %2")
                               .arg(h.protocolId)
                               .arg(h.length));
                rxHave_ = 0;
                if (!lost_)
                    lostReason_ = QStringLiteral("a Modbus TCP reply header with protocol id %1 and length %2: "
                                                 "the stream is out of step")
                                      .arg(h.protocolId)
                                      .arg(h.length);
                lost_ = true;
                readClock();
                return ExchangeEnd::Done;
            }
            const int whole = mbtcp::kHeaderLength - 1 + h.length;
            if (rxHave_ < whole) break;
            if (check == mbtcp::HeaderCheck::Stale) {
                ++counters_.staleReplies;
                // A late reply names its unit; a gateway's late 0A or 0B
                // for it shows nothing of the unit.
                const bool gatewayWord = whole > mbtcp::kHeaderLength + 1 &&
                                         (static_cast<uint8_t>(rx_[mbtcp::kHeaderLength]) & rtu::kExceptionFlag) &&
                                         rtu::exceptionFromGateway(static_cast<uint8_t>(rx_[mbtcp::kHeaderLength + 1]));
                if (!gatewayWord) {
                    ++strayRuns_;
                    strayHead_ = h.unit;
                }
                traceFrame(trace_, "RX", QByteArray(rx_, whole),
                           QStringLiteral("stale: transaction %1, not %2; dropped").arg(h.transactionId).arg(transactionId));
            } else {
                // From another unit id: the driver sees it as a reply from
                // another station, and refuses it.
                if (check == mbtcp::HeaderCheck::OtherUnit)
                    traceFrame(trace_, "RX", QByteArray(rx_, whole),
                               QStringLiteral("unit id %1 in the reply to unit %2").arg(h.unit).arg(unit));
                mbtcp::rebuildRtu(rx_ + mbtcp::kHeaderLength - 1, h.length, reply);
            }
            rxHave_ -= whole;
            std::memmove(rx_, rx_ + whole, static_cast<size_t>(rxHave_));
            if (check != mbtcp::HeaderCheck::Stale) {
                readClock();
                return ExchangeEnd::Done;
            }
        }
        // A peer that keeps sending stale replies ends the wait too.
        if (now() >= deadlineNs) break;
        if (stopNow()) {
            replyWaitStopped_ = true;
            break;
        }
        const Wait w = waitForInput(deadlineNs, clockNs_);
        if (w != Wait::Input) {
            replyWaitStopped_ = w == Wait::Stopped;
            break;
        }
        // Room is always left: less than a whole reply is kept.
        const int n = readSome(rx_ + rxHave_, static_cast<int>(sizeof rx_) - rxHave_);
        if (n == 0) break;
        rxHave_ += n;
    }
    // No reply within the time-out. A part of one that came stays read: the
    // rest, when it comes, makes a stale reply for the next request.
    readClock();
    if (!lost_) discardUnsent();
    return ExchangeEnd::Done;
}

template <bool timed>
int SerialLink::collectReply(const char *request, int requestLength, int replyLength, qint64 deadlineNs, char *in,
                             bool *complete) {
    *complete = false;
    int got = 0;
    if (timed) prepareTiming();
    // No reply can be there yet right after the request: wait first. The
    // first wait counts from the clock read at the write, microseconds ago.
    qint64 knownNowNs = clockNs_;
    for (;;) {
        const Wait w = waitForInput(deadlineNs, knownNowNs);
        if (w != Wait::Input) {
            if (w == Wait::Stopped) replyWaitStopped_ = true;
            break;
        }
        knownNowNs = -1;
        // Take no more than the reply's length: whatever follows is not part
        // of this reply; the guard sees it.
        const int n = readSome(in + got, replyLength - got);
        if (n == 0) break;
        if (timed && got == 0 && !cameInTime()) {
            if (!dropEarly(in, n, deadlineNs)) break;
            continue;
        }
        got += n;
        if (got >= replyLength) {
            *complete = true;
            break;
        }
        const bool exceptionComplete = got >= rtu::kExceptionReplyLength && requestLength >= 2 &&
                                       static_cast<uint8_t>(in[1]) ==
                                           (static_cast<uint8_t>(request[1]) | rtu::kExceptionFlag);
        if (exceptionComplete) {
            *complete = true;
            break;
        }
    }
    return got;
}

void SerialLink::prepareTiming() {
    earlyDropped_ = false;
    if (timing_ != LineTiming::Unknown) return;
    pollfd r{fd_, POLLIN, 0};
    thereAtFirstLook_ = ::poll(&r, 1, 0) > 0 && (r.revents & POLLIN);
    firstLookNs_ = now();
}

bool SerialLink::cameInTime() {
    // A controller tells the request's end by the silence after it, so its
    // answer starts no sooner; the request's end as computed is never later
    // than the real one, which keeps this bound on the safe side.
    const qint64 earliestNs = lineBusyUntilNs_ + answerGapNs_;
    // The bytes came before this reading of the clock: a late reading lets
    // a stray pass, it never drops an answer.
    const qint64 atNs = now();
    if (timing_ == LineTiming::Kept) return atNs >= earliestNs;
    // Unknown: the replies tell; meanwhile every reply is taken.
    if (atNs < earliestNs || (thereAtFirstLook_ && firstLookNs_ < earliestNs)) {
        timing_ = LineTiming::None;
    } else if (!thereAtFirstLook_ && atNs >= earliestNs + kKeptTimingMarginNs) {
        if (++keptReplies_ >= kKeptReplies) timing_ = LineTiming::Kept;
    } else {
        keptReplies_ = 0;
    }
    if (timing_ == LineTiming::Unknown && ++learningReplies_ >= kLearningReplies) timing_ = LineTiming::None;
    return true;
}

bool SerialLink::dropEarly(const char *bytes, int n, qint64 deadlineNs) {
    earlyDropped_ = true;
    counters_.strayEarly += n;
    QByteArray kept;
    if (trace_) kept = QByteArray(bytes, qMin(n, kTracedStrayBytes));
    int dropped = n;
    // The rest of a duplicate follows its first bytes without a pause; the
    // real answer comes after a silence.
    bool failed = false;
    while (waitForInput(qMin(deadlineNs, clockNs_ + answerGapNs_)) == Wait::Input) {
        const int m = dropInput(&counters_.strayEarly, &kept);
        if (m == 0) {
            failed = true;
            break;
        }
        dropped += m;
        now();
    }
    markTroubled();
    QString note = QStringLiteral("%1 stray bytes dropped: sooner than an answer to the request can come").arg(dropped);
    if (dropped > kept.size() && trace_) note += QStringLiteral("; the first %1 shown").arg(kept.size());
    traceFrame(trace_, "RX", kept, note);
    return !failed && !lost_;
}

bool SerialLink::isModbusTcpReply(const QByteArray &reply, bool suspect) const {
    return tcp_ && !modbusTcp_ &&
           mbtcp::looksLikeMbapReply(reply.constData(), reply.size(), reply.size() + (suspect ? guardDropped_ : 0));
}

void SerialLink::discardUnsent() {
    if (!tcp_) {
        // The port's own buffer; a pseudo-terminal's far end may hold more
        // that it has read and not yet passed on, out of reach here.
        ::tcflush(fd_, TCOFLUSH);
        return;
    }
    // A socket keeps what the far end has not acknowledged and sends it
    // again once the far end is back: bytes not yet sent (its window is
    // closed) or sent and resent without an answer (the network is gone).
    int notSent = 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    const bool held = (::ioctl(fd_, SIOCOUTQNSD, &notSent) == 0 && notSent > 0) ||
                      (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0 &&
                       info.tcpi_retransmits > 0);
    if (!held) return;
    int queued = 0;
    ::ioctl(fd_, SIOCOUTQ, &queued);
    // An abortive close (a reset) drops what the socket holds; a normal one
    // would go on sending it.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
    lostReason_ = QStringLiteral("the far end took no request within the time-out: the connection is dropped with "
                                 "the %1 bytes it still held, and made anew")
                      .arg(queued);
    lost_ = true;
}

bool SerialLink::sendAll(const char *bytes, int length, qint64 deadlineNs) {
    const char *p = bytes;
    qint64 left = length;
    while (left > 0) {
        // A peer gone makes this fail with EPIPE, not a SIGPIPE.
        const ssize_t n = ::send(fd_, p, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const qint64 leftNs = deadlineNs - now();
            if (leftNs <= 0) {
                errno = ETIMEDOUT;
                markLost("write");
                return false;
            }
            // Part of a request out and the stop come: the stream would be out
            // of step with a request cut short, so the connection is closed.
            if (stopNow()) {
                errno = ECANCELED;
                if (p != bytes) markLost("write");
                return false;
            }
            pollfd w{fd_, POLLOUT, 0};
            const timespec ts = toTimespec(qMin(leftNs, kStopPollNs));
            const int ready = ::ppoll(&w, 1, &ts, nullptr);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready > 0 && (w.revents & POLLOUT)) continue;
            if (ready > 0) errno = EPIPE;
            markLost("write");
            return false;
        }
        markLost("write");
        return false;
    }
    return true;
}

}  // namespace host
