// SPDX-License-Identifier: Apache-2.0
#include "host/line/serial_port_link.h"

#include "host/line/port_hold.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace host {

namespace {

// Device numbers of pseudo-terminal slaves: Unix 98 (/dev/pts/N) and BSD.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

// A pseudo-terminal carries no line: what its other end is (a simulator, a
// bridge to a line elsewhere) only its replies tell.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return (m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast) || m == kBsdPtySlaveMajor;
}

}  // namespace

bool SerialPortLink::openLink(QString *error) {
    const SerialSettings &s = settings_;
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
    if (!applySettings(error)) {
        closeLink();
        return false;
    }
    fd_ = port_.handle();
    if (s.rs485 && !setRs485(error)) {
        closeLink();
        return false;
    }
    startLearning(isPseudoTerminal(fd_) ? LineTiming::Unknown : LineTiming::Kept);
    return true;
}

// A pseudo-terminal takes no parity, for one.
bool SerialPortLink::applySettings(QString *error) {
    const SerialSettings &s = settings_;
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
        return false;
    }
    return true;
}

// The kernel's RS-485 mode: the UART driver raises RTS while it sends, for
// the transceiver's driver enable. Ports that are not RS-485 capable (a
// pseudo-terminal, most USB adapters without it) refuse the request.
bool SerialPortLink::setRs485(QString *error) {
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

void SerialPortLink::closeLink() {
    port_.close();
    fd_ = -1;
    releaseHold();
}

void SerialPortLink::releaseHold() {
    if (holdFd_ >= 0) ::close(holdFd_);
    holdFd_ = -1;
}

// The port's own buffer; a pseudo-terminal's far end may hold more that it
// has read and not yet passed on, out of reach here.
void SerialPortLink::discardUnsent() { ::tcflush(fd_, TCOFLUSH); }

}  // namespace host
