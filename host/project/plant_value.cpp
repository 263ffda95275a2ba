// SPDX-License-Identifier: Apache-2.0
#include "host/project/plant_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace host {

namespace {

// A decimal number as written: digits x 10^exponent, the digits without
// trailing zeros. At most kMaxDigits significant digits (a qint64 holds
// them); the exponent within kMaxExponent, beyond which no product of the
// host's ranges stays in a qint64 anyway.
struct Decimal {
    qint64 digits = 0;
    int exponent = 0;
};
constexpr int kMaxDigits = 18;
constexpr int kMaxExponent = 40;

// [+-]DIGITS[.DIGITS][(e|E)[+-]DIGITS], as typed or as to_chars writes a
// double; false for any other text and for one of more digits.
bool parseDecimal(const char *p, const char *end, Decimal *out) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    qint64 digits = 0;
    int exponent = 0;
    int significant = 0;
    bool anyDigit = false;
    bool point = false;
    for (; p < end; ++p) {
        if (*p == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9') break;
        anyDigit = true;
        if (point) --exponent;
        if (digits == 0 && *p == '0') continue;  // a leading zero
        if (++significant > kMaxDigits) return false;
        digits = digits * 10 + (*p - '0');
    }
    if (!anyDigit) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        if (p == end) return false;
        int e = 0;
        for (; p < end; ++p) {
            if (*p < '0' || *p > '9') return false;
            if (e < 100000) e = e * 10 + (*p - '0');
        }
        exponent += negativeExponent ? -e : e;
    }
    if (p != end) return false;
    while (digits != 0 && digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    if (digits == 0) exponent = 0;
    if (exponent > kMaxExponent || exponent < -kMaxExponent) return false;
    out->digits = negative ? -digits : digits;
    out->exponent = exponent;
    return true;
}

// A scale or an offset as the project wrote it: the shortest text that
// reads back as its double (0.1, not 0.1000000000000000055...).
bool decimalOf(double x, Decimal *out) {
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, x);
    return r.ec == std::errc() && parseDecimal(text, r.ptr, out);
}

bool decimalOf(const QString &text, Decimal *out) {
    const QByteArray latin = text.toLatin1();
    return parseDecimal(latin.constData(), latin.constData() + latin.size(), out);
}

// v x 10^n (n >= 0), false when it does not fit.
bool scaleUp(qint64 v, int n, qint64 *out) {
    for (int i = 0; i < n && v != 0; ++i)
        if (__builtin_mul_overflow(v, qint64{10}, &v)) return false;
    *out = v;
    return true;
}

// num / den (den > 0) rounded to the nearest whole number, a half away
// from zero.
qint64 roundHalfAway(qint64 num, qint64 den) {
    qint64 q = num / den;
    const qint64 r = num % den;
    const qint64 away = r < 0 ? -r : r;
    if (away >= den - away) q += num < 0 ? -1 : 1;
    return q;
}

// n x 10^-places as text: 2155, 2 is 21.55; -5, 1 is -0.5; no sign on 0.
QString decimalText(qint64 n, int places) {
    const bool negative = n < 0;
    const quint64 magnitude = negative ? 0 - static_cast<quint64>(n) : static_cast<quint64>(n);
    QString digits = QString::number(magnitude);
    if (places > 0) {
        if (digits.size() <= places) digits.prepend(QString(places + 1 - digits.size(), QLatin1Char('0')));
        digits.insert(digits.size() - places, QLatin1Char('.'));
    }
    return negative && magnitude != 0 ? QLatin1Char('-') + digits : digits;
}

// A whole raw value x scale + offset, exactly, in decimal: *n x
// 10^-*places. False when it does not fit a qint64.
bool exactPlant(qint64 raw, const VarTerms &t, qint64 *n, int *places) {
    Decimal s, o;
    if (!decimalOf(t.scale, &s) || !decimalOf(t.offset, &o)) return false;
    const int p = std::max({0, -s.exponent, -o.exponent});
    qint64 a = 0, b = 0;
    if (__builtin_mul_overflow(raw, s.digits, &a) || !scaleUp(a, s.exponent + p, &a) ||
        !scaleUp(o.digits, o.exponent + p, &b) || __builtin_add_overflow(a, b, n))
        return false;
    *places = p;
    return true;
}

// The exact result with the places asked (decimals, or -1: as few as it
// needs); false when it does not fit.
bool exactText(qint64 raw, const VarTerms &t, QString *text) {
    qint64 n = 0;
    int p = 0;
    if (!exactPlant(raw, t, &n, &p)) return false;
    const int decimals = t.decimals;
    if (decimals < 0) {
        while (p > 0 && n % 10 == 0) {
            n /= 10;
            --p;
        }
    } else if (decimals >= p) {
        if (!scaleUp(n, decimals - p, &n)) return false;
        p = decimals;
    } else {
        qint64 divisor = 1;
        if (!scaleUp(divisor, p - decimals, &divisor)) return false;
        n = roundHalfAway(n, divisor);
        p = decimals;
    }
    *text = decimalText(n, p);
    return true;
}

// A sign in front of a zero ("-0", "-0.00") is dropped: a shown zero has none.
QString unsignedZero(const QString &text) {
    if (!text.startsWith(QLatin1Char('-'))) return text;
    for (const QChar c : text)
        if (c >= QLatin1Char('1') && c <= QLatin1Char('9')) return text;
    return text.mid(1);
}

// A plant value computed in doubles: with its decimals, else the shortest
// text that reads back (as a float, for an f32's).
QString numberText(double v, int decimals, bool floatValue) {
    if (std::isnan(v)) return QStringLiteral("nan");
    if (std::isinf(v)) return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    if (decimals >= 0) return unsignedZero(QString::number(v, 'f', decimals));
    if (floatValue && std::fabs(v) <= std::numeric_limits<float>::max())
        return unsignedZero(floatText(static_cast<float>(v)));
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    return unsignedZero(QString::fromLatin1(text, static_cast<int>(r.ptr - text)));
}

bool wholeFormat(ValueFormat format) { return format != ValueFormat::F32; }

// A raw value (a whole number, or a float's) as the variable shows it.
QString plantTextOfRaw(ValueFormat format, const VarTerms &t, double raw) {
    QString text;
    if (wholeFormat(format) && exactText(static_cast<qint64>(raw), t, &text)) return text;
    return numberText(raw * t.scale + t.offset, t.decimals, !wholeFormat(format));
}

// The whole raw value nearest (typed - offset) / scale, in decimal as typed:
// (T - O) / S with T, O and S as written, so that a half is a half. False
// when the digits do not allow it (too many, too large).
bool exactRaw(const QString &typed, const VarTerms &t, qint64 *raw) {
    Decimal v, s, o;
    if (!decimalOf(typed, &v) || !decimalOf(t.scale, &s) || !decimalOf(t.offset, &o)) return false;
    const int e = std::min(v.exponent, o.exponent);
    qint64 a = 0, b = 0, num = 0, den = s.digits;
    if (!scaleUp(v.digits, v.exponent - e, &a) || !scaleUp(o.digits, o.exponent - e, &b) ||
        __builtin_sub_overflow(a, b, &num))
        return false;
    // num x 10^e / (S x 10^s.exponent)
    const int k = e - s.exponent;
    if (!(k >= 0 ? scaleUp(num, k, &num) : scaleUp(den, -k, &den)) || num == std::numeric_limits<qint64>::min())
        return false;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    *raw = roundHalfAway(num, den);
    return true;
}

QString rawText(double raw) {
    return std::fabs(raw) < 1e18 ? QString::number(static_cast<qint64>(raw)) : QString::number(raw, 'g', 9);
}

}  // namespace

QString plantText(ValueFormat format, const VarTerms &terms, const QByteArray &bytes) {
    if (!isPlantValue(terms) || format == ValueFormat::Bit || format == ValueFormat::Hex)
        return formatValues(format, bytes, 1);
    return plantTextOfRaw(format, terms, rawNumber(format, bytes));
}

QStringList plantTexts(ValueFormat format, const VarTerms &terms, const QByteArray &raw, int valueCount) {
    const int bytesPerValue = unitsPerValue(format) * (format == ValueFormat::Bit ? 1 : 2);
    QStringList texts;
    texts.reserve(valueCount);
    for (int v = 0; v < valueCount; ++v) {
        const int at = v * bytesPerValue;
        const int size = qBound(0, raw.size() - at, bytesPerValue);
        texts << plantText(format, terms, QByteArray::fromRawData(raw.constData() + at, size));
    }
    return texts;
}

double plantNumber(ValueFormat format, const VarTerms &terms, const QByteArray &bytes) {
    return rawNumber(format, bytes) * terms.scale + terms.offset;
}

bool appendPlantValue(ValueFormat format, const VarTerms &terms, const QString &textIn, QByteArray *bytes,
                      QString *error) {
    const QString text = textIn.trimmed();
    const QString shown = text.size() > 24 ? text.left(24) + QStringLiteral("...") : text;
    const ValueRange range = valueRange(format);
    const QString unit = terms.unit.isEmpty() ? QString() : QLatin1Char(' ') + terms.unit;
    // The plant values the raw range holds, lowest first (a scale may be
    // negative).
    auto plantRange = [&] {
        QString low = plantTextOfRaw(format, terms, range.min), high = plantTextOfRaw(format, terms, range.max);
        if (terms.scale < 0) std::swap(low, high);
        return QStringLiteral("%1..%2%3").arg(low, high, unit);
    };
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v)) {
        *error = QStringLiteral("'%1' is not a finite number (%2)").arg(shown, plantRange());
        return false;
    }
    auto outside = [&](double raw) {
        const QString rawRange = wholeFormat(format)
                                     ? QStringLiteral("%1..%2").arg(rawText(range.min), rawText(range.max))
                                     : QStringLiteral("the finite floats");
        *error = QStringLiteral("'%1' is outside %2 (raw %3; %4 holds %5)")
                     .arg(shown, plantRange(), rawText(raw), valueFormatName(format), rawRange);
        return false;
    };
    if (!wholeFormat(format)) {
        // The float nearest; one beyond the largest would be infinity.
        constexpr double kFloatOverflow = 0x1.ffffffp+127;
        const double raw = (v - terms.offset) / terms.scale;
        if (!std::isfinite(raw) || std::fabs(raw) >= kFloatOverflow) return outside(raw);
        return appendTypedValue(format, WordParse::Strict, floatText(static_cast<float>(raw)), bytes, error);
    }
    qint64 exact = 0;
    const bool inDecimal = exactRaw(text, terms, &exact);
    const double raw = inDecimal ? static_cast<double>(exact) : std::round((v - terms.offset) / terms.scale);
    if (!std::isfinite(raw) || raw < range.min || raw > range.max) return outside(raw);
    if (!inDecimal) exact = static_cast<qint64>(raw);
    return appendTypedValue(format, WordParse::Strict, QString::number(exact), bytes, error);
}

}  // namespace host
