// SPDX-License-Identifier: Apache-2.0
#include "sim/ledger.h"

#include <cstdio>

namespace brannoc::sim {

std::string formatStatistics(const Statistics &stats, bool strictLine) {
    std::string out = "STATS requests=" + std::to_string(stats.requests) +
                      " replies=" + std::to_string(stats.replies) +
                      " ignored=" + std::to_string(stats.ignored);
    for (int f = 0; f < kFaultCount; ++f)
        out += std::string(" ") + kFaultNames[f] + "=" + std::to_string(stats.faults[f]);
    if (strictLine)
        out += " wrong-line-settings=" + std::to_string(stats.wrongLineSettings);
    return out;
}

std::string hex(const Bytes &bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

void Ledger::log(const std::string &text) const {
    if (!quiet_)
        std::fprintf(stderr, "brannoc-sim: %s\n", text.c_str());
}

void Ledger::ignore(const std::string &why) {
    ++stats_.requests;
    ++stats_.ignored;
    log("ignored: " + why);
}

}  // namespace brannoc::sim
