// SPDX-License-Identifier: Apache-2.0
// The address editor's three calls with any family text, address text,
// extent, language, kind and copy run.
//
// Checked:
// - addrStringToInt gives -1 or a number; a text of only digits of the
//   family's base (up to nine) gives exactly its value;
// - checkAddrCorrect gives an empty text or one of the editor's messages,
//   the one its checks call for (kind, empty text, space, unknown family,
//   range, in that order) in the chosen language (0 Chinese, 1 English; any
//   other selector English or nothing); *address is untouched when the kind,
//   empty or space check fails and holds addrStringToInt's value otherwise;
//   an empty result means the address is not negative and the address plus
//   its extent (added as it is, also when negative) does not pass the
//   family's limit;
// - addrMutilCopy gives one text and one value per copy (none for an unknown
//   family or no copies), each start + i * step formatted in the family's base
//   or, past the family's numeric end, the last address text and that text's
//   value, and
//   the question exactly when a copy was clamped.
#include "addr/address_edit.h"
#include "fuzz_support.h"

#include <QtCore/QObject>

using namespace fuzz_support;
using brannoc::Family;

namespace {

// Messages pass QObject::tr; without an installed translator that is the
// source text itself.
QString text(const char *utf8) { return QString::fromUtf8(utf8); }

bool isMessageFor(const QString &result, const char *zh, const char *en, int32_t language) {
    if (language == 0) return result == text(zh);
    if (language == 1) return result == text(en);
    return result == text(en) || result.isEmpty();
}

void checkConversion(const QString &family, const QString &addressText) {
    const int32_t value = brannoc::addrStringToInt(family, addressText);
    const Family f = brannoc::familyFromName(family);
    const int base = f == Family::None ? 10 : brannoc::familyInfo(f).textBase;
    if (addressText.isEmpty() || addressText.size() > 9) return;
    int64_t expected = 0;
    for (QChar c : addressText) {
        const int digit = c.unicode() - '0';
        if (digit < 0 || digit >= base) return;
        expected = expected * base + digit;
    }
    FUZZ_CHECK(value == expected);
}

void checkValidation(const QString &family, const QString &addressText, int32_t extent, int32_t language,
                     int32_t kind) {
    constexpr int32_t kUntouched = 0x5A5A5A5A;
    int32_t address = kUntouched;
    const QString result = brannoc::checkAddrCorrect(family, addressText, &address, extent, language, kind);
    const Family f = brannoc::familyFromName(family);

    const int32_t requiredKind = brannoc::isBitFamily(f) ? 0 : 1;
    if (kind != requiredKind) {
        FUZZ_CHECK(isMessageFor(result, brannoc::kMsgKindMismatchZh, brannoc::kMsgKindMismatchEn, language));
        FUZZ_CHECK(address == kUntouched);
        return;
    }
    if (addressText.isEmpty()) {
        FUZZ_CHECK(isMessageFor(result, brannoc::kMsgEmptyZh, brannoc::kMsgEmptyEn, language));
        FUZZ_CHECK(address == kUntouched);
        return;
    }
    if (addressText.contains(QLatin1Char(' '))) {
        FUZZ_CHECK(isMessageFor(result, brannoc::kMsgSpaceZh, brannoc::kMsgSpaceEn, language));
        FUZZ_CHECK(address == kUntouched);
        return;
    }
    FUZZ_CHECK(address == brannoc::addrStringToInt(family, addressText));
    if (f == Family::None) {
        FUZZ_CHECK(isMessageFor(result, brannoc::kMsgNoRegisterZh, brannoc::kMsgNoRegisterEn, language));
        return;
    }
    const brannoc::FamilyInfo &row = brannoc::familyInfo(f);
    const bool inRange = address >= 0 && int64_t{address} + extent <= row.editorLimit;
    if (inRange)
        FUZZ_CHECK(result.isEmpty());
    else
        FUZZ_CHECK(isMessageFor(result, row.rangeMessageZh, row.rangeMessageEn, language));
}

void checkCopies(const QString &family, int32_t start, int32_t copies, int32_t step, int32_t language) {
    QList<QString> texts{QStringLiteral("old")};
    QVector<int> values{-5};
    const QString result = brannoc::addrMutilCopy(family, start, copies, step, &texts, &values, language);
    const Family f = brannoc::familyFromName(family);
    if (f == Family::None || copies < 1) {
        FUZZ_CHECK(texts.isEmpty() && values.isEmpty() && result.isEmpty());
        return;
    }
    FUZZ_CHECK(texts.size() == copies && values.size() == copies);
    const brannoc::FamilyInfo &row = brannoc::familyInfo(f);
    bool clamped = false;
    for (int i = 0; i < copies; ++i) {
        const int64_t a = int64_t{start} + int64_t{i + 1} * step;
        if (a <= row.numericEnd) {
            FUZZ_CHECK(values.at(i) == static_cast<int32_t>(static_cast<uint32_t>(a)));
            FUZZ_CHECK(texts.at(i) == QString::number(static_cast<uint32_t>(a), row.textBase));
        } else {
            // The last address text and its own value in the family's base.
            FUZZ_CHECK(values.at(i) == QString::fromLatin1(row.lastAddressText).toInt(nullptr, row.textBase));
            FUZZ_CHECK(texts.at(i) == QString::fromLatin1(row.lastAddressText));
            clamped = true;
        }
    }
    if (clamped)
        FUZZ_CHECK(isMessageFor(result, brannoc::kMsgCopyClampedZh, brannoc::kMsgCopyClampedEn, language));
    else
        FUZZ_CHECK(result.isEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t selector = in.u8();
    const QByteArray familyBytes = in.bytes(in.u8() % 4);
    const QString family = familyText(selector, familyBytes);
    const int32_t extent = in.i32();
    const int32_t language = static_cast<int8_t>(in.u8());
    const int32_t kind = static_cast<int8_t>(in.u8());
    const int32_t start = in.i32();
    const int32_t copies = static_cast<int16_t>(in.u16()) % 2049;
    const int32_t step = in.i32();
    // The rest is the address text, as UTF-8 (invalid sequences included).
    const QString addressText = QString::fromUtf8(in.bytes(in.remaining()));

    checkConversion(family, addressText);
    checkValidation(family, addressText, extent, language, kind);
    checkCopies(family, start, copies, step, language);
    return 0;
}
