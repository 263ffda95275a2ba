// SPDX-License-Identifier: Apache-2.0
// The communication cycle: which item is framed next, the frame in flight,
// replies checked against it, retries, give-ups and the cycle flag. All of it
// runs on the host's communication thread; the methods that touch the lists
// are called with the instance's list lock held.
#ifndef BRANNOC_COMM_SCHEDULER_H
#define BRANNOC_COMM_SCHEDULER_H

#include "comm/frame_slot.h"
#include "Brannoc_WQ_Series.h"
#include "framing/reply_check.h"
#include "framing/request_builder.h"
#include "lists/var_lists.h"

#include <QtCore/QVector>

#include <atomic>

namespace brannoc {

class Scheduler {
public:
    // The list the frame in flight was taken from.
    enum class Source : int32_t { ReadList = 0, WriteList = 1, OnceReadList = 2, None = 100 };
    // Writes and one-shot reads are served at most this many frames in a
    // row, so that the cyclic list is never starved.
    static constexpr int32_t kRunLimit = 5;

    // The frame owed a reply, or null (no lock needed: the slot belongs to
    // the communication thread).
    ComFrame *pendingFrame() { return slot.occupied() ? &slot.frame() : nullptr; }

    // The write that next() frames, when it takes the write list's head
    // (list lock held); null when it frames something else.
    const VarItem *writeDue(const VarLists &lists) const {
        return !lists.empty(ListId::Write) && writeRun_ < kRunLimit ? &lists.head(ListId::Write) : nullptr;
    }
    // Frames the next item (list lock held): writes first, then one-shot
    // reads, then the cyclic list. An item that cannot be framed is given up
    // (write, one-shot read: status 2) or moved to the end (cyclic).
    ComFrame *next(ComInfo &info, VarLists &lists, const HostNotice &notice);

    // Retries, gives up or finishes the frame's item (list lock held);
    // returns DataCom's result code.
    int32_t settle(brannoc_wq::ResultKind verdict, ComInfo &info, VarLists &lists, const HostNotice &notice);

    bool commFault() const { return fault.load() != 0; }
    // A new cyclic list starts a new read cycle (list lock held).
    void restartCycle(ComInfo &info) {
        goodReplyStreak_ = 0;
        info.cycleComplete = 0;
    }

    // For tests and diagnostics.
    bool framePending() const { return slot.occupied(); }
    Source currentSource() const { return source; }
    int32_t writeRun() const { return writeRun_; }
    int32_t onceReadRun() const { return onceReadRun_; }
    int32_t goodReplyStreak() const { return goodReplyStreak_; }

private:
    bool frameItem(const VarItem &item, bool write, ComInfo &info);
    bool frameCyclic(const VarLists &lists, ComInfo &info);
    // The frame is built: it is in flight, with its frame counters reset.
    void frameSent(ComFrame &frame, ComInfo &info);
    // Finishes the item whose frame was answered (StatusDone) or given up
    // (StatusGivenUp): a write or one-shot read leaves its list and is called
    // back, a cyclic block goes to the end of its list. Here, to be inlined:
    // a cyclic block's turn is one step of the list's cursor.
    void finishItem(VarLists &lists, const HostNotice &notice, int32_t status) {
        switch (source) {
        case Source::WriteList: lists.finishHead(ListId::Write, status, notice); return;
        case Source::OnceReadList: lists.finishHead(ListId::OnceRead, status, notice); return;
        case Source::ReadList: lists.rotateRead(); return;
        case Source::None: return;
        }
    }

    // The request of each cyclic item, by its position in the list's
    // storage, with the fields it was built from: an item that still has
    // them is framed from it. Items added or a new list move positions; an
    // entry that no longer fits its position is built again. An entry always
    // holds a request together with the fields it was built from, so one
    // left behind by a moved item is unused, never wrong; one without bytes
    // fits nothing. The entry's frame is the one sent for its item.
    struct CyclicRequest {
        QString familyName;
        int32_t station = 0;
        int32_t address = 0;
        int32_t count = 0;
        ReadRequest request;
        ComFrame frame;
        bool fits(const VarItem &item) const {
            return !request.bytes.isEmpty() && address == item.address && count == item.count &&
                   station == item.station && familyName.isSharedWith(item.familyName);
        }
    };
    QVector<CyclicRequest> cyclicRequests_;

    FrameSlot slot;
    Source source = Source::None;
    int32_t writeRun_ = 0;
    int32_t onceReadRun_ = 0;
    int32_t goodReplyStreak_ = 0;
    // Set by a give-up, cleared by the next good reply; read by
    // SetRegisterData on host threads.
    std::atomic<uint8_t> fault{0};
};

}  // namespace brannoc

#endif  // BRANNOC_COMM_SCHEDULER_H
