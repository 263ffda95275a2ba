// Cutting a run of family addresses into requests: the one rule that the
// read planner, the one-shot list and SetRegisterData share.
#ifndef BRANNOC_FRAMING_REQUEST_RUNS_H
#define BRANNOC_FRAMING_REQUEST_RUNS_H

#include "framing/wire_map.h"

#include <algorithm>
#include <cstdint>

namespace brannoc {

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
