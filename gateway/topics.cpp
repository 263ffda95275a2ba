// SPDX-License-Identifier: Apache-2.0
#include "gateway/topics.h"

#include <QtCore/QDateTime>
#include <QtCore/QTextCodec>

#include <mosquitto.h>

namespace gateway {

// Turns labels and values into MQTT topics and payloads, and set payloads back into value texts.
// Values stay text both ways: on the way out isJsonNumber() decides whether one is written bare or
// quoted, on the way in payloadText() vets the bytes before setValues() splits them. A label
// becomes one topic level by replacing characters, so different labels can end up with the same
// topic: "a/b" and "a+b" both give "a_b".
QString topicLevel(const QString &label) {
    QString level = label;
    for (QChar &c : level)
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c == QLatin1Char('/') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f)
            c = QLatin1Char('_');
    if (level.startsWith(QLatin1Char('$'))) level[0] = QLatin1Char('_');
    return level;
}

QString variableTopic(const QString &prefix, const host::ProjectVar &var, bool perStation) {
    const QString level = topicLevel(var.label);
    return perStation ? QStringLiteral("%1/@%2/%3").arg(prefix).arg(var.station).arg(level)
                      : QStringLiteral("%1/%2").arg(prefix, level);
}

bool topicUsable(const QString &topic) {
    const QByteArray bytes = topic.toUtf8();
    // The limit counts UTF-8 bytes, not characters. The library's check covers the whole topic,
    // prefix included, and refuses wildcards, which a topic published to must not hold.
    return bytes.size() <= kMaxVariableTopic &&
           mosquitto_pub_topic_check2(bytes.constData(), static_cast<size_t>(bytes.size())) == MOSQ_ERR_SUCCESS;
}

// Over the text's UTF-8: a byte of a multi-byte character is 0x80 or
// above, never a quote, a backslash or a control character, so only those
// are escaped and every other byte is copied as it is.
QByteArray jsonString(const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        const auto u = static_cast<uchar>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xf]};
            out.append(escaped, sizeof escaped);
        } else {
            out += c;
        }
    }
    return out + '"';
}

QByteArray valuePayload(const QStringList &values) {
    // A single value goes out raw, without JSON quotes: on stays on, while the two values on and
    // 1.5 become ["on",1.5].
    if (values.size() == 1) return values.first().toUtf8();
    return jsonValue(values, true);
}

// JSON's number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)?
bool isJsonNumber(const QString &text) {
    const QChar *p = text.constData();
    const QChar *const end = p + text.size();
    auto digit = [&] { return p < end && p->unicode() >= '0' && p->unicode() <= '9'; };
    auto digits = [&] {
        // At least one digit is required, which is why "1." and "1e" are no numbers.
        if (!digit()) return false;
        while (digit()) ++p;
        return true;
    };
    if (p < end && *p == QLatin1Char('-')) ++p;
    // A leading zero stands alone: in "007" the scan stops at the second 0, short of the end, so
    // the text is quoted as a string and keeps its zeros.
    if (p < end && *p == QLatin1Char('0'))
        ++p;
    else if (!digits())
        return false;
    if (p < end && *p == QLatin1Char('.')) {
        ++p;
        if (!digits()) return false;
    }
    if (p < end && (*p == QLatin1Char('e') || *p == QLatin1Char('E'))) {
        ++p;
        if (p < end && (*p == QLatin1Char('+') || *p == QLatin1Char('-'))) ++p;
        if (!digits()) return false;
    }
    return p == end;
}

QByteArray jsonValue(const QStringList &values, bool array) {
    // A text that passes isJsonNumber() is plain ASCII, so toLatin1() loses nothing.
    auto one = [](const QString &text) { return isJsonNumber(text) ? text.toLatin1() : jsonString(text); };
    // Without array only the first value counts, and an empty list gives null; with array an empty
    // list gives [].
    if (!array) return values.isEmpty() ? QByteArray("null") : one(values.first());
    QByteArray out = "[";
    for (int i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += one(values[i]);
    }
    return out + ']';
}

QString groupTopic(const QString &prefix, int station) { return QStringLiteral("%1/@%2/values").arg(prefix).arg(station); }

bool payloadText(const QByteArray &payload, QString *text, QString *refusal) {
    // Checked on the raw bytes, before the work of decoding.
    if (payload.size() > kMaxSetPayload) {
        *refusal = QStringLiteral("refused: the payload is longer than %1 bytes").arg(kMaxSetPayload);
        return false;
    }
    QTextCodec::ConverterState state;
    const QString decoded = QTextCodec::codecForName("UTF-8")->toUnicode(payload.constData(), payload.size(), &state);
    // remainingChars catches a payload that ends in the middle of a multi-byte character, which is
    // not counted as invalid.
    if (state.invalidChars > 0 || state.remainingChars > 0) {
        *refusal = QStringLiteral("refused: the payload is not UTF-8 text");
        return false;
    }
    // This runs before setValues() trims, so "21.5" followed by a newline is refused, while spaces
    // around it are accepted.
    for (const QChar c : decoded)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            *refusal = QStringLiteral("refused: the payload holds a control character");
            return false;
        }
    *text = decoded;
    return true;
}

bool setValues(const QByteArray &payload, const host::ProjectVar &var, QStringList *values, QString *refusal) {
    QString decoded;
    if (!payloadText(payload, &decoded, refusal)) return false;
    QString text = decoded.trimmed();
    // The brackets are optional: "[1, 2]" and "1, 2" give the same values. A lone "[" does not end
    // in "]" and stays as a value text.
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2).trimmed();
    if (text.isEmpty()) {
        *refusal = QStringLiteral("refused: no value");
        return false;
    }
    QStringList parts = text.split(QLatin1Char(','));
    for (QString &p : parts) p = p.trimmed();
    // Empty parts count too: "1,,3" is three values, the middle one empty. For a variable of one
    // value "1,5" is refused as two, so a decimal comma is not taken. On any refusal *values is
    // left untouched.
    if (parts.size() != var.valueCount) {
        *refusal = QStringLiteral("refused: %1 values given, the variable holds %2").arg(parts.size()).arg(var.valueCount);
        return false;
    }
    *values = parts;
    return true;
}

QString isoTime(qint64 utcMs) {
    // Milliseconds are always written, and UTC shows as Z: 1500 gives 1970-01-01T00:00:01.500Z.
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

}  // namespace gateway
