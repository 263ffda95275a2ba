// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets over the host program's parsers: the
// driver's editor exports as the host binds them, and facts the oracles
// check against, written out here.
#ifndef BRANNOC_FUZZ_HOST_FUZZ_SUPPORT_H
#define BRANNOC_FUZZ_HOST_FUZZ_SUPPORT_H

#include "addr/address_edit.h"
#include "fuzz_support.h"
#include "host/project/driver_api.h"
#include "host/project/value_format.h"

namespace fuzz_support {

// The host checks and converts addresses through the driver's editor
// exports; here the editor's functions behind them are linked in.
inline host::DriverApi editorApi() {
    host::DriverApi api;
    api.addrStringToInt = &brannoc::addrStringToInt;
    api.checkAddrCorrect = &brannoc::checkAddrCorrect;
    api.addrMutilCopy = &brannoc::addrMutilCopy;
    return api;
}

// Family addresses [0, end) of all windows of a family together (the two
// windows of M, D and FD meet at 8000); 0 for an unknown family.
inline int64_t windowsEnd(const QString &family) {
    const OracleFamily *f = oracleFamily(family);
    if (!f) return 0;
    return f->window[1].end > 0 ? f->window[1].end : f->window[0].end;
}

// The value of an address text in the family's base (octal for X and Y),
// or -1.
inline int64_t addressValue(const QString &family, const QString &text) {
    const bool octal = family == QLatin1String("X") || family == QLatin1String("Y");
    bool ok = false;
    const int v = text.toInt(&ok, octal ? 8 : 10);
    return ok ? v : -1;
}

// Units one value of a format takes: 32-bit formats two words.
inline int unitsOf(host::ValueFormat f) {
    return f == host::ValueFormat::U32 || f == host::ValueFormat::S32 || f == host::ValueFormat::F32 ? 2 : 1;
}

}  // namespace fuzz_support

#endif  // BRANNOC_FUZZ_HOST_FUZZ_SUPPORT_H
