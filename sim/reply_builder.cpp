// SPDX-License-Identifier: Apache-2.0
#include "sim/reply_builder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brannoc::sim {

// Also right after open() failed half way or was never called: the context starts as null and the
// descriptors as -1.
ReplyBuilder::~ReplyBuilder() {
    // modbus_free() closes nothing: the capture is closed below.
    if (context_)
        modbus_free(context_);
    for (int fd : capture_) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Has to succeed, once per object, before answer() or exception(), which use the context and the
// capture unchecked.
bool ReplyBuilder::open(std::string &error) {
    if (wire_ == ReplyWire::Mbap) {
        // Its address is never listened on nor connected to.
        context_ = modbus_new_tcp("127.0.0.1", 0);
        if (!context_) {
            error = std::string("cannot set up Modbus TCP: ") + modbus_strerror(errno);
            return false;
        }
        // Only the reading end is non-blocking. The writing end stays open, so a blocking read()
        // in takeCaptured() would hang once the reply is used up.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, capture_) == -1 ||
            ::fcntl(capture_[0], F_SETFL, O_NONBLOCK) == -1) {
            error = std::string("cannot create the reply socket pair: ") + std::strerror(errno);
            return false;
        }
    } else {
        // Its device is never opened: only the framing of the context counts.
        context_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        if (!context_) {
            error = std::string("cannot set up the line: ") + modbus_strerror(errno);
            return false;
        }
        if (::pipe2(capture_, O_CLOEXEC) == -1 || ::fcntl(capture_[0], F_SETFL, O_NONBLOCK) == -1) {
            error = std::string("cannot create the reply pipe: ") + std::strerror(errno);
            return false;
        }
    }
    modbus_set_socket(context_, capture_[1]);
    return true;
}

// libmodbus has written the reply by the time modbus_reply() returns, so it can be read at once.
// The result is empty when nothing was written.
Bytes ReplyBuilder::answer(const Bytes &request, modbus_mapping_t *mapping) {
    modbus_reply(context_, request.data(), static_cast<int>(request.size()), mapping);
    return takeCaptured();
}

Bytes ReplyBuilder::exception(const Bytes &request, uint8_t code) {
    modbus_reply_exception(context_, request.data(), code);
    return takeCaptured();
}

// Reads until nothing is left; bytes left behind would stand in front of the next reply.
Bytes ReplyBuilder::takeCaptured() {
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = ::read(capture_[0], buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

}  // namespace brannoc::sim
