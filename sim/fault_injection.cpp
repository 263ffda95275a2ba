// SPDX-License-Identifier: Apache-2.0
#include "sim/fault_injection.h"

namespace brannoc::sim {

// Settles what the planted faults do to one request and reshapes its reply to match. drawFaults
// fills the hits, planFaults decides which of them take effect, and shapeReply applies that plan
// to the finished reply. shapeReply reads the plan and not the raw hits, so a fault left uncounted
// cannot touch the bytes. The names below must keep the order of Fault, which indexes them.
const char *const kFaultNames[kFaultCount] = {
    "drop",  "bad-crc",          "wrong-station",   "exception",     "late",          "stray",
    "bytewise", "illegal-function", "illegal-address", "illegal-value", "device-failure",
};

void drawFaults(const FaultSchedule (&schedules)[kFaultCount], uint64_t requestNumber,
                std::mt19937_64 (&rngs)[kFaultCount], bool (&hit)[kFaultCount]) {
    // Each schedule is asked even when a drop will win, so a fault's random sequence advances the
    // same way whatever else hits.
    for (int f = 0; f < kFaultCount; ++f)
        hit[f] = schedules[f].fires(requestNumber, rngs[f]);
}

FaultPlan planFaults(const bool (&hit)[kFaultCount], bool broadcast) {
    FaultPlan plan;
    if (hit[Drop]) {
        plan.sendNothing = true;
        // A broadcast gets no reply to lose.
        plan.counted[Drop] = !broadcast;
        return plan;
    }
    // The refusing faults stand first in the table: with 0x02 and 0x04 both hit, the request is
    // refused with 0x02.
    for (const ExceptionFault &e : kExceptionFaults) {
        if (!hit[e.fault])
            continue;
        plan.carryOut = e.carriedOut;
        if (broadcast) {
            plan.counted[e.fault] = !e.carriedOut;
        } else {
            plan.exceptionCode = e.code;
            plan.counted[e.fault] = true;
        }
        break;
    }
    if (broadcast) {
        plan.sendNothing = true;
        return plan;
    }
    for (Fault f : {WrongStation, BadCrc, Stray, Late, Bytewise})
        plan.counted[f] = hit[f];
    return plan;
}

std::optional<ShapedReply> shapeReply(const FaultPlan &plan, Bytes reply, std::mt19937_64 &strayRng,
                                      std::chrono::milliseconds lateDelay, ReplyWire wire) {
    const bool mbap = wire == ReplyWire::Mbap;
    // The shortest reply is a 7-byte header and a function code, or station, function code and CRC
    // on RTU.
    if (plan.sendNothing || reply.size() < (mbap ? 8u : 4u))
        return std::nullopt;
    if (plan.counted[WrongStation] && mbap) {
        reply[6] = static_cast<uint8_t>(reply[6] + 1);
    } else if (plan.counted[WrongStation]) {
        reply.resize(reply.size() - 2);
        reply[0] = static_cast<uint8_t>(reply[0] + 1);
        appendCrc(reply);
    }
    // Must follow the station change, whose fresh CRC would undo the corruption.
    if (plan.counted[BadCrc] && !mbap)
        reply.back() ^= 0xFF;
    // Comes last, since the steps above find the station byte by its index.
    if (plan.counted[Stray]) {
        const int strayCount = 1 + static_cast<int>(strayRng() % 3);
        Bytes stray;
        for (int i = 0; i < strayCount; ++i)
            stray.push_back(static_cast<uint8_t>(strayRng()));
        reply.insert(reply.begin(), stray.begin(), stray.end());
    }
    ShapedReply out;
    out.bytes = std::move(reply);
    if (plan.counted[Late])
        out.extraDelay = lateDelay;
    out.bytewise = plan.counted[Bytewise];
    return out;
}

}  // namespace brannoc::sim
