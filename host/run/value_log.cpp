// SPDX-License-Identifier: Apache-2.0
#include "host/run/value_log.h"

#include "host/run/value_output.h"

#include <QtCore/QFile>

namespace host {

namespace {

// A header row is at most this long for the file's first line to be
// compared; a longer one is read that far and cannot match.
constexpr qint64 kMaxHeaderBytes = 1 << 20;

QByteArray headerRow(const QStringList &columns) {
    QStringList fields;
    for (const QString &c : columns) fields << csvField(c);
    return (fields.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8();
}

}  // namespace

QString qualityColumnName(const QString &valueColumn) { return valueColumn + QStringLiteral(".quality"); }

QStringList valueLogColumns(const QVector<ProjectVar> &vars, bool perStation) {
    QStringList columns{QStringLiteral("time")};
    for (const ProjectVar &v : vars) {
        const QString name = v.label.isEmpty() ? varWhere(v, perStation) : v.label;
        columns << name << qualityColumnName(name);
    }
    return columns;
}

bool ValueLog::open(const QString &path, const QVector<ProjectVar> &vars, bool perStation, QString *error) {
    if (!file_.open(path, error)) return false;
    const QByteArray header = headerRow(valueLogColumns(vars, perStation));
    const qint64 size = file_.size();
    if (size > 0) {
        // The descriptor open for appending is a regular file with one
        // name (no link followed); its first line is read through the name.
        QFile in(path);
        QByteArray first;
        if (in.open(QIODevice::ReadOnly)) first = in.readLine(kMaxHeaderBytes);
        if (first != header) {
            file_.close();
            *error = QStringLiteral("%1 holds a log of other columns: name a new file").arg(path);
            return false;
        }
        return true;
    }
    if (!file_.append(header, error)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, *error);
        file_.close();
        return false;
    }
    return true;
}

bool ValueLog::appendRow(const QDateTime &utc, const QVector<ProjectVar> &vars, const PlanBook &book,
                         const LineState &line, QString *error) {
    QStringList fields{utc.toUTC().toString(Qt::ISODateWithMs)};
    for (int i = 0; i < vars.size(); ++i) {
        const ShownValue shown = book.show(i);
        const Quality quality = valueQuality(shown, vars[i].station, line).quality;
        // A value not confirmed now is not logged as read.
        const bool readNow = quality == Quality::Good || quality == Quality::Split;
        fields << (readNow ? csvField(shown.values.join(QLatin1Char(' '))) : QString()) << qualityName(quality);
    }
    return file_.append((fields.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8(), error);
}

}  // namespace host
