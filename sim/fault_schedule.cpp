// SPDX-License-Identifier: Apache-2.0
#include "sim/fault_schedule.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace brannoc::sim {

namespace {

// Turns the text of a fault's rate into a schedule and tells for each request whether it hits.
// parse picks the kind by prefix and builds it in a local object, so a malformed text leaves the
// caller's schedule as it was. fires then acts on the stored kind, and only a probability consumes
// random numbers. Counts must be digits alone and not 0, which also keeps the modulo in fires from
// dividing by zero.
bool parseCount(const std::string &text, uint64_t &value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno and does not reset it on success.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v == 0)
        return false;
    value = v;
    return true;
}

}  // namespace

bool FaultSchedule::parse(const std::string &text, FaultSchedule &out, std::string &error) {
    FaultSchedule s;
    if (text.rfind("every:", 0) == 0) {
        if (!parseCount(text.substr(6), s.every_)) {
            error = "every:N needs a whole number N of at least 1";
            return false;
        }
        s.kind_ = Kind::Every;
    } else if (text.rfind("at:", 0) == 0) {
        const std::string list = text.substr(3);
        size_t start = 0;
        while (true) {
            const size_t comma = list.find(',', start);
            uint64_t n = 0;
            // After the last comma the length is huge and substr stops at the end: "3,7" gives
            // "3", then "7". A trailing comma leaves an empty item, which is refused.
            if (!parseCount(list.substr(start, comma - start), n)) {
                error = "at: needs a comma-separated list of request numbers, counting from 1";
                return false;
            }
            s.at_.insert(n);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        s.kind_ = Kind::At;
    } else {
        char *end = nullptr;
        const double p = text.empty() ? NAN : std::strtod(text.c_str(), &end);
        // Written as a negated range so that NaN fails too.
        if (text.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
            error = "a rate is a probability from 0 to 1, or every:N, or at:LIST";
            return false;
        }
        s.probability_ = p;
        s.kind_ = p > 0.0 ? Kind::Probability : Kind::Never;
    }
    out = s;
    return true;
}

bool FaultSchedule::fires(uint64_t requestNumber, std::mt19937_64 &rng) const {
    switch (kind_) {
    case Kind::Never:
        return false;
    case Kind::Probability:
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < probability_;
    case Kind::Every:
        return requestNumber % every_ == 0;
    case Kind::At:
        return at_.count(requestNumber) != 0;
    }
    return false;
}

}  // namespace brannoc::sim
