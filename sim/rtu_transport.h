// SPDX-License-Identifier: Apache-2.0
// What the two RTU transports share: RTU frames (station, PDU, CRC) cut out
// of the bytes by the frame assembler, on a serial line (serial_transport.h)
// or a TCP stream (rtu_tcp_transport.h). They differ only in where the bytes
// come from and how the assembler tells where a frame ends.
#ifndef BRANNOC_SIM_RTU_TRANSPORT_H
#define BRANNOC_SIM_RTU_TRANSPORT_H

#include "sim/descriptors.h"
#include "sim/frame_assembler.h"
#include "sim/ledger.h"
#include "sim/transport.h"

namespace brannoc::sim {

// An RTU transport listens on one descriptor at a time: the line, the
// connection, or the socket the next connection comes to.
class RtuTransport : public Transport {
public:
    std::optional<Clock::time_point> wakeAt(bool replyWaiting, Clock::time_point now) const override;
    void watch(bool replyWaiting, Clock::time_point now, std::vector<pollfd> &fds) override;
    void read(const pollfd *fds, size_t count, Clock::time_point now) override;
    void takeRequests(Clock::time_point now, const Serve &serve) override;

    ReplyWire wire() const override { return ReplyWire::Rtu; }
    Bytes rtuFrame(const Bytes &request) const override { return request; }
    size_t rtuLength(size_t length) const override { return length; }

protected:
    RtuTransport(Framing framing, int baud, Ledger &ledger);

    // The descriptor to listen on now; -1 for none.
    virtual int listeningFd(Clock::time_point now) const = 0;
    // That descriptor is readable.
    virtual void readable(Clock::time_point now) = 0;
    // When to look at the line again, besides its falling silent.
    virtual std::optional<Clock::time_point> lookAgainAt(Clock::time_point now) const {
        (void)now;
        return std::nullopt;
    }

    // The bytes that arrived at `now` from `fd`, read dry.
    ReadEnd readInto(int fd, Clock::time_point now);

    FrameAssembler assembler_;
    Ledger &ledger_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_RTU_TRANSPORT_H
