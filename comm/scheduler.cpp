// SPDX-License-Identifier: Apache-2.0
// Choosing the next request: writes first, then one-shot reads, then the
// cyclic list, with runs of at most five frames from the first two so that
// the cyclic list is never starved.
#include "comm/scheduler.h"

#include "framing/request_builder.h"

namespace brannoc {

// An item no builder can frame would otherwise stay at the head of its list
// and block it for good: it is finished as given up (a write or one-shot
// read is called back, a cyclic block goes to the end of its list).
ComFrame *Scheduler::next(ComInfo &info, VarLists &lists, const HostNotice &notice) {
    if (writeDue(lists)) {
        source = Source::WriteList;
        if (!frameItem(lists.head(ListId::Write), true, info))
            finishItem(lists, notice, brannoc_wq::StatusGivenUp);
        ++writeRun_;
    } else if (!lists.empty(ListId::OnceRead) && onceReadRun_ < kRunLimit) {
        source = Source::OnceReadList;
        if (!frameItem(lists.head(ListId::OnceRead), false, info))
            finishItem(lists, notice, brannoc_wq::StatusGivenUp);
        ++onceReadRun_;
    } else if (!lists.empty(ListId::Read)) {
        source = Source::ReadList;
        if (!frameCyclic(lists, info)) finishItem(lists, notice, brannoc_wq::StatusGivenUp);
        writeRun_ = 0;
        onceReadRun_ = 0;
    } else {
        writeRun_ = 0;
        onceReadRun_ = 0;
        info.cycleComplete = 1;
    }
    return pendingFrame();
}

bool Scheduler::frameItem(const VarItem &item, bool write, ComInfo &info) {
    ComFrame &frame = slot.own();
    const bool built = write ? buildWriteRequest(item, frame) : buildReadRequest(item, frame);
    if (built) frameSent(frame, info);
    return built;
}

// A cyclic item is framed the same way on every pass: its request is built
// once and then taken from where it was kept, into a frame kept beside it.
// That frame still holds the item's texts from the last pass, so the copy
// of the item finds them shared and touches no reference count.
bool Scheduler::frameCyclic(const VarLists &lists, ComInfo &info) {
    const VarItem &item = lists.head(ListId::Read);
    // No frame is in flight: the kept frames may move.
    if (cyclicRequests_.size() != lists.readSize()) cyclicRequests_.resize(lists.readSize());
    CyclicRequest &kept = cyclicRequests_[lists.readCursor()];
    ComFrame &frame = kept.frame;
    if (kept.fits(item)) {
        fillReadFrame(item, kept.request, frame);
    } else {
        if (!buildReadRequest(item, frame)) return false;
        kept.familyName = item.familyName;
        kept.station = item.station;
        kept.address = item.address;
        kept.count = item.count;
        kept.request = readRequestOf(frame);
    }
    frameSent(frame, info);
    return true;
}

void Scheduler::frameSent(ComFrame &frame, ComInfo &info) {
    slot.fill(frame);
    info.framesAnswered = 0;
    info.framesExpected = 1;
}

}  // namespace brannoc
