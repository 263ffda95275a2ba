// SPDX-License-Identifier: Apache-2.0
// Addresses for copies of a screen object: a run from the copied object's
// address by a fixed step, clamped at the end of the family.
#include "addr/address_edit.h"

#include "framing/families.h"

#include <QtCore/QObject>

namespace brannoc {

QString addrMutilCopy(const QString &familyName, int32_t start, int32_t copies, int32_t step, QList<QString> *texts,
                      QVector<int> *values, int32_t language) {
    if (texts != nullptr) texts->clear();
    if (values != nullptr) values->clear();
    const Family f = familyFromName(familyName);
    // More copies than one call makes give none, as no copies do.
    if (f == Family::None || copies < 1 || copies > kMaxCopies) return QString();

    const FamilyInfo &row = familyInfo(f);
    const QString lastText = QString::fromLatin1(row.lastAddressText);
    // A clamped copy names the family's last address: its text and the value
    // of that text (for X and Y read as octal), never one without the other.
    const int lastValue = lastText.toInt(nullptr, row.textBase);
    if (texts != nullptr) texts->reserve(copies);
    if (values != nullptr) values->reserve(copies);
    bool clamped = false;
    for (int64_t i = 1; i <= copies; ++i) {
        const int64_t a = int64_t{start} + i * step;
        // The numeric end itself is accepted; it is one past the last
        // address text, and for X and Y it is compared as a plain number.
        if (a <= row.numericEnd) {
            // Formatted like "%o" / "%u" of the 32-bit value.
            const uint32_t bits = static_cast<uint32_t>(a);
            if (texts != nullptr) texts->append(QString::number(bits, row.textBase));
            if (values != nullptr) values->append(static_cast<int>(bits));
        } else {
            if (texts != nullptr) texts->append(lastText);
            if (values != nullptr) values->append(lastValue);
            clamped = true;
        }
    }
    if (!clamped) return QString();
    // Language 0 Chinese, 1 English, any other selector English.
    return QObject::tr(language == 0 ? kMsgCopyClampedZh : kMsgCopyClampedEn);
}

}  // namespace brannoc
