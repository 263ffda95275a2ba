// SPDX-License-Identifier: Apache-2.0
// Address editing: conversion, validation with its messages in both
// languages (compared as UTF-8 bytes), and multi-copy with clamping.
#include "addr/address_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brannoc;

namespace {

// Family names and address texts go through this on their way in. Expected messages do not:
// results are turned back into bytes with toUtf8() and compared with the raw literals.
QString q(const char *utf8) { return QString::fromUtf8(utf8); }

// The editor's texts, byte for byte.
const char kRangeOctalEn[] = "Address Format:ooo, range:0~1037";
// The Chinese literals are compared as raw bytes, so the tests hold only while the compiler keeps
// them as UTF-8.
const char kRangeOctalZh[] = "地址格式:ooo, 范围:0~1037";
const char kRange9999En[] = "Address Format:dddd, range:0~9999";
const char kRange9999Zh[] = "地址格式:dddd, 范围:0~9999";
const char kRange127Zh[] = "地址格式:ddd, 范围:0~127";
const char kRange639En[] = "Address Format:ddd, range:0~639";
const char kRange639Zh[] = "地址格式:ddd, 范围:0~639";
const char kRange16383Zh[] = "地址格式:dddd, 范围:0~16383";
const char kRange9023En[] = "Address Format:dddd, range:0~9023";
const char kRange9023Zh[] = "地址格式:dddd, 范围:0~9023";
const char kMismatchEn[] = "The register and address type isn't match!";
const char kMismatchZh[] = "寄存器和地址类型不匹配!";
const char kEmptyEn[] = "The register address can not be null!";
const char kEmptyZh[] = "寄存器地址不能为空!";
const char kSpaceEn[] = "The register address can not contain spaces!";
const char kSpaceZh[] = "寄存器地址不能包含空格!";
const char kNoRegisterEn[] = "Didn't have this register!";
const char kNoRegisterZh[] = "无此寄存器!";
const char kClampedEn[] = "Copy has exceeded the maximum limit of the address, and whether to continue copying?";
const char kClampedZh[] = "复制已超出地址最大限制, 是否继续复制?";

// One conversion: the family decides the number base, and -1 is the expected value for text that
// is not a number in that base.
struct ToIntRow {
    const char *family;
    const char *text;
    int32_t expected;
};

// Octal "17" gives 1*8 + 7 = 15, while "18" fails because 8 is no octal digit. Family names are
// case-sensitive: "x" is read as decimal, like the unknown "Q". A hex prefix, a trailing letter
// and empty text all give -1.
const ToIntRow kToIntRows[] = {
    {"X", "17", 15}, {"X", "18", -1},  {"Y", "777", 511}, {"X", "2015", 1037}, {"D", "100", 100},
    {"D", "0x10", -1}, {"D", "", -1},   {"M", "12a", -1},  {"Q", "12", 12},     {"x", "17", 17},
};

TEST(AddrStringToInt, OctalForXAndYDecimalOtherwise) {
    for (const ToIntRow &r : kToIntRows)
        EXPECT_EQ(addrStringToInt(q(r.family), q(r.text)), r.expected) << r.family << " " << r.text;
}

// Differs from every address the table expects, so a stray write to the out-value cannot go
// unnoticed.
constexpr int32_t kUntouched = 12345;

struct CheckRow {
    const char *family;
    const char *text;
    // Added to the parsed address before the upper limit is checked: 9990 + 9 = 9999 passes for D,
    // 9999 + 1 = 10000 does not.
    int32_t extent;
    // 0 selects Chinese; the other values tried here, negative ones included, give English.
    int32_t language;
    // 0 for the bit families X, Y, M, S, T and C, 1 for the rest, unknown families included.
    int32_t addrKind;
    const char *message;  // "" when valid
    int32_t address;      // kUntouched when the out-value must stay as it was
};

// The out-value shows how far a check got. A kind, empty or space failure leaves it alone, but a
// range failure or an unknown family still stores the parsed number, or -1 if parsing failed. Only
// the upper limit applies to the sum with the extent: "5" with -10 gives -5 and passes, whereas
// the text "-1" is refused.
const CheckRow kCheckRows[] = {
    // Range, English.
    {"X", "2015", 0, 1, 0, "", 1037},
    {"X", "2016", 0, 1, 0, kRangeOctalEn, 1038},
    {"X", "8", 0, 1, 0, kRangeOctalEn, -1},
    {"D", "9999", 0, 1, 1, "", 9999},
    {"D", "9999", 1, 1, 1, kRange9999En, 9999},
    {"D", "9990", 9, 1, 1, "", 9990},
    {"D", "-1", 0, 1, 1, kRange9999En, -1},
    {"D", "abc", 0, 1, 1, kRange9999En, -1},
    {"TD", "639", 0, 1, 1, "", 639},
    {"CD", "640", 0, 1, 1, kRange639En, 640},
    {"FD", "9024", 0, 1, 1, kRange9023En, 9024},
    {"S", "127", 0, 1, 0, "", 127},
    {"ED", "16383", 0, 1, 1, "", 16383},
    // The extent is added as it is: a negative one reaches back.
    {"D", "10005", -10, 1, 1, "", 10005},
    {"D", "10005", -5, 1, 1, kRange9999En, 10005},
    {"D", "5", -10, 1, 1, "", 5},
    {"ED", "0", INT32_MAX, 0, 1, kRange16383Zh, 0},
    {"ED", "16383", INT32_MIN, 1, 1, "", 16383},
    // Order of the checks: kind, empty, space, then the number.
    {"M", "100", 0, 1, 1, kMismatchEn, kUntouched},
    {"T", "639", 0, 1, 1, kMismatchEn, kUntouched},
    {"D", "", 0, 1, 0, kMismatchEn, kUntouched},
    {"D", "", 0, 1, 1, kEmptyEn, kUntouched},
    {"D", "1 0", 0, 1, 1, kSpaceEn, kUntouched},
    {"Q", "5", 0, 1, 1, kNoRegisterEn, 5},
    {"Q", "5", 0, 1, 0, kMismatchEn, kUntouched},
    // Chinese.
    {"Y", "2016", 0, 0, 0, kRangeOctalZh, 1038},
    {"M", "10000", 0, 0, 0, kRange9999Zh, 10000},
    {"S", "128", 0, 0, 0, kRange127Zh, 128},
    {"C", "640", 0, 0, 0, kRange639Zh, 640},
    {"ED", "16384", 0, 0, 1, kRange16383Zh, 16384},
    {"FD", "9024", 0, 0, 1, kRange9023Zh, 9024},
    {"M", "100", 0, 0, 1, kMismatchZh, kUntouched},
    {"D", "", 0, 0, 1, kEmptyZh, kUntouched},
    {"D", "1 0", 0, 0, 1, kSpaceZh, kUntouched},
    {"Q", "5", 0, 0, 1, kNoRegisterZh, 5},
    {"TD", "639", 0, 0, 1, "", 639},
    // Any other language selector: English.
    {"X", "2016", 0, 2, 0, kRangeOctalEn, 1038},
    {"M", "100", 0, -1, 1, kMismatchEn, kUntouched},
    {"D", "", 0, 7, 1, kEmptyEn, kUntouched},
    {"D", "1 0", 0, 2, 1, kSpaceEn, kUntouched},
    {"Q", "5", 0, 2, 1, kNoRegisterEn, 5},
    {"T", "639", 0, 2, 0, "", 639},
};

TEST(CheckAddrCorrect, MessagesAndOutValue) {
    for (const CheckRow &r : kCheckRows) {
        SCOPED_TRACE(std::string(r.family) + " '" + r.text + "' extent " + std::to_string(r.extent) + " language " +
                     std::to_string(r.language) + " kind " + std::to_string(r.addrKind));
        // Set again for each row, otherwise an address stored by an earlier row would hide whether
        // this call wrote anything.
        int32_t address = kUntouched;
        const QString result = checkAddrCorrect(q(r.family), q(r.text), &address, r.extent, r.language, r.addrKind);
        // A valid address yields an empty string, which compares equal to the empty message of its
        // row.
        EXPECT_EQ(result.toUtf8(), QByteArray(r.message));
        EXPECT_EQ(address, r.address);
    }
}

// Covers both outcomes, since the parsed number is stored on a range failure as well as on
// success.
TEST(CheckAddrCorrect, NullOutValueIsAllowed) {
    EXPECT_TRUE(checkAddrCorrect(q("D"), q("10"), nullptr, 0, 1, 1).isEmpty());
    EXPECT_EQ(checkAddrCorrect(q("D"), q("10000"), nullptr, 0, 1, 1).toUtf8(), QByteArray(kRange9999En));
}

TEST(MatchAddrType, BitFamiliesNeedKindZeroAllOthersKindOne) {
    const char *bitFamilies[] = {"X", "Y", "M", "S", "T", "C"};
    // Whatever is not exactly one of the six bit names counts as word-like, so the unknown "Q",
    // the empty name and the lower-case "m" match kind 1. Rejecting unknown families is left to
    // the later lookup in checkAddrCorrect.
    const char *wordLike[] = {"D", "TD", "CD", "ED", "FD", "Q", "", "m"};
    for (const char *f : bitFamilies) {
        // Starts with text in it to show that a match returns 1 without clearing the string; only
        // a mismatch, -2, overwrites it.
        QString result = q("kept");
        EXPECT_EQ(matchAddrType(result, q(f), 1, 0), 1) << f;
        EXPECT_EQ(result, q("kept"));
        EXPECT_EQ(matchAddrType(result, q(f), 0, 1), -2) << f;
        EXPECT_EQ(result.toUtf8(), QByteArray(kMismatchZh));
    }
    for (const char *f : wordLike) {
        QString result;
        EXPECT_EQ(matchAddrType(result, q(f), 1, 1), 1) << f;
        EXPECT_TRUE(result.isEmpty());
        EXPECT_EQ(matchAddrType(result, q(f), 1, 0), -2) << f;
        EXPECT_EQ(result.toUtf8(), QByteArray(kMismatchEn));
    }
}

// One multi-copy call. Copy i, counted from 1, lies at start + i * step, so the start address
// itself is not in the expected lists.
struct CopyRow {
    const char *family;
    int32_t start;
    int32_t copies;
    int32_t step;
    int32_t language;
    std::vector<std::string> texts;
    std::vector<int> values;
    const char *result;
};

// For S from 120 in steps of 5 the raw addresses are 125, 130 and 135; the last two become 127, so
// clamping keeps the number of copies and adds the message. X from 8 in steps of 8 gives 16 and
// 24, written in octal as 20 and 30. An unknown family makes no copies and reports nothing.
const CopyRow kCopyRows[] = {
    {"D", 100, 3, 10, 1, {"110", "120", "130"}, {110, 120, 130}, ""},
    {"X", 8, 2, 8, 1, {"20", "30"}, {16, 24}, ""},
    // A clamped copy is the last address: its text and that text's value.
    {"S", 120, 3, 5, 1, {"125", "127", "127"}, {125, 127, 127}, kClampedEn},
    {"S", 120, 3, 5, 0, {"125", "127", "127"}, {125, 127, 127}, kClampedZh},
    {"S", 120, 3, 5, 2, {"125", "127", "127"}, {125, 127, 127}, kClampedEn},
    {"D", 100, 0, 10, 1, {}, {}, ""},
    {"Q", 100, 3, 10, 1, {}, {}, ""},
    // The numeric end itself passes unclamped (X and Y: compared as a number).
    // X and Y: octal 1023 is 531.
    {"Y", 1000, 2, 24, 1, {"2000", "1023"}, {1024, 531}, kClampedEn},
    {"M", 9990, 2, 10, 1, {"10000", "9999"}, {10000, 9999}, kClampedEn},
    {"T", 630, 1, 20, 1, {"639"}, {639}, kClampedEn},
    {"C", 630, 1, 10, 1, {"640"}, {640}, ""},
    {"TD", 600, 1, 50, 1, {"639"}, {639}, kClampedEn},
    {"CD", 0, 2, 320, 1, {"320", "640"}, {320, 640}, ""},
    {"ED", 16380, 1, 10, 0, {"16383"}, {16383}, kClampedZh},
    {"FD", 9020, 1, 10, 1, {"9023"}, {9023}, kClampedEn},
    // Below zero the value is formatted as an unsigned 32-bit number.
    {"D", 10, 1, -20, 1, {"4294967286"}, {-10}, ""},
    // start + i * step is worked out without 32-bit overflow.
    {"D", 2147483600, 1, 2147483600, 1, {"9999"}, {9999}, kClampedEn},
};

TEST(AddrMutilCopy, RunsOfAddressesClampedAtFamilyEnd) {
    for (const CopyRow &r : kCopyRows) {
        SCOPED_TRACE(std::string(r.family) + " start " + std::to_string(r.start) + " copies " +
                     std::to_string(r.copies) + " step " + std::to_string(r.step) + " language " +
                     std::to_string(r.language));
        // Both lists start with an old entry, so a call that appended, or that left them alone
        // when there is nothing to copy, would fail.
        QList<QString> texts{q("stale")};
        QVector<int> values{-99};
        const QString result = addrMutilCopy(q(r.family), r.start, r.copies, r.step, &texts, &values, r.language);
        std::vector<std::string> gotTexts;
        for (const QString &t : texts) gotTexts.push_back(t.toStdString());
        EXPECT_EQ(gotTexts, r.texts);
        EXPECT_EQ(std::vector<int>(values.begin(), values.end()), r.values);
        EXPECT_EQ(result.toUtf8(), QByteArray(r.result));
    }
}

// One call makes up to 65,536 copies; more, up to the largest count, make
// none and are worked out without overflow.
TEST(AddrMutilCopy, CopyCountsUpToTheLargest) {
    QList<QString> texts;
    QVector<int> values;
    // A step of 0 repeats the start address, which lets the largest accepted count run without
    // reaching the end of D.
    EXPECT_TRUE(addrMutilCopy(q("D"), 7, 65536, 0, &texts, &values, 1).isEmpty());
    EXPECT_EQ(texts.size(), 65536);
    EXPECT_EQ(values.size(), 65536);
    EXPECT_EQ(texts.last(), q("7"));
    // Both lists may be null; the clamp message is still returned, here because the copies run far
    // past 127.
    EXPECT_EQ(addrMutilCopy(q("S"), 0, 65536, 1, nullptr, nullptr, 1).toUtf8(), QByteArray(kClampedEn));
    // 65537 is the first count refused, and INT32_MAX the largest an int32_t can hold.
    for (const int32_t copies : {65537, INT32_MAX}) {
        // Filled again for each count, because a refused call must also empty the lists.
        texts = {q("stale")};
        values = {-1};
        EXPECT_TRUE(addrMutilCopy(q("D"), 0, copies, 1, &texts, &values, 1).isEmpty()) << copies;
        EXPECT_TRUE(texts.isEmpty());
        EXPECT_TRUE(values.isEmpty());
        // Every address here would lie beyond the end of D, so the empty result shows that a
        // refused count does not report clamping either.
        EXPECT_TRUE(addrMutilCopy(q("D"), INT32_MAX, copies, INT32_MAX, nullptr, nullptr, 1).isEmpty());
    }
}

}  // namespace
