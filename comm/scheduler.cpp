// Choosing the next request: writes first, then one-shot reads, then the
// cyclic list, with runs of at most five frames from the first two so that
// the cyclic list is never starved.
#include "driver/driver_instance.h"
#include "framing/request_builder.h"


namespace {
constexpr int32_t kMaxStreak = 4;  // a streak greater than this yields its turn
}

ComFrame *Brannoc_WQ_Series::comCommunication() {
    // A queued frame is still owed a reply (or is being retried): send it again.
    if (!frameQueue.isEmpty()) return &frameQueue.first();
    ComInfo *info = settings.load();
    if (!info) return nullptr;

    brannoc::DriverLock lock(listMutex);
    if (!writeVarList.isEmpty() && writeStreak <= kMaxStreak) {
        currentSource = FromWriteList;
        if (!frameItem(writeVarList.first(), true, *info)) dropUnframeable(FromWriteList);
        ++writeStreak;
    } else if (!onceReadVarList.isEmpty() && onceReadStreak <= kMaxStreak) {
        currentSource = FromOnceReadList;
        if (!frameItem(onceReadVarList.first(), false, *info)) dropUnframeable(FromOnceReadList);
        ++onceReadStreak;
    } else if (!readVarList.isEmpty()) {
        currentSource = FromReadList;
        if (!frameItem(readVarList.first(), false, *info)) dropUnframeable(FromReadList);
        writeStreak = 0;
        onceReadStreak = 0;
    } else {
        writeStreak = 0;
        onceReadStreak = 0;
        info->cycleComplete = 1;
    }
    return frameQueue.isEmpty() ? nullptr : &frameQueue.first();
}

bool Brannoc_WQ_Series::frameItem(const VarItem &item, bool write, ComInfo &info) {
    ComFrame &frame = frameQueue.nextSlot();
    const bool built = write ? brannoc::buildWriteRequest(item, frame) : brannoc::buildReadRequest(item, frame);
    if (built) {
        frameQueue.append();
        info.framesAnswered = 0;
        info.framesExpected = 1;
    }
    // The image takes a written value when the write is framed; while
    // communication is faulted SetRegisterData has applied it already.
    if (write && commFault.load() == 0) applyWrite(item, info);
    return built;
}

// An item no builder can frame would otherwise stay at the head of its list
// and block it for good: a write or one-shot read is given up and called
// back, a cyclic block goes to the end of its list.
void Brannoc_WQ_Series::dropUnframeable(int32_t source) {
    QList<VarItem> &list = source == FromWriteList ? writeVarList
                           : source == FromOnceReadList ? onceReadVarList
                                                         : readVarList;
    if (list.isEmpty()) return;
    if (source == FromReadList) {
        if (list.size() > 1) list.move(0, list.size() - 1);
        return;
    }
    notifyItemDone(source, 2);
    list.removeFirst();
}
