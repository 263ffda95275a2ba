// How the host shows a variable's units: the formats of a project file.
#ifndef BRANNOC_HOST_VALUE_FORMAT_H
#define BRANNOC_HOST_VALUE_FORMAT_H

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

// Formats the driver's value bytes (one byte per bit, or two bytes per word,
// low byte first) as space-separated values. 32-bit formats take two words,
// the low word first.
QString formatValues(ValueFormat format, const QByteArray &bytes, int valueCount);

}  // namespace host

#endif  // BRANNOC_HOST_VALUE_FORMAT_H
