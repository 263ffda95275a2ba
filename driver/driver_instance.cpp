#include "driver/driver_instance.h"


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

VarItem Brannoc_WQ_Series::makeItem(const ComInfo &info) const {
    VarItem item;
    item.hostValueA = info.hostValueA;
    item.hostValueB = info.hostValueB;
    return item;
}

QList<VarItem> Brannoc_WQ_Series::readVarListSnapshot() const {
    brannoc::DriverLock lock(listMutex);
    return readVarList;
}

QList<VarItem> Brannoc_WQ_Series::writeVarListSnapshot() const {
    brannoc::DriverLock lock(listMutex);
    return writeVarList;
}

QList<VarItem> Brannoc_WQ_Series::onceReadVarListSnapshot() const {
    brannoc::DriverLock lock(listMutex);
    return onceReadVarList;
}

int32_t Brannoc_WQ_Series::goodReplyStreakValue() const {
    brannoc::DriverLock lock(listMutex);
    return goodReplyStreak;
}

int32_t Brannoc_WQ_Series::writeStreakValue() const {
    brannoc::DriverLock lock(listMutex);
    return writeStreak;
}

int32_t Brannoc_WQ_Series::onceReadStreakValue() const {
    brannoc::DriverLock lock(listMutex);
    return onceReadStreak;
}

int Brannoc_WQ_Series::stationRecordCount() const {
    brannoc::DriverLock lock(imageMutex);
    return values->stations.size();
}

brannoc::StationRecord Brannoc_WQ_Series::stationRecord(int i) const {
    brannoc::DriverLock lock(imageMutex);
    return i >= 0 && i < values->stations.size() ? values->stations.at(i) : brannoc::StationRecord{};
}
