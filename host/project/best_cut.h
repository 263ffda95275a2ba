// SPDX-License-Identifier: Apache-2.0
// The time-optimal cut of a project's reads: the read requests that take
// the least time on the wire for its variables within the protocol's
// limits alone, as a measure of how far the driver's planner (which keeps
// requests few, not time short) is from the best any master could do.
//
// A request reads one run of units of a family at a station: at most 125
// words (Read Holding Registers) or 2000 bits (Read Coils), inside one
// wire window of the family (never across 8000 in M, D and FD, never past
// the window's end), and never cut between the two words of a 32-bit value
// one request can carry (the host reads such a value whole). Each request
// costs its fixed part (the request, the reply's header and CRC, the
// silences before both) plus its reply's data bytes, the gap units read for
// nothing included: a dynamic programme over the cut points between the
// units to read finds the cut of least time.
#ifndef BRANNOC_HOST_PROJECT_BEST_CUT_H
#define BRANNOC_HOST_PROJECT_BEST_CUT_H

#include "host/project/project_file.h"
#include "host/project/read_plan.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace host {

// One read request of a cut.
struct CutRequest {
    int station = 0;
    QString family;
    int address = 0;   // the first family address read
    int units = 0;     // bits or words, from address on
    QByteArray request;  // the read request's frame, CRC included
    int replyLength = 0;
};

// The requests of least time at baud with silenceUs before each frame, for
// the variables of vars at their stations; by station, then family in the
// table's order, then address. A variable outside its family's windows is
// left out (a project does not hold one).
QVector<CutRequest> bestCut(const QVector<ProjectVar> &vars, qint32 baud, int silenceUs);

// What a cut's requests cost a cycle on the line, counted as plan counts
// the driver's plan (planTotals).
PlanTotals cutTotals(const QVector<CutRequest> &cut, qint32 baud, int silenceUs);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_BEST_CUT_H
