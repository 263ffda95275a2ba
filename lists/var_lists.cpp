#include "driver/driver_instance.h"
#include "framing/modbus_limits.h"
#include "framing/request_runs.h"

#include <QtCore/QVarLengthArray>

#include <algorithm>

using brannoc::Family;

int32_t Brannoc_WQ_Series::addListReadVar(const VarItem &item) {
    brannoc::DriverLock lock(listMutex);
    readVarList.append(item);
    return readVarList.size();
}

int32_t Brannoc_WQ_Series::addListWriteVar(const VarItem &item) {
    brannoc::DriverLock lock(listMutex);
    if (writeVarList.size() < kListLimit) writeVarList.append(item);
    return writeVarList.size();
}

namespace {

bool sameOnceRead(const VarItem &a, const VarItem &b) {
    return a.hostKey == b.hostKey && a.hostRef == b.hostRef && a.station == b.station && a.address == b.address &&
           a.count == b.count && a.familyName == b.familyName;
}

struct Block {
    int64_t address, count;
};

}  // namespace

int32_t Brannoc_WQ_Series::addListOnceReadVar(VarItem &item) {
    const ComInfo *info = settings.load();
    if (item.address < 0 || !info) return 0;

    item.reserved48 = 0;
    item.reserved52 = 0;
    if (info->perItemStation == 0) item.station = info->defaultStation;

    // Bit families are read in whole 8-bit groups from a multiple of 8. The
    // group count is one more than needed whenever the bits end on a group
    // boundary; hosts see exactly this count back in the record. That extra
    // group is not asked for where it would pass the end of the family's
    // register image.
    const Family family = brannoc::familyFromName(item.familyName);
    const bool bits = brannoc::isBitFamily(family);
    if (bits) {
        const int64_t offset = item.address % 8;
        const int64_t needed = (offset + int64_t{item.count} + 7) / 8;
        const int64_t toImageEnd = (int64_t{brannoc::familyInfo(family).imageUnits} - (item.address - offset)) / 8;
        int64_t groups = (offset + item.count) / 8 + 1;
        if (groups > needed && groups > toImageEnd) groups = needed;
        item.address &= ~7;
        item.count = static_cast<int32_t>(groups);
    }

    // Blocks of at most the block size, each inside one wire window of the
    // family (a run that crosses the 8000 split is cut there). A part outside
    // every window is queued as one block that no request is built for: it is
    // given up and called back with status 2. At most as many blocks are
    // made as the list can take: once that many were queued or found waiting
    // the list is full and later blocks would be dropped; the record still
    // ends with the run's very last block.
    QVarLengthArray<Block, 8> blocks;
    Block last{item.address, item.count};
    // Never more than one read request can carry: 125 registers, or 250
    // groups (2,000 coils) whose byte count still fits its one byte.
    const int64_t b = std::min<int64_t>(blockSize(*info), bits ? brannoc::modbus::kMaxReadCoils / 8
                                                               : brannoc::modbus::kMaxReadRegisters);
    brannoc::forEachRequestRun(family, item.address, item.count, b, bits ? 8 : 1,
                               [&](const brannoc::RequestRun &run) {
                                   last = {run.address, run.count};
                                   if (blocks.size() < kListLimit) blocks.append(last);
                               });

    brannoc::DriverLock lock(listMutex);
    for (const Block &block : blocks) {
        item.address = static_cast<int32_t>(block.address);
        item.count = static_cast<int32_t>(block.count);
        const bool waiting = std::any_of(onceReadVarList.cbegin(), onceReadVarList.cend(),
                                         [&](const VarItem &queued) { return sameOnceRead(queued, item); });
        // A full list drops the block without notice.
        if (!waiting && onceReadVarList.size() < kListLimit) onceReadVarList.append(item);
    }
    item.address = static_cast<int32_t>(last.address);
    item.count = static_cast<int32_t>(last.count);
    return onceReadVarList.size();
}
