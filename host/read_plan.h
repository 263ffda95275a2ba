// SPDX-License-Identifier: Apache-2.0
// The driver's read plan, made visible. The driver exports no list reader,
// so the plan is taken by walking its cyclic list once, offline: each
// ComCommunication returns the next block's frame, and no reply (a block
// given up at once) moves the driver on to the next block. Nothing is
// decoded into the image: the host invents no reply.
#ifndef BRANNOC_HOST_READ_PLAN_H
#define BRANNOC_HOST_READ_PLAN_H

#include "host/driver_api.h"
#include "host/project_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

namespace host {

struct PlannedBlock {
    VarItem item;          // the block as the driver holds it
    QByteArray request;    // the request bytes it is read with
    int replyLength = 0;
};

// Plans the variables with ReCreatReadVarList and walks the blocks once,
// answering each frame with nothing under a retry limit of 0, then leaves
// the plan in the driver's cyclic list as a fresh rebuild. The driver plans
// one station per rebuild, so per-station mode plans every station apart:
// the first station's rebuild makes the list and the other stations' blocks
// are added with AddListReadVar. The driver must be idle (no frame in
// flight, no writes, no one-shot reads) and info must be the record given to
// SetComInfo; its retry limit, default station and counters are as before
// afterwards. The register image (and the per-station store) is untouched
// and no callback is made; the driver is left in its fault state, as on a
// line not heard yet, until the first good reply.
QVector<PlannedBlock> planReads(const DriverApi &api, ComInfo *info, const QVector<ProjectVar> &vars,
                                bool perStation);

// Units (bits or words) a read block covers.
int blockUnits(const VarItem &item);

// Why a block ends where it does, when a boundary cut it: "cut at 8000" (the
// next block starts the upper window), "ends at the window end", or empty.
QString cutNote(const QVector<PlannedBlock> &blocks, int index);

struct PlanTotals {
    int requests = 0;
    qint64 requestBytes = 0;
    qint64 replyBytes = 0;
    double lineTimeMs = 0;     // bytes * 11 bits / baud
    double silenceTimeMs = 0;  // one silence before each request and each reply
    double cycleTimeMs() const { return lineTimeMs + silenceTimeMs; }
};

PlanTotals planTotals(const QVector<PlannedBlock> &blocks, qint32 baud, int silenceUs);

}  // namespace host

#endif  // BRANNOC_HOST_READ_PLAN_H
