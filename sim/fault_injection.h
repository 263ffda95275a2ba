// SPDX-License-Identifier: Apache-2.0
// The faults the simulator plants in its answers: which faults hit a request,
// what they leave of the request (carried out or refused) and what they make
// of its reply. Pure: bytes and draws in, bytes and decisions out; the loop
// builds the replies and puts them on the line.
#ifndef BRANNOC_SIM_FAULT_INJECTION_H
#define BRANNOC_SIM_FAULT_INJECTION_H

#include "sim/fault_schedule.h"
#include "sim/rtu_frame.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace brannoc::sim {

// The order is that of the STATS line; new kinds go at the end.
enum Fault {
    Drop,
    BadCrc,
    WrongStation,
    Exception,  // 0x06, server device busy
    Late,
    Stray,
    Bytewise,
    IllegalFunction,  // 0x01
    IllegalAddress,   // 0x02
    IllegalValue,     // 0x03
    DeviceFailure,    // 0x04
    kFaultCount
};

// Option names of the faults, indexed by Fault; also the names in the STATS line.
extern const char *const kFaultNames[kFaultCount];

// The faults that answer with a Modbus exception instead of the reply, in the
// order a slave finds them: the function, the address, the value are checked
// before the request is carried out, so those three refuse it and change
// nothing; a device failure and a busy answer come from a slave that has
// acted on the request, which a master cannot tell from the answer.
struct ExceptionFault {
    Fault fault;
    uint8_t code;
    bool carriedOut;
};
constexpr ExceptionFault kExceptionFaults[] = {
    {IllegalFunction, 0x01, false},
    {IllegalAddress, 0x02, false},
    {IllegalValue, 0x03, false},
    {DeviceFailure, 0x04, true},
    {Exception, 0x06, true},
};

// Which faults hit request `requestNumber`: each fault draws from its own
// random sequence, so switching one fault on does not move another's hits.
void drawFaults(const FaultSchedule (&schedules)[kFaultCount], uint64_t requestNumber,
                std::mt19937_64 (&rngs)[kFaultCount], bool (&hit)[kFaultCount]);

// What the faults that hit one request do with it.
struct FaultPlan {
    bool counted[kFaultCount] = {};  // the faults that take effect, as the STATS line counts them
    bool carryOut = true;            // false: refused, the request changes nothing
    uint8_t exceptionCode = 0;       // answer with this exception instead; 0 for none
    bool sendNothing = false;        // no reply at all
};

// A drop wins over every other fault: the request is carried out and only
// the drop counts. Else the first exception fault of kExceptionFaults that
// hit decides the answer (only it counts), and the other faults shape the
// reply. A broadcast is never answered: only a refusing exception fault does
// anything to it (it is then not carried out).
FaultPlan planFaults(const bool (&hit)[kFaultCount], bool broadcast);

// How a reply is framed: RTU (station byte first, CRC last) or Modbus TCP
// (MBAP header with the unit id in its last byte, no CRC).
enum class ReplyWire { Rtu, Mbap };

struct ShapedReply {
    Bytes bytes;
    std::chrono::milliseconds extraDelay{0};  // on top of the line's own timing
    bool bytewise = false;
};

// The reply (with its CRC) as the faults of `plan` send it; nothing when it
// is dropped. In this order: the station byte + 1 with the CRC recomputed,
// the CRC corrupted, 1 to 3 stray bytes from `strayRng` in front; the reply is
// then late by `lateDelay` and sent byte by byte. On Modbus TCP the unit id
// is the station byte, and a reply without a CRC cannot have it corrupted.
std::optional<ShapedReply> shapeReply(const FaultPlan &plan, Bytes reply, std::mt19937_64 &strayRng,
                                      std::chrono::milliseconds lateDelay, ReplyWire wire = ReplyWire::Rtu);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_FAULT_INJECTION_H
