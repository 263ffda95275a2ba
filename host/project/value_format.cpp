// SPDX-License-Identifier: Apache-2.0
#include "host/project/value_format.h"

#include <QtCore/QStringList>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace host {

namespace {

// Turns a variable's bytes into text or a number, and typed text back into the same bytes.
// formatValues and rawNumber read words through wordAt, appendTypedValue writes them through
// appendWord and appendLong, and both directions must keep one layout: a bit is one byte, a word
// is low byte first, a 32-bit value is low word first. Typed text is parsed into a wider type,
// checked against the format's range and only then narrowed and appended, so a refused value adds
// no bytes. Nothing is kept between calls.
struct FormatName {
    ValueFormat format;
    const char *name;
};

// Read in both directions, by parseValueFormat and valueFormatName: a format without a row here
// can be neither parsed nor named.
constexpr FormatName kFormatNames[] = {
    {ValueFormat::Bit, "bit"}, {ValueFormat::U16, "u16"}, {ValueFormat::S16, "s16"}, {ValueFormat::Hex, "hex"},
    {ValueFormat::U32, "u32"}, {ValueFormat::S32, "s32"}, {ValueFormat::F32, "f32"},
};

// Whether the float f, the nearest to d, holds the value d: within a normal
// float's rounding (half a step, 2^-24 of the value), or d is the very value
// the host shows f as. Below the normal floats the steps stay as wide as
// at the least normal one, so 1e-50 would be written as 0, 1.5e-45 as
// 1.4e-45 (shown 1e-45); 0.1 is held by 0.100000001, the nearest float,
// and 1e-45 by the float shown so.
bool floatHolds(double d, float f) {
    // 16777217 passes here: its nearest float, 16777216, is off by 1, and the bound is just over
    // 1. A d of 0 passes as 0 <= 0.
    if (std::fabs(static_cast<double>(f) - d) <= std::fabs(d) * 0x1p-24) return true;
    char text[32];
    const std::to_chars_result shown = std::to_chars(text, text + sizeof text, f);
    double back = 0;
    const std::from_chars_result read = std::from_chars(text, shown.ptr, back);
    return shown.ec == std::errc() && read.ec == std::errc() && back == d;
}

// A word that is not wholly inside the bytes, even one with its low byte present, reads as 0, so
// short input gives zeros and no read past the end.
uint16_t wordAt(const QByteArray &bytes, int word) {
    const int i = 2 * word;
    if (i + 1 >= bytes.size()) return 0;
    // The casts to uint8_t come first because char may be signed: a low byte of 0x80 would
    // otherwise widen to a negative int and set all the bits above it. Bytes 34 12 give 0x1234.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
}

}  // namespace

QString floatText(float f) {
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, f);
    // to_chars writes no terminating zero, so the length comes from the end pointer it returns.
    return QString::fromLatin1(text, r.ec == std::errc() ? static_cast<int>(r.ptr - text) : 0);
}

// The match is exact and case-sensitive ("U16" is refused), and *format keeps its old value on
// false.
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

// A double holds each of these limits exactly, the 32-bit ones too. For f32 the lower limit is the
// negated max, since numeric_limits<float>::min() is the least positive normal float.
ValueRange valueRange(ValueFormat format) {
    switch (format) {
    case ValueFormat::Bit: return {0, 1, true};
    case ValueFormat::U16:
    case ValueFormat::Hex: return {0, std::numeric_limits<uint16_t>::max(), true};
    case ValueFormat::S16: return {std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max(), true};
    case ValueFormat::U32: return {0, std::numeric_limits<uint32_t>::max(), true};
    case ValueFormat::S32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), true};
    case ValueFormat::F32: return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), false};
    }
    return {};
}

QString formatValues(ValueFormat format, const QByteArray &bytes, int valueCount) {
    QStringList out;
    for (int v = 0; v < valueCount; ++v) {
        switch (format) {
        case ValueFormat::Bit:
            // Only a byte of exactly 1 shows as 1; a missing byte or any other value shows as 0.
            out << QString::number(v < bytes.size() && bytes[v] == 1 ? 1 : 0);
            break;
        case ValueFormat::U16: out << QString::number(wordAt(bytes, v)); break;
        case ValueFormat::S16: out << QString::number(static_cast<int16_t>(wordAt(bytes, v))); break;
        case ValueFormat::Hex:
            // toUpper raises the prefix along with the digits, so the prefix is put back: 0x00ab
            // becomes 0X00AB, then 0x00AB.
            out << QStringLiteral("0x%1").arg(wordAt(bytes, v), 4, 16, QLatin1Char('0')).toUpper().replace(
                       QLatin1String("0X"), QLatin1String("0x"));
            break;
        case ValueFormat::U32:
        case ValueFormat::S32:
        case ValueFormat::F32: {
            // Value v takes words 2v and 2v + 1. Words 1 and 2 give 0x00020001, shown as 131073 in
            // u32. The high word is widened before the shift so that its top bit does not land in
            // an int's sign.
            const uint32_t raw = wordAt(bytes, 2 * v) | (static_cast<uint32_t>(wordAt(bytes, 2 * v + 1)) << 16);
            if (format == ValueFormat::U32) {
                out << QString::number(raw);
            } else if (format == ValueFormat::S32) {
                out << QString::number(static_cast<int32_t>(raw));
            } else {
                float f;
                std::memcpy(&f, &raw, sizeof f);
                out << floatText(f);
            }
            break;
        }
        }
    }
    return out.join(QLatin1Char(' '));
}

// Reads the first value only. A double holds every 16-bit and 32-bit integer and every finite
// float exactly, so nothing is rounded on the way out.
double rawNumber(ValueFormat format, const QByteArray &bytes) {
    switch (format) {
    case ValueFormat::Bit: return !bytes.isEmpty() && bytes[0] == 1 ? 1 : 0;
    case ValueFormat::U16:
    case ValueFormat::Hex: return wordAt(bytes, 0);
    case ValueFormat::S16: return static_cast<int16_t>(wordAt(bytes, 0));
    case ValueFormat::U32:
    case ValueFormat::S32:
    case ValueFormat::F32: break;
    }
    const uint32_t raw = wordAt(bytes, 0) | (static_cast<uint32_t>(wordAt(bytes, 1)) << 16);
    if (format == ValueFormat::U32) return raw;
    if (format == ValueFormat::S32) return static_cast<int32_t>(raw);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    return f;
}

namespace {

// An integer in decimal, or in hex after 0x.
bool parseInteger(const QString &text, qint64 *value) {
    bool ok = false;
    const QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const qulonglong v = t.mid(2).toULongLong(&ok, 16);
        // Hex is an unsigned number of at most 32 bits, so 0xFFFFFFFF is 4294967295 and not -1.
        // Decimal text is bounded here only by 64 bits; the callers apply the format's range.
        if (!ok || v > 0xFFFFFFFFull) return false;
        *value = static_cast<qint64>(v);
        return true;
    }
    *value = t.toLongLong(&ok, 10);
    return ok;
}

void appendWord(QByteArray *bytes, uint16_t word) {
    bytes->append(static_cast<char>(word & 0xFF));
    bytes->append(static_cast<char>(word >> 8));
}

// Must stay the mirror of how formatValues and rawNumber join two words: 0x00020001 is appended as
// 01 00 02 00.
void appendLong(QByteArray *bytes, uint32_t raw) {
    appendWord(bytes, static_cast<uint16_t>(raw & 0xFFFF));
    appendWord(bytes, static_cast<uint16_t>(raw >> 16));
}

}  // namespace

// On success *error is left alone; on refusal *bytes is. The message quotes at most 24 characters
// of the text.
bool appendTypedValue(ValueFormat format, WordParse mode, const QString &textIn, QByteArray *bytes, QString *error) {
    const QString text = textIn.trimmed();
    const QString shown = text.size() > 24 ? text.left(24) + QStringLiteral("...") : text;
    auto refuse = [&](const QString &range) {
        *error = QStringLiteral("'%1' is not a %2 value (%3)").arg(shown, valueFormatName(format), range);
        return false;
    };
    qint64 v = 0;
    const ValueRange limits = valueRange(format);
    // Captures v by reference, so it must run after parseInteger has filled it; the || order in
    // the cases below sees to that. The f32 case does not use it and makes its own range check.
    auto outside = [&] { return static_cast<double>(v) < limits.min || static_cast<double>(v) > limits.max; };
    switch (format) {
    case ValueFormat::Bit:
        if (text != QLatin1String("0") && text != QLatin1String("1")) {
            *error = QStringLiteral("'%1' is not a bit value (0 or 1)").arg(shown);
            return false;
        }
        bytes->append(static_cast<char>(text == QLatin1String("1") ? 1 : 0));
        return true;
    case ValueFormat::U16:
        // Loose16 matters in this case alone. A negative number is stored as its two's complement,
        // so -1 and 65535 both append FF FF.
        if (mode == WordParse::Loose16) {
            if (!parseInteger(text, &v) || v < -32768 || v > 65535) {
                *error = QStringLiteral("'%1' is not a 16-bit value (-32768..65535 or 0x0000..0xFFFF)").arg(shown);
                return false;
            }
        } else if (!parseInteger(text, &v) || outside()) {
            return refuse(QStringLiteral("0..65535"));
        }
        appendWord(bytes, static_cast<uint16_t>(v));
        return true;
    case ValueFormat::S16:
        // Hex is refused before parsing, because parseInteger would take 0x10 as 16 and the range
        // check would let it through.
        if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) || !parseInteger(text, &v) || outside())
            return refuse(QStringLiteral("-32768..32767"));
        appendWord(bytes, static_cast<uint16_t>(v));
        return true;
    case ValueFormat::Hex:
        if (!parseInteger(text, &v) || outside()) return refuse(QStringLiteral("0x0000..0xFFFF"));
        appendWord(bytes, static_cast<uint16_t>(v));
        return true;
    case ValueFormat::U32:
        if (!parseInteger(text, &v) || outside()) return refuse(QStringLiteral("0..4294967295"));
        appendLong(bytes, static_cast<uint32_t>(v));
        return true;
    case ValueFormat::S32:
        if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) || !parseInteger(text, &v) || outside())
            return refuse(QStringLiteral("-2147483648..2147483647"));
        appendLong(bytes, static_cast<uint32_t>(static_cast<int32_t>(v)));
        return true;
    case ValueFormat::F32: {
        bool ok = false;
        const double d = text.toDouble(&ok);
        // A double from 2^128 - 2^103 up rounds to the float infinity; below
        // it, to a finite float (3.4028235e+38, as the largest is shown,
        // lies above the largest float and rounds to it).
        constexpr double kFloatOverflow = 0x1.ffffffp+127;
        if (!ok || !std::isfinite(d) || std::fabs(d) >= kFloatOverflow)
            return refuse(QStringLiteral("a finite 32-bit float"));
        const float f = static_cast<float>(d);
        // A value the float cannot hold is refused, not written as another.
        if (!floatHolds(d, f)) return refuse(QStringLiteral("the nearest 32-bit float is %1").arg(floatText(f)));
        uint32_t raw;
        std::memcpy(&raw, &f, sizeof raw);
        appendLong(bytes, raw);
        return true;
    }
    }
    return false;
}

}  // namespace host
