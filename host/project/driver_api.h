// SPDX-License-Identifier: Apache-2.0
// The driver's exports, resolved by name from the shared library at run time,
// the way an HMI host binds to a communication driver it has never seen.
#ifndef BRANNOC_HOST_PROJECT_DRIVER_API_H
#define BRANNOC_HOST_PROJECT_DRIVER_API_H

#include "Brannoc_WQ_Series.h"

#include <QtCore/QLibrary>
#include <QtCore/QString>

namespace host {

struct DriverApi {
    SetComInfoFn setComInfo = nullptr;
    FlashLocalRegisterFn flashLocalRegister = nullptr;
    RegistCallBackFuncIntfFn registCallBackFuncIntf = nullptr;
    AddListVarFn addListReadVar = nullptr;
    AddListVarFn addListWriteVar = nullptr;
    AddListVarFn addListOnceReadVar = nullptr;
    ReCreatReadVarListFn reCreatReadVarList = nullptr;
    ComCommunicationFn comCommunication = nullptr;
    DataComFn dataCom = nullptr;
    RegisterDataFn getRegisterData = nullptr;
    RegisterDataFn setRegisterData = nullptr;
    AddrStringToIntFn addrStringToInt = nullptr;
    CheckAddrCorrectFn checkAddrCorrect = nullptr;
    AddrMutilCopyFn addrMutilCopy = nullptr;
};

// Owns the loaded library. The library stays loaded while this object lives,
// so the driver instance (constructed at load) lives exactly as long.
class DriverLibrary {
public:
    // Loads the library and resolves every export; on failure returns false
    // and leaves a message naming the file or the missing export.
    bool load(const QString &path, QString *error);
    const DriverApi &api() const { return api_; }
    QString fileName() const { return library_.fileName(); }

private:
    QLibrary library_;
    DriverApi api_;
};

// The library to load when --library is not given: the one built next to this
// program, else the dynamic loader's search path.
QString defaultLibraryPath();

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_DRIVER_API_H
