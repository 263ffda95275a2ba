// A reply against the frame it answers: decoding, retries and give-ups,
// finishing items and the cycle flag.
#include "comm/result_codes.h"
#include "comm/scheduler.h"

#include <climits>

namespace brannoc {

ReplyVerdict Scheduler::check(const QByteArray &reply, const ComInfo &info, ValueStore &values) {
    const ComFrame &frame = slot.frame();
    const ReplyVerdict verdict = checkReply(frame, reply);
    if (verdict == ReplyVerdict::Accepted && !reply.isEmpty() && isReadRequest(frame))
        values.decode(info.perItemStation != 0, frame, reply);
    return verdict;
}

int32_t Scheduler::settle(ReplyVerdict verdict, ComInfo &info, VarLists &lists, const HostNotice &notice) {
    if (verdict != ReplyVerdict::Accepted) {
        const int32_t result = makeResultCode(slot.frame().item.hostKey, verdict);
        goodReplyStreak_ = 0;
        info.cycleComplete = 0;
        if (info.failCount < INT_MAX) ++info.failCount;
        if (info.failCount <= info.retryLimit) return brannoc_wq::ResultRetry;  // the frame is sent again
        info.failCount = 0;
        slot.clear();
        fault.store(1);
        finishItem(lists, notice);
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
    finishItem(lists, notice);
    return brannoc_wq::ResultGood;
}

// Finishes the item whose frame was answered or given up.
void Scheduler::finishItem(VarLists &lists, const HostNotice &notice) {
    const int32_t status = commFault() ? brannoc_wq::StatusGivenUp : brannoc_wq::StatusDone;
    switch (source) {
    case Source::WriteList: lists.finishHead(ListId::Write, status, notice); return;
    case Source::OnceReadList: lists.finishHead(ListId::OnceRead, status, notice); return;
    case Source::ReadList: lists.rotateRead(); return;
    case Source::None: return;
    }
}

}  // namespace brannoc
