// SPDX-License-Identifier: Apache-2.0
// The three variable lists: cyclic reads, writes and one-shot reads, with
// their limits, the head item each list offers and the rule that the host
// hears once per variable. The instance guards them with its list lock;
// nothing here locks.
#ifndef BRANNOC_LISTS_VAR_LISTS_H
#define BRANNOC_LISTS_VAR_LISTS_H

#include "Brannoc_WQ_Series.h"
#include "framing/request_runs.h"
#include "protocol/modbus.h"

#include <QtCore/QList>
#include <QtCore/QVector>

#include <algorithm>
#include <cstring>


namespace brannoc {

enum class ListId : int32_t { Read = 0, Write = 1, OnceRead = 2 };

// Where completions go: the host's callback and its tag, read once per call.
struct HostNotice {
    HostCallback callback = nullptr;
    int32_t hostTag = 0;
    void operator()(int32_t key, int32_t ref, int32_t status) const {
        if (callback) callback(hostTag, key, ref, status);
    }
};

class VarLists {
public:
    static constexpr int kListLimit = 1024;  // write and one-shot lists

    // Appends at the end of the cyclic order: just before the head.
    int32_t addRead(const VarItem &item);
    // A full list (kListLimit items) drops the item; the result is the size.
    int32_t addWrite(const VarItem &item);
    // Room for this many more items in the write or one-shot list.
    int room(ListId id) const { return kListLimit - size(id); }
    // The blocks of one one-shot read, all or none: blocks already waiting
    // (same key, reference, station, family, address and count) are not
    // queued twice, and when the others do not all fit, none is queued and
    // the variable is given up (giveUpUnqueued). Returns the list's size, or
    // 0 when the blocks were refused.
    int32_t addOnceReadBlocks(const QList<VarItem> &blocks, int32_t key, int32_t ref, const HostNotice &notice);
    // A variable's part that was never queued (its list had no room for
    // it) is given up: while an item of the variable (same key and
    // reference) still waits, that item's callback will carry status 2;
    // otherwise the host is called back now with status 2.
    void giveUpUnqueued(ListId id, int32_t key, int32_t ref, const HostNotice &notice);
    // A host's write while online (SetRegisterData), cut into write items
    // and queued all or none: one item per coil, or word blocks of at most
    // the block size and 123 words, each inside one wire window; a part
    // outside every window becomes one item that is never framed, so the
    // write is given up. When no unit of the run lies in a window, or the
    // items do not all fit the write list, none is queued and the write is
    // given up (giveUpUnqueued). proto carries
    // the fields every item shares and is the storage each item is made in
    // (it holds the last one afterwards); family is the one its familyName names.
    // Returns the list's size, or 0 when nothing was queued. The items
    // queued are the list's last ones, from the size it had before.
    int32_t addWriteRun(VarItem &proto, Family family, int32_t address, int32_t count, const QByteArray &value,
                        int32_t blockSize, const HostNotice &notice);
    const VarItem &writeAt(int i) const { return write_.at(i); }
    void replaceRead(QList<VarItem> plan) {
        read_ = std::move(plan);
        cursor_ = 0;
    }

    // A list in its order: the cyclic list from its head.
    QList<VarItem> snapshot(ListId id) const;
    int size(ListId id) const { return id == ListId::Write ? write_.size() : id == ListId::OnceRead ? onceRead_.size() : read_.size(); }
    bool empty(ListId id) const { return size(id) == 0; }
    const VarItem &head(ListId id) const {
        return id == ListId::Write ? write_.first() : id == ListId::OnceRead ? onceRead_.first() : read_.at(cursor_);
    }
    int readSize() const { return read_.size(); }
    // The position of the cyclic list's head in its storage: it stays with
    // the item until the list changes.
    int readCursor() const { return cursor_; }

    // The cyclic list's head goes to its end (it was read or cannot be): the
    // cursor moves on, so a turn costs the same whatever the list's length.
    void rotateRead() {
        if (++cursor_ >= read_.size()) cursor_ = 0;
    }
    // Removes the head of the write or one-shot list and tells the host
    // (status 1 done, 2 given up), once per variable: while a later item of
    // the list has the same key and reference, that item will call back
    // instead, and with 2 when any part before it was given up.
    void finishHead(ListId id, int32_t status, const HostNotice &notice);

private:
    struct KeyRef {
        int32_t key, ref;
        bool operator==(const KeyRef &o) const { return key == o.key && ref == o.ref; }
    };

    // The cyclic list in the order read_[cursor_..], read_[..cursor_).
    QList<VarItem> read_;
    int cursor_ = 0;
    QList<VarItem> write_;
    QList<VarItem> onceRead_;
    // Variables of which a part was given up while a later part still waited.
    QVector<KeyRef> lostWrite_;
    QVector<KeyRef> lostOnceRead_;
};

// The one-shot blocks of a host's read: item prepared in place as the host
// sees it back (station from the settings unless per-item, bit reads aligned
// to whole 8-bit groups and counted in them, the record ending with the last
// block), and the blocks to queue; at most kListLimit + 1, which is more
// than the list takes.
QList<VarItem> onceReadBlocks(VarItem &item, const ComInfo &info);

// The cutting of a host write (addWriteRun), in this header so that it is
// compiled where SetRegisterData calls it.
namespace detail {
// A write run's units: at most one access's worth, and none past the int32
// end for the coils.
inline int64_t writeUnits(Family family, int32_t address, int32_t count) {
    const int64_t units = std::min<int64_t>(count, kMaxUnitsPerAccess);
    return isBitFamily(family) ? std::min<int64_t>(units, int64_t{INT32_MAX} - address + 1) : units;
}
inline int64_t writeBlock(int32_t blockSize) { return requestLimit(blockSize, modbus::kMaxWriteRegisters); }

// Whether any unit of the run lies in a window of its family, so that it
// may be sent: a coil anywhere in it, or its first word (a run of words that
// starts outside is one piece outside). A family's windows run from 0 to
// familyAddressEnd without a gap.
inline bool writeReachesWindow(Family family, int32_t address, int32_t count) {
    if (address >= 0) return address < protocol::familyAddressEnd(family);
    return isBitFamily(family) && int64_t{address} + std::min<int64_t>(count, kMaxUnitsPerAccess) > 0;
}

// How many items forEachWriteItem makes for the same run, without making
// them: never more than count + 3 (each unit an item, and a run of words cut
// at most three times more: at the 8000 split, at its window's end and
// where it leaves its windows).
inline int64_t writeItemCount(Family family, int32_t address, int32_t count, int32_t blockSize) {
    if (family == Family::None || count < 1) return 0;
    const int64_t units = writeUnits(family, address, count);
    if (isBitFamily(family)) return units;
    int64_t items = 0;
    forEachRequestRun(family, address, units, writeBlock(blockSize), 1, [&](const RequestRun &) { ++items; });
    return items;
}

// The write items of the run, each passed to visit(const VarItem &) in
// address order (see addWriteRun).
template <typename Visit>
void forEachWriteItem(VarItem &item, Family family, int32_t address, int32_t countIn, const QByteArray &value,
                      int32_t blockSize, Visit &&visit) {
    if (family == Family::None || countIn < 1) return;
    const int64_t count = std::min<int64_t>(countIn, kMaxUnitsPerAccess);
    const auto byteAt = [&](int64_t i) { return i < value.size() ? value.at(static_cast<int>(i)) : '\0'; };

    // As writeUnits: no coil past the int32 end.
    if (isBitFamily(family)) {
        for (int64_t i = 0; i < count && int64_t{address} + i <= INT32_MAX; ++i) {
            item.address = static_cast<int32_t>(address + i);
            item.count = 1;
            item.value = QByteArray(1, byteAt(i));
            visit(static_cast<const VarItem &>(item));
        }
        return;
    }
    const int64_t block = writeBlock(blockSize);
    forEachRequestRun(family, address, count, block, 1, [&](const RequestRun &run) {
        const int64_t start = run.address - address;
        const int64_t words = run.count;
        item.address = static_cast<int32_t>(run.address);
        item.count = static_cast<int32_t>(words);
        // The block's value bytes, zero beyond the end of the host's value;
        // a host value that is exactly the one block is shared as it is.
        if (start == 0 && value.size() == 2 * words) {
            item.value = value;
        } else {
            QByteArray bytes(static_cast<int>(2 * words), '\0');
            const int64_t have = std::clamp<int64_t>(value.size() - 2 * start, 0, 2 * words);
            if (have > 0) std::memcpy(bytes.data(), value.constData() + 2 * start, static_cast<size_t>(have));
            item.value = bytes;
        }
        visit(static_cast<const VarItem &>(item));
    });
}
}  // namespace detail

inline int32_t VarLists::addWriteRun(VarItem &proto, Family family, int32_t address, int32_t count,
                              const QByteArray &value, int32_t blockSize, const HostNotice &notice) {
    if (family == Family::None || count < 1) return 0;
    // Not sent in part: a write of which no unit can be sent, or whose
    // items the list cannot hold whole, is given up (status 2). A run makes
    // at most count + 3 items, so only a list near full needs them counted.
    const int64_t free = room(ListId::Write);
    if (!detail::writeReachesWindow(family, address, count) ||
        (int64_t{count} + 3 > free && detail::writeItemCount(family, address, count, blockSize) > free)) {
        giveUpUnqueued(ListId::Write, proto.hostKey, proto.hostRef, notice);
        return 0;
    }
    int32_t listSize = 0;
    detail::forEachWriteItem(proto, family, address, count, value, blockSize,
                     [&](const VarItem &part) { listSize = addWrite(part); });
    return listSize;
}

}  // namespace brannoc

#endif  // BRANNOC_LISTS_VAR_LISTS_H
