// SPDX-License-Identifier: Apache-2.0
// plan's section on the cycle's time: the driver's plan at every block size
// at the baud, the fastest of them (--block-size auto's), and the
// time-optimal cut, which the driver's planner cannot make, as the measure
// of how far the plan is from the best.
#ifndef BRANNOC_HOST_COMMANDS_PLAN_CYCLES_H
#define BRANNOC_HOST_COMMANDS_PLAN_CYCLES_H

#include "host/project/block_choice.h"
#include "host/project/driver_api.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QVector>

namespace host::cli {

struct PlanCycles {
    QVector<SizeCycle> sizes;  // block sizes 1 to 123
    SizeCycle fastest;
    int blockSize = 0;  // the plan's: as given, or with --block-size auto the fastest
    bool chosen = false;  // --block-size auto
    PlanTotals bestCut;
};

// The cycles of vars at baud with silenceUs; blockSize is the one given, or
// with automatic the fastest. The driver is left as cyclesAtEveryBlockSize
// leaves it: the plan is made again at blockSize after.
PlanCycles planCycles(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars, bool perStation,
                      qint32 baud, int silenceUs, int blockSize, bool automatic);

// As csv's "#key,value" lines after the totals: the fastest size and its
// cycle, the best cut's requests and cycle, and the cycle at each size.
QByteArray planCyclesLines(const PlanCycles &c, char sep);
// Into plan's JSON object.
void insertPlanCycles(QJsonObject *root, const PlanCycles &c);
// The table's lines: the cycle at each block size (sizes with the same
// plan's cycle and requests as one range), and a line with the plan's
// size, the fastest and the best cut.
QByteArray planCyclesTable(const PlanCycles &c, qint32 baud);

}  // namespace host::cli

#endif  // BRANNOC_HOST_COMMANDS_PLAN_CYCLES_H
