// SPDX-License-Identifier: Apache-2.0
// The station value list: values kept per (station, family, address) when
// every item names its own station. Records are kept in the order they were
// created and never removed; a hash index finds them in constant time.
#ifndef BRANNOC_IMAGE_STATION_STORE_H
#define BRANNOC_IMAGE_STATION_STORE_H

#include "framing/families.h"

#include <cstdint>
#include <vector>

namespace brannoc {

struct StationRecord {
    int32_t station = 0;
    Family family = Family::None;
    int32_t address = 0;  // bit families: first bit of an 8-bit group
    uint8_t length = 0;   // value bytes held: 4 when created, 0 to 2 after a reply
    uint8_t bytes[4] = {0, 0, 0, 0};
};

class StationStore {
public:
    // The most records kept; units beyond it are not stored and read as 0.
    static constexpr int kMaxRecords = 262144;

    // The record for the key, created with four zero bytes when missing.
    // Null only when the store is full and the key is new.
    StationRecord *findOrCreate(int32_t station, Family family, int32_t address);
    const StationRecord *find(int32_t station, Family family, int32_t address) const;

    int size() const { return static_cast<int>(records_.size()); }
    const StationRecord &at(int i) const { return records_[static_cast<size_t>(i)]; }

private:
    static uint64_t hashKey(int32_t station, Family family, int32_t address);
    int64_t slotOf(int32_t station, Family family, int32_t address, uint64_t hash) const;
    void grow();

    std::vector<StationRecord> records_;
    std::vector<uint32_t> slots_;  // 0 empty, else record index + 1; linear probing
};

}  // namespace brannoc

#endif  // BRANNOC_IMAGE_STATION_STORE_H
