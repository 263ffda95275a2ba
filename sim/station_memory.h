// SPDX-License-Identifier: Apache-2.0
// The memory of the simulated controllers: one libmodbus mapping per station,
// laid out by the memory map, plus the start state that a dump compares with.
#ifndef BRANNOC_SIM_STATION_MEMORY_H
#define BRANNOC_SIM_STATION_MEMORY_H

#include "sim/memory_map.h"

#include <modbus.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brannoc::sim {

// One unit of controller memory with its value: a bit (0/1) or a word.
struct UnitValue {
    int station;
    std::string family;
    int address;  // family address; for X and Y the bit number (octal text read as a number)
    int value;
};

class StationMemory {
public:
    StationMemory();
    ~StationMemory();
    StationMemory(const StationMemory &) = delete;
    StationMemory &operator=(const StationMemory &) = delete;

    // The table libmodbus answers from, indexed by wire address.
    modbus_mapping_t *mapping() { return mapping_; }

    // Value of a family unit; the address must be in one of its windows.
    int get(const Family &family, int address) const;
    void set(const Family &family, int address, int value);

    // Remembers the present contents as the start state.
    void markStart();

    // Units that differ from the start state, in family order, then address.
    std::vector<UnitValue> changes(int station) const;

private:
    modbus_mapping_t *mapping_;
    std::vector<uint8_t> startBits_;
    std::vector<uint16_t> startRegisters_;
};

using Stations = std::map<int, std::unique_ptr<StationMemory>>;

// Reads a preload file: one unit a line, "STATION FAMILY ADDRESS VALUE" in
// decimal, '#' starts a comment. Returns false with a message naming the line
// on the first bad line or when the file cannot be read.
bool loadInitFile(const std::string &path, Stations &stations, std::string &error);

// The same format, for the changed units of every station.
std::string formatChanges(const Stations &stations);

// Writes formatChanges() to `path` through a temporary file beside it,
// renamed over it, so that a reader never sees half a dump. On failure says why.
bool writeChanges(const std::string &path, const Stations &stations, std::string &error);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_STATION_MEMORY_H
