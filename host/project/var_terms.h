// SPDX-License-Identifier: Apache-2.0
// What a project line may say of a variable beyond its place and format, in
// key=value words after the format (before or after rw):
//   scale=F offset=F   the plant value: raw x scale + offset
//   unit=TEXT          its unit, UTF-8 ("unit=°C", quoted with spaces: unit="m3/h")
//   decimals=N         places shown and published
//   every=DURATION     read at most this often (500ms, 5s, 1min, 1h)
//   deadband=F         published again when it moved more than F (plant units)
//   class=NAME         Home Assistant's device class (temperature, pressure, ...)
//   state=KIND         Home Assistant's state class: measurement, total or total_increasing
// A project without them means what it always meant: the raw value, read
// every cycle, published on every change.
#ifndef BRANNOC_HOST_PROJECT_VAR_TERMS_H
#define BRANNOC_HOST_PROJECT_VAR_TERMS_H

#include "host/project/value_format.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

struct VarTerms {
    double scale = 1;
    double offset = 0;
    QString unit;
    int decimals = -1;      // -1: not given (the format's own text)
    qint64 everyMs = 0;     // 0: every cycle
    double deadband = 0;    // 0: every change
    QString deviceClass;    // class=
    QString stateClass;     // state=
    // scale= or offset= was given: the value shown is a plant value, not
    // the raw one.
    bool scaled() const { return scale != 1 || offset != 0; }
    bool operator==(const VarTerms &o) const {
        return scale == o.scale && offset == o.offset && unit == o.unit && decimals == o.decimals &&
               everyMs == o.everyMs && deadband == o.deadband && deviceClass == o.deviceClass &&
               stateClass == o.stateClass;
    }
};

// The words a project line takes, in the order --help and the docs list them.
QStringList varTermKeys();

// True when the field is a key=value word (an unquoted field with a '='
// after a lower-case key).
bool isVarTermWord(const QString &field);

// Takes one key=value word into *terms, for a variable of that format.
// False with the message for a bad one: an unknown key (the keys named), a
// key given twice, scale=0, a value that is no finite number, a unit with a
// control character, decimals outside 0 to 9, a duration that is not one,
// a scale for a bit, a state that Home Assistant does not know.
bool takeVarTerm(const QString &word, ValueFormat format, VarTerms *terms, QStringList *seen, QString *error);

// "500ms", "5s", "1.5s", "1min", "2h": the duration in ms, or -1.
qint64 parseDurationMs(const QString &text);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_VAR_TERMS_H
