// SPDX-License-Identifier: Apache-2.0
#include "sim/demo.h"

namespace brannoc::sim {

namespace {

constexpr int kWalkingBits = 8;
constexpr int kTimerPresets[] = {5, 10, 25, 50};
constexpr int kCounterPresets[] = {1, 2, 4, 8};

// Counts `word` up by one; the bit is on from the preset, and both restart at
// twice the preset (also when a master wrote a larger value).
void runUnit(StationMemory &memory, const Family &bit, const Family &word, int index, int preset) {
    int value = memory.get(word, index) + 1;
    if (value >= 2 * preset)
        value = 0;
    memory.set(word, index, value);
    memory.set(bit, index, value >= preset ? 1 : 0);
}

}  // namespace

void demoStep(StationMemory &memory, uint64_t tick) {
    const Family &x = *findFamily("X");
    const int lit = static_cast<int>(tick % kWalkingBits);
    const bool x0Rises = lit == 0 && memory.get(x, 0) == 0;
    for (int i = 0; i < kWalkingBits; ++i)
        memory.set(x, i, i == lit ? 1 : 0);

    for (int i = 0; i < 4; ++i)
        runUnit(memory, *findFamily("T"), *findFamily("TD"), i, kTimerPresets[i]);
    if (x0Rises) {
        for (int i = 0; i < 4; ++i)
            runUnit(memory, *findFamily("C"), *findFamily("CD"), i, kCounterPresets[i]);
    }
}

void counterStep(StationMemory &memory, const Family &family, int address) {
    const uint32_t value = static_cast<uint32_t>(memory.get(family, address)) |
                           (static_cast<uint32_t>(memory.get(family, address + 1)) << 16);
    const uint32_t next = value + 1;
    memory.set(family, address, static_cast<int>(next & 0xFFFF));
    memory.set(family, address + 1, static_cast<int>(next >> 16));
}

}  // namespace brannoc::sim
