// SPDX-License-Identifier: Apache-2.0
// The register families as the host program sees them: the protocol's rows
// (protocol/families.h, shared with the driver) in the shape the host's
// checks and the plan use, and the host's texts about them.
#ifndef BRANNOC_HOST_FAMILIES_H
#define BRANNOC_HOST_FAMILIES_H

#include "protocol/families.h"

#include <QtCore/QString>

namespace host {

struct Family {
    brannoc::protocol::Family id;
    const char *name;
    bool bit;        // coils; else holding registers
    bool writable;   // X (inputs) is read only
    bool split8000;  // M, D, FD: from 8000 on, another wire window
    // The family addresses whose wire addresses stay inside the family's own
    // windows: 0 to lastAddress, up to the next family's base in the same
    // Modbus space (brannoc::protocol::familyAddressEnd).
    int lastAddress;
};

// The family of that exact (upper-case) name, or null.
const Family *findFamily(const QString &name);

// The family's place in the table, 0 to 10.
int familyIndexOf(const Family &family);

// "X Y M S T C D TD CD ED FD".
QString familyNames();

// Where a run of a family's addresses must be cut: 8000 for the split
// families, and the end of the window.
using brannoc::protocol::kUpperWindowStart;

// Checks first..first+units-1 against the family's window. Returns an empty
// string when it fits, else a message such as
// "D9024 is outside D's wire window (D0 to D9023)". addressText is the
// address as written (octal for X and Y).
QString windowError(const Family &family, const QString &addressText, int first, int units);

// Octal text of X and Y addresses, decimal text of the others.
QString addressText(const Family &family, int address);

}  // namespace host

#endif  // BRANNOC_HOST_FAMILIES_H
