// SPDX-License-Identifier: Apache-2.0
#include "host/project/var_terms.h"

#include <QtCore/QRegularExpression>

#include <cmath>

namespace host {

namespace {

// Reads the key=value words that follow a variable's format into a VarTerms, one word a call.
// isVarTermWord tests the shape alone, so a word with an unknown key still passes it, and
// takeVarTerm names the known keys in its message. takeVarTerm then checks the value by the rules
// of its key and, for some keys, of the variable's format, and sets one field. The caller holds
// the terms and the list of keys seen, and must pass the same two for each word of one variable.
constexpr int kMaxUnitBytes = 64;
constexpr int kMaxDecimals = 9;
constexpr qint64 kMaxEveryMs = 24LL * 3600 * 1000;

// takeVarTerm handles the last key, state, as what is left after its other branches. A key added
// here without a branch of its own there would be checked and stored as a state.
const char *const kKeys[] = {"scale", "offset", "unit", "decimals", "every", "deadband", "class", "state"};

bool finiteNumber(const QString &text, double *value) {
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value);
}

bool hasControl(const QString &text) {
    // Format characters are invisible ones such as the zero-width joiner. The line and paragraph
    // separators have categories of their own, so they are named one by one.
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    return false;
}

}  // namespace

QStringList varTermKeys() {
    QStringList keys;
    for (const char *k : kKeys) keys << QLatin1String(k);
    return keys;
}

// Only the start is matched: "unit=" with nothing after it is a term word, "Unit=" is not.
bool isVarTermWord(const QString &field) {
    static const QRegularExpression kWord(QStringLiteral("^[a-z]+="));
    return kWord.match(field).hasMatch();
}

// Takes no sign, space or exponent, and needs digits on both sides of a point: "1.5s" is 1500,
// ".5s" is -1. "0.4ms" rounds to 0, which is not the -1 of a failure, so a caller must test for
// both.
qint64 parseDurationMs(const QString &text) {
    static const QRegularExpression kDuration(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?)(ms|s|min|h)$"));
    const QRegularExpressionMatch m = kDuration.match(text);
    if (!m.hasMatch()) return -1;
    const double n = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    const double ms = unit == QLatin1String("ms")    ? n
                      : unit == QLatin1String("s")   ? n * 1e3
                      : unit == QLatin1String("min") ? n * 60e3
                                                     : n * 3600e3;
    // Checked before rounding, so that llround gets only a value that fits. Exactly 24h passes.
    if (!std::isfinite(ms) || ms > static_cast<double>(kMaxEveryMs)) return -1;
    return static_cast<qint64>(std::llround(ms));
}

bool takeVarTerm(const QString &word, ValueFormat format, VarTerms *terms, QStringList *seen, QString *error) {
    // Splits at the first '=', so a value may hold more of them: unit=a=b gives the unit "a=b".
    // The word must contain one, as isVarTermWord ensures.
    const int eq = word.indexOf(QLatin1Char('='));
    const QString key = word.left(eq);
    const QString value = word.mid(eq + 1);
    auto fail = [&](const QString &why) {
        *error = QStringLiteral("%1: %2").arg(word.left(100), why);
        return false;
    };
    if (!varTermKeys().contains(key))
        return fail(QStringLiteral("unknown word %1= (the words: %2)")
                        .arg(key.left(40), varTermKeys().join(QLatin1String("= ")) + QLatin1Char('=')));
    // The key is noted before its value is checked, so it counts as given even when the value is
    // then refused. *terms changes only on success.
    if (seen->contains(key)) return fail(QStringLiteral("%1= is given twice").arg(key));
    *seen << key;
    // Hex counts as a bit pattern, not a number, and so takes no scale, offset, deadband or
    // decimals. The other four keys are open to every format.
    const bool numeric = format != ValueFormat::Bit && format != ValueFormat::Hex;
    if (key == QLatin1String("scale") || key == QLatin1String("offset") || key == QLatin1String("deadband")) {
        if (!numeric)
            return fail(QStringLiteral("a %1 variable has no %2 (its value is no number to scale)")
                            .arg(valueFormatName(format), key));
        double v = 0;
        if (!finiteNumber(value, &v)) return fail(QStringLiteral("expected a number"));
        if (key == QLatin1String("scale")) {
            if (v == 0) return fail(QStringLiteral("a scale of 0 makes every value 0"));
            terms->scale = v;
        } else if (key == QLatin1String("offset")) {
            terms->offset = v;
        } else {
            if (v < 0) return fail(QStringLiteral("a deadband is not negative"));
            terms->deadband = v;
        }
        return true;
    }
    if (key == QLatin1String("unit")) {
        if (value.isEmpty()) return fail(QStringLiteral("an empty unit"));
        if (hasControl(value)) return fail(QStringLiteral("a unit holds no control character"));
        // Counted in UTF-8 bytes, not characters: "°C" is 3.
        if (value.toUtf8().size() > kMaxUnitBytes)
            return fail(QStringLiteral("a unit of at most %1 bytes").arg(kMaxUnitBytes));
        terms->unit = value;
        return true;
    }
    if (key == QLatin1String("decimals")) {
        bool ok = false;
        const int n = value.toInt(&ok, 10);
        if (!ok || n < 0 || n > kMaxDecimals || value.startsWith(QLatin1Char('+')))
            return fail(QStringLiteral("decimals 0 to %1").arg(kMaxDecimals));
        if (!numeric) return fail(QStringLiteral("a %1 variable has no decimals").arg(valueFormatName(format)));
        terms->decimals = n;
        return true;
    }
    if (key == QLatin1String("every")) {
        const qint64 ms = parseDurationMs(value);
        // Refuses 0 as well as -1, since an everyMs of 0 stands for every cycle.
        if (ms <= 0)
            return fail(QStringLiteral("expected a duration such as 500ms, 5s, 1min or 1h (at most 24h)"));
        terms->everyMs = ms;
        return true;
    }
    if (key == QLatin1String("class")) {
        // Only the shape of the name is checked, at most 64 characters; a name unknown to Home
        // Assistant passes.
        static const QRegularExpression kName(QStringLiteral("^[a-z][a-z0-9_]{0,63}$"));
        if (!kName.match(value).hasMatch())
            return fail(QStringLiteral("a device class is a lower-case name such as temperature"));
        terms->deviceClass = value;
        return true;
    }
    // state=
    if (value != QLatin1String("measurement") && value != QLatin1String("total") &&
        value != QLatin1String("total_increasing"))
        return fail(QStringLiteral("state is measurement, total or total_increasing"));
    terms->stateClass = value;
    return true;
}

}  // namespace host
