// SPDX-License-Identifier: Apache-2.0
// When the slow blocks are read (a variable's every=). Each one-shot read
// of the plan (PlannedBlock::onceRead) is handed to the driver with
// AddListOnceReadVar once it is due, at most once every its every=, and
// only between two cycles: the driver serves at most five one-shot frames
// in a row before its next cyclic frame, so no more than five slow frames
// are with it at a time. Handed over at a cycle's end, they all go on the
// line before the next cycle's first request, and no cycle is cut into; more
// due at once wait for the next cycle's end.
#ifndef BRANNOC_HOST_RUN_SLOW_READS_H
#define BRANNOC_HOST_RUN_SLOW_READS_H

#include "host/project/driver_api.h"
#include "host/project/read_plan.h"

#include <QtCore/QVector>

namespace host {

class SlowReads {
public:
    // The driver's one-shot frames in a row before it serves its cyclic
    // list again.
    static constexpr int kFramesAtOnce = 5;

    // The one-shot reads of the plan's slow blocks, all due at once;
    // varsByBlock: per plan block, the variables that take values from it
    // (PlanBook::varsByBlock).
    void setPlan(const QVector<PlannedBlock> &plan, const QVector<QVector<int>> &varsByBlock);
    bool any() const { return !reads_.isEmpty(); }

    // Hands the due reads to the driver, the longest due first, while at
    // most kFramesAtOnce of their frames are with it; each is due again its
    // every= after it was handed over. nowNs: a monotonic clock. A read the
    // driver does not take (its one-shot list full) is over at once: its
    // plan blocks are added to *refused. Returns how many were handed over.
    int handOver(const DriverApi &api, qint64 nowNs, QVector<int> *refused);
    // The driver called back a read of kSlowReadKey (hostRef): its frames
    // are done, answered or given up. The variables that take values from
    // its blocks, or null for a read that is not with the driver.
    const QVector<int> *done(int32_t ref);
    // The plan block a one-shot frame of kSlowReadKey reads, or -1.
    int blockOf(const VarItem &item) const;

    // No slow frame is with the driver.
    bool idle() const { return framesOut_ == 0; }
    // Every read was over (answered, given up or refused) at least once.
    bool eachDoneOnce() const { return neverDone_ == 0; }

private:
    struct Read {
        VarItem record;
        qint64 everyNs = 0;
        qint64 dueNs = 0;
        QVector<int> blocks;   // plan blocks, in the order of its frames
        QVector<VarItem> items;  // the blocks as the driver holds them
        QVector<int> vars;
        bool out = false;
        bool everDone = false;
    };
    void over(Read &r);
    void findNextDue();

    QVector<Read> reads_;
    int framesOut_ = 0;
    int neverDone_ = 0;
    qint64 nextDueNs_ = 0;  // the earliest due of the reads not with the driver
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_SLOW_READS_H
