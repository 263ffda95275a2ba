// SPDX-License-Identifier: Apache-2.0
// A write typed by the user or given with --write:
//   [@STATION:]TARGET=VALUE[,VALUE...]
// TARGET is a project variable's label (its format and station apply) or
// FAMILY ADDRESS[:FORMAT] (X and Y addresses are octal), e.g. "D100=1234",
// "Y3=1", "D200=1,2,3", "temperature=21.5", "D30:f32=1.5". An address that
// is a project variable's first address takes that variable's format. A
// label's values are its plant values when the project gives it a scale,
// an offset or decimals (plant_value.h: turned back to raw ones, rounded);
// an address's values are raw, whatever variable lies there.
#ifndef BRANNOC_HOST_PROJECT_WRITE_REQUEST_H
#define BRANNOC_HOST_PROJECT_WRITE_REQUEST_H

#include "host/project/driver_api.h"
#include "host/project/project_file.h"
#include "host/project/value_format.h"
#include "host/project/var_terms.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace host {

struct WriteRequest {
    QString text;  // as typed (cut short when very long), for messages
    int station = 1;
    QString family;
    QString addressText;
    int address = 0;
    int count = 0;     // bits or words
    ValueFormat format = ValueFormat::U16;
    int valueCount = 0;
    QByteArray value;  // the driver's format: one byte per bit, or words low byte first
    // The format what the controller holds there is shown in (a read-back):
    // the write's own, but a word written without a format inside a
    // project variable of 16-bit words (D51 of a hex variable at D50) is
    // shown in that variable's.
    ValueFormat shownFormat = ValueFormat::U16;
    // The plant terms it is shown with: the variable's, for a write that
    // named its label (or the gateway's set of it); none (raw) for an
    // address.
    VarTerms shownTerms;
};

struct WriteContext {
    const DriverApi *api = nullptr;
    const QVector<ProjectVar> *vars = nullptr;  // labels and formats; may be null
    bool perStation = false;
    int defaultStation = 1;
    int language = 1;
};

// The longest write text taken; a longer one is refused without being echoed.
constexpr int kMaxWriteTextLength = 1 << 20;

// Parses and checks a write with the driver's CheckAddrCorrect and the
// family's wire window. Station prefixes are accepted only in per-station
// mode.
bool parseWriteRequest(const QString &text, const WriteContext &context, WriteRequest *out, QString *error);

// The write of a project variable's whole value, for a front end that
// takes the values apart from any write syntax (the gateway's sets): the
// values, one text each, are checked by the variable's format alone (no
// character of them is write syntax), in plant units when it has them, and
// go to the variable's address and, in per-station mode, its station.
// Checked as parseWriteRequest checks a write; its text, for the messages
// and the write log, is the write as typed: "[@STATION:]FAMILY
// ADDRESS:FORMAT=VALUES", or "[@STATION:]LABEL=VALUES" for plant values
// (an address takes raw ones).
bool variableWriteRequest(const ProjectVar &var, const QStringList &values, const WriteContext &context,
                          WriteRequest *out, QString *error);

// The text as messages show it: at most 1000 characters.
QString shortText(const QString &text);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_WRITE_REQUEST_H
