// SPDX-License-Identifier: Apache-2.0
// Living values for --demo: inputs that change, timers and counters that run.
#ifndef BRANNOC_SIM_DEMO_H
#define BRANNOC_SIM_DEMO_H

#include "sim/station_memory.h"

#include <cstdint>

namespace brannoc::sim {

constexpr int kDemoTickMs = 200;

// One demo step for one station, the `tick`-th since start (from 0):
// - X0..X7: a single bit walks up, one place a tick (X(tick mod 8) is on);
// - timer i (0..3): TDi counts ticks; Ti is on from TDi = preset (5, 10, 25,
//   50) and both restart from 0 when TDi reaches twice the preset;
// - counter i (0..3): CDi counts the rising edges of X0; Ci is on from CDi =
//   preset (1, 2, 4, 8) and both restart from 0 at twice the preset.
// The words count on from whatever the master wrote into them.
void demoStep(StationMemory &memory, uint64_t tick);

// One step of a 32-bit count held low word first in `address` and the unit
// after it (--counter): both words change together, as one value.
void counterStep(StationMemory &memory, const Family &family, int address);

}  // namespace brannoc::sim

#endif  // BRANNOC_SIM_DEMO_H
