// SPDX-License-Identifier: Apache-2.0
// The values of a run over time: a CSV file with one row a pass over the
// read plan, appended row by row as the run goes (one write a row), so that
// another program (a plot, tail -f) may read it while it grows. The file
// holds whole rows only; a read at the instant of a write may end inside
// the row being written (the kernel copies a write a page at a time), so a
// reader takes the rows that end with their line end.
//
//   time,speed,speed.quality,level,level.quality
//   2026-03-01T08:00:00.123Z,1500,good,42,good
//   2026-03-01T08:00:00.431Z,,stale,42,good
//
// time is the end of the pass in UTC, ISO 8601 with milliseconds. Each
// variable has a value column (its label, or its address when it has
// none; a variable of several values holds them separated by spaces; the
// values as the live view shows them, plant values included) and
// a quality column (value_quality.h): good, split (a 32-bit value's two
// words came from two requests: the value may be one the controller never
// held), stale (not confirmed now: the value column is empty) or unknown
// (no good reply yet: empty too).
#ifndef BRANNOC_HOST_RUN_VALUE_LOG_H
#define BRANNOC_HOST_RUN_VALUE_LOG_H

#include "host/run/output_file.h"
#include "host/run/value_quality.h"
#include "host/project/plan_book.h"
#include "host/project/project_file.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace host {

// The header row's column names (without the line end).
QStringList valueLogColumns(const QVector<ProjectVar> &vars, bool perStation);
// The quality column of a value column.
QString qualityColumnName(const QString &valueColumn);

class ValueLog {
public:
    // Opens path for appending (no symbolic link is followed). A new or
    // empty file gets the header row; a file that has rows already is
    // appended to only when its header is this one, else it is refused
    // (its columns would not match).
    bool open(const QString &path, const QVector<ProjectVar> &vars, bool perStation, QString *error);
    bool isOpen() const { return file_.isOpen(); }
    // One row for the values the book shows now, written with one write.
    bool appendRow(const QDateTime &utc, const QVector<ProjectVar> &vars, const PlanBook &book, const LineState &line,
                   QString *error);
    void close() { file_.close(); }

private:
    AppendFile file_;
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_VALUE_LOG_H
