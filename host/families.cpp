#include "host/families.h"

#include <QtCore/QStringList>

namespace host {

namespace {

// The window ends follow from the address map: a family's window runs from
// its base to the next family's base in the same space (coils or holding
// registers); for M, D and FD the upper window (from family address 8000)
// counts.
constexpr Family kFamilies[] = {
    {"X", true, false, false, 2047},   // coils 0x4000..0x47FF, Y at 0x4800
    {"Y", true, true, false, 2047},    // 0x4800..0x4FFF, S at 0x5000
    {"M", true, true, true, 9023},     // upper 0x6000..0x63FF, T at 0x6400
    {"S", true, true, false, 4095},    // 0x5000..0x5FFF, upper M at 0x6000
    {"T", true, true, false, 2047},    // 0x6400..0x6BFF, C at 0x6C00
    {"C", true, true, false, 37887},   // 0x6C00..0xFFFF
    {"D", false, true, true, 9023},    // upper 0x4000..0x43FF, ED at 0x4400
    {"TD", false, true, false, 2047},  // 0x3000..0x37FF, CD at 0x3800
    {"CD", false, true, false, 2047},  // 0x3800..0x3FFF, upper D at 0x4000
    {"ED", false, true, false, 1023},  // 0x4400..0x47FF, FD at 0x4800
    {"FD", false, true, true, 46911},  // upper 0x6800..0xFFFF
};

}  // namespace

const Family *findFamily(const QString &name) {
    for (const Family &f : kFamilies)
        if (name == QLatin1String(f.name)) return &f;
    return nullptr;
}

int familyIndexOf(const Family &family) { return static_cast<int>(&family - kFamilies); }

QString familyNames() {
    QStringList names;
    for (const Family &f : kFamilies) names << QLatin1String(f.name);
    return names.join(QLatin1Char(' '));
}

QString addressText(const Family &family, int address) {
    const bool octal = family.name[0] == 'X' || family.name[0] == 'Y';
    return QString::number(address, octal ? 8 : 10);
}

QString windowError(const Family &family, const QString &text, int first, int units) {
    const QString name = QLatin1String(family.name);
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
