// SPDX-License-Identifier: Apache-2.0
#include "host/project/write_request.h"

#include "host/project/families.h"
#include "host/project/plant_value.h"

#include <QtCore/QStringList>

namespace host {

QString shortText(const QString &text) {
    constexpr int kShown = 1000;
    return text.size() > kShown ? text.left(kShown) + QStringLiteral("... (%1 characters)").arg(text.size()) : text;
}

namespace {

const ProjectVar *varByLabel(const WriteContext &c, const QString &label, int station, bool stationGiven) {
    if (!c.vars) return nullptr;
    for (const ProjectVar &v : *c.vars)
        if (v.label == label && (!stationGiven || v.station == station)) return &v;
    return nullptr;
}

// "1 and 2" (or "1, 2 and 5"): the stations with a variable of that label,
// when there are more than one; else an empty string.
QString labelStations(const WriteContext &c, const QString &label) {
    if (!c.vars || !c.perStation) return QString();
    QStringList stations;
    for (const ProjectVar &v : *c.vars)
        if (v.label == label && !stations.contains(QString::number(v.station))) stations << QString::number(v.station);
    if (stations.size() < 2) return QString();
    const QString last = stations.takeLast();
    return stations.join(QLatin1String(", ")) + QStringLiteral(" and ") + last;
}

// A label as a write's target: quoted when it holds a blank, '=' or ','.
QString labelTarget(const QString &label) {
    if (!label.contains(QLatin1Char(' ')) && !label.contains(QLatin1Char('=')) && !label.contains(QLatin1Char(',')))
        return label;
    return QLatin1Char('"') + label + QLatin1Char('"');
}

const ProjectVar *varAt(const WriteContext &c, const QString &family, int address, int station) {
    if (!c.vars) return nullptr;
    for (const ProjectVar &v : *c.vars)
        if (v.family == family && v.address == address && v.station == station) return &v;
    return nullptr;
}

// The project variable of 16-bit words that holds the word at address.
const ProjectVar *wordVarHolding(const WriteContext &c, const QString &family, int address, int station) {
    if (!c.vars) return nullptr;
    for (const ProjectVar &v : *c.vars)
        if (v.family == family && v.station == station && unitsPerValue(v.format) == 1 && isWordFormat(v.format) &&
            address >= v.address && address < v.address + v.units)
            return &v;
    return nullptr;
}

// The part of a write both ways of naming one share: its target (family,
// address, format and station) is in *w; the values are parsed in its format
// and the run is checked against the driver's editor and the family's wire
// window. False with the reason (not yet naming the write).
// terms: the variable's, for values in its plant units (null: raw values).
bool completeWrite(const QStringList &values, WordParse mode, bool formatNamed, const VarTerms *terms,
                   const WriteContext &c, WriteRequest *w, QString *error) {
    const Family *family = findFamily(w->family);
    if (!family->writable) {
        *error = QStringLiteral("%1 (inputs) cannot be written").arg(w->family);
        return false;
    }
    if (isWordFormat(w->format) == family->bit) {
        *error = QStringLiteral("format %1 does not fit the %2 family %3")
                     .arg(valueFormatName(w->format), family->bit ? QStringLiteral("bit") : QStringLiteral("word"),
                          w->family);
        return false;
    }
    const bool plant = terms && isPlantValue(*terms);
    for (const QString &v : values)
        if (!(plant ? appendPlantValue(w->format, *terms, v, &w->value, error)
                    : appendTypedValue(w->format, mode, v, &w->value, error)))
            return false;
    if (terms) w->shownTerms = *terms;
    w->valueCount = values.size();
    w->count = w->valueCount * unitsPerValue(w->format);

    int address = -1;
    const QString message = c.api->checkAddrCorrect(w->family, w->addressText, &address, w->count - 1, c.language,
                                                    family->bit ? 0 : 1);
    if (!message.isEmpty()) {
        *error = editorMessage(*family, message);
        return false;
    }
    w->address = c.api->addrStringToInt(w->family, w->addressText);
    w->shownFormat = w->format;
    if (!formatNamed && mode == WordParse::Loose16)
        if (const ProjectVar *v = wordVarHolding(c, w->family, w->address, w->station)) w->shownFormat = v->format;
    const QString outside = windowError(*family, w->addressText, w->address, w->count);
    if (!outside.isEmpty()) {
        *error = outside;
        return false;
    }
    if (family->split8000 && w->address < kUpperWindowStart && w->address + w->count > kUpperWindowStart) {
        *error = QStringLiteral("the run crosses %1%2, where %1's upper window starts; write the two parts apart")
                     .arg(w->family)
                     .arg(kUpperWindowStart);
        return false;
    }
    return true;
}

}  // namespace

bool parseWriteRequest(const QString &textIn, const WriteContext &c, WriteRequest *out, QString *error) {
    WriteRequest w;
    auto fail = [&](const QString &message) {
        *error = QStringLiteral("write '%1': %2").arg(shortText(w.text), message);
        return false;
    };
    if (textIn.size() > kMaxWriteTextLength) {
        w.text = textIn.left(kMaxWriteTextLength + 1);
        return fail(QStringLiteral("longer than %1 characters").arg(kMaxWriteTextLength));
    }
    w.text = textIn.trimmed();
    w.station = c.defaultStation;
    QString text = w.text;
    bool stationGiven = false;
    if (text.startsWith(QLatin1Char('@'))) {
        const int colon = text.indexOf(QLatin1Char(':'));
        bool ok = false;
        const int station = colon > 1 ? text.mid(1, colon - 1).toInt(&ok, 10) : 0;
        if (!ok || station < 0 || station > 247) return fail(QStringLiteral("expected @STATION: with 0 to 247"));
        if (!c.perStation) return fail(QStringLiteral("a station prefix needs per-station mode (--per-station)"));
        w.station = station;
        stationGiven = true;
        text = text.mid(colon + 1);
    }
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) return fail(QStringLiteral("expected LABEL=VALUE or FAMILY ADDRESS[:FORMAT]=VALUE[,VALUE...]"));
    QString target = text.left(eq).trimmed();
    // A label with spaces may be quoted, as the project file writes it.
    const bool quoted = target.size() >= 2 && target.startsWith(QLatin1Char('"')) && target.endsWith(QLatin1Char('"'));
    if (quoted) target = target.mid(1, target.size() - 2);

    bool formatNamed = false;
    WordParse mode = WordParse::Strict;
    const VarTerms *terms = nullptr;  // a label's
    // Without its station a label may name variables of several stations:
    // none of them is taken for the others.
    if (!stationGiven) {
        const QString stations = labelStations(c, target);
        if (!stations.isEmpty())
            return fail(QStringLiteral("the label %1 is on stations %2: name one, e.g. @%3:%4")
                            .arg(shortText(target), stations)
                            .arg(varByLabel(c, target, 0, false)->station)
                            .arg(shortText(text)));
    }
    if (const ProjectVar *v = varByLabel(c, target, w.station, stationGiven)) {
        w.family = v->family;
        w.addressText = v->addressText;
        w.station = v->station;
        w.format = v->format;
        terms = &v->terms;
        if (!v->formatGiven && !findFamily(v->family)->bit) mode = WordParse::Loose16;
    } else if (quoted) {
        return fail(QStringLiteral("no project label \"%1\"").arg(shortText(target)));
    } else {
        QString message;
        if (!splitAddressTarget(target, &w.family, &w.addressText, &w.format, &formatNamed, &message))
            return fail(message);
        if (w.family.isEmpty()) return fail(QStringLiteral("no register family and no project label"));
        const Family *family = findFamily(w.family);
        // Letters alone name no address: a label, mistyped or not in the project.
        if (!family && w.addressText.isEmpty() && familyCaseHint(w.family).isEmpty())
            return fail(QStringLiteral("'%1' is neither a project label nor a family (%2)")
                            .arg(shortText(w.family), familyNames()));
        if (!family)
            return fail(unknownFamilyMessage(*c.api, shortText(w.family), shortText(w.addressText), c.language));
        if (!formatNamed) {
            w.format = family->bit ? ValueFormat::Bit : ValueFormat::U16;
            mode = family->bit ? WordParse::Strict : WordParse::Loose16;
            const int address = c.api->addrStringToInt(w.family, w.addressText);
            if (const ProjectVar *v = varAt(c, w.family, address, w.station)) {
                w.format = v->format;
                if (v->formatGiven) mode = WordParse::Strict;
            }
        }
    }
    QString message;
    if (!completeWrite(text.mid(eq + 1).split(QLatin1Char(',')), mode, formatNamed, terms, c, &w, &message))
        return fail(message);
    *out = w;
    return true;
}

bool variableWriteRequest(const ProjectVar &var, const QStringList &values, const WriteContext &c, WriteRequest *out,
                          QString *error) {
    WriteRequest w;
    w.station = c.perStation ? var.station : c.defaultStation;
    w.family = var.family;
    w.addressText = var.addressText;
    w.format = var.format;
    // As a typed write would name it, for the messages and the write log:
    // plant values by the label (an address takes raw ones).
    const QString station = c.perStation ? QStringLiteral("@%1:").arg(var.station) : QString();
    if (isPlantValue(var.terms))
        w.text = QStringLiteral("%1%2=%3").arg(station, labelTarget(var.label), values.join(QLatin1Char(',')));
    else
        w.text = QStringLiteral("%1%2%3:%4=%5")
                     .arg(station, var.family, var.addressText, valueFormatName(var.format),
                          values.join(QLatin1Char(',')));
    QString message;
    if (!completeWrite(values, WordParse::Strict, true, &var.terms, c, &w, &message)) {
        *error = QStringLiteral("write '%1': %2").arg(shortText(w.text), message);
        return false;
    }
    *out = w;
    return true;
}

}  // namespace host
