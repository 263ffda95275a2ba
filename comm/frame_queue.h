// The frames built and not yet answered. The scheduler builds a frame only
// when the queue is empty, so it holds at most one; the queue keeps its frame
// storage between frames, so a cycle allocates no queue node and the request
// bytes reuse their buffer.
#ifndef BRANNOC_COMM_FRAME_QUEUE_H
#define BRANNOC_COMM_FRAME_QUEUE_H

#include "driver/Brannoc_WQ_Series.h"

namespace brannoc {

class FrameQueue {
public:
    bool isEmpty() const { return !queued; }
    int size() const { return queued ? 1 : 0; }
    ComFrame &first() { return frame; }
    const ComFrame &first() const { return frame; }

    // The storage the next frame is built in; append() queues it.
    ComFrame &nextSlot() { return frame; }
    void append() { queued = true; }

    void removeFirst() { queued = false; }
    void clear() { queued = false; }

private:
    ComFrame frame;
    bool queued = false;
};

}  // namespace brannoc

#endif  // BRANNOC_COMM_FRAME_QUEUE_H
