// SPDX-License-Identifier: Apache-2.0
// A variable's plant value: what its scale=, offset= and decimals= words
// (var_terms.h) make of its raw values, both ways. One rule for every front
// end: the live view, read's output, the value log, the stats file, a
// write's read-back and the gateway's payloads show what plantText() gives,
// and a value written in plant units (a label's write, a gateway's set) is
// turned back by appendPlantValue().
//
//   shown = raw x scale + offset
//
// With decimals=N the value has N places, rounded half away from zero
// (raw -400 at scale 0.1 and decimals=1: -40.0). Without, a whole raw value
// shows the exact decimal result, shortest (raw 215 at scale 0.1: 21.5;
// raw 210: 21; u16 raw 65535 at scale 0.01, offset -1: 654.35), as the
// scale and offset are written, not as their binary doubles would make it
// (raw 3 at scale 0.1 is 0.3, never 0.30000000000000004); an f32 shows the
// shortest text that reads back as the float nearest the result. A value
// that is not a finite number is nan, inf or -inf. A variable without
// scale, offset or decimals shows its format's own text (formatValues),
// byte for byte as it always did.
#ifndef BRANNOC_HOST_PROJECT_PLANT_VALUE_H
#define BRANNOC_HOST_PROJECT_PLANT_VALUE_H

#include "host/project/value_format.h"
#include "host/project/var_terms.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

// The variable's values are plant values: a scale, an offset or decimals
// given. Without them, its values are shown and written as raw ones.
inline bool isPlantValue(const VarTerms &terms) { return terms.scaled() || terms.decimals >= 0; }

// One value (its bytes in the driver's format) as the variable shows it.
QString plantText(ValueFormat format, const VarTerms &terms, const QByteArray &bytes);
// Each of valueCount values held back to back in raw.
QStringList plantTexts(ValueFormat format, const VarTerms &terms, const QByteArray &raw, int valueCount);
// One value as a number in plant units (raw x scale + offset, unrounded).
double plantNumber(ValueFormat format, const VarTerms &terms, const QByteArray &bytes);

// Parses one value typed in plant units and appends the raw value's bytes
// (as appendTypedValue does): (value - offset) / scale, rounded to the
// nearest raw value, a half away from zero (21.55 at scale 0.1 is raw 216;
// counted in decimal as typed: 1.005 at scale 0.01 is raw 101, where
// doubles make 1.005 / 0.01 100.49999999999999); for an f32, the nearest
// float. False with the message when the text is no
// finite number or the raw value falls outside the format's range:
// "'3276.8' is outside -3276.8..3276.7 (raw 32768; s16 holds
// -32768..32767)".
bool appendPlantValue(ValueFormat format, const VarTerms &terms, const QString &text, QByteArray *bytes,
                      QString *error);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_PLANT_VALUE_H
