// The host's own table of the controller's register families: what it needs
// to check a project against the wire windows and to show the plan. The
// driver keeps its own table; the host sees the driver only through its
// public header.
#ifndef BRANNOC_HOST_FAMILIES_H
#define BRANNOC_HOST_FAMILIES_H

#include <QtCore/QString>

namespace host {

struct Family {
    const char *name;
    bool bit;        // coils; else holding registers
    bool writable;   // X (inputs) is read only
    bool split8000;  // M, D, FD: from 8000 on, another wire window
    // The family addresses whose wire addresses stay inside the family's own
    // window, up to the next family's base in the same Modbus space.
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
constexpr int kUpperWindowStart = 8000;

// Checks first..first+units-1 against the family's window. Returns an empty
// string when it fits, else a message such as
// "D9024 is outside D's wire window (D0 to D9023)". addressText is the
// address as written (octal for X and Y).
QString windowError(const Family &family, const QString &addressText, int first, int units);

// Octal text of X and Y addresses, decimal text of the others.
QString addressText(const Family &family, int address);

}  // namespace host

#endif  // BRANNOC_HOST_FAMILIES_H
