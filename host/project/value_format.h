// SPDX-License-Identifier: Apache-2.0
// How the host shows a variable's units: the formats of a project file.
#ifndef BRANNOC_HOST_PROJECT_VALUE_FORMAT_H
#define BRANNOC_HOST_PROJECT_VALUE_FORMAT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace host {

enum class ValueFormat { Bit, U16, S16, Hex, U32, S32, F32 };

// "bit", "u16", "s16", "hex", "u32", "s32", "f32"; false for any other text.
bool parseValueFormat(const QString &text, ValueFormat *format);
QString valueFormatName(ValueFormat format);

// Units (bits or 16-bit words) one value of the format occupies.
int unitsPerValue(ValueFormat format);
bool isWordFormat(ValueFormat format);

// The values one value of the format takes, as appendTypedValue takes them
// (WordParse::Strict): from min to max, whole numbers unless the format is
// f32 (whose max is the largest finite float).
struct ValueRange {
    double min = 0;
    double max = 0;
    bool whole = true;
};
ValueRange valueRange(ValueFormat format);

// Formats the driver's value bytes (one byte per bit, or two bytes per word,
// low byte first) as space-separated values. 32-bit formats take two words,
// the low word first.
QString formatValues(ValueFormat format, const QByteArray &bytes, int valueCount);

// One value of the format as a number: the bytes of one value in the
// driver's format (a bit 0 or 1, a word, a 32-bit value, a float).
double rawNumber(ValueFormat format, const QByteArray &bytes);

// The shortest text that reads back as the same float: 3.1415927,
// 16777216, -0, 1e-45 (nan, inf, -inf).
QString floatText(float f);

// Parses one typed value of the format and appends its bytes in the
// driver's format (32-bit values as two words, the low word first). The
// loose 16-bit word takes -32768 to 65535 or 0x hex: the format of a word
// whose format nobody named. An f32 takes a value the float holds: its
// nearest float within a normal float's rounding, or the very value the
// host shows that float as (1e-50, which would be written as 0, is
// refused; 0.1 is written as 0.100000001). On a value out of the format's
// range returns false with a message that names the format.
enum class WordParse { Strict, Loose16 };
bool appendTypedValue(ValueFormat format, WordParse mode, const QString &text, QByteArray *bytes, QString *error);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_VALUE_FORMAT_H
