// The host's option-value parsers and typed values with any text.
//
// Input: a selector byte, two int32 bounds, then the text as UTF-8.
//
// Checked (a hang or a crash is caught by libFuzzer and the sanitizers):
// - parseIntValue accepts exactly a decimal number from low to high and
//   gives its value;
// - parseSeconds accepts only a finite number above 0 and at most a year;
// - parseValueFormat accepts exactly the seven format names;
// - appendTypedValue appends, on success, one byte 0 or 1 for a bit, two
//   bytes for a 16-bit format, four for a 32-bit one, and leaves the bytes
//   before alone; a refusal appends nothing and names the value: its
//   message quotes the trimmed text (the first 24 characters).
#include "host/option_values.h"
#include "host/value_format.h"
#include "host_fuzz_support.h"

#include <cmath>

using namespace fuzz_support;

namespace {

const char *const kFormatNames[] = {"bit", "u16", "s16", "hex", "u32", "s32", "f32"};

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
        if (host::appendTypedValue(format, mode, text, &bytes, &error)) {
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
