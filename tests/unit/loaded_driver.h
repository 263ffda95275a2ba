// SPDX-License-Identifier: Apache-2.0
// The built library loaded as a host loads it, with dlopen, and its exports
// resolved by name: the one driver instance behind the public header.
#ifndef BRANNOC_TESTS_LOADED_DRIVER_H
#define BRANNOC_TESTS_LOADED_DRIVER_H

#include "Brannoc_WQ_Series.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace testing_support {

// Opens the driver library at run time and fills typed function pointers from its exported names,
// so tests enter it the way a host does. Call load() first and use the pointers only if it
// returned true. They lead into the mapped library, so they are good only while this object, whose
// destructor closes the handle, still lives.
struct LoadedDriver {
    // Loads the library; on failure says why in `error`.
    bool load(std::string &error) {
        // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its
        // first call.
        handle = dlopen(BRANNOC_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = dlerror();
            return false;
        }
        bool all = true;
        // The cast takes its type from the field, and dlsym checks only the name, so each field's
        // type must match its export's signature. A missing name doesn't end the run: with an
        // empty `error`, two absent exports give "DataCom missing, GetRegisterData missing".
        auto resolve = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
            if (!fn) {
                error += std::string(error.empty() ? "" : ", ") + name + " missing";
                all = false;
            }
        };
        resolve(setComInfo, "SetComInfo");
        resolve(flashLocalRegister, "FlashLocalRegister");
        resolve(registCallBack, "RegistCallBackFuncIntf");
        resolve(addListReadVar, "AddListReadVar");
        resolve(addListWriteVar, "AddListWriteVar");
        resolve(addListOnceReadVar, "AddListOnceReadVar");
        resolve(reCreatReadVarList, "ReCreatReadVarList");
        resolve(comCommunication, "ComCommunication");
        resolve(dataCom, "DataCom");
        resolve(getRegisterData, "GetRegisterData");
        resolve(setRegisterData, "SetRegisterData");
        return all;
    }

    ~LoadedDriver() {
        if (handle) dlclose(handle);
    }

    void *handle = nullptr;
    SetComInfoFn setComInfo = nullptr;
    FlashLocalRegisterFn flashLocalRegister = nullptr;
    RegistCallBackFuncIntfFn registCallBack = nullptr;
    AddListVarFn addListReadVar = nullptr;
    AddListVarFn addListWriteVar = nullptr;
    AddListVarFn addListOnceReadVar = nullptr;
    ReCreatReadVarListFn reCreatReadVarList = nullptr;
    ComCommunicationFn comCommunication = nullptr;
    DataComFn dataCom = nullptr;
    RegisterDataFn getRegisterData = nullptr;
    RegisterDataFn setRegisterData = nullptr;
};

}  // namespace testing_support

#endif  // BRANNOC_TESTS_LOADED_DRIVER_H
