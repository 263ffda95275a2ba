// SPDX-License-Identifier: Apache-2.0
// When a fault hits: a probability per request, every N-th request, or a list
// of request numbers. Request numbers count every frame the simulator takes
// off the line, from 1.
#ifndef BRANNOC_SIM_FAULT_SCHEDULE_H
#define BRANNOC_SIM_FAULT_SCHEDULE_H

#include <cstdint>
#include <random>
#include <set>
#include <string>

namespace brannoc::sim {

class FaultSchedule {
public:
    // Never fires.
    FaultSchedule() = default;

    // Accepts "0.05" (a probability from 0 to 1), "every:N" (N >= 1) and
    // "at:3,7,12" (request numbers >= 1). On a malformed text returns false
    // and says why in `error`.
    static bool parse(const std::string &text, FaultSchedule &out, std::string &error);

    // Whether the fault hits request `requestNumber`. A probability draws from
    // `rng`, which each fault owns, so one fault's pattern does not depend on
    // which other faults are switched on.
    bool fires(uint64_t requestNumber, std::mt19937_64 &rng) const;

private:
    enum class Kind { Never, Probability, Every, At };
    Kind kind_ = Kind::Never;
    double probability_ = 0;
    uint64_t every_ = 0;
    std::set<uint64_t> at_;
};

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_FAULT_SCHEDULE_H
