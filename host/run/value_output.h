// SPDX-License-Identifier: Apache-2.0
// The values of a run printed once at its end: a table, CSV (or the same
// with tabs) or JSON, "?" (null in JSON) for a value never read, and marks
// of a stale value and of a split one (value_quality.h). The values are
// plant values (plant_value.h); the table shows the unit after them, CSV
// has a unit column (the last) and JSON a unit field ("" when none).
#ifndef BRANNOC_HOST_RUN_VALUE_OUTPUT_H
#define BRANNOC_HOST_RUN_VALUE_OUTPUT_H

#include "host/run/line_options.h"
#include "host/run/value_quality.h"
#include "host/project/plan_book.h"
#include "host/project/project_file.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

namespace host {

QByteArray formatValueOutput(OutputFormat kind, const QVector<ProjectVar> &vars, const PlanBook &book,
                             const LineState &line, bool perStation);

// The stats file's lines of the values: value.<station>.<FAMILY>.<ADDRESS>
// per variable ("?" for a value never read, and for a stale one, whose last
// value read goes to a stale_value. line), and quality.<...>=good, stale,
// split (a 32-bit value read in two requests, its value line as read) or
// unknown. line: the port and the silent stations at the end.
QByteArray statsValueLines(const QVector<ProjectVar> &vars, const PlanBook &book, const LineState &line);

// A CSV field (separator ',' or '\t'): quoted when it holds the separator,
// a quote or a line end, its quotes doubled.
QString csvField(const QString &text, char separator = ',');

// The values as the live view and the table show them: "21.5 °C", the
// unit after the values when one is known ("?" alone).
QString valueWithUnit(const ProjectVar &v, const ShownValue &shown);

// The address column of a variable: "D100", "@2 D100", "D100+9".
QString varWhere(const ProjectVar &v, bool perStation);

}  // namespace host

#endif  // BRANNOC_HOST_RUN_VALUE_OUTPUT_H
