// SPDX-License-Identifier: Apache-2.0
// The frame in flight. The scheduler builds a frame only when none is owed a
// reply, so there is at most one; the slot keeps its frame storage between
// frames, so a cycle allocates nothing and the request bytes reuse their
// buffer.
#ifndef BRANNOC_COMM_FRAME_SLOT_H
#define BRANNOC_COMM_FRAME_SLOT_H

#include "Brannoc_WQ_Series.h"

namespace brannoc {

class FrameSlot {
public:
    bool occupied() const { return occupied_; }
    ComFrame &frame() { return frame_; }
    const ComFrame &frame() const { return frame_; }

    // frame() is the storage the next frame is built in; fill() marks it sent.
    void fill() { occupied_ = true; }
    void clear() { occupied_ = false; }

private:
    ComFrame frame_;
    bool occupied_ = false;
};

}  // namespace brannoc

#endif  // BRANNOC_COMM_FRAME_SLOT_H
