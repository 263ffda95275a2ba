#include "driver/driver_instance.h"

#include <QtCore/QMutexLocker>

using brannoc::Family;

int32_t Brannoc_WQ_Series::addListReadVar(const VarItem &item) {
    QMutexLocker lock(&listMutex);
    readVarList.append(item);
    return readVarList.size();
}

int32_t Brannoc_WQ_Series::addListWriteVar(const VarItem &item) {
    QMutexLocker lock(&listMutex);
    if (writeVarList.size() < kListLimit) writeVarList.append(item);
    return writeVarList.size();
}

namespace {

bool sameOnceRead(const VarItem &a, const VarItem &b) {
    return a.hostKey == b.hostKey && a.hostRef == b.hostRef && a.station == b.station && a.address == b.address &&
           a.count == b.count && a.familyName == b.familyName;
}

}  // namespace

int32_t Brannoc_WQ_Series::addListOnceReadVar(VarItem &item) {
    const ComInfo *info = settings.load();
    if (item.address < 0 || !info) return 0;

    item.reserved48 = 0;
    item.reserved52 = 0;
    if (info->perItemStation == 0) item.station = info->defaultStation;

    // Bit families are read in whole 8-bit groups from a multiple of 8. The
    // group count is one more than needed whenever the bits end on a group
    // boundary; hosts see exactly this count back in the record.
    const Family family = brannoc::familyFromName(item.familyName);
    const bool bits = brannoc::isBitFamily(family);
    if (bits) {
        const int64_t groups = (int64_t{item.address % 8} + item.count) / 8 + 1;
        item.address &= ~7;
        item.count = static_cast<int32_t>(groups);
    }

    const int64_t n = item.count;
    const int64_t b = blockSize(*info);
    const int64_t blocks = n > 0 ? n / b + (n % b != 0 ? 1 : 0) : 0;
    const int64_t start = item.address;
    const int64_t step = bits ? 8 * b : b;

    QMutexLocker lock(&listMutex);
    for (int64_t k = 0; k < blocks; ++k) {
        item.address = static_cast<int32_t>(start + k * step);
        item.count = static_cast<int32_t>(k + 1 < blocks || n % b == 0 ? b : n % b);
        bool waiting = false;
        for (const VarItem &queued : onceReadVarList) {
            if (sameOnceRead(queued, item)) {
                waiting = true;
                break;
            }
        }
        if (waiting) continue;
        if (onceReadVarList.size() >= kListLimit) {
            // Every later block would be dropped as well; the record still
            // ends with the last block's address and count.
            item.address = static_cast<int32_t>(start + (blocks - 1) * step);
            item.count = static_cast<int32_t>(n % b == 0 ? b : n % b);
            break;
        }
        onceReadVarList.append(item);
    }
    return onceReadVarList.size();
}
