// The controller's Modbus windows: family address -> wire address, and the
// range of family addresses that stays inside the family's own window.
#ifndef BRANNOC_FRAMING_WIRE_MAP_H
#define BRANNOC_FRAMING_WIRE_MAP_H

#include "framing/families.h"

#include <array>

namespace brannoc {

struct WireAddress {
    bool mapped = false;
    Unit unit = Unit::Word;
    uint16_t address = 0;
};

// Only the start address of a request is mapped, so the 8000 split of M, D
// and FD is decided by it alone. There is no range check: an address past its
// window runs on into the next one and the sum wraps at 16 bits. Builders
// keep every request inside its window with windowOf() below.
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

// The most units one host access (SetRegisterData, a write item applied to
// the image, the station records one GetRegisterData looks up) covers: a
// whole wire space, more than any area or window holds. A larger count is
// cut to this.
constexpr int kMaxUnitsPerAccess = 65536;

// The most units one GetRegisterData gives (32 MiB of words): a bound on
// what one call allocates. A larger count gives nothing.
constexpr int kMaxUnitsPerRead = 1 << 24;

namespace detail {

constexpr int64_t kWireSpace = 0x10000;

// Wire addresses from base up to the next window base of any family in the
// same Modbus space (coils or holding registers), or to the end of the space.
constexpr int64_t windowSpan(Unit unit, int64_t base) {
    int64_t next = kWireSpace;
    for (const FamilyInfo &f : kFamilies) {
        if (f.unit != unit) continue;
        if (f.lowerBase > base && f.lowerBase < next) next = f.lowerBase;
        if (f.split8000 && f.upperBase > base && f.upperBase < next) next = f.upperBase;
    }
    return next - base;
}

}  // namespace detail

// A family's addresses [begin, end) that map into one wire window.
struct FamilyWindow {
    int64_t begin = 0;
    int64_t end = 0;
    constexpr bool contains(int64_t a) const { return a >= begin && a < end; }
};

namespace detail {

// Each family's windows: for M, D and FD the lower one (0 to 7999) and the
// upper one (from 8000), otherwise one window from 0 and an empty upper one.
struct FamilyWindows {
    FamilyWindow lower, upper;
};

constexpr std::array<FamilyWindows, kFamilyCount> familyWindows() {
    std::array<FamilyWindows, kFamilyCount> out{};
    for (int i = 0; i < kFamilyCount; ++i) {
        const FamilyInfo &f = kFamilies[i];
        const int64_t span = windowSpan(f.unit, f.lowerBase);
        out[i].lower = {0, f.split8000 && span > kUpperWindowStart ? kUpperWindowStart : span};
        if (f.split8000) out[i].upper = {kUpperWindowStart, kUpperWindowStart + windowSpan(f.unit, f.upperBase)};
    }
    return out;
}

inline constexpr std::array<FamilyWindows, kFamilyCount> kFamilyWindows = familyWindows();

}  // namespace detail

// The window that holds family address `address`. An address outside every
// window of its family (negative, or past a window's end, where it would
// reach another family's registers) gives an empty window.
constexpr FamilyWindow windowOf(Family family, int64_t address) {
    if (family == Family::None) return {};
    const detail::FamilyWindows &w = detail::kFamilyWindows[familyIndex(family)];
    if (w.lower.contains(address)) return w.lower;
    if (w.upper.contains(address)) return w.upper;
    return {};
}

// How many family addresses from `address` on lie in its window; 0 when the
// address is outside every window of the family.
constexpr int64_t roomInWindow(Family family, int64_t address) {
    const FamilyWindow w = windowOf(family, address);
    return w.contains(address) ? w.end - address : 0;
}

// The first family address past the window that holds `address` (address
// itself when it is in none). No request reaches it.
constexpr int64_t windowEnd(Family family, int64_t address) { return address + roomInWindow(family, address); }

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_WIRE_MAP_H
