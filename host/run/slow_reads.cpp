// SPDX-License-Identifier: Apache-2.0
#include "host/run/slow_reads.h"

#include <limits>

namespace host {

// Schedules one-shot reads by a next-due time each. setPlan groups the plan's slow blocks into
// reads_, indexed by hostRef. handOver gives due reads to the driver and marks them out, and done
// takes them back by the same index. framesOut_ must equal the blocks of the reads that are out,
// since both the frame limit and idle() rest on it. setPlan resets it, so a read still out from an
// earlier plan is no longer tracked.
void SlowReads::setPlan(const QVector<PlannedBlock> &plan, const QVector<QVector<int>> &varsByBlock) {
    reads_.clear();
    for (int b = 0; b < plan.size(); ++b) {
        const PlannedBlock &p = plan[b];
        if (p.everyMs <= 0) continue;
        const int ref = p.onceRead.hostRef;
        if (ref < 0) continue;
        // Plan blocks with the same hostRef share one read; an index no block uses stays an entry
        // without blocks.
        if (ref >= reads_.size()) reads_.resize(ref + 1);
        Read &r = reads_[ref];
        r.record = p.onceRead;
        r.everyNs = p.everyMs * 1000000;
        r.blocks.append(b);
        r.items.append(p.item);
        for (const int v : varsByBlock.value(b))
            if (!r.vars.contains(v)) r.vars.append(v);
    }
    // A read the driver made no frame of (refused when planned) is left out.
    for (int i = reads_.size() - 1; i >= 0; --i)
        if (reads_[i].blocks.isEmpty()) reads_[i].out = true;
    framesOut_ = 0;
    neverDone_ = 0;
    for (const Read &r : reads_) neverDone_ += r.blocks.isEmpty() ? 0 : 1;
    nextDueNs_ = 0;
}

int SlowReads::handOver(const DriverApi &api, qint64 nowNs, QVector<int> *refused) {
    // Spares the scan on most calls: nextDueNs_ is the earliest time a read not out can be due.
    if (nowNs < nextDueNs_) return 0;
    int handed = 0;
    for (;;) {
        int pick = -1;
        for (int i = 0; i < reads_.size(); ++i) {
            const Read &r = reads_[i];
            if (!r.out && r.dueNs <= nowNs && (pick < 0 || r.dueNs < reads_[pick].dueNs)) pick = i;
        }
        if (pick < 0) break;
        Read &r = reads_[pick];
        // With 3 frames out, a read of 3 waits (6 > 5), and smaller reads due later do not
        // overtake it. A read of more than five frames still goes, but only when none is out.
        if (framesOut_ > 0 && framesOut_ + r.blocks.size() > kFramesAtOnce) break;
        // Set before the driver is asked, so a refused read also waits its interval; left due, it
        // would be picked again without end.
        r.dueNs = nowNs + r.everyNs;
        VarItem queued = r.record;  // the driver prepares the record it is given
        if (api.addListOnceReadVar(&queued) <= 0) {
            // Its callback (status 2), if the driver makes one, finds it
            // not out.
            *refused += r.blocks;
            over(r);
            continue;
        }
        r.out = true;
        framesOut_ += r.blocks.size();
        ++handed;
    }
    findNextDue();
    return handed;
}

const QVector<int> *SlowReads::done(int32_t ref) {
    if (ref < 0 || ref >= reads_.size() || !reads_[ref].out || reads_[ref].blocks.isEmpty()) return nullptr;
    Read &r = reads_[ref];
    r.out = false;
    framesOut_ -= r.blocks.size();
    over(r);
    // findNextDue passed over this read while it was out, so its due time is brought back in here.
    nextDueNs_ = qMin(nextDueNs_, r.dueNs);
    return &r.vars;
}

int SlowReads::blockOf(const VarItem &item) const {
    const int ref = item.hostRef;
    if (ref < 0 || ref >= reads_.size()) return -1;
    const Read &r = reads_[ref];
    for (int k = 0; k < r.items.size(); ++k) {
        const VarItem &b = r.items[k];
        if (b.address == item.address && b.count == item.count && b.station == item.station &&
            b.familyName == item.familyName)
            return r.blocks[k];
    }
    return -1;
}

void SlowReads::over(Read &r) {
    if (r.everDone) return;
    r.everDone = true;
    --neverDone_;
}

void SlowReads::findNextDue() {
    // With every read out this stays at the maximum, and handOver returns at once until done()
    // lowers it.
    nextDueNs_ = std::numeric_limits<qint64>::max();
    for (const Read &r : reads_)
        if (!r.out) nextDueNs_ = qMin(nextDueNs_, r.dueNs);
}

}  // namespace host
