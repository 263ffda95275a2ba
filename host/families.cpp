// SPDX-License-Identifier: Apache-2.0
#include "host/families.h"

#include <QtCore/QStringList>

#include <array>

namespace host {

namespace {

namespace protocol = brannoc::protocol;

// Each row is stored at the index equal to its family id, which findFamily relies on.
// familyAddressEnd is one past the last address, hence the - 1: an end of 9024 gives lastAddress
// 9023.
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

constexpr std::array<Family, protocol::kFamilyCount> kFamilies = makeFamilies();

}  // namespace

// The pointer refers to the static table kFamilies, so it stays valid for the whole run and the
// caller must not free it.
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

// X and Y count in octal: address 8 is written 10 there, while for D it stays 8.
QString addressText(const Family &family, int address) {
    const bool octal = family.id == protocol::Family::X || family.id == protocol::Family::Y;
    return QString::number(address, octal ? 8 : 10);
}

QString windowError(const Family &family, const QString &text, int first, int units) {
    const QString name = QLatin1String(family.name);
    // Computed in 64 bits so that a first near the int limit cannot overflow; zero or negative
    // units count as one. With lastAddress 9023, 5 units from 9020 end at 9024 and do not fit.
    const qint64 last = qint64{first} + (units > 0 ? units : 1) - 1;
    if (first >= 0 && last <= family.lastAddress) return QString();
    const QString window = QStringLiteral("%1%2 to %1%3")
                               .arg(name, addressText(family, 0), addressText(family, family.lastAddress));
    if (first < 0 || first > family.lastAddress)
        return QStringLiteral("%1%2 is outside %1's wire window (%3)").arg(name, text, window);
    return QStringLiteral("%1%2 with %3 units runs past the end of %1's wire window (%4)")
        .arg(name, text)
        .arg(units)
        .arg(window);
}

}  // namespace host
