// SPDX-License-Identifier: Apache-2.0
#include "host/run/value_output.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>

namespace host {

// Turns the values a PlanBook shows into text: key=value lines for the stats file, and a table,
// CSV, TSV or JSON for output. Each writer walks the variables by index, takes book.show(i) for
// that same index and asks valueQuality how far the value holds, so vars must be in the order the
// book was made with. The small helpers here name a variable's place, quote a field and add a
// unit. For the place, a variable of 2 units at D100 gives "D100+1", the offset of its last unit,
// or "@3 D100+1" with the station in front.
QString varWhere(const ProjectVar &v, bool perStation) {
    QString where = v.family + v.addressText;
    if (perStation) where = QStringLiteral("@%1 ").arg(v.station) + where;
    if (v.units > 1) where += QStringLiteral("+%1").arg(v.units - 1);
    return where;
}

// Quotes a field only when it holds the separator, a quote or a line feed, and doubles the quotes
// inside: a"b becomes "a""b". The separator counts because a comma needs no quoting in a
// tab-separated row.
QString csvField(const QString &text, char separator) {
    if (!text.contains(QLatin1Char(separator)) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString valueWithUnit(const ProjectVar &v, const ShownValue &shown) {
    const QString values = shown.values.join(QLatin1Char(' '));
    // The unit is left off while no part of the value is known, so a bare "?" does not read as a
    // measurement.
    return v.terms.unit.isEmpty() || !shown.someKnown ? values : values + QLatin1Char(' ') + v.terms.unit;
}

// Each variable gives a value line and a quality line, with a stale_value line between them when
// it is stale. A stale pair 10 20 at station 1, D100 becomes value.1.D.100=? ?,
// stale_value.1.D.100=10 20 and quality.1.D.100=stale.
QByteArray statsValueLines(const QVector<ProjectVar> &vars, const PlanBook &book, const LineState &line) {
    QByteArray text;
    auto put = [&text](const QString &key, const QString &value) {
        text += (key + QLatin1Char('=') + value + QLatin1Char('\n')).toUtf8();
    };
    for (int i = 0; i < vars.size(); ++i) {
        const ProjectVar &v = vars[i];
        // A stale value is not this run's last word on the unit: its value
        // line says ? (as for a value never read, which every reader of
        // the file knows), the last value read goes to a stale_value line,
        // and quality names which it is.
        const QString where = QStringLiteral("%1.%2.%3").arg(v.station).arg(v.family, v.addressText);
        const ShownValue shown = book.show(i);
        const Quality quality = valueQuality(shown, v.station, line).quality;
        const QString values = shown.values.join(QLatin1Char(' '));
        if (quality == Quality::Stale) {
            QStringList unknown;
            // One ? for each value, so the line keeps its number of fields whether the variable is
            // stale or not.
            for (int k = 0; k < shown.values.size(); ++k) unknown << QStringLiteral("?");
            put(QStringLiteral("value.") + where, unknown.join(QLatin1Char(' ')));
            put(QStringLiteral("stale_value.") + where, values);
        } else {
            put(QStringLiteral("value.") + where, values);
        }
        // Split: a 32-bit value read in two requests, shown as read.
        put(QStringLiteral("quality.") + where, qualityName(quality));
    }
    return text;
}

namespace {

// A number as a number; a text that is none (0x1A2B, and nan, inf and
// -inf, which JSON has no number for) as a string; null only for a value
// never read.
QJsonValue jsonValue(ValueFormat format, const QString &text) {
    if (text == QLatin1String("?")) return QJsonValue();
    // Decided by the format before any parsing, so a hex variable's known values are strings
    // whatever their digits.
    if (format == ValueFormat::Hex) return text;
    bool ok = false;
    const double d = text.toDouble(&ok);
    return ok && std::isfinite(d) ? QJsonValue(d) : QJsonValue(text);
}

}  // namespace

// Builds the whole output in memory and returns it as UTF-8. None gives empty bytes; with no
// variables the table and the separated formats still give their header row, and JSON an empty
// list.
QByteArray formatValueOutput(OutputFormat kind, const QVector<ProjectVar> &vars, const PlanBook &book,
                             const LineState &line, bool perStation) {
    QByteArray out;
    switch (kind) {
    case OutputFormat::None: break;
    case OutputFormat::Table: {
        // Negative widths pad on the right. The rows below use the same 20, 14 and 6, so the
        // columns line up; a longer text is not cut but pushes the rest of its row along.
        out += QStringLiteral("%1 %2 %3 %4\n").arg(QStringLiteral("label"), -20).arg(QStringLiteral("address"), -14)
                   .arg(QStringLiteral("format"), -6).arg(QStringLiteral("value")).toUtf8();
        for (int i = 0; i < vars.size(); ++i) {
            const ShownValue s = book.show(i);
            const Quality quality = valueQuality(s, vars[i].station, line).quality;
            // Only stale and split are spelled out after the value, as in "1500 rpm (stale)"; the
            // other qualities add nothing.
            out += QStringLiteral("%1 %2 %3 %4%5\n").arg(vars[i].label, -20).arg(varWhere(vars[i], perStation), -14)
                       .arg(valueFormatName(vars[i].format), -6).arg(valueWithUnit(vars[i], s))
                       .arg(quality == Quality::Stale || quality == Quality::Split
                                ? QStringLiteral(" (%1)").arg(qualityName(quality))
                                : QString())
                       .toUtf8();
        }
        break;
    }
    case OutputFormat::Csv:
    case OutputFormat::Tsv: {
        const char sep = fieldSeparator(kind);
        // split and unit come last: a reader that takes the columns by
        // place finds the others where they were.
        out += QByteArray("label,station,family,address,format,known,stale,value,split,unit\n").replace(',', sep);
        for (int i = 0; i < vars.size(); ++i) {
            const ProjectVar &v = vars[i];
            const ShownValue s = book.show(i);
            const bool stale = valueQuality(s, v.station, line).quality == Quality::Stale;
            // A stale value stays in the value column with stale set to 1, unlike in the stats
            // file, so a reader has to check that column. Split comes from the shown value and not
            // from the quality, which can name only one state. Label, value and unit are quoted
            // where needed; the other fields go out as they are.
            out += QStringList{csvField(v.label, sep), QString::number(v.station), v.family, v.addressText,
                               valueFormatName(v.format), s.known ? QStringLiteral("1") : QStringLiteral("0"),
                               stale ? QStringLiteral("1") : QStringLiteral("0"),
                               csvField(s.values.join(QLatin1Char(' ')), sep),
                               s.split ? QStringLiteral("1") : QStringLiteral("0"), csvField(v.terms.unit, sep)}
                       .join(QLatin1Char(sep))
                       .toUtf8();
            out += '\n';
        }
        break;
    }
    case OutputFormat::Json: {
        QJsonArray list;
        for (int i = 0; i < vars.size(); ++i) {
            const ProjectVar &v = vars[i];
            const ShownValue s = book.show(i);
            QJsonArray values;
            // Always an array, even for a variable of one value, so a reader needs no second case.
            for (const QString &t : s.values) values.append(jsonValue(v.format, t));
            QJsonObject o;
            // QJsonObject sorts its keys, so the order of these inserts does not show in the
            // output.
            o.insert(QStringLiteral("label"), v.label);
            o.insert(QStringLiteral("station"), v.station);
            o.insert(QStringLiteral("family"), v.family);
            o.insert(QStringLiteral("address"), v.addressText);
            o.insert(QStringLiteral("format"), valueFormatName(v.format));
            o.insert(QStringLiteral("known"), s.known);
            o.insert(QStringLiteral("stale"), valueQuality(s, v.station, line).quality == Quality::Stale);
            o.insert(QStringLiteral("split"), s.split);
            o.insert(QStringLiteral("values"), values);
            o.insert(QStringLiteral("unit"), v.terms.unit);
            list.append(o);
        }
        QJsonObject root;
        root.insert(QStringLiteral("variables"), list);
        out = QJsonDocument(root).toJson(QJsonDocument::Indented);
        break;
    }
    }
    return out;
}

}  // namespace host
