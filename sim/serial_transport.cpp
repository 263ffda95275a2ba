// SPDX-License-Identifier: Apache-2.0
#include "sim/serial_transport.h"

#include "sim/line_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace brannoc::sim {

namespace {

using namespace std::chrono_literals;

// After the line hangs up (the other end of a pseudo-terminal closed), look
// again this often.
constexpr auto kLineRetry = 100ms;

}  // namespace

SerialTransport::SerialTransport(const Options &options, Ledger &ledger)
    : RtuTransport(Framing::Silence, options.baud, ledger), options_(options) {}

SerialTransport::~SerialTransport() {
    if (device_) {
        // The device's descriptor is libmodbus's.
        modbus_close(device_);
        modbus_free(device_);
        return;
    }
    for (int fd : {fd_, ptyHoldFd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool SerialTransport::open(std::string &error) {
    lookAgainAt_ = Clock::now();
    return options_.pty ? openPty(error) : openDevice(error);
}

bool SerialTransport::openDevice(std::string &error) {
    device_ = modbus_new_rtu(options_.port.c_str(), options_.baud, options_.parity, options_.dataBits,
                             options_.stopBits);
    if (!device_) {
        error = std::string("cannot set up the line: ") + modbus_strerror(errno);
        return false;
    }
    if (modbus_connect(device_) == -1) {
        error = "cannot open " + options_.port + ": " + modbus_strerror(errno);
        modbus_free(device_);
        device_ = nullptr;
        return false;
    }
    fd_ = modbus_get_socket(device_);
    // libmodbus opens the device non-blocking; the loop relies on that.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool SerialTransport::openPty(std::string &error) {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ == -1 || ::grantpt(fd_) == -1 || ::unlockpt(fd_) == -1) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char *name = ::ptsname(fd_);
    if (name)
        ptyName_ = name;
    ptyHoldFd_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (ptyHoldFd_ == -1) {
        error = std::string("cannot open the pseudo-terminal's other end: ") + std::strerror(errno);
        return false;
    }
    // Raw both ways: no echo, no line editing, no translation of bytes.
    for (int fd : {fd_, ptyHoldFd_}) {
        termios t;
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
    return true;
}

std::string SerialTransport::announcement() const {
    return ptyName_.empty() ? std::string() : "PTY " + ptyName_;
}

std::optional<Transport::Clock::time_point> SerialTransport::lookAgainAt(Clock::time_point now) const {
    return hungUp(now) ? std::optional<Clock::time_point>(lookAgainAt_) : std::nullopt;
}

void SerialTransport::readable(Clock::time_point now) {
    const ReadEnd end = readInto(fd_, now);
    // libmodbus sets VMIN = VTIME = 0, so a terminal with nothing more to
    // read returns 0 rather than failing with EAGAIN.
    if (end.kind == ReadEnd::Kind::Drained || (end.kind == ReadEnd::Kind::EndOfStream && end.gotBytes))
        return;
    // Readable but nothing to read, or EIO: nobody holds the other end of
    // the line (a pseudo-terminal whose master side is closed).
    if (lookAgainAt_ + kLineRetry < now)
        ledger_.log("line hung up; waiting for it to come back");
    lookAgainAt_ = now + kLineRetry;
}

bool SerialTransport::lineAsSet(std::string &why) const {
    termios t;
    if (::tcgetattr(ptyHoldFd_, &t) != 0)
        why = std::string("the line's settings cannot be read: ") + std::strerror(errno);
    else if (!keepsLineSettings(t, options_))
        why = "the line is set to " + describeLine(t);
    return why.empty();
}

}  // namespace brannoc::sim
