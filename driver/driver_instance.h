// SPDX-License-Identifier: Apache-2.0
// The driver instance behind the exports: the host's settings and callback,
// and the parts that own the driver's state - the variable lists, the
// scheduler and the value store. Tests construct fresh instances; the
// library holds exactly one (driver/exports.cpp).
//
// Lock order: listMutex (the lists and the scheduler's state) before
// imageMutex (the value store). ComCommunication applies the write it frames
// to the image, and SetRegisterData a write queued while communication is
// faulted, while listMutex is held; nothing takes listMutex while holding
// imageMutex. The host callback runs with listMutex held.
#ifndef BRANNOC_DRIVER_INSTANCE_H
#define BRANNOC_DRIVER_INSTANCE_H

#include "comm/scheduler.h"
#include "Brannoc_WQ_Series.h"
#include "driver/driver_mutex.h"
#include "image/value_store.h"
#include "lists/var_lists.h"

#include <atomic>
#include <memory>

class Brannoc_WQ_Series {
public:
    BRANNOC_EXPORT Brannoc_WQ_Series();
    ~Brannoc_WQ_Series();
    Brannoc_WQ_Series(const Brannoc_WQ_Series &) = delete;
    Brannoc_WQ_Series &operator=(const Brannoc_WQ_Series &) = delete;

    void setComInfo(ComInfo *info);
    void flashLocalRegister(int32_t a, int32_t b, int32_t c);
    void registCallBack(HostCallback callback, int32_t extra);

    int32_t addListReadVar(const VarItem &item);
    int32_t addListWriteVar(const VarItem &item);
    int32_t addListOnceReadVar(VarItem &item);
    int32_t reCreatReadVarList(const QList<ReadVarInfo> &vars);

    ComFrame *comCommunication();
    int32_t dataCom(const QByteArray &reply);

    int32_t getRegisterData(const QString &familyName, int32_t address, int32_t station, QByteArray *out,
                            int32_t count);
    int32_t setRegisterData(const QString &familyName, int32_t address, int32_t station, const QByteArray *value,
                            int32_t count);

    // For tests and diagnostics: f(lists, scheduler) under the list lock.
    template <typename F>
    auto inspect(F &&f) const {
        brannoc::Lock lock(listMutex);
        return f(static_cast<const brannoc::VarLists &>(lists), static_cast<const brannoc::Scheduler &>(scheduler));
    }
    // For tests and diagnostics: f(values) under the image lock.
    template <typename F>
    auto inspectValues(F &&f) const {
        brannoc::Lock lock(imageMutex);
        return f(static_cast<const brannoc::ValueStore &>(*values));
    }

private:
    brannoc::HostNotice notice(const ComInfo &info) const { return {hostCallback.load(), info.hostTag}; }

    std::atomic<ComInfo *> settings{nullptr};
    std::atomic<HostCallback> hostCallback{nullptr};
    std::atomic<int32_t> callbackExtra{0};
    std::atomic<int32_t> hostValues[3] = {0, 0, 0};

    mutable brannoc::DriverMutex listMutex;
    brannoc::VarLists lists;
    brannoc::Scheduler scheduler;
    // The area store and the station store, under imageMutex; on the heap,
    // as they are large.
    mutable brannoc::DriverMutex imageMutex;
    std::unique_ptr<brannoc::ValueStore> values;
};

#endif  // BRANNOC_DRIVER_INSTANCE_H
