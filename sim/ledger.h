// SPDX-License-Identifier: Apache-2.0
// What the simulator counts and says: the counters of the STATS line and the
// log of frames on standard error. The transports and the request path
// count into one ledger, so that every frame is counted once, by one rule.
#ifndef BRANNOC_SIM_LEDGER_H
#define BRANNOC_SIM_LEDGER_H

#include "sim/fault_injection.h"
#include "sim/rtu_frame.h"

#include <cstdint>
#include <string>

namespace brannoc::sim {

struct Statistics {
    uint64_t requests = 0;  // frames taken off the line
    uint64_t replies = 0;   // frames sent (exceptions and faulty replies included)
    uint64_t ignored = 0;   // frames not acted on: bad CRC, broken, or for a station not simulated
    uint64_t faults[kFaultCount] = {};
    uint64_t wrongLineSettings = 0;  // --strict-line: frames heard while the line was set otherwise
};

// The STATS line; with strictLine it ends with wrong-line-settings.
std::string formatStatistics(const Statistics &stats, bool strictLine = false);

// Bytes as the log shows them: "01 03 00 00".
std::string hex(const Bytes &bytes);

class Ledger {
public:
    explicit Ledger(bool quiet) : quiet_(quiet) {}

    // One line on standard error, unless --quiet.
    void log(const std::string &text) const;

    // A request taken off a transport, to be acted on: its number, counted
    // from 1 over every frame taken.
    uint64_t request() { return ++stats_.requests; }

    // A frame, or bytes that make none, not acted on: counted among the
    // requests and the ignored ones, and logged with `why`.
    void ignore(const std::string &why);

    Statistics &stats() { return stats_; }
    const Statistics &stats() const { return stats_; }

private:
    bool quiet_;
    Statistics stats_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_LEDGER_H
