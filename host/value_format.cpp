#include "host/value_format.h"

#include <QtCore/QStringList>

#include <cstdint>
#include <cstring>

namespace host {

namespace {

// Turns typed text into value bytes and value bytes into text, one format at a time. formatValues
// reads words through wordAt, and appendTypedValue writes them through appendWord and appendLong;
// both sides put the low byte and the low word first, so a change of order on one side must be
// made on the other. A typed number is parsed into a 64-bit integer, or a double for f32, checked
// against its range and only then narrowed to its bytes. One table gives the format names in both
// directions, and no state is kept between calls.
struct FormatName {
    ValueFormat format;
    const char *name;
};

constexpr FormatName kFormatNames[] = {
    {ValueFormat::Bit, "bit"}, {ValueFormat::U16, "u16"}, {ValueFormat::S16, "s16"}, {ValueFormat::Hex, "hex"},
    {ValueFormat::U32, "u32"}, {ValueFormat::S32, "s32"}, {ValueFormat::F32, "f32"},
};

// The index counts words, not bytes: word 1 is bytes 2 and 3. A word that is not wholly inside the
// array reads as 0, so with three bytes word 1 is 0 and the odd last byte is ignored.
uint16_t wordAt(const QByteArray &bytes, int word) {
    const int i = 2 * word;
    if (i + 1 >= bytes.size()) return 0;
    // Each byte goes through uint8_t first because char may be signed: 0xFF would otherwise widen
    // to -1 and set the bits of the other byte as well.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
}

}  // namespace

// The match is exact and case-sensitive, so "U16" is refused. *format is written only on a match,
// and a caller's default survives a false.
bool parseValueFormat(const QString &text, ValueFormat *format) {
    for (const FormatName &f : kFormatNames) {
        if (text == QLatin1String(f.name)) {
            *format = f.format;
            return true;
        }
    }
    return false;
}

QString valueFormatName(ValueFormat format) {
    for (const FormatName &f : kFormatNames)
        if (f.format == format) return QLatin1String(f.name);
    return QString();
}

int unitsPerValue(ValueFormat format) {
    switch (format) {
    case ValueFormat::U32:
    case ValueFormat::S32:
    case ValueFormat::F32: return 2;
    default: return 1;
    }
}

bool isWordFormat(ValueFormat format) { return format != ValueFormat::Bit; }

QString formatValues(ValueFormat format, const QByteArray &bytes, int valueCount) {
    QStringList out;
    for (int v = 0; v < valueCount; ++v) {
        switch (format) {
        case ValueFormat::Bit:
            out << QString::number(v < bytes.size() && bytes[v] == 1 ? 1 : 0);
            break;
        case ValueFormat::U16: out << QString::number(wordAt(bytes, v)); break;
        case ValueFormat::S16: out << QString::number(static_cast<int16_t>(wordAt(bytes, v))); break;
        case ValueFormat::Hex:
            out << QStringLiteral("0x%1").arg(wordAt(bytes, v), 4, 16, QLatin1Char('0')).toUpper().replace(
                       QLatin1String("0X"), QLatin1String("0x"));
            break;
        case ValueFormat::U32:
        case ValueFormat::S32:
        case ValueFormat::F32: {
            const uint32_t raw = wordAt(bytes, 2 * v) | (static_cast<uint32_t>(wordAt(bytes, 2 * v + 1)) << 16);
            if (format == ValueFormat::U32) {
                out << QString::number(raw);
            } else if (format == ValueFormat::S32) {
                out << QString::number(static_cast<int32_t>(raw));
            } else {
                float f;
                std::memcpy(&f, &raw, sizeof f);
                out << QString::number(static_cast<double>(f), 'g', 7);
            }
            break;
        }
        }
    }
    return out.join(QLatin1Char(' '));
}

}  // namespace host
