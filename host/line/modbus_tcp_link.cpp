// SPDX-License-Identifier: Apache-2.0
#include "host/line/modbus_tcp_link.h"

#include "host/line/frame_trace.h"
#include "host/line/modbus_rtu.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

bool ModbusTcpLink::openLink(QString *error) {
    fd_ = connection_.connect(settings_.portName, [this] { return stopNow(); }, error);
    if (fd_ < 0) return false;
    // A new connection carries nothing of the last one's replies.
    rxHave_ = 0;
    return true;
}

void ModbusTcpLink::closeLink() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ExchangeEnd ModbusTcpLink::exchange(const char *request, int requestLength, int replyLength, QByteArray *reply) {
    replyWaitStopped_ = false;
    if (lost_) return lostExchange(replyLength, reply);
    emptyReply(reply);
    if (stopNow()) return ExchangeEnd::Stopped;
    const quint16 transactionId = ++transactionId_;
    if (!wrap(request, requestLength, transactionId)) {
        // The driver hears no reply to it.
        readClock();
        return ExchangeEnd::Done;
    }
    const auto unit = static_cast<quint8>(request[0]);
    // The note only while tracing: made for every request, it was most of
    // the request's cost.
    if (trace_)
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
    lineBusyUntilNs_ = qMax(sentAtNs + characters_.transmitNs(requestLength), clockNs_);
    // A broadcast gets no reply; should a gateway answer it after all, the
    // reply is stale for the next request and dropped then.
    if (replyLength > 0) awaitReply(transactionId, unit, reply);
    return ExchangeEnd::Done;
}

bool ModbusTcpLink::wrap(const char *request, int requestLength, quint16 transactionId) {
    const mbtcp::WrapResult wrapped = mbtcp::wrapRequest(request, requestLength, transactionId, &adu_);
    if (wrapped == mbtcp::WrapResult::Ok) return true;
    // The frame is not what the driver means to send: nothing goes out.
    ++counters_.requestsNotSent;
    traceFrame(trace_, "TX", QByteArray::fromRawData(request, qMax(0, requestLength)),
               wrapped == mbtcp::WrapResult::BadCrc ? QStringLiteral("not sent: its CRC is not right")
                                                    : QStringLiteral("not sent: no Modbus TCP request has this length"));
    return false;
}

void ModbusTcpLink::awaitReply(quint16 transactionId, quint8 unit, QByteArray *reply) {
    const qint64 deadlineNs = lineBusyUntilNs_ + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    for (;;) {
        if (takeBuffered(transactionId, unit, reply) != Taken::NeedMore) {
            readClock();
            return;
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
    if (lost_) return;
    QString why;
    if (TcpConnection::dropHeld(&fd_, &why)) lose(why);
}

ModbusTcpLink::Taken ModbusTcpLink::takeBuffered(quint16 transactionId, quint8 unit, QByteArray *reply) {
    while (rxHave_ >= mbtcp::kHeaderLength) {
        const mbtcp::Header h = mbtcp::readHeader(rx_);
        const mbtcp::HeaderCheck check = mbtcp::checkHeader(h, transactionId, unit);
        if (check == mbtcp::HeaderCheck::Broken) {
            traceFrame(trace_, "RX", QByteArray(rx_, rxHave_),
                       QStringLiteral("not a Modbus TCP reply: protocol id %1, length %2")
                           .arg(h.protocolId)
                           .arg(h.length));
            rxHave_ = 0;
            lose(QStringLiteral("a Modbus TCP reply header with protocol id %1 and length %2: the stream is out of step")
                     .arg(h.protocolId)
                     .arg(h.length));
            return Taken::OutOfStep;
        }
        const int whole = mbtcp::kHeaderLength - 1 + h.length;
        if (rxHave_ < whole) break;
        if (check == mbtcp::HeaderCheck::Stale) {
            dropStale(h, whole, transactionId);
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
        if (check != mbtcp::HeaderCheck::Stale) return Taken::Reply;
    }
    return Taken::NeedMore;
}

void ModbusTcpLink::dropStale(const mbtcp::Header &h, int whole, quint16 transactionId) {
    ++counters_.staleReplies;
    // A late reply names its unit; a gateway's late 0A or 0B for it shows
    // nothing of the unit.
    const bool gatewayWord = whole > mbtcp::kHeaderLength + 1 &&
                             (static_cast<uint8_t>(rx_[mbtcp::kHeaderLength]) & modbus::kExceptionFlag) &&
                             modbus::exceptionFromGateway(static_cast<uint8_t>(rx_[mbtcp::kHeaderLength + 1]));
    if (!gatewayWord) {
        ++strayRuns_;
        strayHead_ = h.unit;
    }
    traceFrame(trace_, "RX", QByteArray(rx_, whole),
               QStringLiteral("stale: transaction %1, not %2; dropped").arg(h.transactionId).arg(transactionId));
}

bool ModbusTcpLink::sendAll(const char *bytes, int length, qint64 deadlineNs) {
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
            const timespec ts = sleepOf(leftNs);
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
