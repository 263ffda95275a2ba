// SPDX-License-Identifier: Apache-2.0
#include "host/project/families.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <array>

namespace host {

namespace {

namespace protocol = brannoc::protocol;

// Turns the protocol's family table into the host's own and builds the host's checks and texts on
// it. The table is computed at compile time, one row per protocol id, and the lookups hand out
// pointers into it. Addresses are handled as plain integers; only the text functions know that
// some families are written in octal. Wire addresses and window limits are asked of the protocol
// functions each time, so the host keeps no second copy of those rules.
constexpr std::array<Family, protocol::kFamilyCount> makeFamilies() {
    std::array<Family, protocol::kFamilyCount> out{};
    for (int i = 0; i < protocol::kFamilyCount; ++i) {
        const auto id = static_cast<protocol::Family>(i);
        const protocol::FamilyFacts &f = protocol::familyFacts(id);
        out[i] = {id, f.name, f.unit == protocol::Unit::Bit, f.writable, f.split8000,
                  static_cast<int>(protocol::familyAddressEnd(id) - 1)};
    }
    return out;
}

// A row's index equals its protocol id. findFamily indexes by id and familyIndexOf returns the id
// as the place, so the rows can't be reordered on their own.
constexpr std::array<Family, protocol::kFamilyCount> kFamilies = makeFamilies();

}  // namespace

// The pointer leads into the static table: the caller doesn't own it and it stays valid for the
// whole run.
const Family *findFamily(const QString &name) {
    const protocol::Family id =
        protocol::familyFromChars(reinterpret_cast<const ushort *>(name.constData()), name.size());
    return id == protocol::Family::None ? nullptr : &kFamilies[static_cast<size_t>(id)];
}

int familyIndexOf(const Family &family) { return static_cast<int>(family.id); }

QString familyNames() {
    QStringList names;
    for (const Family &f : kFamilies) names << QLatin1String(f.name);
    return names.join(QLatin1Char(' '));
}

bool writtenInOctal(const Family &family) {
    return family.id == protocol::Family::X || family.id == protocol::Family::Y;
}

QString addressText(const Family &family, int address) {
    return QString::number(address, writtenInOctal(family) ? 8 : 10);
}

QString editorMessage(const Family &family, const QString &message) {
    if (!writtenInOctal(family)) return message;
    // The capture is the last address in decimal. For X with "0~1037" it gives 1037, which
    // addressText writes as 2015 in octal (2*512 + 1*8 + 5).
    static const QRegularExpression kRange(QStringLiteral("0~([0-9]+)"));
    const QRegularExpressionMatch m = kRange.match(message);
    bool ok = false;
    const int last = m.hasMatch() ? m.captured(1).toInt(&ok, 10) : 0;
    // No range in the message, or a number too large for an int: the message goes out unchanged.
    if (!ok) return message;
    return QStringLiteral("%1 (in decimal: %2%3 to %2%4 as written, in octal)")
        .arg(message, QLatin1String(family.name), addressText(family, 0), addressText(family, last));
}

QString addressRangeText(const Family &family, int first, int units) {
    const QString name = QLatin1String(family.name);
    if (units <= 1) return name + addressText(family, first);
    return QStringLiteral("%1%2-%1%3").arg(name, addressText(family, first), addressText(family, first + units - 1));
}

QVector<WireWindowRow> wireWindowRows() {
    QVector<WireWindowRow> rows;
    for (const Family &f : kFamilies) {
        for (const int start : {0, protocol::kUpperWindowStart}) {
            // A family without the split has one window, so asking again at the upper start would
            // add a row that doesn't belong to it.
            if (start != 0 && !f.split8000) continue;
            const protocol::FamilyWindow w = protocol::windowOf(f.id, start);
            // w.end is exclusive, so an empty window has no last address and gets no row.
            if (w.end <= w.begin) continue;
            const int first = static_cast<int>(w.begin), last = static_cast<int>(w.end - 1);
            rows.append({&f, first, last, protocol::wireAddress(f.id, first), protocol::wireAddress(f.id, last),
                         protocol::unitFunctions(protocol::familyFacts(f.id).unit)});
        }
    }
    return rows;
}

QString modbusSpaceName(const Family &family) {
    return family.bit ? QStringLiteral("coils") : QStringLiteral("holding registers");
}

QString functionText(uint8_t function) {
    // Only the digits are put in upper case, before the prefix is joined, so the x stays small: 5
    // gives 0x05.
    return QStringLiteral("0x") + QString::number(function, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

QString writeFunctionsText(const protocol::UnitFunctions &functions) {
    // A zero writeMany means that the family has a single write function, so just that one is
    // shown.
    if (!functions.writeMany) return functionText(functions.writeOne);
    return QStringLiteral("%1, %2").arg(functionText(functions.writeOne), functionText(functions.writeMany));
}

QString wireHex(int wire) {
    return QStringLiteral("0x") + QString::number(wire, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

QString wireRangeText(const Family &family, int first, int units) {
    const auto hex = &wireHex;
    QStringList parts;
    // A count of zero or less is taken as one unit, so the text names at least the first address.
    const int last = first + qMax(1, units) - 1;
    // One piece a window the units reach (M, D and FD: either side of 8000).
    for (int a = first; a <= last;) {
        // D7990 with 20 units ends at 8009. The room at 7990 is 10, so the first piece stops at
        // 7999 and the next starts at 8000. Without the stop on no room, an address outside the
        // windows would keep the loop from moving on.
        const int64_t room = protocol::roomInWindow(family.id, a);
        if (room <= 0) break;
        const int end = static_cast<int>(qMin<int64_t>(last, a + room - 1));
        const int wireFirst = protocol::wireAddress(family.id, a), wireLast = protocol::wireAddress(family.id, end);
        parts << (end > a ? QStringLiteral("%1-%2").arg(hex(wireFirst), hex(wireLast)) : hex(wireFirst));
        a = end + 1;
    }
    const QString space = family.bit ? (units > 1 ? QStringLiteral("coils") : QStringLiteral("coil"))
                                     : (units > 1 ? QStringLiteral("registers") : QStringLiteral("register"));
    return space + QLatin1Char(' ') + parts.join(QLatin1String(", "));
}

QString windowError(const Family &family, const QString &text, int first, int units) {
    const QString name = QLatin1String(family.name);
    // Summed in 64 bits, since an address near the top of int plus a count would overflow before
    // the comparison.
    const qint64 last = qint64{first} + (units > 0 ? units : 1) - 1;
    if (first >= 0 && last <= family.lastAddress) return QString();
    const QString window = QStringLiteral("%1%2 to %1%3")
                               .arg(name, addressText(family, 0), addressText(family, family.lastAddress));
    // Two cases get different texts. With D ending at 9023, D9024 is itself outside; D9020 with 5
    // units starts inside but would reach 9024, so the message names the count.
    if (first < 0 || first > family.lastAddress)
        return QStringLiteral("%1%2 is outside %1's wire window (%3)").arg(name, text, window);
    return QStringLiteral("%1%2 with %3 units runs past the end of %1's wire window (%4)")
        .arg(name, text)
        .arg(units)
        .arg(window);
}

}  // namespace host
