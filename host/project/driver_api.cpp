// SPDX-License-Identifier: Apache-2.0
#include "host/project/driver_api.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>

namespace host {

namespace {

// Binds the driver's exports to typed function pointers at run time and finds the library file to
// bind. load opens the file, then looks up one export after another through resolveInto, which
// leaves a message in error when a name is missing. The lookup goes by name alone and the cast
// can't check a signature, so the pointer types in DriverApi must match what the library exports.
template <typename Fn>
bool resolveInto(QLibrary &library, const char *name, Fn *slot, QString *error) {
    *slot = reinterpret_cast<Fn>(library.resolve(name));
    if (*slot == nullptr) {
        *error = QStringLiteral("driver library %1 lacks the export %2").arg(library.fileName(), QLatin1String(name));
        return false;
    }
    return true;
}

}  // namespace

bool DriverLibrary::load(const QString &path, QString *error) {
    library_.setFileName(path);
    // Resolve everything now: a driver that lacks an export must fail at
    // start-up, not in the middle of a cycle.
    library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!library_.load()) {
        *error = QStringLiteral("cannot load the driver library %1: %2").arg(path, library_.errorString());
        return false;
    }
    // Filled apart from api_, so that a failure halfway leaves api_ as it was and not half
    // replaced.
    DriverApi a;
    // The chain stops at the first export that is missing, so error names that one and no later
    // lookup overwrites it.
    const bool ok = resolveInto(library_, "SetComInfo", &a.setComInfo, error) &&
                    resolveInto(library_, "FlashLocalRegister", &a.flashLocalRegister, error) &&
                    resolveInto(library_, "RegistCallBackFuncIntf", &a.registCallBackFuncIntf, error) &&
                    resolveInto(library_, "AddListReadVar", &a.addListReadVar, error) &&
                    resolveInto(library_, "AddListWriteVar", &a.addListWriteVar, error) &&
                    resolveInto(library_, "AddListOnceReadVar", &a.addListOnceReadVar, error) &&
                    resolveInto(library_, "ReCreatReadVarList", &a.reCreatReadVarList, error) &&
                    resolveInto(library_, "ComCommunication", &a.comCommunication, error) &&
                    resolveInto(library_, "DataCom", &a.dataCom, error) &&
                    resolveInto(library_, "GetRegisterData", &a.getRegisterData, error) &&
                    resolveInto(library_, "SetRegisterData", &a.setRegisterData, error) &&
                    resolveInto(library_, "AddrStringToInt", &a.addrStringToInt, error) &&
                    resolveInto(library_, "CheckAddrCorrect", &a.checkAddrCorrect, error) &&
                    resolveInto(library_, "AddrMutilCopy", &a.addrMutilCopy, error);
    if (!ok) {
        // The pointers found so far lead into this library; they are dropped with the local struct
        // and never reach api_.
        library_.unload();
        return false;
    }
    api_ = a;
    return true;
}

// The first candidate that exists wins, so the order matters: a path relative to the program, a
// path fixed at build time, then the program's own directory. The first two take part only when
// their macros are defined.
QString defaultLibraryPath() {
#ifdef BRANNOC_BIN_TO_LIB
    // An installed program: the library of its own installation.
    const QString installed = QCoreApplication::applicationDirPath() + QStringLiteral("/" BRANNOC_BIN_TO_LIB
                                                                                      "/libBrannoc_WQ_Series.so.1");
    if (QFileInfo::exists(installed)) return installed;
#endif
#ifdef BRANNOC_DEFAULT_LIBRARY
    if (QFileInfo::exists(QStringLiteral(BRANNOC_DEFAULT_LIBRARY))) return QStringLiteral(BRANNOC_DEFAULT_LIBRARY);
#endif
    const QString besideUs = QCoreApplication::applicationDirPath() + QStringLiteral("/libBrannoc_WQ_Series.so");
    if (QFileInfo::exists(besideUs)) return besideUs;
    // No candidate exists, so a bare name is returned: the search is left to the dynamic loader,
    // and a library it can't find is reported by load.
    return QStringLiteral("libBrannoc_WQ_Series.so.1");
}

}  // namespace host
