// The driver's read plan, made visible. The driver exports no list reader,
// so the plan is taken by walking its cyclic list once, offline: each
// ComCommunication returns the next block's frame, and a well-formed fake
// reply moves the driver on to the next block.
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

// A reply of replyLength bytes that answers the frame: the request's station
// and function, the data byte count, zero data and a correct CRC.
QByteArray fakeReplyFor(const ComFrame &frame);

// Plans the variables with ReCreatReadVarList and walks the blocks once with
// fake replies, then leaves the plan in the driver's cyclic list as a fresh
// rebuild. The driver plans one station per rebuild, so per-station mode
// plans every station apart: the first station's rebuild makes the list and
// the other stations' blocks are added with AddListReadVar. The driver must
// be idle (no frame in flight, no writes) and info must be the record given
// to SetComInfo. Fake replies put zeros into the register image, so this runs
// before any real communication.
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
