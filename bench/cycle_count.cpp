// SPDX-License-Identifier: Apache-2.0
// cycle_count CASE N: sets up one case of bench/cycle_cases.h and runs N of
// its steps, for counting instructions under callgrind. scripts/instructions
// runs it with N and 2N and divides the difference by N, so that start-up
// and set-up cancel out.
//
//   cycle_count --list     the cases: name, units per step, description
#include "bench/cycle_cases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Kept out of line so that callgrind can collect inside it alone
// (--toggle-collect=*runSteps*).
__attribute__((noinline)) long runSteps(cycle_cases::Case &c, long n) {
    long refused = 0;
    for (long i = 0; i < n; ++i)
        if (!c.step()) ++refused;
    return refused;
}

int usage() {
    std::fprintf(stderr, "usage: cycle_count CASE N | cycle_count --list\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const auto &cases = cycle_cases::namedCases();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto &c : cases) std::printf("%s\t%d\t%s\n", c.name, c.unitsPerStep, c.what);
        return 0;
    }
    if (argc != 3) return usage();
    char *end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    if (!end || *end != '\0' || n < 0) return usage();
    for (const auto &c : cases) {
        if (std::strcmp(c.name, argv[1]) != 0) continue;
        std::unique_ptr<cycle_cases::Case> instance = c.make();
        const long refused = runSteps(*instance, n);
        if (refused != 0) {
            std::fprintf(stderr, "cycle_count: %ld of %ld steps of %s were refused\n", refused, n, c.name);
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "cycle_count: no case '%s'\n", argv[1]);
    return 2;
}
