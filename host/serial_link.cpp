#include "host/serial_link.h"

#include "framing/modbus_limits.h"

#include <QtCore/QDateTime>
#include <QtCore/QThread>

#include <termios.h>

#include <cerrno>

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
    clock_.start();
    markLineBusy();
    return true;
}

void SerialLink::waitForSilence() {
    const qint64 quietAtNs = lineBusyUntilNs_ + static_cast<qint64>(silenceUs_) * 1000;
    for (qint64 now = clock_.nsecsElapsed(); now < quietAtNs; now = clock_.nsecsElapsed())
        QThread::usleep(static_cast<unsigned long>((quietAtNs - now + 999) / 1000));
}

void SerialLink::dropStrayInput() {
    // Pull whatever the kernel holds into the port's buffer, then discard it:
    // a late reply or noise must not be taken for the next request's reply.
    while (port_.waitForReadyRead(0)) {
    }
    const QByteArray stray = port_.readAll();
    if (stray.isEmpty()) return;
    strayBytes_ += stray.size();
    traceFrame(trace_, "RX", stray, QStringLiteral("stray, dropped"));
    markLineBusy();
    // What just arrived ends a frame on the line; keep the silence after it.
    waitForSilence();
}

QByteArray SerialLink::exchange(const QByteArray &request, int replyLength) {
    waitForSilence();
    dropStrayInput();

    traceFrame(trace_, "TX", request);
    port_.write(request);
    while (port_.bytesToWrite() > 0 && port_.waitForBytesWritten(replyTimeoutMs_ + 1000)) {
    }
    // The silence and the reply time-out count from the end of the last
    // character on the wire, not from the hand-over to the driver.
    const int fd = port_.handle();
    if (fd >= 0) {
        while (tcdrain(fd) != 0 && errno == EINTR) {
        }
    }
    markLineBusy();
    if (replyLength <= 0) return QByteArray();

    const qint64 deadlineNs = clock_.nsecsElapsed() + static_cast<qint64>(replyTimeoutMs_) * 1000000;
    QByteArray reply;
    for (;;) {
        // Take no more than the reply's length: whatever follows is not part
        // of this reply and is dropped before the next request.
        reply += port_.read(replyLength - reply.size());
        if (reply.size() >= replyLength) break;
        const bool exceptionComplete = reply.size() >= brannoc::modbus::kExceptionReplyLength && request.size() >= 2 &&
                                       static_cast<uint8_t>(reply[1]) ==
                                           (static_cast<uint8_t>(request[1]) | brannoc::modbus::kExceptionFlag);
        if (exceptionComplete) break;
        const qint64 remainingNs = deadlineNs - clock_.nsecsElapsed();
        if (remainingNs <= 0) break;
        port_.waitForReadyRead(static_cast<int>((remainingNs + 999999) / 1000000));
    }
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
