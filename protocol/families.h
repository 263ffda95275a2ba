// SPDX-License-Identifier: Apache-2.0
// The controller's register families as the wire sees them: names, units,
// write access, the window bases with the 8000 split of M, D and FD, and the
// wire windows that follow from the bases. One row per family, read by the
// driver's framing and by the host program; nothing here is translated or
// needs Qt. The library's own facts of a family (image size, editor limits,
// messages) are kept beside these in framing/families.h.
#ifndef BRANNOC_PROTOCOL_FAMILIES_H
#define BRANNOC_PROTOCOL_FAMILIES_H

#include "protocol/modbus.h"

#include <array>
#include <cstdint>

namespace brannoc::protocol {

// In the order in which every lookup tests the names.
enum class Family : int8_t { X, Y, M, S, T, C, D, TD, CD, ED, FD, None = -1 };

constexpr int kFamilyCount = 11;

// Bit families are coils, word families holding registers: two Modbus
// spaces of their own, so equal wire addresses in the two do not collide.
enum class Unit : uint8_t { Bit, Word };

struct FamilyFacts {
    const char *name;
    Unit unit;
    bool writable;       // "X" (inputs) is read only
    // Address map: wire address = base + a, with a split at 8000 for M, D, FD.
    uint16_t lowerBase;
    uint16_t upperBase;  // used for a >= kUpperWindowStart when split
    bool split8000;
};

// The first family address of the upper window of M, D and FD.
constexpr int kUpperWindowStart = 8000;

inline constexpr FamilyFacts kFamilyFacts[kFamilyCount] = {
    // name  unit       write  lower   upper   split
    {"X", Unit::Bit, false, 0x4000, 0x4000, false},
    {"Y", Unit::Bit, true, 0x4800, 0x4800, false},
    {"M", Unit::Bit, true, 0x0000, 0x6000, true},
    {"S", Unit::Bit, true, 0x5000, 0x5000, false},
    {"T", Unit::Bit, true, 0x6400, 0x6400, false},
    {"C", Unit::Bit, true, 0x6C00, 0x6C00, false},
    {"D", Unit::Word, true, 0x0000, 0x4000, true},
    {"TD", Unit::Word, true, 0x3000, 0x3000, false},
    {"CD", Unit::Word, true, 0x3800, 0x3800, false},
    {"ED", Unit::Word, true, 0x4400, 0x4400, false},
    {"FD", Unit::Word, true, 0x4800, 0x6800, true},
};

constexpr const FamilyFacts &familyFacts(Family f) { return kFamilyFacts[static_cast<int>(f)]; }

// Exact, case-sensitive match of the `length` characters at p (char, or the
// 16-bit code units of a string) against the eleven names; Family::None
// otherwise. Reads p[0] and p[1] only as far as the length reaches.
template <typename Char>
constexpr Family familyFromChars(const Char *p, int length) {
    if (length < 1 || length > 2) return Family::None;
    const Char c0 = p[0];
    if (length == 1) {
        switch (c0) {
        case 'X': return Family::X;
        case 'Y': return Family::Y;
        case 'M': return Family::M;
        case 'S': return Family::S;
        case 'T': return Family::T;
        case 'C': return Family::C;
        case 'D': return Family::D;
        default: return Family::None;
        }
    }
    if (p[1] != 'D') return Family::None;
    switch (c0) {
    case 'T': return Family::TD;
    case 'C': return Family::CD;
    case 'E': return Family::ED;
    case 'F': return Family::FD;
    default: return Family::None;
    }
}

// A family's addresses [begin, end) that map into one wire window.
struct FamilyWindow {
    int64_t begin = 0;
    int64_t end = 0;
    constexpr bool contains(int64_t a) const { return a >= begin && a < end; }
};

namespace detail {

constexpr int64_t kWireSpace = 0x10000;

// Wire addresses from base up to the next window base of any family in the
// same Modbus space (coils or holding registers), or to the end of the space.
constexpr int64_t windowSpan(Unit unit, int64_t base) {
    int64_t next = kWireSpace;
    for (const FamilyFacts &f : kFamilyFacts) {
        if (f.unit != unit) continue;
        if (f.lowerBase > base && f.lowerBase < next) next = f.lowerBase;
        if (f.split8000 && f.upperBase > base && f.upperBase < next) next = f.upperBase;
    }
    return next - base;
}

// Each family's windows: for M, D and FD the lower one (0 to 7999) and the
// upper one (from 8000), otherwise one window from 0 and an empty upper one.
struct FamilyWindows {
    FamilyWindow lower, upper;
};

constexpr std::array<FamilyWindows, kFamilyCount> familyWindows() {
    std::array<FamilyWindows, kFamilyCount> out{};
    for (int i = 0; i < kFamilyCount; ++i) {
        const FamilyFacts &f = kFamilyFacts[i];
        const int64_t span = windowSpan(f.unit, f.lowerBase);
        out[i].lower = {0, f.split8000 && span > kUpperWindowStart ? kUpperWindowStart : span};
        if (f.split8000) out[i].upper = {kUpperWindowStart, kUpperWindowStart + windowSpan(f.unit, f.upperBase)};
    }
    return out;
}

inline constexpr std::array<FamilyWindows, kFamilyCount> kFamilyWindows = familyWindows();

// A split family's lower window reaches 8000, so its addresses from 0 to the
// end of the upper window are all its own, with no gap in between: the
// planners cut a run at 8000 and the host checks one range per family.
constexpr bool splitWindowsAdjoin() {
    for (const FamilyWindows &w : kFamilyWindows)
        if (w.upper.end > w.upper.begin && w.lower.end < w.upper.begin) return false;
    return true;
}
static_assert(splitWindowsAdjoin(), "a split family's lower window must reach 8000");

}  // namespace detail

// The window that holds family address `address`. An address outside every
// window of its family (negative, or past a window's end, where it would
// reach another family's registers) gives an empty window.
constexpr FamilyWindow windowOf(Family family, int64_t address) {
    if (family == Family::None) return {};
    const detail::FamilyWindows &w = detail::kFamilyWindows[static_cast<int>(family)];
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

namespace detail {
constexpr std::array<int64_t, kFamilyCount> familyAddressEnds() {
    std::array<int64_t, kFamilyCount> out{};
    for (int i = 0; i < kFamilyCount; ++i) {
        const FamilyWindows &w = kFamilyWindows[i];
        out[i] = w.upper.end > w.upper.begin ? w.upper.end : w.lower.end;
    }
    return out;
}
inline constexpr std::array<int64_t, kFamilyCount> kFamilyAddressEnds = familyAddressEnds();
}  // namespace detail

// The first family address past all of the family's windows: addresses 0 up
// to it reach the family's own registers (across 8000 for M, D and FD).
constexpr int64_t familyAddressEnd(Family family) {
    return family == Family::None ? 0 : detail::kFamilyAddressEnds[static_cast<int>(family)];
}

// The wire address of family address `address`: the window's base plus
// the address, less 8000 in the upper window of M, D and FD. There is no
// range check: past its window an address runs on into the next one and
// the sum wraps at 16 bits (callers keep to windowOf()).
constexpr uint16_t wireAddress(Family family, int64_t address) {
    if (family == Family::None) return 0;
    const FamilyFacts &f = familyFacts(family);
    if (f.split8000 && address >= kUpperWindowStart)
        return static_cast<uint16_t>((f.upperBase + (address - kUpperWindowStart)) & 0xFFFF);
    return static_cast<uint16_t>((f.lowerBase + address) & 0xFFFF);
}

// The Modbus functions that reach a unit: bits are coils (Read Coils 0x01,
// Write Single Coil 0x05), words holding registers (Read Holding Registers
// 0x03, Write Single Register 0x06, Write Multiple Registers 0x10). No
// request writes several coils: writeMany is 0 for bits.
struct UnitFunctions {
    uint8_t read;
    uint8_t writeOne;
    uint8_t writeMany;
};

constexpr UnitFunctions unitFunctions(Unit unit) {
    return unit == Unit::Bit ? UnitFunctions{modbus::kReadCoils, modbus::kWriteSingleCoil, 0x00}
                             : UnitFunctions{modbus::kReadHoldingRegisters, modbus::kWriteSingleRegister,
                                             modbus::kWriteMultipleRegisters};
}

}  // namespace brannoc::protocol

#endif  // BRANNOC_PROTOCOL_FAMILIES_H
