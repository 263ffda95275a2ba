// The controller's Modbus windows: family address -> wire address.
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
// window runs on into the next one and the sum wraps at 16 bits.
constexpr WireAddress mapToWire(Family family, int32_t address) {
    if (family == Family::None) return {};
    const FamilyInfo &f = familyInfo(family);
    uint32_t base = f.lowerBase;
    uint32_t a = static_cast<uint32_t>(address);
    if (f.split8000 && address >= kUpperWindowStart) {
        base = f.upperBase;
        a -= kUpperWindowStart;
    }
    return {true, f.unit, static_cast<uint16_t>((base + a) & 0xFFFFu)};
}

// The first family address above `address` that lies in another wire
// window: 8000 for M, D and FD below it, none (INT64_MAX) otherwise. A
// request covers consecutive wire addresses, so no request may cross it.
constexpr int64_t nextWindowStart(Family family, int64_t address) {
    return family != Family::None && familyInfo(family).split8000 && address < kUpperWindowStart ? kUpperWindowStart
                                                                                                  : INT64_MAX;
}

// How many addresses from `address` on lie in the same wire window
// (INT64_MAX when no split follows).
constexpr int64_t roomInWindow(Family family, int64_t address) {
    const int64_t next = nextWindowStart(family, address);
    return next == INT64_MAX ? INT64_MAX : next - address;
}

inline WireAddress mapToWire(const QString &familyName, int32_t address) {
    return mapToWire(familyFromName(familyName), address);
}

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_WIRE_MAP_H
