// SPDX-License-Identifier: Apache-2.0
// How requests reach the simulator and its replies leave: one interface, one
// class per transport in a file of its own, as libmodbus keeps a file per
// backend:
//   serial_transport.h      RTU frames on a serial device or a pseudo-terminal of its own;
//   rtu_tcp_transport.h     RTU frames over a TCP connection, as a serial device server passes them on;
//   modbus_tcp_transport.h  Modbus TCP (MBAP header, no CRC), as an Ethernet gateway in front of the line.
// A transport owns its descriptors and its framing; the simulator's loop
// polls what it names, and its request path answers every request the same
// way, whichever transport it came on.
#ifndef BRANNOC_SIM_TRANSPORT_H
#define BRANNOC_SIM_TRANSPORT_H

#include "sim/fault_injection.h"
#include "sim/rtu_frame.h"

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brannoc::sim {

// A whole request taken off a transport.
struct Request {
    using Clock = std::chrono::steady_clock;

    Bytes bytes;          // as it came: an RTU frame with a good CRC, or an MBAP ADU
    int connection = -1;  // the connection it came on, for its reply; -1 on a line
    Clock::time_point receivedAt;
};

class Transport {
public:
    using Clock = std::chrono::steady_clock;
    // Serves one request; false when no more may be taken now (a reply waits
    // for its time).
    using Serve = std::function<bool(const Request &)>;

    virtual ~Transport() = default;

    // Opens the line, or listens. On failure says why.
    virtual bool open(std::string &error) = 0;

    // The line printed before READY that tells a master where to connect
    // ("PTY /dev/pts/3"); empty where the master knows it already.
    virtual std::string announcement() const = 0;

    // --- Waiting: a slave does not listen while a reply waits for its time.

    // When the loop has to look again without new bytes (a line falling
    // silent, a line hung up to look at again), if ever.
    virtual std::optional<Clock::time_point> wakeAt(bool replyWaiting, Clock::time_point now) const = 0;
    // Appends the descriptors to poll for reading.
    virtual void watch(bool replyWaiting, Clock::time_point now, std::vector<pollfd> &fds) = 0;
    // Reads what stirred: `fds` are those watch() appended, polled.
    virtual void read(const pollfd *fds, size_t count, Clock::time_point now) = 0;

    // --- Reading a request.

    // Hands the whole requests it holds to `serve` one at a time, until
    // `serve` says stop or none is left; bytes that make no request are
    // counted and logged as ignored.
    virtual void takeRequests(Clock::time_point now, const Serve &serve) = 0;
    // With no reply waiting: closes the connections whose master has closed
    // its side, their requests served. A line has none.
    virtual void closeFinished() {}

    // --- Framing.

    // How its requests and replies are framed; only an RTU frame has a CRC.
    virtual ReplyWire wire() const = 0;
    // A request as the controller checks it: its RTU frame (station, PDU, CRC).
    virtual Bytes rtuFrame(const Bytes &request) const = 0;
    // How many characters a frame of `length` bytes on this transport makes
    // as an RTU frame on a line (--pace-baud).
    virtual size_t rtuLength(size_t length) const = 0;
    // --strict-line: whether the line is set as the options say now; if
    // not, `why` (as "the line is set to 9600 8O1").
    virtual bool lineAsSet(std::string &why) const {
        (void)why;
        return true;
    }

    // --- Sending a reply.

    // Where the reply to a request of `connection` is written; -1 when that
    // connection is gone (the reply has nobody to go to).
    virtual int replyFd(int connection) const = 0;
    // How long a reply may wait for the master to take it, in ms; -1: as long as it takes.
    virtual int writeStallMs() const { return -1; }
    // The reply to `connection` could not be written.
    virtual void replyNotSent(int connection) { (void)connection; }
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_TRANSPORT_H
