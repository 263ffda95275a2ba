// SPDX-License-Identifier: Apache-2.0
#include "sim/memory_map.h"

#include <algorithm>

namespace brannoc::sim {

// Translates between family units and wire addresses by scanning the fixed tables of the header.
// The lookups report an unknown name or address as empty or nullptr, and the range checks build on
// the same half-open windows.
const Family *findFamily(std::string_view name) {
    for (const Family &f : kFamilies) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

std::optional<uint16_t> wireAddress(const Family &family, int address) {
    for (const Window &w : kWindows) {
        if (w.family == family.name && address >= w.firstAddress && address <= w.lastAddress)
            return static_cast<uint16_t>(w.wireBase + (address - w.firstAddress));
    }
    return std::nullopt;
}

const Window *windowAt(Space space, int wire) {
    for (const Window &w : kWindows) {
        if (w.space == space && wire >= w.wireBase && wire < w.wireEnd())
            return &w;
    }
    return nullptr;
}

bool allInWindows(Space space, int firstWire, int count) {
    const int end = firstWire + count;
    // Jumps from window to window instead of testing each unit. Registers 0x47FF and 0x4800 pass:
    // the ED window ends at 0x4800, where FD begins.
    for (int wire = firstWire; wire < end;) {
        const Window *w = windowAt(space, wire);
        if (!w)
            return false;
        wire = w->wireEnd();
    }
    return true;
}

bool touchesReadOnly(Space space, int firstWire, int count) {
    const int end = firstWire + count;
    for (const Window &w : kWindows) {
        // Two half-open ranges overlap when each starts before the other ends.
        if (w.space == space && !findFamily(w.family)->writable && firstWire < w.wireEnd() && w.wireBase < end)
            return true;
    }
    return false;
}

int spaceEnd(Space space) {
    int end = 0;
    for (const Window &w : kWindows) {
        if (w.space == space)
            end = std::max(end, w.wireEnd());
    }
    return end;
}

}  // namespace brannoc::sim
