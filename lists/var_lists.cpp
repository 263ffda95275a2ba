// SPDX-License-Identifier: Apache-2.0
#include "lists/var_lists.h"

#include "framing/request_runs.h"
#include "protocol/modbus.h"

#include <algorithm>

namespace brannoc {
namespace {

bool sameOnceRead(const VarItem &a, const VarItem &b) {
    return a.hostKey == b.hostKey && a.hostRef == b.hostRef && a.station == b.station && a.address == b.address &&
           a.count == b.count && a.familyName == b.familyName;
}

}  // namespace

int32_t VarLists::addRead(const VarItem &item) {
    if (cursor_ == 0) {
        read_.append(item);
    } else {
        read_.insert(cursor_, item);
        ++cursor_;
    }
    return read_.size();
}

QList<VarItem> VarLists::snapshot(ListId id) const {
    if (id == ListId::Write) return write_;
    if (id == ListId::OnceRead) return onceRead_;
    return read_.mid(cursor_) + read_.mid(0, cursor_);
}

int32_t VarLists::addWrite(const VarItem &item) {
    if (write_.size() < kListLimit) write_.append(item);
    return write_.size();
}

int32_t VarLists::addOnceReadBlocks(const QList<VarItem> &blocks, int32_t key, int32_t ref,
                                    const HostNotice &notice) {
    // Blocks already waiting stay as they are; the others go in together
    // or not at all.
    QVector<int> fresh;
    for (int i = 0; i < blocks.size() && fresh.size() <= room(ListId::OnceRead); ++i) {
        const VarItem &block = blocks.at(i);
        const bool waiting = std::any_of(onceRead_.cbegin(), onceRead_.cend(),
                                         [&](const VarItem &queued) { return sameOnceRead(queued, block); });
        if (!waiting) fresh.append(i);
    }
    if (fresh.size() > room(ListId::OnceRead)) {
        giveUpUnqueued(ListId::OnceRead, key, ref, notice);
        return 0;
    }
    for (int i : fresh) onceRead_.append(blocks.at(i));
    return onceRead_.size();
}

void VarLists::giveUpUnqueued(ListId id, int32_t key, int32_t ref, const HostNotice &notice) {
    const QList<VarItem> &items = id == ListId::Write ? write_ : onceRead_;
    QVector<KeyRef> &lost = id == ListId::Write ? lostWrite_ : lostOnceRead_;
    const KeyRef pair{key, ref};
    const bool waiting = std::any_of(items.cbegin(), items.cend(),
                                     [&](const VarItem &i) { return i.hostKey == key && i.hostRef == ref; });
    if (!waiting) {
        notice(key, ref, brannoc_wq::StatusGivenUp);
    } else if (!lost.contains(pair)) {
        lost.append(pair);
    }
}

void VarLists::finishHead(ListId id, int32_t status, const HostNotice &notice) {
    QList<VarItem> &items = id == ListId::Write ? write_ : onceRead_;
    QVector<KeyRef> &lost = id == ListId::Write ? lostWrite_ : lostOnceRead_;
    if (items.isEmpty()) return;
    const VarItem &head = items.first();
    const KeyRef pair{head.hostKey, head.hostRef};
    bool later = false;
    for (int i = 1; i < items.size() && !later; ++i)
        later = items.at(i).hostKey == pair.key && items.at(i).hostRef == pair.ref;
    if (later) {
        if (status == brannoc_wq::StatusGivenUp && !lost.contains(pair)) lost.append(pair);
    } else {
        if (lost.removeOne(pair)) status = brannoc_wq::StatusGivenUp;
        notice(pair.key, pair.ref, status);
    }
    items.removeFirst();
}

namespace {
struct Block {
    int64_t address, count;
};
}  // namespace

QList<VarItem> onceReadBlocks(VarItem &item, const ComInfo &info) {
    item.reserved48 = 0;
    item.reserved52 = 0;
    if (info.perItemStation == 0) item.station = info.defaultStation;

    // Bit families are read in whole 8-bit groups from a multiple of 8. The
    // group count is one more than needed whenever the bits end on a group
    // boundary; hosts see exactly this count back in the record. That extra
    // group is not asked for where it would pass the end of the family's
    // register image.
    const Family family = familyFromName(item.familyName);
    const bool bits = isBitFamily(family);
    if (bits) {
        const int64_t start = groupStart(item.address);
        const int64_t needed = groupsCovering(item.address, item.count);
        const int64_t toImageEnd = (int64_t{familyInfo(family).imageUnits} - start) / 8;
        int64_t groups = (item.address - start + int64_t{item.count}) / 8 + 1;
        if (groups > needed && groups > toImageEnd) groups = needed;
        item.address = static_cast<int32_t>(start);
        item.count = static_cast<int32_t>(groups);
    }

    // Blocks of at most the block size, each inside one wire window of the
    // family (a run that crosses the 8000 split is cut there), and never more
    // than one read request can carry: 125 registers, or 250 groups (2,000
    // coils) whose byte count still fits its one byte. A part outside every
    // window is queued as one block that no request is built for: it is
    // given up and called back with status 2. A family name that is none of
    // the eleven has neither windows nor requests: its run is cut by the
    // block size alone, and each block is given up unsent.
    // At most one block more is made than the list can take: that many never
    // fit, so the read is refused whole; the record still ends with the
    // run's very last block.
    const int64_t b = family == Family::None ? requestLimit(info.blockSize, INT32_MAX)
                                             : requestLimit(info.blockSize, bits ? modbus::kMaxReadCoils / 8
                                                                                 : modbus::kMaxReadRegisters);
    QList<VarItem> blocks;
    Block last{item.address, item.count};
    const auto add = [&](int64_t address, int64_t count) {
        last = {address, count};
        if (blocks.size() > VarLists::kListLimit) return;
        VarItem block = item;
        block.address = static_cast<int32_t>(address);
        block.count = static_cast<int32_t>(count);
        blocks.append(block);
    };
    if (family == Family::None) {
        // No address past the int32 end.
        const int64_t count = std::min<int64_t>(item.count, int64_t{INT32_MAX} - item.address + 1);
        const int64_t pieces = (count + b - 1) / b;
        for (int64_t k = 0; k < pieces && k <= VarLists::kListLimit; ++k)
            add(item.address + k * b, std::min(b, count - k * b));
        if (pieces > 0) last = {item.address + (pieces - 1) * b, count - (pieces - 1) * b};
    } else {
        forEachRequestRun(family, item.address, item.count, b, bits ? 8 : 1,
                          [&](const RequestRun &run) { add(run.address, run.count); });
    }
    item.address = static_cast<int32_t>(last.address);
    item.count = static_cast<int32_t>(last.count);
    return blocks;
}

}  // namespace brannoc
