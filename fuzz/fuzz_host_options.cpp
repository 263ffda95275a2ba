// SPDX-License-Identifier: Apache-2.0
// The host's option-value parsers and typed values with any text.
//
// Input: a selector byte, two int32 bounds, then the text as UTF-8.
//
// Checked (a hang or a crash is caught by libFuzzer and the sanitizers):
// - parseIntValue accepts exactly a decimal number from low to high and
//   gives its value;
// - parseSeconds accepts only a finite number above 0 and at most a year;
// - parseValueFormat accepts exactly the seven format names;
// - appendTypedValue accepts an integer format's text exactly when a model
//   written here does (decimal, or 0x hex up to 0xFFFFFFFF where the format
//   takes hex; the ranges of docs/project-file.md: u16 0..65535, a loose
//   word -32768..65535, s16 -32768..32767, hex 0..0xFFFF, u32
//   0..4294967295, s32 -2147483648..2147483647) and a bit for exactly 0 or
//   1; it appends, on success, the value little-endian (one byte 0 or 1 for
//   a bit, two bytes for a 16-bit format, four for a 32-bit one, low word
//   first) and leaves the bytes before alone; a refusal appends nothing and
//   names the value: its message quotes the trimmed text (the first 24
//   characters).
#include "host/run/option_values.h"
#include "host/project/value_format.h"
#include "host_fuzz_support.h"

#include <cmath>

using namespace fuzz_support;

namespace {

const char *const kFormatNames[] = {"bit", "u16", "s16", "hex", "u32", "s32", "f32"};

// Whether an integer format takes the text, and its value.
bool modelInteger(host::ValueFormat f, bool loose, const QString &textIn, int64_t *value) {
    const QString t = textIn.trimmed();
    bool ok = false;
    const bool hex = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    if (hex) {
        if (f == host::ValueFormat::S16 || f == host::ValueFormat::S32) return false;
        const qulonglong v = t.mid(2).toULongLong(&ok, 16);
        if (!ok || v > 0xFFFFFFFFull) return false;
        *value = static_cast<int64_t>(v);
    } else {
        *value = t.toLongLong(&ok, 10);
        if (!ok) return false;
    }
    const int64_t v = *value;
    switch (f) {
    case host::ValueFormat::U16: return loose ? v >= -32768 && v <= 65535 : v >= 0 && v <= 65535;
    case host::ValueFormat::S16: return v >= -32768 && v <= 32767;
    case host::ValueFormat::Hex: return v >= 0 && v <= 0xFFFF;
    case host::ValueFormat::U32: return v >= 0 && v <= 4294967295LL;
    case host::ValueFormat::S32: return v >= -2147483648LL && v <= 2147483647LL;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    const uint8_t selector = in.u8();
    const int64_t a = in.i32(), b = in.i32();
    const QString text = QString::fromUtf8(in.bytes(in.remaining()));

    switch (selector % 4) {
    case 0: {
        const qint64 low = std::min(a, b), high = std::max(a, b);
        qint64 v = 0x5A5A;
        const bool ok = host::parseIntValue(text, low, high, &v);
        bool decimal = false;
        const qint64 expected = text.trimmed().toLongLong(&decimal, 10);
        FUZZ_CHECK(ok == (decimal && expected >= low && expected <= high));
        FUZZ_CHECK(ok ? v == expected : v == 0x5A5A);
        break;
    }
    case 1: {
        double s = -1;
        if (host::parseSeconds(text, &s)) FUZZ_CHECK(std::isfinite(s) && s > 0 && s <= host::kMaxSeconds);
        else FUZZ_CHECK(s == -1);
        break;
    }
    case 2: {
        host::ValueFormat f;
        bool named = false;
        for (const char *n : kFormatNames) named = named || text == QLatin1String(n);
        FUZZ_CHECK(host::parseValueFormat(text, &f) == named);
        if (named) FUZZ_CHECK(host::valueFormatName(f) == text);
        break;
    }
    default: {
        const auto format = static_cast<host::ValueFormat>((selector >> 2) % 7);
        const auto mode = (selector & 0x80) ? host::WordParse::Loose16 : host::WordParse::Strict;
        const QByteArray prior("pre", 3);
        QByteArray bytes = prior;
        QString error;
        const bool accepted = host::appendTypedValue(format, mode, text, &bytes, &error);
        if (format == host::ValueFormat::Bit) {
            FUZZ_CHECK(accepted == (text.trimmed() == QLatin1String("0") || text.trimmed() == QLatin1String("1")));
        } else if (format != host::ValueFormat::F32) {
            int64_t v = 0;
            FUZZ_CHECK(accepted == modelInteger(format, mode == host::WordParse::Loose16, text, &v));
            if (accepted) {
                const uint32_t raw = static_cast<uint32_t>(v);
                for (int i = 0; i < 2 * unitsOf(format); ++i)
                    FUZZ_CHECK(byteAt(bytes, prior.size() + i) == ((raw >> (8 * i)) & 0xFF));
            }
        }
        if (accepted) {
            FUZZ_CHECK(bytes.startsWith(prior));
            const int added = bytes.size() - prior.size();
            if (format == host::ValueFormat::Bit) {
                FUZZ_CHECK(added == 1 && (bytes.at(bytes.size() - 1) == 0 || bytes.at(bytes.size() - 1) == 1));
            } else {
                FUZZ_CHECK(added == 2 * unitsOf(format));
            }
        } else {
            FUZZ_CHECK(bytes == prior);
            FUZZ_CHECK(error.contains(QLatin1Char('\'') + text.trimmed().left(24)));
        }
        break;
    }
    }
    return 0;
}
