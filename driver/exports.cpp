// SPDX-License-Identifier: Apache-2.0
// The exported C functions: a thin face over the one driver instance. No
// exception crosses this boundary; null arguments get a defined result.
#include "addr/address_edit.h"
#include "driver/driver_instance.h"

namespace {

// Host calls land here, on one object shared by all callers, or on the free address-text
// functions, which are not handed it. Either way the call runs inside a wrapper that turns a throw
// into a fixed result. Most null pointers are settled before the driver is reached; setComInfo,
// the output pointers and the value to write are passed on as they come.
Brannoc_WQ_Series theDriver;

// The family name of a GetRegisterData call without one: no family.
const QString kNoFamily;
// The reply of a DataCom call without one: no reply.
const QByteArray kNoReply;

// Callers spell out R because a bare nullptr would deduce std::nullptr_t instead of ComFrame *.
// The result is converted to R inside the try, so a throw there also yields the fallback.
template <typename R, typename F>
R guarded(R fallback, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

template <typename F>
void guardedVoid(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void SetComInfo(ComInfo *info) {
    guardedVoid([&] { theDriver.setComInfo(info); });
}

void FlashLocalRegister(int32_t a, int32_t b, int32_t c) {
    guardedVoid([&] { theDriver.flashLocalRegister(a, b, c); });
}

void RegistCallBackFuncIntf(HostCallback callback, int32_t extra) {
    guardedVoid([&] { theDriver.registCallBack(callback, extra); });
}

int32_t AddListReadVar(VarItem *item) {
    // Null and a caught exception both give 0, so the host cannot tell them apart.
    return guarded<int32_t>(0, [&] { return item ? theDriver.addListReadVar(*item) : 0; });
}

int32_t AddListWriteVar(VarItem *item) {
    return guarded<int32_t>(0, [&] { return item ? theDriver.addListWriteVar(*item) : 0; });
}

int32_t AddListOnceReadVar(VarItem *item) {
    // The item is passed by non-const reference, so the driver may change the host's record.
    return guarded<int32_t>(0, [&] { return item ? theDriver.addListOnceReadVar(*item) : 0; });
}

int32_t ReCreatReadVarList(QList<ReadVarInfo> *vars) {
    // Only a null list stops here; an empty one still reaches the driver.
    return guarded<int32_t>(0, [&] { return vars ? theDriver.reCreatReadVarList(*vars) : 0; });
}

ComFrame *ComCommunication() {
    return guarded<ComFrame *>(nullptr, [&] { return theDriver.comCommunication(); });
}

int32_t DataCom(QByteArray *reply) {
    // A null reply is no reply.
    return guarded<int32_t>(0, [&] { return theDriver.dataCom(reply ? *reply : kNoReply); });
}

int32_t GetRegisterData(QString *familyName, int32_t address, int32_t station, QByteArray *out, int32_t count) {
    // No family name is no family of the eleven.
    return guarded<int32_t>(0, [&] {
        // Both arms are lvalues, so the name binds by reference without copying a QString.
        return theDriver.getRegisterData(familyName ? *familyName : kNoFamily, address, station, out, count);
    });
}

int32_t SetRegisterData(QString *familyName, int32_t address, int32_t station, QByteArray *value, int32_t count) {
    return guarded<int32_t>(0, [&] {
        // Unlike GetRegisterData, a null name returns 0 without entering the driver.
        return familyName ? theDriver.setRegisterData(*familyName, address, station, value, count) : 0;
    });
}

int32_t AddrStringToInt(const QString &familyName, const QString &text) {
    // The fallback is -1 because 0 is itself a valid address.
    return guarded<int32_t>(-1, [&] { return brannoc::addrStringToInt(familyName, text); });
}

QString CheckAddrCorrect(const QString &familyName, const QString &text, int32_t *address, int32_t extent,
                         int32_t language, int32_t addrKind) {
    return guarded<QString>(QString(), [&] {
        return brannoc::checkAddrCorrect(familyName, text, address, extent, language, addrKind);
    });
}

QString AddrMutilCopy(const QString &familyName, int32_t start, int32_t copies, int32_t step,
                      QList<QString> *texts, QVector<int> *values, int32_t language) {
    // Whatever was already put into texts or values before a throw is not rolled back here.
    return guarded<QString>(QString(), [&] {
        return brannoc::addrMutilCopy(familyName, start, copies, step, texts, values, language);
    });
}

}  // extern "C"
