// SPDX-License-Identifier: Apache-2.0
// The controller's Modbus windows: family address -> wire address, and the
// range of family addresses that stays inside the family's own window (from
// protocol/families.h).
#ifndef BRANNOC_FRAMING_WIRE_MAP_H
#define BRANNOC_FRAMING_WIRE_MAP_H

#include "framing/families.h"

namespace brannoc {

struct WireAddress {
    bool mapped = false;
    Unit unit = Unit::Word;
    uint16_t address = 0;
};

// Only the start address of a request is mapped, so the 8000 split of M, D
// and FD is decided by it alone. There is no range check: an address past its
// window runs on into the next one and the sum wraps at 16 bits. Builders
// keep every request inside its window with windowOf().
constexpr WireAddress mapToWire(Family family, int32_t address) {
    if (family == Family::None) return {};
    return {true, protocol::familyFacts(family).unit, protocol::wireAddress(family, address)};
}

// The most units one host access (SetRegisterData, a write item applied to
// the image, the station records one GetRegisterData looks up) covers: a
// whole wire space, more than any area or window holds. A larger count is
// cut to this.
constexpr int kMaxUnitsPerAccess = 65536;

// The most units one GetRegisterData gives (32 MiB of words): a bound on
// what one call allocates. A larger count gives nothing.
constexpr int kMaxUnitsPerRead = 1 << 24;

// The windows follow from the bases in protocol/families.h: a family's window
// runs from its base to the next base of any family in the same Modbus space.
using protocol::FamilyWindow;
using protocol::roomInWindow;
using protocol::windowEnd;
using protocol::windowOf;

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_WIRE_MAP_H
