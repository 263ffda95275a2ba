// SPDX-License-Identifier: Apache-2.0
// A checked reply settles the frame it answers: retries and give-ups,
// finishing items and the cycle flag.
#include "comm/result_codes.h"
#include "comm/scheduler.h"

#include <climits>

namespace brannoc {

int32_t Scheduler::settle(brannoc_wq::ResultKind verdict, ComInfo &info, VarLists &lists, const HostNotice &notice) {
    if (verdict != brannoc_wq::ResultKind::Good) {
        const int32_t result = makeResultCode(slot.frame().item.hostKey, verdict);
        goodReplyStreak_ = 0;
        info.cycleComplete = 0;
        if (info.failCount < INT_MAX) ++info.failCount;
        if (info.failCount <= info.retryLimit) return brannoc_wq::ResultRetry;  // the frame is sent again
        info.failCount = 0;
        slot.clear();
        fault.store(1);
        finishItem(lists, notice, brannoc_wq::StatusGivenUp);
        return result;
    }

    fault.store(0);
    slot.clear();
    // Every frame starts with the whole retry budget.
    info.failCount = 0;
    ++info.framesAnswered;
    if (info.framesAnswered < info.framesExpected) return brannoc_wq::ResultGood;
    if (info.cycleComplete == 0 && ++goodReplyStreak_ > lists.readSize()) {
        goodReplyStreak_ = 0;
        info.cycleComplete = 1;
    }
    finishItem(lists, notice, brannoc_wq::StatusDone);
    return brannoc_wq::ResultGood;
}

}  // namespace brannoc
