// The register families of the controller: one table, read by the address
// map, the request builders, the register image, the decoder, the read
// planner and the address editor.
#ifndef BRANNOC_FRAMING_FAMILIES_H
#define BRANNOC_FRAMING_FAMILIES_H

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cstdint>

namespace brannoc {

// In the order in which every lookup tests the names.
enum class Family : int8_t { X, Y, M, S, T, C, D, TD, CD, ED, FD, None = -1 };

constexpr int kFamilyCount = 11;

enum class Unit : uint8_t { Bit, Word };

struct FamilyInfo {
    const char *name;
    Unit unit;
    bool writable;           // "X" (inputs) is read only
    // Address map: wire address = base + a, with a split at 8000 for M, D, FD.
    uint16_t lowerBase;
    uint16_t upperBase;      // used for a >= kUpperWindowStart when split
    bool split8000;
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

constexpr int kUpperWindowStart = 8000;

// QT_TRANSLATE_NOOP marks the messages for lupdate; they are looked up with
// QObject::tr when they are returned.

inline constexpr FamilyInfo kFamilies[kFamilyCount] = {
    // name  unit       wr     lower   upper   split  units  base limit  messages ...
    {"X", Unit::Bit, false, 0x4000, 0x4000, false, 1040, 8, 1037, QT_TRANSLATE_NOOP("QObject", "地址格式:ooo, 范围:0~1037"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ooo, range:0~1037"), "1023", 1024},
    {"Y", Unit::Bit, true, 0x4800, 0x4800, false, 1040, 8, 1037, QT_TRANSLATE_NOOP("QObject", "地址格式:ooo, 范围:0~1037"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ooo, range:0~1037"), "1023", 1024},
    {"M", Unit::Bit, true, 0x0000, 0x6000, true, 8768, 10, 9999, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~9999"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~9999"), "9999", 10000},
    {"S", Unit::Bit, true, 0x5000, 0x5000, false, 1024, 10, 127, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~127"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~127"), "127", 128},
    {"T", Unit::Bit, true, 0x6400, 0x6400, false, 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {"C", Unit::Bit, true, 0x6C00, 0x6C00, false, 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {"D", Unit::Word, true, 0x0000, 0x4000, true, 9024, 10, 9999, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~9999"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~9999"), "9999", 10000},
    {"TD", Unit::Word, true, 0x3000, 0x3000, false, 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {"CD", Unit::Word, true, 0x3800, 0x3800, false, 640, 10, 639, QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~639"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~639"), "639", 640},
    {"ED", Unit::Word, true, 0x4400, 0x4400, false, 16384, 10, 16383, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~16383"),
     QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~16383"), "16383", 16384},
    {"FD", Unit::Word, true, 0x4800, 0x6800, true, 9024, 10, 9023, QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~9023"),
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
    const int n = name.size();
    if (n < 1 || n > 2) return Family::None;
    const QChar *p = name.constData();
    const ushort c0 = p[0].unicode();
    if (n == 1) {
        switch (c0) {
        case 'X': return Family::X;
        case 'Y': return Family::Y;
        case 'M': return Family::M;
        case 'S': return Family::S;
        case 'T': return Family::T;
        case 'C': return Family::C;
        case 'D': return Family::D;
        default: return Family::None;
        }
    }
    if (p[1].unicode() != 'D') return Family::None;
    switch (c0) {
    case 'T': return Family::TD;
    case 'C': return Family::CD;
    case 'E': return Family::ED;
    case 'F': return Family::FD;
    default: return Family::None;
    }
}

}  // namespace brannoc

#endif  // BRANNOC_FRAMING_FAMILIES_H
