// SPDX-License-Identifier: Apache-2.0
// The controller's memory map as the simulator sees it: which family units
// answer at which Modbus addresses. Coils and holding registers are separate
// address spaces; every family lives in one or two fixed windows of one space.
//
// This table is the simulator's own statement of the controller. It shares
// nothing with the driver, so a wrong map on either side shows up as a
// disagreement on the line instead of agreeing with itself.
#ifndef BRANNOC_SIM_MEMORY_MAP_H
#define BRANNOC_SIM_MEMORY_MAP_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace brannoc::sim {

enum class Space { Coil, Register };

// One contiguous run of family addresses and the Modbus addresses it occupies:
// family address a (firstAddress <= a <= lastAddress) answers at
// wireBase + (a - firstAddress).
struct Window {
    std::string_view family;
    Space space;
    int firstAddress;
    int lastAddress;
    uint16_t wireBase;

    int units() const { return lastAddress - firstAddress + 1; }
    int wireEnd() const { return wireBase + units(); }  // one past the last wire address
};

// Families in the order used wherever the simulator lists them (dump files).
struct Family {
    std::string_view name;
    Space space;
    bool writable;  // X are inputs: the controller refuses coil writes to them
};

constexpr Family kFamilies[] = {
    {"X", Space::Coil, false},     {"Y", Space::Coil, true},      {"M", Space::Coil, true},
    {"S", Space::Coil, true},      {"T", Space::Coil, true},      {"C", Space::Coil, true},
    {"D", Space::Register, true},  {"TD", Space::Register, true}, {"CD", Space::Register, true},
    {"ED", Space::Register, true}, {"FD", Space::Register, true},
};

// Ordered by space, then by family address within a family.
constexpr Window kWindows[] = {
    {"M", Space::Coil, 0, 7999, 0x0000},
    {"X", Space::Coil, 0, 1039, 0x4000},
    {"Y", Space::Coil, 0, 1039, 0x4800},
    {"S", Space::Coil, 0, 1023, 0x5000},
    {"M", Space::Coil, 8000, 8767, 0x6000},
    {"T", Space::Coil, 0, 639, 0x6400},
    {"C", Space::Coil, 0, 639, 0x6C00},
    {"D", Space::Register, 0, 7999, 0x0000},
    {"TD", Space::Register, 0, 639, 0x3000},
    {"CD", Space::Register, 0, 639, 0x3800},
    {"D", Space::Register, 8000, 9023, 0x4000},
    // ED stops at 1023 because the FD window starts at 0x4800.
    {"ED", Space::Register, 0, 1023, 0x4400},
    {"FD", Space::Register, 0, 7999, 0x4800},
    {"FD", Space::Register, 8000, 9023, 0x6800},
};

const Family *findFamily(std::string_view name);

// Wire address of one family unit; empty when the address is in no window.
std::optional<uint16_t> wireAddress(const Family &family, int address);

// The window that holds wire address `wire` of `space`, or nullptr.
const Window *windowAt(Space space, int wire);

// True when every unit from `firstWire` to `firstWire + count - 1` lies in
// some window (adjacent windows may be crossed).
bool allInWindows(Space space, int firstWire, int count);

// True when any unit of the range belongs to a family that refuses writes.
bool touchesReadOnly(Space space, int firstWire, int count);

// One past the highest wire address used in `space`: the size a flat table of
// the space needs.
int spaceEnd(Space space);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_MEMORY_MAP_H
