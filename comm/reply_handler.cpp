// Checking a reply against the frame it answers, retries and give-ups,
// finishing items and calling the host back.
#include "comm/result_codes.h"
#include "driver/driver_instance.h"
#include "framing/crc16.h"
#include "framing/modbus_limits.h"


#include <climits>
#include <cstring>

using brannoc::ReplyKind;
using brannoc::makeResultCode;

int Brannoc_WQ_Series::checkReply(const QByteArray &reply, const ComFrame &frame) {
    const int length = reply.size();
    const int32_t key = frame.item.hostKey;
    if (length == 0 && frame.replyLength != 0) return makeResultCode(key, ReplyKind::NoReply);
    if (length != frame.replyLength) return makeResultCode(key, ReplyKind::WrongLength);
    // A request to station 0 is answered by nobody.
    if (frame.item.station == 0 && length == 0) return makeResultCode(key, ReplyKind::Accepted);
    if (length < brannoc::modbus::kCrcLength) return makeResultCode(key, ReplyKind::Rejected);

    const auto *bytes = reinterpret_cast<const uint8_t *>(reply.constData());
    const uint16_t crc = brannoc::crc16(bytes, static_cast<size_t>(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8))
        return makeResultCode(key, ReplyKind::Rejected);

    // The reply must answer this request: same station and function code,
    // for a read the byte count the request asked for, for a write the echo
    // of the request. Anything else is another station's or another
    // request's reply.
    const auto *request = reinterpret_cast<const uint8_t *>(frame.requestBytes.constData());
    if (length < 3 || frame.requestBytes.size() < 2 || bytes[0] != request[0] || bytes[1] != request[1])
        return makeResultCode(key, ReplyKind::Rejected);

    if (frame.item.operation == 0) {
        if (bytes[2] != frame.replyDataLength) return makeResultCode(key, ReplyKind::Rejected);
        const ComInfo *info = settings.load();
        brannoc::DriverLock lock(imageMutex);
        brannoc::decodeReply(*values, info && info->perItemStation != 0, frame, reply);
        return makeResultCode(key, ReplyKind::Accepted);
    }
    if (frame.item.operation == 1) {
        // A write is acknowledged by echoing its address and its value (0x05,
        // 0x06) or quantity (0x10): a late acknowledgement of another write
        // does not finish this one.
        if (length < 6 || frame.requestBytes.size() < 6 || std::memcmp(bytes + 2, request + 2, 4) != 0)
            return makeResultCode(key, ReplyKind::Rejected);
        return makeResultCode(key, ReplyKind::Accepted);
    }
    return makeResultCode(key, ReplyKind::Rejected);
}

int32_t Brannoc_WQ_Series::dataCom(const QByteArray &reply) {
    ComInfo *info = settings.load();
    // Outside the calling order there is no frame to check the reply against.
    if (!info || frameQueue.isEmpty()) return 0;

    const int32_t result = checkReply(reply, frameQueue.first());

    brannoc::DriverLock lock(listMutex);
    if (result != 1) {
        goodReplyStreak = 0;
        info->cycleComplete = 0;
        if (info->failCount < INT_MAX) ++info->failCount;
        if (info->failCount <= info->retryLimit) return 0;  // the frame is sent again
        info->failCount = 0;
        frameQueue.clear();
        commFault.store(1);
        listStep();
        return result;
    }

    commFault.store(0);
    frameQueue.removeFirst();
    // Every frame starts with the whole retry budget.
    info->failCount = 0;
    ++info->framesAnswered;
    if (info->framesAnswered < info->framesExpected) return 1;
    if (info->cycleComplete == 0 && ++goodReplyStreak > readVarList.size()) {
        goodReplyStreak = 0;
        info->cycleComplete = 1;
    }
    listStep();
    return 1;
}

// Finishes the item whose frame was answered or given up (listMutex held).
void Brannoc_WQ_Series::listStep() {
    switch (currentSource) {
    case FromWriteList:
    case FromOnceReadList: {
        QList<VarItem> &list = currentSource == FromWriteList ? writeVarList : onceReadVarList;
        if (list.isEmpty()) return;
        notifyItemDone(currentSource, commFault.load() ? 2 : 1);
        list.removeFirst();
        return;
    }
    case FromReadList:
        // Moves the item's node, no copy (the list holds pointers to its items).
        if (readVarList.size() > 1) readVarList.move(0, readVarList.size() - 1);
        return;
    default:
        return;
    }
}

// The host hears once per variable: while a later item of the same list
// carries the same key and reference, that item will call back instead. A
// part given up on the way is remembered for the pair, so that the one
// callback says 2 when any part of the variable was lost.
void Brannoc_WQ_Series::notifyItemDone(int32_t source, int32_t status) {
    const QList<VarItem> &list = source == FromWriteList ? writeVarList : onceReadVarList;
    QVector<KeyRef> &lost = source == FromWriteList ? lostWriteParts : lostOnceReadParts;
    if (list.isEmpty()) return;
    const VarItem &head = list.first();
    const KeyRef pair{head.hostKey, head.hostRef};
    for (int i = 1; i < list.size(); ++i) {
        const VarItem &other = list.at(i);
        if (other.hostKey == pair.key && other.hostRef == pair.ref) {
            if (status == 2 && !lost.contains(pair)) lost.append(pair);
            return;
        }
    }
    if (lost.removeOne(pair)) status = 2;
    const HostCallback callback = hostCallback.load();
    const ComInfo *info = settings.load();
    if (callback && info) callback(info->hostTag, head.hostKey, head.hostRef, status);
}
