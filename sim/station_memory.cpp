// SPDX-License-Identifier: Apache-2.0
#include "sim/station_memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace brannoc::sim {

// Holds one station's coils and registers in a libmodbus mapping, next to a snapshot of the same
// tables that serves as the baseline for reporting changes. Values enter through set(), through
// the init file or through libmodbus working on the mapping; changes() then compares the live
// tables with the snapshot, and writeChanges() puts the differing units of all stations into a
// text file. Only coil and holding register tables are allocated, from address 0 up to spaceEnd();
// the two input tables have size 0. The constructor takes the first snapshot, so a baseline always
// exists.
StationMemory::StationMemory()
    : mapping_(modbus_mapping_new_start_address(0, spaceEnd(Space::Coil), 0, 0,
                                                0, spaceEnd(Space::Register), 0, 0)) {
    if (!mapping_)
        throw std::bad_alloc();
    markStart();
}

StationMemory::~StationMemory() { modbus_mapping_free(mapping_); }

// The address must lie in one of the family's windows: the result of wireAddress() is dereferenced
// unchecked. loadInitFile() tests this before it calls set().
int StationMemory::get(const Family &family, int address) const {
    const uint16_t wire = *wireAddress(family, address);
    return family.space == Space::Coil ? mapping_->tab_bits[wire] : mapping_->tab_registers[wire];
}

void StationMemory::set(const Family &family, int address, int value) {
    const uint16_t wire = *wireAddress(family, address);
    if (family.space == Space::Coil)
        mapping_->tab_bits[wire] = value ? 1 : 0;
    else
        mapping_->tab_registers[wire] = static_cast<uint16_t>(value);
}

// Replaces the baseline with the present contents. loadInitFile() does not call this, so loaded
// values count as changes until the start is marked again.
void StationMemory::markStart() {
    startBits_.assign(mapping_->tab_bits, mapping_->tab_bits + mapping_->nb_bits);
    startRegisters_.assign(mapping_->tab_registers, mapping_->tab_registers + mapping_->nb_registers);
}

std::vector<UnitValue> StationMemory::changes(int station) const {
    std::vector<UnitValue> out;
    for (const Family &family : kFamilies) {
        for (const Window &w : kWindows) {
            if (w.family != family.name)
                continue;
            for (int a = w.firstAddress; a <= w.lastAddress; ++a) {
                // Offset within the window added to its wire base: with firstAddress 100 and
                // wireBase 2000, address 103 is wire 2003.
                const int wire = w.wireBase + (a - w.firstAddress);
                const int now = family.space == Space::Coil ? mapping_->tab_bits[wire] : mapping_->tab_registers[wire];
                const int start = family.space == Space::Coil ? startBits_[wire] : startRegisters_[wire];
                // Compares values, not writes: a unit changed and then set back is not reported.
                if (now != start)
                    out.push_back({station, std::string(family.name), a, now});
            }
        }
    }
    return out;
}

// Stops at the first bad line, but the lines before it have already been stored.
bool loadInitFile(const std::string &path, Stations &stations, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string family;
        long long station = 0, address = 0, value = 0;
        std::string extra;
        if (!(fields >> station)) {
            // The carriage return counts as blank, so empty lines of a file with CRLF endings
            // pass.
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;  // blank or comment line
            error = where + "expected STATION FAMILY ADDRESS VALUE";
            return false;
        }
        // Reading a fifth field must fail, otherwise the line has too much on it.
        if (!(fields >> family >> address >> value) || (fields >> extra)) {
            error = where + "expected STATION FAMILY ADDRESS VALUE";
            return false;
        }
        const auto s = stations.find(static_cast<int>(station));
        if (station < 0 || s == stations.end()) {
            error = where + "station " + std::to_string(station) + " is not simulated (see --stations)";
            return false;
        }
        const Family *f = findFamily(family);
        if (!f) {
            error = where + "unknown family " + family;
            return false;
        }
        // The range is tested before the cast to int, which could otherwise turn 4294967296 into
        // address 0.
        if (address < 0 || address > 65535 || !wireAddress(*f, static_cast<int>(address))) {
            error = where + family + " " + std::to_string(address) + " is outside the controller's memory";
            return false;
        }
        // set() would quietly store a coil value of 2 as 1 and a register value of 65536 as 0, so
        // both are refused here.
        const long long maxValue = f->space == Space::Coil ? 1 : 65535;
        if (value < 0 || value > maxValue) {
            error = where + "value must be " + (f->space == Space::Coil ? "0 or 1" : "0 to 65535");
            return false;
        }
        s->second->set(*f, static_cast<int>(address), static_cast<int>(value));
    }
    return true;
}

// Writes the four fields in the order loadInitFile() reads them.
std::string formatChanges(const Stations &stations) {
    std::string out;
    for (const auto &[station, memory] : stations) {
        for (const UnitValue &u : memory->changes(station))
            out += std::to_string(u.station) + " " + u.family + " " + std::to_string(u.address) + " " +
                   std::to_string(u.value) + "\n";
    }
    return out;
}

bool writeChanges(const std::string &path, const Stations &stations, std::string &error) {
    const std::string text = formatChanges(stations);
    // The temporary file sits beside the target, so rename() stays within one file system and
    // replaces the old dump in one step.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd == -1) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // write() may take only part of the text; an error leaves done short, which fails the check
    // below.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // mkstemp() creates the file readable by its owner only. Syncing before the rename keeps an
    // incomplete file from taking the target's name after a crash.
    const bool written = done == text.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) == -1) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace brannoc::sim
