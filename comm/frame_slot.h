// SPDX-License-Identifier: Apache-2.0
// The frame in flight. The scheduler builds a frame only when none is owed a
// reply, so there is at most one; the slot keeps its frame storage between
// frames, so a cycle allocates nothing and the request bytes reuse their
// buffer. A cyclic item's frame is kept with the item's request instead
// (Scheduler): the slot then names that frame.
#ifndef BRANNOC_COMM_FRAME_SLOT_H
#define BRANNOC_COMM_FRAME_SLOT_H

#include "Brannoc_WQ_Series.h"

namespace brannoc {

class FrameSlot {
public:
    FrameSlot() = default;
    // frame() may name the slot's own storage.
    FrameSlot(const FrameSlot &) = delete;
    FrameSlot &operator=(const FrameSlot &) = delete;

    bool occupied() const { return occupied_; }
    // The frame in flight (the last one sent when none is).
    ComFrame &frame() { return *sent_; }
    const ComFrame &frame() const { return *sent_; }

    // The slot's own storage, where a frame that is not kept elsewhere is
    // built; fill() marks the frame given, own() or a kept one, sent.
    ComFrame &own() { return own_; }
    void fill(ComFrame &sent) {
        sent_ = &sent;
        occupied_ = true;
    }
    void clear() { occupied_ = false; }

private:
    ComFrame own_;
    ComFrame *sent_ = &own_;
    bool occupied_ = false;
};

}  // namespace brannoc

#endif  // BRANNOC_COMM_FRAME_SLOT_H
