// SPDX-License-Identifier: Apache-2.0
// Address editing support for the host's configuration editor: checking,
// converting and multiplying register address texts. Pure functions of their
// arguments: no driver state, safe from any thread, usable before any setup.
#ifndef BRANNOC_ADDR_ADDRESS_EDIT_H
#define BRANNOC_ADDR_ADDRESS_EDIT_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <cstdint>

namespace brannoc {

// The address text as a number: base 8 for "X" and "Y", base 10 otherwise;
// -1 when it is not a number in that base.
int32_t addrStringToInt(const QString &familyName, const QString &text);

// 1 when addrKind (0 bit, 1 word) fits the family, else -2 with the mismatch
// message stored in result.
int matchAddrType(QString &result, const QString &familyName, int32_t language, int32_t addrKind);

// Empty when the address is valid, else the message in the chosen language.
QString checkAddrCorrect(const QString &familyName, const QString &text, int32_t *address, int32_t extent,
                         int32_t language, int32_t addrKind);

// The most copies one addrMutilCopy call makes: more than any family has
// addresses. A larger count makes none.
constexpr int32_t kMaxCopies = 65536;

// Addresses of copies of an object: start + i * step for i = 1..copies.
QString addrMutilCopy(const QString &familyName, int32_t start, int32_t copies, int32_t step, QList<QString> *texts,
                      QVector<int> *values, int32_t language);

}  // namespace brannoc

#endif  // BRANNOC_ADDR_ADDRESS_EDIT_H
