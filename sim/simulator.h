// SPDX-License-Identifier: Apache-2.0
// The controller simulator: a Modbus RTU slave for one or more stations on one
// serial line (a device, a pseudo-terminal of its own, or RTU frames over a
// TCP connection), or a Modbus TCP server in front of them, with faults
// injected into its replies on request. This is the descriptor loop and the
// one request path; the transports (transport.h) bring requests in and take
// replies out, and frame assembly (frame_assembler.h, mbap_frame.h), fault
// injection (fault_injection.h) and the controller's refusals
// (request_check.h) are pure units beside it.
//
// How several stations share one line: libmodbus's modbus_receive() drops
// every request whose station byte is not the context's own slave id, and a
// serial line has one file descriptor, so one context per station cannot work.
// The simulator therefore opens and configures the line with libmodbus
// (modbus_new_rtu, modbus_connect) but takes request frames off its file
// descriptor itself, framing them by function code and byte count (and by
// line silence, or on TCP by the CRC, for unknown function codes) and checking
// their CRC. It then chooses the station's own modbus_mapping_t and hands the
// request to modbus_reply(), which answers with the station byte of the
// request.
//
// The reply is not written to the line directly: libmodbus builds it into a
// capture (reply_builder.h), the faults that hit this request shape it, and it
// is sent with the timing the faults and --pace-baud ask for. Broadcast writes
// run through modbus_reply() once per station and are never answered.
#ifndef BRANNOC_SIM_SIMULATOR_H
#define BRANNOC_SIM_SIMULATOR_H

#include "sim/fault_injection.h"
#include "sim/ledger.h"
#include "sim/line_settings.h"
#include "sim/options.h"
#include "sim/reply_builder.h"
#include "sim/station_memory.h"
#include "sim/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace brannoc::sim {

class Simulator {
public:
    using Clock = std::chrono::steady_clock;

    explicit Simulator(const Options &options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    Stations &stations() { return stations_; }

    // Opens the line, or listens. On failure says why.
    bool open(std::string &error);

    // Serves the line until a stop request arrives on `signalFd` (a byte 'T';
    // a byte 'U' asks for a dump without stopping). Returns the exit status.
    int run(int signalFd);

    const Statistics &statistics() const { return ledger_.stats(); }

private:
    // A reply on its way out.
    struct Outgoing {
        bool active = false;
        Bytes bytes;
        Clock::time_point due;
        bool bytewise = false;
        int connection = -1;  // the transport's connection the reply goes to
    };

    // The loop.
    std::optional<Clock::time_point> wakeAt(Clock::time_point now) const;
    void handleSignals();
    Clock::time_point sendWhenDue(Clock::time_point now);
    void demoTick();
    bool writeDump(std::string &error);

    // The request path: every request of every transport.
    bool serve(const Request &request);
    bool lineAsSet();
    std::optional<Bytes> carryOut(const Request &request, FaultPlan &plan);
    FaultPlan drawPlan(uint64_t number, bool broadcast);
    Bytes answer(const Request &request, const Bytes &frame, StationMemory &memory);
    bool queueReply(const Request &request, const ShapedReply &shaped);

    // Sending.
    bool send(const Outgoing &out);
    bool writeAll(int fd, const uint8_t *bytes, size_t length, int timeoutMs);
    bool pause(std::chrono::nanoseconds duration);

    Options options_;
    Ledger ledger_;
    Stations stations_;
    std::unique_ptr<Transport> transport_;
    ReplyBuilder replies_;
    int signalFd_ = -1;
    bool stopping_ = false;
    Outgoing pending_;
    std::mt19937_64 faultRng_[kFaultCount];
    std::mt19937_64 strayRng_;
    uint64_t demoTicks_ = 0;
    Clock::time_point nextDemoTick_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_SIMULATOR_H
