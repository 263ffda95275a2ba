// SPDX-License-Identifier: Apache-2.0
// Checking and converting the register address texts the user types in the
// host's configuration editor.
#include "addr/address_edit.h"

#include "framing/families.h"

#include <QtCore/QObject>

namespace brannoc {

namespace {

// The message in the chosen language, through the host's translators.
// Language 0 is Chinese, 1 English; any other selector gets the English text
// rather than an empty one, which the caller could not tell from success.
QString message(const char *zh, const char *en, int32_t language) { return QObject::tr(language == 0 ? zh : en); }

}  // namespace

int32_t addrStringToInt(const QString &familyName, const QString &text) {
    const Family f = familyFromName(familyName);
    const int base = f == Family::None ? 10 : familyInfo(f).textBase;
    bool ok = false;
    const int value = text.toInt(&ok, base);
    return ok ? value : -1;
}

int matchAddrType(QString &result, const QString &familyName, int32_t language, int32_t addrKind) {
    const int32_t required = isBitFamily(familyFromName(familyName)) ? 0 : 1;
    if (addrKind == required) return 1;
    result = message(kMsgKindMismatchZh, kMsgKindMismatchEn, language);
    return -2;
}

// The first failing check ends the call: kind, empty text, space, range.
// *address is written only once the text has passed the first three.
QString checkAddrCorrect(const QString &familyName, const QString &text, int32_t *address, int32_t extent,
                         int32_t language, int32_t addrKind) {
    QString result;
    if (matchAddrType(result, familyName, language, addrKind) != 1) return result;
    if (text.isEmpty()) return message(kMsgEmptyZh, kMsgEmptyEn, language);
    if (text.contains(QLatin1Char(' '))) return message(kMsgSpaceZh, kMsgSpaceEn, language);

    const int32_t value = addrStringToInt(familyName, text);
    if (address != nullptr) *address = value;

    const Family f = familyFromName(familyName);
    if (f == Family::None) return message(kMsgNoRegisterZh, kMsgNoRegisterEn, language);
    const FamilyInfo &row = familyInfo(f);
    // The address and its extent: the extent is added as it is, also when
    // it is negative.
    const int64_t reach = int64_t{value} + extent;
    if (value >= 0 && reach <= row.editorLimit) return result;
    return message(row.rangeMessageZh, row.rangeMessageEn, language);
}

}  // namespace brannoc
