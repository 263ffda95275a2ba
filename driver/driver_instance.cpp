// SPDX-License-Identifier: Apache-2.0
// The exported behaviour, a few lines each: settings and callback here, the
// work in the parts.
#include "driver/driver_instance.h"

#include "lists/read_planner.h"

using brannoc::Lock;

Brannoc_WQ_Series::Brannoc_WQ_Series() : values(std::make_unique<brannoc::ValueStore>()) {}

Brannoc_WQ_Series::~Brannoc_WQ_Series() = default;

void Brannoc_WQ_Series::setComInfo(ComInfo *info) {
    if (info) {
        info->cleared40 = 0;
        info->cleared52 = 0;
    }
    settings.store(info);
}

// Neither takes a lock, so a host may call them from its callback too.
void Brannoc_WQ_Series::flashLocalRegister(int32_t a, int32_t b, int32_t c) {
    hostValues[0].store(a);
    hostValues[1].store(b);
    hostValues[2].store(c);
}

void Brannoc_WQ_Series::registCallBack(HostCallback callback, int32_t extra) {
    callbackExtra.store(extra);
    hostCallback.store(callback);
}

int32_t Brannoc_WQ_Series::addListReadVar(const VarItem &item) {
    Lock lock(listMutex);
    return lists.addRead(item);
}

int32_t Brannoc_WQ_Series::addListWriteVar(const VarItem &item) {
    Lock lock(listMutex);
    return lists.addWrite(item);
}

int32_t Brannoc_WQ_Series::addListOnceReadVar(VarItem &item) {
    const ComInfo *info = settings.load();
    if (item.address < 0 || !info) return 0;
    const QList<VarItem> blocks = brannoc::onceReadBlocks(item, *info);
    Lock lock(listMutex);
    // All blocks or none: a read that does not fit is given up (status 2).
    return lists.addOnceReadBlocks(blocks, item.hostKey, item.hostRef, notice(*info));
}

// The whole replacement runs under the list lock, so the scheduler sees
// either the old list or the new one. A non-empty host list starts a new read
// cycle, even when none of its records gives a block; an empty one only
// empties the list.
int32_t Brannoc_WQ_Series::reCreatReadVarList(const QList<ReadVarInfo> &vars) {
    Lock lock(listMutex);
    ComInfo *info = settings.load();
    if (info == nullptr) return 0;  // no settings yet: nothing to plan with
    lists.replaceRead({});
    if (vars.isEmpty()) return 0;
    scheduler.restartCycle(*info);
    lists.replaceRead(brannoc::planReadBlocks(vars, *info));
    return lists.readSize();
}

ComFrame *Brannoc_WQ_Series::comCommunication() {
    // A frame still owed a reply (or being retried) is sent again.
    if (ComFrame *pending = scheduler.pendingFrame()) return pending;
    ComInfo *info = settings.load();
    if (!info) return nullptr;
    Lock lock(listMutex);
    ComFrame *frame = scheduler.next(*info, lists, notice(*info));
    // The image takes a write when it is framed, what its request carries,
    // whatever the fault flag says; of a write that cannot be framed,
    // nothing.
    if (frame && scheduler.currentSource() == brannoc::Scheduler::Source::WriteList) {
        Lock image(imageMutex);
        values->applySent(info->perItemStation != 0, frame->item);
    }
    return frame;
}

int32_t Brannoc_WQ_Series::dataCom(const QByteArray &reply) {
    ComInfo *info = settings.load();
    // Outside the calling order there is no frame to check the reply against.
    const ComFrame *frame = scheduler.pendingFrame();
    if (!info || !frame) return 0;
    const brannoc_wq::ResultKind verdict = brannoc::checkReply(*frame, reply);
    // The data of a good read reply goes into the image (no list lock
    // needed: the frame belongs to the communication thread).
    if (verdict == brannoc_wq::ResultKind::Good && !reply.isEmpty() && brannoc::isReadRequest(*frame)) {
        Lock image(imageMutex);
        values->decode(info->perItemStation != 0, *frame, reply);
    }
    Lock lock(listMutex);
    return scheduler.settle(verdict, *info, lists, notice(*info));
}

int32_t Brannoc_WQ_Series::getRegisterData(const QString &familyName, int32_t address, int32_t station,
                                           QByteArray *out, int32_t count) {
    // *out always holds what the result says: 1, the count units asked for;
    // 0, none of the image's values (zeros, or nothing for a count too large
    // to give, or that no memory can hold).
    const ComInfo *info = settings.load();
    const brannoc::Family family = brannoc::familyFromName(familyName);
    if (!info) {
        brannoc::noValues(family, out, count);
        return 0;
    }
    Lock image(imageMutex);
    return values->read(info->perItemStation != 0, family, address, station, out, count);
}

int32_t Brannoc_WQ_Series::setRegisterData(const QString &familyName, int32_t address, int32_t station,
                                           const QByteArray *valueIn, int32_t count) {
    const ComInfo *info = settings.load();
    if (!info) return 0;
    const QByteArray value = valueIn ? *valueIn : QByteArray();
    const bool perStation = info->perItemStation != 0;

    VarItem item;
    item.operation = brannoc_wq::OperationWrite;
    item.hostValueA = info->hostValueA;
    item.hostValueB = info->hostValueB;
    item.familyName = familyName;
    item.station = perStation ? station : info->defaultStation;

    const brannoc::Family family = brannoc::familyFromName(familyName);
    if (info->mode != brannoc_wq::ModeOnline) {
        // A family the driver does not have has nothing to keep the value in.
        if (family == brannoc::Family::None) return 0;
        item.address = address;
        item.count = count;
        item.value = value;
        Lock image(imageMutex);
        values->applyWrite(perStation, item);
        return 1;
    }

    if (family == brannoc::Family::None || !brannoc::familyInfo(family).writable || count < 1) return 0;
    // All items or none, under one hold of the list lock: a write that does
    // not fit the write list, or of which no unit lies in a window, is not
    // sent in part but given up (status 2), and 0 says that nothing was
    // queued. While communication is faulted the image takes at once the
    // items queued that will be sent (and again when they are framed).
    Lock lock(listMutex);
    const int queuedBefore = lists.size(brannoc::ListId::Write);
    const int32_t listSize =
        lists.addWriteRun(item, family, address, count, value, info->blockSize, notice(*info));
    if (listSize != 0 && scheduler.commFault()) {
        Lock image(imageMutex);
        for (int i = queuedBefore; i < listSize; ++i)
            if (brannoc::writeFramable(lists.writeAt(i))) values->applySent(perStation, lists.writeAt(i));
    }
    return listSize;
}
