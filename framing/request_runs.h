// SPDX-License-Identifier: Apache-2.0
// Cutting a run of family addresses into requests: the one rule that the
// read planner, the one-shot list and SetRegisterData share.
#ifndef BRANNOC_FRAMING_REQUEST_RUNS_H
#define BRANNOC_FRAMING_REQUEST_RUNS_H

#include "framing/wire_map.h"

#include <algorithm>
#include <cstdint>

namespace brannoc {

// Bit families are requested, replied and kept in whole 8-bit groups, each
// starting at a multiple of 8.
// The first address of the group that holds bit `address` (for a negative
// address too: the group below it).
constexpr int64_t groupStart(int64_t address) {
    return address >= 0 ? address & ~int64_t{7} : -((-address + 7) & ~int64_t{7});
}
// The groups that hold `bits` bits from `address`.
constexpr int64_t groupsCovering(int64_t address, int64_t bits) {
    return (address - groupStart(address) + bits + 7) / 8;
}
static_assert(groupStart(13) == 8 && groupStart(16) == 16 && groupStart(-1) == -8 && groupStart(-8) == -8 &&
                  groupsCovering(13, 3) == 1 && groupsCovering(13, 4) == 2 && groupsCovering(16, 8) == 1,
              "8-bit groups");

// The most units one request of the host's block size carries: the block
// size, below 1 counted as 1, and never more than `most`, the request's own
// limit.
constexpr int64_t requestLimit(int32_t blockSize, int64_t most) {
    return std::min<int64_t>(blockSize < 1 ? 1 : blockSize, most);
}

// One piece of a run: `count` units from family address `address`.
// inWindow false marks the part of a run that lies outside every window of
// its family; it is never to be requested (a builder refuses it).
struct RequestRun {
    int64_t address;
    int64_t count;
    bool inWindow;
};

// Calls visit(RequestRun) for the pieces of the run of `count` units from
// `address`, in address order. A unit is `unitSpan` family addresses (8 for
// the 8-bit groups of a bit read, 1 otherwise). Every in-window piece holds
// at most `maxCount` units (below 1 counts as 1) and lies in one wire window,
// so it does not cross the 8000 split of M, D and FD or a window's end. Once
// the run leaves its windows, the rest is one piece with inWindow false.
// Windows are at most 65,536 addresses, so a run gives a bounded number of
// pieces whatever its count.
template <typename Visit>
void forEachRequestRun(Family family, int64_t address, int64_t count, int64_t maxCount, int64_t unitSpan,
                       Visit &&visit) {
    const int64_t most = std::max<int64_t>(maxCount, 1);
    int64_t at = address;
    int64_t remaining = count;
    while (remaining > 0) {
        const int64_t room = roomInWindow(family, at) / unitSpan;
        if (room < 1) {
            visit(RequestRun{at, remaining, false});
            return;
        }
        const int64_t inWindow = std::min(remaining, room);
        for (int64_t done = 0; done < inWindow;) {
            const int64_t n = std::min(most, inWindow - done);
            visit(RequestRun{at + done * unitSpan, n, true});
            done += n;
        }
        at += inWindow * unitSpan;
        remaining -= inWindow;
    }
}

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_REQUEST_RUNS_H
