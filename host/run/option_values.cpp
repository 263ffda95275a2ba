// SPDX-License-Identifier: Apache-2.0
#include "host/run/option_values.h"

#include <QtCore/QDir>

#include <cmath>

namespace host {

namespace {

// Turns the text of option values into checked numbers and languages. The number parsers ignore
// spaces around the text and write their result only on success, so a default held by the caller
// survives bad input. The language functions share one file name pattern: offeredLanguages finds
// names by it, driverLanguage accepts what was found, and translationFile builds the path back
// from a name.
constexpr qint64 kStandardBauds[] = {50,     75,     110,    134,     150,     200,     300,     600,
                                     1200,   1800,   2400,   4800,    9600,    19200,   38400,   57600,
                                     115200, 230400, 460800, 500000,  576000,  921600,  1000000, 1152000,
                                     1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

const QString kTranslationPrefix = QStringLiteral("Brannoc_WQ_Series_");

}  // namespace

// Base 10 is fixed, so 0x10 is refused and 010 is ten. Text that overflows 64 bits fails in the
// conversion, before the range is compared.
bool parseIntValue(const QString &text, qint64 low, qint64 high, qint64 *value) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || v < low || v > high) return false;
    *value = v;
    return true;
}

bool isStandardBaud(qint64 baud) {
    for (qint64 b : kStandardBauds)
        if (b == baud) return true;
    return false;
}

QString standardBauds() {
    QStringList list;
    for (qint64 b : kStandardBauds) list << QString::number(b);
    return list.join(QLatin1Char(' '));
}

bool parseSeconds(const QString &text, double *seconds) {
    bool ok = false;
    const double s = text.trimmed().toDouble(&ok);
    // The finite test is needed for nan, which compares false with both bounds and would otherwise
    // pass.
    if (!ok || !std::isfinite(s) || s <= 0 || s > kMaxSeconds) return false;
    *seconds = s;
    return true;
}

QStringList offeredLanguages(const QString &translationsDir) {
    QStringList languages = {QStringLiteral("en"), QStringLiteral("zh")};
    if (translationsDir.isEmpty()) return languages;
    const QStringList files =
        QDir(translationsDir).entryList({kTranslationPrefix + QStringLiteral("*.qm")}, QDir::Files, QDir::Name);
    for (const QString &f : files) {
        // The 3 is the length of ".qm": a name of 23 characters less the prefix of 18 leaves 2,
        // such as "de".
        const QString name = f.mid(kTranslationPrefix.size(), f.size() - kTranslationPrefix.size() - 3);
        if (!name.isEmpty() && !languages.contains(name)) languages << name;
    }
    return languages;
}

int driverLanguage(const QString &name, const QString &translationsDir) {
    if (name == QLatin1String("zh")) return 0;
    // A translation gets 1 like en, because it is the English messages that are translated.
    if (!offeredLanguages(translationsDir).contains(name)) return -1;
    return 1;
}

QString translationFile(const QString &name, const QString &translationsDir) {
    if (name == QLatin1String("en") || name == QLatin1String("zh")) return QString();
    return QDir(translationsDir).filePath(kTranslationPrefix + name + QStringLiteral(".qm"));
}

}  // namespace host
