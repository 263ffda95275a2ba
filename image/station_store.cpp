// SPDX-License-Identifier: Apache-2.0
#include "image/station_store.h"

namespace brannoc {

// Finds or adds records by station, family and address through a hash table with linear probing.
// The table, slots_, holds record numbers plus one, with 0 for an empty slot, while the records
// themselves stay in records_ in order of creation. findOrCreate() doubles the table before it
// gets more than half full, which keeps empty slots for a search to end on.
uint64_t StationStore::hashKey(int32_t station, Family family, int32_t address) {
    // Going through uint32_t keeps a negative address from spreading its sign over the station
    // bits. Family and high address bits may overlap, as slotOf() compares the full key.
    uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(station)) << 32) ^
                 (static_cast<uint64_t>(static_cast<uint8_t>(family)) << 28) ^ static_cast<uint32_t>(address);
    // splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Gives the slot of the key or, when it is absent, the free slot i as -i - 1: slot 0 gives -1,
// slot 5 gives -6. The mask needs a table size that is a power of two.
int64_t StationStore::slotOf(int32_t station, Family family, int32_t address, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t s = slots_[i];
        if (s == 0) return -static_cast<int64_t>(i) - 1;
        const StationRecord &r = records_[s - 1];
        if (r.station == station && r.family == family && r.address == address) return static_cast<int64_t>(i);
    }
}

const StationRecord *StationStore::find(int32_t station, Family family, int32_t address) const {
    // An empty table has no slot to probe, and its mask would wrap round.
    if (slots_.empty()) return nullptr;
    const int64_t slot = slotOf(station, family, address, hashKey(station, family, address));
    return slot >= 0 ? &records_[slots_[static_cast<size_t>(slot)] - 1] : nullptr;
}

void StationStore::grow() {
    const size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t r = 0; r < records_.size(); ++r) {
        const StationRecord &rec = records_[r];
        // Keys in records_ are distinct, so the first free slot will do without comparing.
        size_t i = hashKey(rec.station, rec.family, rec.address) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(r + 1);
    }
}

StationRecord *StationStore::findOrCreate(int32_t station, Family family, int32_t address) {
    if (slots_.empty()) grow();
    const uint64_t hash = hashKey(station, family, address);
    int64_t slot = slotOf(station, family, address, hash);
    if (slot >= 0) return &records_[slots_[static_cast<size_t>(slot)] - 1];
    // Checked after the lookup, so existing records are still found when the store is full.
    if (size() >= kMaxRecords) return nullptr;
    // Keep the load at or below one half.
    if ((records_.size() + 1) * 2 > slots_.size()) {
        // At 32 records in 64 slots, one more would make 66 > 64, so the table grows to 128. The
        // free slot found before belongs to the old layout and is looked up again.
        grow();
        slot = slotOf(station, family, address, hash);
    }
    StationRecord rec;
    rec.station = station;
    rec.family = family;
    rec.address = address;
    rec.length = 4;
    records_.push_back(rec);
    // After push_back the size is the new index plus one, just the form a slot holds.
    slots_[static_cast<size_t>(-slot - 1)] = static_cast<uint32_t>(records_.size());
    return &records_.back();
}

}  // namespace brannoc
