// GetRegisterData and SetRegisterData: the host's view of the register image.
#include "driver/driver_instance.h"
#include "framing/modbus_limits.h"
#include "framing/request_runs.h"


#include <algorithm>
#include <cstring>

using brannoc::Family;

void Brannoc_WQ_Series::applyWrite(const VarItem &item, const ComInfo &info) {
    brannoc::DriverLock lock(imageMutex);
    brannoc::applyWriteToImage(*values, info.perItemStation != 0, item);
}

int32_t Brannoc_WQ_Series::getRegisterData(const QString &familyName, int32_t address, int32_t station,
                                           QByteArray *out, int32_t count) {
    const ComInfo *info = settings.load();
    // More units than one access covers cannot be copied whole: refused, so
    // that *out is never shorter than what the host asked for.
    if (!info || !out || count > brannoc::kMaxUnitsPerAccess) return 0;
    const Family family = brannoc::familyFromName(familyName);
    brannoc::DriverLock lock(imageMutex);
    brannoc::readValues(*values, info->perItemStation != 0, family, address, station, out, count);
    return 1;
}

int32_t Brannoc_WQ_Series::setRegisterData(const QString &familyName, int32_t address, int32_t station,
                                           const QByteArray *valueIn, int32_t countIn) {
    const ComInfo *info = settings.load();
    if (!info) return 0;
    const QByteArray value = valueIn ? *valueIn : QByteArray();

    VarItem item = makeItem(*info);
    item.operation = 1;
    item.familyName = familyName;
    item.station = info->perItemStation != 0 ? station : info->defaultStation;

    constexpr int kOnline = 2;
    if (info->mode != kOnline) {
        item.address = address;
        item.count = countIn;
        item.value = value;
        applyWrite(item, *info);
        return 1;
    }

    const Family family = brannoc::familyFromName(familyName);
    if (family == Family::None || !brannoc::familyInfo(family).writable || countIn < 1) return 0;
    const int64_t count = std::min<int64_t>(countIn, brannoc::kMaxUnitsPerAccess);
    const auto byteAt = [&](int64_t i) { return i < value.size() ? value.at(static_cast<int>(i)) : '\0'; };
    int32_t listSize = 0;

    if (brannoc::isBitFamily(family)) {
        // One item per coil.
        for (int64_t i = 0; i < count && int64_t{address} + i <= INT32_MAX; ++i) {
            item.address = static_cast<int32_t>(address + i);
            item.count = 1;
            item.value = QByteArray(1, byteAt(i));
            listSize = addListWriteVar(item);
            if (commFault.load()) applyWrite(item, *info);
        }
        return listSize;
    }

    // Blocks of whole words, no longer than the block size and than one
    // Write Multiple Registers request carries, each inside one wire window
    // (never across the 8000 split). A part outside every window is queued
    // as one item that no request is built for, so the write is given up and
    // the host hears status 2.
    const int64_t block = std::min<int64_t>(blockSize(*info), brannoc::modbus::kMaxWriteRegisters);
    brannoc::forEachRequestRun(family, address, count, block, 1, [&](const brannoc::RequestRun &run) {
        const int64_t start = run.address - address;
        const int64_t words = std::min<int64_t>(run.count, INT32_MAX / 2);
        item.address = static_cast<int32_t>(run.address);
        item.count = static_cast<int32_t>(words);
        // The block's value bytes, zero beyond the end of the host's value.
        QByteArray bytes(static_cast<int>(2 * words), '\0');
        const int64_t have = std::clamp<int64_t>(value.size() - 2 * start, 0, 2 * words);
        if (have > 0) std::memcpy(bytes.data(), value.constData() + 2 * start, static_cast<size_t>(have));
        item.value = bytes;
        listSize = addListWriteVar(item);
        if (commFault.load()) applyWrite(item, *info);
    });
    return listSize;
}
