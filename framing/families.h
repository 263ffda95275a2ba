// SPDX-License-Identifier: Apache-2.0
// The register families of the controller: one table, read by the address
// map, the request builders, the register image, the decoder, the read
// planner and the address editor. What the wire sees of a family (name, unit,
// write access, bases, the 8000 split, the windows) comes from
// protocol/families.h; the rows here add what is the library's own.
#ifndef BRANNOC_FRAMING_FAMILIES_H
#define BRANNOC_FRAMING_FAMILIES_H

#include "protocol/families.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cstdint>

namespace brannoc {

using protocol::Family;
using protocol::kFamilyCount;
using protocol::kUpperWindowStart;
using protocol::Unit;

struct FamilyInfo : protocol::FamilyFacts {
    // Register image: how many address values the family's area holds.
    int imageUnits;
    // Address editor: text base, highest value of address + extent, message.
    int textBase;            // 8 for X and Y, 10 otherwise
    int editorLimit;
    const char *rangeMessageZh;
    const char *rangeMessageEn;
    // Multi-copy: the last address text and the numeric end of the family.
    const char *lastAddressText;
    int numericEnd;
};

// QT_TRANSLATE_NOOP marks the messages for lupdate; they are looked up with
// QObject::tr when they are returned.

inline constexpr FamilyInfo kFamilies[kFamilyCount] = {
    // protocol facts              units  base limit  messages ...
    {protocol::familyFacts(Family::X), 1040, 8, 1037, QT_TRANSLATE_NOOP("QObject", "地址格式:ooo, 范围:0~1037"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ooo, range:0~1037"), "1023", 1024},
    {protocol::familyFacts(Family::Y), 1040, 8, 1037, QT_TRANSLATE_NOOP("QObject", "地址格式:ooo, 范围:0~1037"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ooo, range:0~1037"), "1023", 1024},
    {protocol::familyFacts(Family::M), 8768, 10, 9999, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~9999"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~9999"), "9999", 10000},
    {protocol::familyFacts(Family::S), 1024, 10, 127, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~127"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~127"), "127", 128},
    {protocol::familyFacts(Family::T), 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {protocol::familyFacts(Family::C), 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {protocol::familyFacts(Family::D), 9024, 10, 9999, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~9999"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~9999"), "9999", 10000},
    {protocol::familyFacts(Family::TD), 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {protocol::familyFacts(Family::CD), 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {protocol::familyFacts(Family::ED), 16384, 10, 16383, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~16383"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~16383"), "16383", 16384},
    {protocol::familyFacts(Family::FD), 9024, 10, 9023, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~9023"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~9023"), "9023", 9024},
};

// Messages that belong to no family row.
inline constexpr const char *kMsgKindMismatchZh = QT_TRANSLATE_NOOP("QObject", "寄存器和地址类型不匹配!");
inline constexpr const char *kMsgKindMismatchEn = QT_TRANSLATE_NOOP("QObject", "The register and address type isn't match!");
inline constexpr const char *kMsgEmptyZh = QT_TRANSLATE_NOOP("QObject", "寄存器地址不能为空!");
inline constexpr const char *kMsgEmptyEn = QT_TRANSLATE_NOOP("QObject", "The register address can not be null!");
inline constexpr const char *kMsgSpaceZh = QT_TRANSLATE_NOOP("QObject", "寄存器地址不能包含空格!");
inline constexpr const char *kMsgSpaceEn = QT_TRANSLATE_NOOP("QObject", "The register address can not contain spaces!");
inline constexpr const char *kMsgNoRegisterZh = QT_TRANSLATE_NOOP("QObject", "无此寄存器!");
inline constexpr const char *kMsgNoRegisterEn = QT_TRANSLATE_NOOP("QObject", "Didn't have this register!");
inline constexpr const char *kMsgCopyClampedZh = QT_TRANSLATE_NOOP("QObject", "复制已超出地址最大限制, 是否继续复制?");
inline constexpr const char *kMsgCopyClampedEn =
    QT_TRANSLATE_NOOP("QObject", "Copy has exceeded the maximum limit of the address, and whether to continue copying?");


constexpr const FamilyInfo &familyInfo(Family f) { return kFamilies[static_cast<int>(f)]; }
constexpr bool isBitFamily(Family f) { return f != Family::None && familyInfo(f).unit == Unit::Bit; }
constexpr bool isWordFamily(Family f) { return f != Family::None && familyInfo(f).unit == Unit::Word; }
constexpr int familyIndex(Family f) { return static_cast<int>(f); }

// Exact, case-sensitive match against the eleven names; Family::None otherwise.
inline Family familyFromName(const QString &name) {
    // A QString holds its characters as 16-bit code units.
    return protocol::familyFromChars(reinterpret_cast<const ushort *>(name.constData()), name.size());
}

namespace detail {
// Each row extends the protocol's row of its own family.
constexpr bool rowsFollowTheProtocol() {
    for (int i = 0; i < kFamilyCount; ++i)
        if (kFamilies[i].name != protocol::kFamilyFacts[i].name) return false;
    return true;
}
static_assert(rowsFollowTheProtocol(), "kFamilies must list the families in the protocol's order");
}  // namespace detail

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_FAMILIES_H
