// SPDX-License-Identifier: Apache-2.0
// The block size chosen for the user (--block-size auto). The driver's
// planner is left as it is: the host asks it for its plan at every block
// size the option takes, the way plan learns a plan (planReads: the
// driver's own ReCreatReadVarList, with the host's reads of 32-bit values
// the plan cuts in two), and takes the size whose cycle costs the least
// time on the wire (planTotals).
#ifndef BRANNOC_HOST_PROJECT_BLOCK_CHOICE_H
#define BRANNOC_HOST_PROJECT_BLOCK_CHOICE_H

#include "host/project/read_plan.h"
#include "protocol/modbus.h"

#include <QtCore/QString>
#include <QtCore/QVector>

namespace host {

// The block sizes a choice looks at: every size --block-size takes (the
// most words one write request carries; the block size cuts writes too).
constexpr int kSmallestBlockSize = 1;
constexpr int kLargestBlockSize = brannoc::modbus::kMaxWriteRegisters;

// The driver's plan at one block size, counted as a cycle on the wire.
struct SizeCycle {
    int blockSize = 0;
    PlanTotals totals;
    // The 32-bit values no request reads whole at this size
    // (valuesReadApart): their quality is split.
    int valuesApart = 0;
};

// The cycle of the driver's plan of vars at every block size from the
// smallest to the largest, in that order, at baud with silenceUs before
// each frame. The driver must be idle, as planReads wants it; afterwards
// info->blockSize is as before and the driver's cyclic list holds the plan
// at the largest size: the caller plans again at the size it takes.
QVector<SizeCycle> cyclesAtEveryBlockSize(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars,
                                          bool perStation, qint32 baud, int silenceUs);

// Whether two cycles take the same time: apart by less than a nanosecond,
// which sums of byte and silence times in doubles may be.
bool sameCycleTime(const PlanTotals &a, const PlanTotals &b);

// The order of the choice: fewer 32-bit values read apart first (a faster
// cycle is not worth a value shown split that another size reads whole);
// then the shorter cycle; of cycles within a nanosecond of each other (the
// same time, whatever rounding), fewer requests (fewer frames to lose);
// then the larger block size, which cuts a long write into fewer requests.
bool choseBefore(const SizeCycle &a, const SizeCycle &b);

// The size a run takes: the first of sizes by choseBefore. sizes is not
// empty.
const SizeCycle &fastestBlockSize(const QVector<SizeCycle> &sizes);

// The cycle at one block size of sizes; null when sizes has none for it.
const SizeCycle *cycleAtBlockSize(const QVector<SizeCycle> &sizes, int blockSize);

// What a run says at its start: "--block-size auto: 123 words a request,
// the shortest cycle of block sizes 1 to 123 at 115200 baud: 1629.65 ms on
// the wire (at 32: 1927.44 ms)".
QString blockChoiceNote(const QVector<SizeCycle> &sizes, qint32 baud, int defaultBlockSize);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_BLOCK_CHOICE_H
