// SPDX-License-Identifier: Apache-2.0
// The register families as the host program sees them: the protocol's rows
// (protocol/families.h, shared with the driver) in the shape the host's
// checks and the plan use, and the host's texts about them.
#ifndef BRANNOC_HOST_PROJECT_FAMILIES_H
#define BRANNOC_HOST_PROJECT_FAMILIES_H

#include "protocol/families.h"

#include <QtCore/QString>
#include <QtCore/QVector>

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

// X and Y addresses are written in octal.
bool writtenInOctal(const Family &family);

// The driver's editor message for an address, with the octal range it
// means for X and Y: the editor's "range:0~1037" counts the address's
// value in decimal, which X and Y write in octal, so the host adds "(in
// decimal: X0 to X2015 as written, in octal)". Other messages as they are.
QString editorMessage(const Family &family, const QString &driverMessage);

// "D100" or "D100-D131" (X0-X17 in octal): the first and the last of
// `units` addresses from first.
QString addressRangeText(const Family &family, int first, int units);

// One wire window of a family: the family addresses first..last go to the
// wire addresses wireFirst..wireLast of the family's Modbus space, with
// its functions. From protocol/families.h.
struct WireWindowRow {
    const Family *family;
    int first, last;
    int wireFirst, wireLast;
    brannoc::protocol::UnitFunctions functions;
};

// Every window of every family, in the table's order (M, D and FD: the
// lower window, then the upper one).
QVector<WireWindowRow> wireWindowRows();

// "coil 0x400F", "registers 0x0064-0x006E", "registers 0x1F36-0x1F3F,
// 0x4000-0x4009" (a run across 8000): the wire addresses of units
// addresses from first, inside the family's windows.
QString wireRangeText(const Family &family, int first, int units);

// "coils" or "holding registers"; "0x01" and "0x05" (a bit family), or
// "0x03" and "0x06, 0x10".
QString modbusSpaceName(const Family &family);
// "0x400F": a wire address as four hex digits.
QString wireHex(int wire);
QString functionText(uint8_t function);
QString writeFunctionsText(const brannoc::protocol::UnitFunctions &functions);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_FAMILIES_H
